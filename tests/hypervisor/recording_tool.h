// A directory with a recording stand-in for VBoxManage
// (tests/hypervisor/argv_recorder.cpp) installed as "VBoxManage" and put
// first on PATH, the working directory for the test's length; and readers
// of what the stand-in recorded.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hypervisor/vboxmanage_runner.h"
#include "tests/support/fake_clock.h"
#include "tests/support/scoped_process_state.h"
#include "tests/support/temp_dir.h"

// A file that cannot be opened reads as empty text, so a tool that never ran shows up as no runs
// rather than as an error.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each part ends with a NUL. Text after the last NUL is dropped, so "a", NUL, "b", NUL gives two
// parts and no empty third one.
inline std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    parts.push_back(text.substr(start, end - start));
  }
  return parts;
}

// A directory with the recorder installed as "VBoxManage", first on PATH.
class RecordingToolTest : public ::testing::Test {
 protected:
  RecordingToolTest()
      : in_dir_(dir_.path()),
        path_("PATH", (dir_.path() + ":" + getenv_or("PATH", "/usr/bin:/bin")).c_str()),
        record_("HW_RECORD_FILE", dir_.file("record").c_str()),
        output_("HW_RECORD_OUTPUT", nullptr),
        error_("HW_RECORD_STDERR", nullptr) {
    // A constructor cannot use the ASSERT macros, so a failed link is recorded with ADD_FAILURE
    // and the test body may still run.
    if (symlink(HW_ARGV_RECORDER, dir_.file("VBoxManage").c_str()) != 0) {
      ADD_FAILURE() << "cannot install the recorder";
    }
  }

  static std::string getenv_or(const char* name, const char* fallback) {
    const char* value = getenv(name);
    return value ? value : fallback;
  }

  // The arguments of every recorded run, in order.
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::string> parts = split_nul(read_file(dir_.file("record")));
    std::vector<std::vector<std::string>> result;
    // A run is stored as its argument count in decimal, then that many arguments, so arguments may
    // be empty or hold spaces. The check against the size ends a record that was cut short.
    for (size_t i = 0; i < parts.size();) {
      int argc = atoi(parts[i++].c_str());
      std::vector<std::string> args;
      for (int k = 0; k < argc && i < parts.size(); ++k) args.push_back(parts[i++]);
      result.push_back(args);
    }
    return result;
  }

  std::vector<std::string> environment() const {
    return split_nul(read_file(dir_.file("record.env")));
  }

  std::string proc_line(const std::string& key) const {
    std::istringstream lines(read_file(dir_.file("record.proc")));
    for (std::string line; std::getline(lines, line);) {
      // The key must start the line, and the rest is returned with its blanks. A missing key and
      // an empty value both give "".
      if (line.compare(0, key.size(), key) == 0) return line.substr(key.size());
    }
    return "";
  }

  int run(std::string command, std::string& output) {
    return run_vboxmanage(command, output, "test", false, false, 45, false, real_command_runner(),
                          clock_);
  }

  // This member must stay first: members are built in this order, and the ones below take their
  // paths from it. It is also destroyed last, after the guards that point into the directory.
  TEMP_DIR dir_{"hw_runner_"};
  SCOPED_WORKING_DIRECTORY in_dir_;
  SCOPED_ENVIRONMENT_VARIABLE path_;
  SCOPED_ENVIRONMENT_VARIABLE record_;
  SCOPED_ENVIRONMENT_VARIABLE output_;
  SCOPED_ENVIRONMENT_VARIABLE error_;
  FAKE_CLOCK clock_;
};
