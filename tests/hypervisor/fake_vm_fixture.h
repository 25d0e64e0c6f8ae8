// A VBOX_VM on a fake runner, a fake clock and a fake client runtime
// (runtime_: the init data and the quit wish the test sets), working in a temporary slot
// directory (the trace files land there), for the tests of the snapshot,
// discovery, throttle and diagnostics operations.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hypervisor/vbox_vm.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_command_runner.h"
#include "tests/support/fake_hypervisor_runtime.h"
#include "tests/support/scoped_process_state.h"
#include "tests/support/temp_dir.h"

class FakeVmTest : public ::testing::Test {
 protected:
  FakeVmTest() : in_slot_(slot_.path()), vm_(&runner_, &clock_, &runtime_) {
    vm_.machine_name = "vm";
    vm_.target_vm = "vm";
    vm_.vbox_version = "7.0.14";
  }

  // Standard error (wrapper_log lines and the dumps) while `action` runs.
  template <typename ACTION>
  std::string stderr_of(ACTION action) {
    ::testing::internal::CaptureStderr();
    action();
    return ::testing::internal::GetCapturedStderr();
  }

  std::vector<std::string> commands() const { return runner_.commands(); }

  TEMP_DIR slot_{"hw_vm_"};
  SCOPED_WORKING_DIRECTORY in_slot_;
  SCOPED_GUEST_LOG_BUDGET guest_log_budget_;
  FAKE_CLOCK clock_;
  FAKE_COMMAND_RUNNER runner_{&clock_};
  FAKE_HYPERVISOR_RUNTIME runtime_;
  vboxmanage::VBOX_VM vm_;
};

inline bool text_has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}
