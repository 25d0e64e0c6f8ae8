// Starting, watching and ending the task process; see task_process.h.
#include "tools/client_sim/task_process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "lib/time_process.h"
#include "runtime/process_table.h"

namespace {

// What the child reports through the exec pipe when it cannot run the task.
struct CHILD_FAILURE {
  int step;  // 0: chdir, 1: exec
  int error_number;
};

[[noreturn]] void child_fails(int pipe_fd, int step) {
  const CHILD_FAILURE failure{step, errno};
  ssize_t ignored = write(pipe_fd, &failure, sizeof failure);
  (void)ignored;
  _exit(127);
}

// The program to execute: a name with a '/' as it stands, otherwise the
// first executable file of that name in PATH. Empty when there is none.
std::string find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = getenv("PATH");
  std::string directories = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= directories.size()) {
    size_t end = directories.find(':', start);
    if (end == std::string::npos) end = directories.size();
    std::string candidate = end > start ? directories.substr(start, end - start) : std::string(".");
    candidate += '/';
    candidate += program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::string();
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void become_task(const char* path, char* const* argv, char* const* envp,
                              const char* directory, bool stdout_to_stderr, int pipe_fd,
                              int descriptor_limit, pid_t simulator) {
  setpgid(0, 0);
  // Should the simulator itself be killed, the task goes with it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != simulator) _exit(127);
  sigset_t empty;
  sigemptyset(&empty);
  sigprocmask(SIG_SETMASK, &empty, nullptr);
  for (int sig = 1; sig < NSIG; sig++) {
    if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
  }
  const int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd >= 0 && null_fd != 0) {
    dup2(null_fd, 0);
    close(null_fd);
  }
  if (stdout_to_stderr) dup2(2, 1);
  if (chdir(directory) != 0) child_fails(pipe_fd, 0);
  // Every descriptor past standard error closes at exec (the report pipe
  // too, which tells the parent that the exec succeeded).
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < descriptor_limit; fd++) {
      if (fd != pipe_fd) close(fd);
    }
  }
  execve(path, argv, envp);
  child_fails(pipe_fd, 1);
}

}  // namespace

TASK_PROCESS::~TASK_PROCESS() { end_everything(5.0); }

bool TASK_PROCESS::start(const std::string& program, const std::vector<std::string>& args,
                         const std::string& directory, const std::vector<std::string>& env,
                         bool stdout_to_stderr, std::string& error) {
  const std::string path = find_program(program);
  if (path.empty()) {
    error = "cannot find the task program '" + program + "' in PATH";
    return false;
  }
  // Everything the child needs is built before the fork.
  std::vector<std::string> argv_text;
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& item : argv_text) argv.push_back(item.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = env;
  std::vector<char*> envp;
  for (std::string& item : env_text) envp.push_back(item.data());
  envp.push_back(nullptr);
  struct rlimit limit {};
  int descriptor_limit = 1024;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    descriptor_limit = static_cast<int>(limit.rlim_cur);
  }

  // Orphans of the task become our children, so that none escapes the
  // clean-up.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  const pid_t simulator = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    error = std::string("fork: ") + strerror(errno);
    close(report[0]);
    close(report[1]);
    return false;
  }
  if (pid == 0) {
    close(report[0]);
    become_task(path.c_str(), argv.data(), envp.data(), directory.c_str(), stdout_to_stderr,
                report[1], descriptor_limit, simulator);
  }
  // Also here, so that signalling the group works before the child has
  // got round to it.
  setpgid(pid, pid);
  close(report[1]);
  CHILD_FAILURE failure{};
  ssize_t got;
  do {
    got = read(report[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  pid_ = pid;
  ended_ = false;
  if (got == static_cast<ssize_t>(sizeof failure)) {
    while (waitpid(pid, &wait_status_, 0) < 0 && errno == EINTR) {
    }
    ended_ = true;
    error = std::string(failure.step == 0 ? "cannot enter the slot directory " + directory
                                          : "cannot execute " + path) +
            ": " + strerror(failure.error_number);
    return false;
  }
  return true;
}

bool TASK_PROCESS::poll() {
  if (pid_ <= 0) return false;
  if (ended_) return true;
  int status = 0;
  const pid_t got = waitpid(pid_, &status, WNOHANG);
  if (got == pid_) {
    wait_status_ = status;
    ended_ = true;
  }
  return ended_;
}

void TASK_PROCESS::signal_group(int sig) {
  if (pid_ <= 0) return;
  kill(-pid_, sig);
  if (sig != SIGKILL && sig != SIGCONT) kill(-pid_, SIGCONT);
}

namespace {

// "<pid> <command name>" of a process, for the transcript.
std::string describe_process(int pid) {
  char name[64] = "";
  if (FILE* comm = fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "r")) {
    if (!fgets(name, sizeof name, comm)) name[0] = '\0';
    fclose(comm);
  }
  name[strcspn(name, "\n")] = '\0';
  return std::to_string(pid) + " " + name;
}

}  // namespace

int TASK_PROCESS::end_everything(double timeout, double settle, std::vector<std::string>* killed) {
  if (pid_ <= 0 || cleaned_up_) return 0;
  const double start = now_seconds();
  const double deadline = start + timeout;
  std::set<int> left_behind;
  while (true) {
    // Reap first, so that zombies do not count as left behind.
    int status = 0;
    pid_t got;
    while ((got = waitpid(-1, &status, WNOHANG)) > 0) {
      if (got == pid_) {
        wait_status_ = status;
        ended_ = true;
      }
    }
    const bool no_children = got < 0 && errno == ECHILD;
    std::vector<int> descendants;
    descendant_pids(getpid(), descendants);
    const bool settling = ended_ && now_seconds() < start + settle;
    for (int pid : descendants) {
      if (settling) break;
      if (pid != pid_ && left_behind.insert(pid).second && killed) {
        killed->push_back(describe_process(pid));
      }
      kill(pid, SIGKILL);
    }
    // Members of the task's group that are no descendants (none should
    // be, but a group can be joined from outside).
    if (!settling) kill(-pid_, SIGKILL);
    if (ended_ && descendants.empty() && no_children) {
      cleaned_up_ = true;
      break;
    }
    if (now_seconds() > deadline) break;
    usleep(10000);
  }
  return static_cast<int>(left_behind.size());
}

int ended_process_pid() {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) _exit(0);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return pid;
}
