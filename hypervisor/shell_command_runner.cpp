// The real COMMAND_RUNNER: one shell command line, its output through a
// pipe, and an enforced time limit.
//
// popen() would give no process id, so a hung VBoxManage would hang the
// whole task with it. Here the shell is started with vfork and exec in its
// own process group; when the command has not closed its output within the
// time limit, the whole group is killed with SIGKILL. The child starts
// clean: empty signal mask, default dispositions, no descriptors but
// /dev/null and the pipe.
//
// Threads: main thread only (it reads environ, which prepare_host_environment
// changes with setenv).
#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>

#include "hypervisor/vboxmanage_runner.h"
#include "lib/error_codes.h"
#include "lib/owned_fd.h"

extern char** environ;

namespace {

double monotonic_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The shell normally ends a fraction of a millisecond after its output
// closed: the naps start short and double up to 5 ms, so that a call does
// not lose a whole nap to a shell that was about to end.
void pause_briefly(long& nap_nanoseconds) {
  timespec ts{0, nap_nanoseconds};
  nanosleep(&ts, nullptr);
  nap_nanoseconds = std::min(2 * nap_nanoseconds, 5L * 1000 * 1000);
}

// Closes a descriptor once, on every path.
using FD = OWNED_FD;

// In the child of vfork, until exec: it shares this process's memory and
// stack, so only system calls, nothing that allocates or returns. A clean
// start: its own process group, default signal handling (handlers would go
// on exec anyway; ignored signals would not), nothing blocked, /dev/null
// as input, the pipe as output, no other descriptor. The parent blocked
// every signal before vfork, so no handler of its runs in here; the child's
// dispositions are its own copy.
[[noreturn]] void exec_shell(int pipe_write_end, char* const argv[], char* const envp[]) {
  setpgid(0, 0);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    signal(signal_number, SIG_DFL);
  }
  sigset_t empty_set;
  sigemptyset(&empty_set);
  sigprocmask(SIG_SETMASK, &empty_set, nullptr);
  int input = open("/dev/null", O_RDONLY);
  if (input > 0) {
    dup2(input, 0);
  } else if (input < 0) {
    close(0);
  }
  dup2(pipe_write_end, 1);
  dup2(pipe_write_end, 2);
  close_range(3, ~0U, 0);
  execve("/bin/sh", argv, envp);
  _exit(127);
}

// Starts the shell with vfork: a fork would copy this process's page
// tables on every VBoxManage run, about a sixth of the supervision loop's
// own CPU time. This thread is held until the shell has exec'd, so the
// shell is in its own group before anyone can signal that group. Returns
// the shell's id, or -1 with errno set.
pid_t start_shell(int pipe_write_end, char* const argv[], char* const envp[]) {
  sigset_t every_signal, old_mask;
  sigfillset(&every_signal);
  pthread_sigmask(SIG_SETMASK, &every_signal, &old_mask);
  pid_t pid = vfork();
  if (pid == 0) exec_shell(pipe_write_end, argv, envp);
  int error = errno;
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = error;
  return pid;
}

// Waits for the shell; with a deadline (monotonic seconds, 0 = none) kills
// its group when it does not end in time. Returns true when it was killed.
bool wait_for_shell(pid_t pid, double deadline, int& wait_status) {
  bool killed = false;
  long nap_nanoseconds = 100 * 1000;
  for (;;) {
    pid_t done = waitpid(pid, &wait_status, deadline > 0 && !killed ? WNOHANG : 0);
    if (done == pid) return killed;
    if (done < 0 && errno != EINTR) return killed;  // not ours any more
    if (done == 0) {
      if (monotonic_seconds() >= deadline) {
        kill(-pid, SIGKILL);
        killed = true;
      } else {
        pause_briefly(nap_nanoseconds);
      }
    }
  }
}

class SHELL_COMMAND_RUNNER final : public COMMAND_RUNNER {
 public:
  COMMAND_RESULT run(const std::string& command_line, unsigned timeout_seconds) override {
    COMMAND_RESULT result;
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
      result.status = ERR_FOPEN;
      result.error_number = errno;
      return result;
    }
    FD read_end(pipe_ends[0]);
    FD write_end(pipe_ends[1]);

    // Everything the child needs is made before it starts.
    std::string shell_line = command_line + " 2>&1";
    std::vector<std::string> environment = child_environment(environ, vboxmanage_locale());
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char sh_name[] = "sh";
    char dash_c[] = "-c";
    char* argv[] = {sh_name, dash_c, shell_line.data(), nullptr};
    pid_t pid = start_shell(write_end.get(), argv, envp.data());
    if (pid < 0) {
      result.status = ERR_FOPEN;
      result.error_number = errno;
      return result;
    }
    write_end.reset();

    double deadline = timeout_seconds ? monotonic_seconds() + timeout_seconds : 0;
    bool timed_out = false;
    char buffer[4096];
    for (;;) {
      int wait_ms = -1;
      if (deadline > 0) {
        double left = deadline - monotonic_seconds();
        if (left <= 0) {
          timed_out = true;
          break;
        }
        wait_ms = static_cast<int>(left * 1000) + 1;
      }
      if (interruption) {
        if (interrupted()) {
          timed_out = true;
          result.interrupted = true;
          break;
        }
        const int check_ms = static_cast<int>(INTERRUPTION_CHECK_SECONDS * 1000);
        if (wait_ms < 0 || wait_ms > check_ms) wait_ms = check_ms;
      }
      pollfd watched{read_end.get(), POLLIN, 0};
      int ready = poll(&watched, 1, wait_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (ready == 0) continue;  // the checks above decide
      ssize_t n = read(read_end.get(), buffer, sizeof buffer);
      if (n > 0) {
        result.output.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;  // end of output
      }
    }

    if (timed_out) {
      kill(-pid, SIGKILL);
      result.status = ERR_TIMEOUT;
      wait_for_shell(pid, 0, result.wait_status);
    } else if (wait_for_shell(pid, deadline, result.wait_status)) {
      // Output closed, but the shell did not end within the limit.
      result.status = ERR_TIMEOUT;
    }
    return result;
  }
};

bool has_name(const char* entry, const char* name) {
  size_t length = strlen(name);
  return strncmp(entry, name, length) == 0 && entry[length] == '=';
}

// Every variable that names a language or a locale category (glibc's).
bool is_locale_variable(const char* entry) {
  static const char* const kNames[] = {
      "LANG",    "LANGUAGE",   "LC_ALL",       "LC_CTYPE",       "LC_NUMERIC",
      "LC_TIME", "LC_COLLATE", "LC_MONETARY",  "LC_MESSAGES",    "LC_PAPER",
      "LC_NAME", "LC_ADDRESS", "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION"};
  for (const char* name : kNames) {
    if (has_name(entry, name)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> child_environment(char** environment, const std::string& locale) {
  std::vector<std::string> result;
  for (char** entry = environment; entry && *entry; ++entry) {
    if (is_locale_variable(*entry)) continue;
    result.emplace_back(*entry);
  }
  result.push_back("LANG=" + locale);
  result.push_back("LC_ALL=" + locale);
  return result;
}

std::string choose_vboxmanage_locale(const std::function<bool(const char*)>& available) {
  // English messages in UTF-8. VirtualBox 7 takes no language from "C" and
  // looks for one in the other categories, and some 7.0 builds print
  // nothing at all under a plain "C"; "C.UTF-8" is neither. Plain "C" only
  // when the host has none of these.
  static const char* const kCandidates[] = {"C.UTF-8",    "C.utf8",      "en_US.UTF-8",
                                            "en_US.utf8", "en_GB.UTF-8", "en_GB.utf8"};
  for (const char* candidate : kCandidates) {
    if (available(candidate)) return candidate;
  }
  return "C";
}

const std::string& vboxmanage_locale() {
  static const std::string chosen = choose_vboxmanage_locale([](const char* name) {
    locale_t handle = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
    if (!handle) return false;
    freelocale(handle);
    return true;
  });
  return chosen;
}

COMMAND_RUNNER& real_command_runner() {
  static SHELL_COMMAND_RUNNER runner;
  return runner;
}
