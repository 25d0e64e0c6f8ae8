// A command the simulator runs when the task has ended and before it ends
// what the task left behind, so that whoever watches (a test) sees the
// world as the task left it: a machine still running, a lock still held.
//
// Threads: one thread.
#pragma once

#include <string>
#include <vector>

struct EXIT_CHECK_RESULT {
  int status = -1;     // the exit status; 128 + signal when killed; -1: not started
  std::string output;  // standard output and standard error, at most 64 KiB
};

// Runs "/bin/sh -c command" in directory with the environment env
// ("NAME=VALUE" items) and waits for it, for at most timeout seconds (then
// it is killed).
EXIT_CHECK_RESULT run_exit_check(const std::string& command, const std::string& directory,
                                 const std::vector<std::string>& env, double timeout);
