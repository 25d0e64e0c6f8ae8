// A fresh slot directory as the current directory for one test: the task's
// files (job file, checkpoint, shared/, trickle and upload files) are all
// named relative to it. The previous directory is restored afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/support/scoped_process_state.h"
#include "tests/support/temp_dir.h"

class SlotDirectoryTest : public ::testing::Test {
 protected:
  // Writes a file of the slot directory.
  void write_file(const std::string& name, const std::string& content) {
    slot_.write(name, content);
  }
  // The content of a file of the slot directory.
  std::string read_file(const std::string& name) { return slot_.read(name); }
  bool exists(const std::string& name) { return access(slot_.file(name).c_str(), F_OK) == 0; }

  TEMP_DIR slot_{"hw_slot_"};
  SCOPED_WORKING_DIRECTORY in_slot_{slot_.path()};
  SCOPED_GUEST_LOG_BUDGET guest_log_budget_;
};
