// Process-wide state that a test changes for its own length only: the
// working directory (the slot directory of the code under test, where the
// VBoxManage trace files go), environment variables and the task's budget
// for guest text in the log. Each is restored when the object goes away.
//
//   TEMP_DIR slot;
//   SCOPED_WORKING_DIRECTORY in_slot(slot.path());
//   SCOPED_ENVIRONMENT_VARIABLE home("HOME", nullptr);   // unset for the test
//
// Threads: the test's thread only.
#pragma once

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>

#include "task/guest_log_budget.h"

class SCOPED_WORKING_DIRECTORY {
 public:
  explicit SCOPED_WORKING_DIRECTORY(const std::string& path) {
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof buffer)) old_ = buffer;
    if (chdir(path.c_str()) != 0) ADD_FAILURE() << "cannot change to " << path;
  }
  ~SCOPED_WORKING_DIRECTORY() {
    if (!old_.empty() && chdir(old_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << old_;
  }
  SCOPED_WORKING_DIRECTORY(const SCOPED_WORKING_DIRECTORY&) = delete;
  SCOPED_WORKING_DIRECTORY& operator=(const SCOPED_WORKING_DIRECTORY&) = delete;

 private:
  std::string old_;
};

class SCOPED_ENVIRONMENT_VARIABLE {
 public:
  // Sets name to value for the test; a null value unsets it.
  SCOPED_ENVIRONMENT_VARIABLE(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    set(value);
  }
  ~SCOPED_ENVIRONMENT_VARIABLE() { set(old_ ? old_->c_str() : nullptr); }
  SCOPED_ENVIRONMENT_VARIABLE(const SCOPED_ENVIRONMENT_VARIABLE&) = delete;
  SCOPED_ENVIRONMENT_VARIABLE& operator=(const SCOPED_ENVIRONMENT_VARIABLE&) = delete;

 private:
  void set(const char* value) {
    if (value) {
      setenv(name_.c_str(), value, 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh guest_log_budget() for the test (with the given limit), and a
// fresh one again afterwards: no test spends another's budget, and none
// leaves it recording into a checkpoint record that is gone.
class SCOPED_GUEST_LOG_BUDGET {
 public:
  explicit SCOPED_GUEST_LOG_BUDGET(size_t limit = GUEST_LOG_BUDGET::TASK_LIMIT) {
    guest_log_budget() = GUEST_LOG_BUDGET(limit);
  }
  ~SCOPED_GUEST_LOG_BUDGET() { guest_log_budget() = GUEST_LOG_BUDGET(); }
  SCOPED_GUEST_LOG_BUDGET(const SCOPED_GUEST_LOG_BUDGET&) = delete;
  SCOPED_GUEST_LOG_BUDGET& operator=(const SCOPED_GUEST_LOG_BUDGET&) = delete;
};
