// Fixture for the VBoxManage substitute's own tests: a user home and a slot
// directory of the test's own, verbs to run the substitute there and to make
// machines, and a tear-down that powers off every VM process the test left
// running.
//
// Threads: the test's thread only.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/vboxmanage_substitute.h"

class VBoxManageTest : public ::testing::Test {
 protected:
  VBoxManageTest() : dir_("vbm_test_") {
    home = dir_.make_subdir("home");
    slot = dir_.make_subdir("slot");
    shared = dir_.make_subdir("slot/shared");
  }

  ~VBoxManageTest() override {
    // No VM process outlives its test.
    SUBSTITUTE_RUN running = vbm({"list", "runningvms"});
    std::istringstream lines(running.out);
    std::string line;
    while (std::getline(lines, line)) {
      size_t brace = line.rfind('{');
      if (brace == std::string::npos) continue;
      std::string uuid = line.substr(brace + 1, 36);
      vbm({"controlvm", uuid, "poweroff"});
    }
  }

  // Runs "VBoxManage -q args..." in the slot directory.
  SUBSTITUTE_RUN vbm(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), "-q");
    return run_vboxmanage_substitute(home, args, slot, env);
  }

  // Starts "VBoxManage -q args..." without waiting for it (output to
  // /dev/null); returns its pid for waitpid or kill.
  pid_t spawn(std::vector<std::string> args) {
    args.insert(args.begin(), "-q");
    std::string binary = vboxmanage_substitute_dir() + "/VBoxManage";
    pid_t child = fork();
    if (child == 0) {
      int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      if (chdir(slot.c_str()) != 0) _exit(126);
      setenv("VBOX_USER_HOME", home.c_str(), 1);
      std::vector<char*> argv = {const_cast<char*>("VBoxManage")};
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
    return child;
  }

  // Creates and registers a machine in the slot with the shared folder
  // "shared"; returns its UUID.
  std::string create_machine(const std::string& name = "vm") {
    SUBSTITUTE_RUN run = vbm(
        {"createvm", "--name", name, "--basefolder", slot, "--ostype", "Linux26_64", "--register"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(vbm({"sharedfolder", "add", name, "--name", "shared", "--hostpath", shared}).status,
              0);
    size_t at = run.out.find("UUID: ");
    return at == std::string::npos ? "" : run.out.substr(at + 6, 36);
  }

  void guest_script(const std::string& text) { write(shared + "/guest_script", text); }
  void fault(const std::string& rule) { add_vboxmanage_fault(home, rule); }

  // The value of key in showvminfo --machinereadable, quotes removed (the
  // key may be quoted there, as the storage attachment keys are).
  std::string info(const std::string& machine, const std::string& key) {
    SUBSTITUTE_RUN run = vbm({"showvminfo", machine, "--machinereadable"});
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
      std::string prefix = key + "=";
      if (line.compare(0, prefix.size(), prefix) != 0) prefix = "\"" + key + "\"=";
      if (line.compare(0, prefix.size(), prefix) != 0) continue;
      std::string value = line.substr(prefix.size());
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return value;
    }
    return "";
  }
  std::string state(const std::string& machine = "vm") { return info(machine, "VMState"); }

  // Waits (polling every 10 ms) until done() holds; false after seconds.
  static bool wait_for(const std::function<bool()>& done, double seconds = 5) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  static bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static void write(const std::string& path, const std::string& content) {
    std::ofstream(path) << content;
  }

  std::string vm_log(const std::string& machine = "vm") {
    return read(slot + "/" + machine + "/Logs/VBox.log");
  }
  // The VM process id from VBox.log, 0 when there is none.
  int vm_pid(const std::string& machine = "vm") {
    std::string log = vm_log(machine);
    size_t at = log.find("Process ID: ");
    return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + 12);
  }

  std::string home, slot, shared;

 private:
  TEMP_DIR dir_;
};
