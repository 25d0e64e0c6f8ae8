// The machine's stop from the crash handler; see crash_stop.h.
#include "lib/crash_stop.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>

extern char** environ;

namespace {

constexpr size_t COMMAND_CAPACITY = 8192;

// Written on the main thread while no crash step runs; the flag is set
// last, so that a crash handler sees a whole command or none.
char prepared_command[COMMAND_CAPACITY] = "";
std::atomic<int> prepared_pid{0};
std::atomic<bool> prepared{false};

void write_text(const char* text) {
  ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
  (void)ignored;
}

void nap(long nanoseconds) {
  timespec pause{0, nanoseconds};
  nanosleep(&pause, nullptr);
}

// Runs the command and waits for it at most CRASH_STOP_SECONDS; true when
// it ended with status 0.
bool run_command() {
  char shell[] = "/bin/sh";
  char dash_c[] = "-c";
  char* argv[] = {shell, dash_c, prepared_command, nullptr};
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    setpgid(0, 0);
    execve(shell, argv, environ);
    _exit(127);
  }
  constexpr long NAP = 50L * 1000 * 1000;
  for (long waited = 0; waited < static_cast<long>(CRASH_STOP_SECONDS * 1e9); waited += NAP) {
    int status = 0;
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0) return false;
    nap(NAP);
  }
  kill(-child, SIGKILL);
  kill(child, SIGKILL);
  return false;
}

}  // namespace

void prepare_crash_stop(const std::string& shell_command, int machine_pid) {
  prepared = false;
  if (shell_command.empty() || shell_command.size() >= COMMAND_CAPACITY) return;
  memcpy(prepared_command, shell_command.c_str(), shell_command.size() + 1);
  prepared_pid = machine_pid;
  prepared = true;
}

void run_crash_stop() {
  if (!prepared.exchange(false)) return;
  write_text("Powering off the machine before exiting.\n");
  if (run_command()) {
    write_text("The machine was powered off.\n");
    return;
  }
  const int pid = prepared_pid;
  if (pid > 0 && kill(pid, SIGKILL) == 0) {
    write_text("The power-off failed; the machine's process was killed.\n");
  } else {
    write_text("The power-off failed; the machine may still run.\n");
  }
}
