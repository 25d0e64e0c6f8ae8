// Runs runtime_test_task as a real process in a slot directory, for the
// runtime's end-to-end tests: its event lines go to a file beside the slot
// (not into it), and a process still running at the end is killed.
//
// Threads: the test's thread only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/time_process.h"

class TASK_PROCESS {
 public:
  // Starts the task in slot_directory with args; stdout goes to
  // output_path.
  TASK_PROCESS(const std::string& slot_directory, const std::string& output_path,
               const std::vector<std::string>& args)
      : output_path_(output_path) {
    std::vector<std::string> argv_text = {HW_RUNTIME_TEST_TASK};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (std::string& word : argv_text) argv.push_back(word.data());
      argv.push_back(nullptr);
      int fd = open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || chdir(slot_directory.c_str()) != 0) _exit(120);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execv(argv[0], argv.data());
      _exit(121);
    }
  }
  ~TASK_PROCESS() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  TASK_PROCESS(const TASK_PROCESS&) = delete;
  TASK_PROCESS& operator=(const TASK_PROCESS&) = delete;

  // Waits up to timeout seconds for the end. True when it ended; then
  // wait_status() holds its status.
  bool wait(double timeout) {
    double deadline = now_seconds() + timeout;
    while (!ended_) {
      pid_t done = waitpid(pid_, &wait_status_, WNOHANG);
      if (done == pid_) {
        ended_ = true;
        break;
      }
      if (now_seconds() > deadline) return false;
      usleep(20000);
    }
    return true;
  }
  // The exit status, or -1 when it did not exit normally.
  int exit_status() const { return WIFEXITED(wait_status_) ? WEXITSTATUS(wait_status_) : -1; }
  int wait_status() const { return wait_status_; }
  pid_t pid() const { return pid_; }

  // Event lines printed so far.
  std::string output() const {
    std::ifstream in(output_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Waits up to timeout seconds for line to appear in the output.
  bool wait_for_output(const std::string& line, double timeout) const {
    double deadline = now_seconds() + timeout;
    while (output().find(line) == std::string::npos) {
      if (now_seconds() > deadline) return false;
      usleep(20000);
    }
    return true;
  }

 private:
  std::string output_path_;
  pid_t pid_ = -1;
  int wait_status_ = 0;
  bool ended_ = false;
};
