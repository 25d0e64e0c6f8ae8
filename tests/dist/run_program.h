// Runs a program from a test and collects what it prints: no shell between,
// so paths with odd characters need no quoting.
//
//   PROGRAM_RUN ldd = run_program({"ldd", binary});
//   EXPECT_EQ(ldd.status, 0) << ldd.output;
//
// Threads: the test's thread only.
#pragma once

#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

struct PROGRAM_RUN {
  int status = -1;     // exit status; -1 when it could not start or was killed
  std::string output;  // standard output and standard error, interleaved
};

// Runs argv[0], looked up on PATH, with argv and the test's environment
// plus the given variables, in directory (empty: the test's own).
inline PROGRAM_RUN run_program(const std::vector<std::string>& argv,
                               const std::string& directory = "",
                               const std::map<std::string, std::string>& environment = {}) {
  PROGRAM_RUN run;
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return run;
  pid_t pid = fork();
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    return run;
  }
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    close(out[0]);
    close(out[1]);
    if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(126);
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  char buffer[4096];
  for (;;) {
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}
