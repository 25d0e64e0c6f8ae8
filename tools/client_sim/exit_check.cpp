// The command run at the task's end; see exit_check.h.
#include "tools/client_sim/exit_check.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "lib/time_process.h"

namespace {

// Runs a shell command in its own process group and gathers its standard output and standard error
// from one pipe. The argument and environment arrays are built before the fork, so the child has
// only system calls left to make. The parent reads until end of file or the deadline, then reaps
// the shell and turns its wait status into one number.
constexpr size_t MAX_OUTPUT = 64 * 1024;

int decoded_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // SIGKILL is 9, so a command killed at the deadline gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

EXIT_CHECK_RESULT run_exit_check(const std::string& command, const std::string& directory,
                                 const std::vector<std::string>& env, double timeout) {
  EXIT_CHECK_RESULT result;
  std::vector<std::string> env_text = env;
  std::vector<char*> envp;
  for (std::string& item : env_text) envp.push_back(item.data());
  envp.push_back(nullptr);
  std::string command_text = command;
  char shell[] = "/bin/sh";
  char dash_c[] = "-c";
  char* argv[] = {shell, dash_c, command_text.data(), nullptr};
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  const pid_t pid = fork();
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    return result;
  }
  if (pid == 0) {
    // With its own group, the shell and the children it starts can be killed together through the
    // negative pid.
    setpgid(0, 0);
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    if (chdir(directory.c_str()) != 0) _exit(127);
    execve(shell, argv, envp.data());
    _exit(127);
  }
  // While the parent held this write end, read would never report end of file.
  close(out[1]);
  const double deadline = now_seconds() + timeout;
  char buffer[4096];
  while (true) {
    const double left = deadline - now_seconds();
    if (left <= 0) {
      kill(-pid, SIGKILL);
      break;
    }
    struct pollfd watched {
      out[0], POLLIN, 0
    };
    // Adding 1 rounds up: with 0.0004 s left the wait is 1 ms, not a busy loop of zero waits.
    const int ready = ::poll(&watched, 1, static_cast<int>(left * 1000) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Once room is 0 the loop still reads and drops the data, so the command never blocks on a
    // full pipe.
    const size_t room = MAX_OUTPUT - result.output.size();
    result.output.append(buffer, std::min(room, static_cast<size_t>(got)));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = decoded_status(status);
  return result;
}
