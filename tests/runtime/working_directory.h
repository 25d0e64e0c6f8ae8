// A test's own temporary directory as the working directory (the slot
// directory, for code that works on relative names), restored at the end.
//
// Threads: the test's thread only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

class IN_TEMP_DIRECTORY {
 public:
  IN_TEMP_DIRECTORY() {
    if (!getcwd(saved_, sizeof saved_)) ADD_FAILURE() << "getcwd failed";
    if (chdir(dir.path().c_str()) != 0) ADD_FAILURE() << "chdir failed";
  }
  ~IN_TEMP_DIRECTORY() {
    if (chdir(saved_) != 0) ADD_FAILURE() << "chdir back failed";
  }
  IN_TEMP_DIRECTORY(const IN_TEMP_DIRECTORY&) = delete;
  IN_TEMP_DIRECTORY& operator=(const IN_TEMP_DIRECTORY&) = delete;

  TEMP_DIR dir;

 private:
  char saved_[4096] = "";
};
