// The bring-up: the snapshot decision, the wait for the machine, what a
// successful start leaves behind, and the classification of every start
// failure into a finish or a temporary exit.
#include "driver/bring_up.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include <unistd.h>

#include <cstdint>

#include "hypervisor/failure_classes.h"
#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "task/checkpoint.h"
#include "runtime/runtime.h"
#include "tests/driver/driver_fixture.h"

namespace {

class BringUpTest : public DriverTest {};

TEST_F(BringUpTest, FirstRunStartsWithoutRestoringASnapshot) {
  EXPECT_TRUE(bring_up(context));
  EXPECT_EQ(vm.actions().front(), "run(false)");
}

// The restore used to depend on the CPU time recorded, so a temporary exit
// in the first seconds (snapshot taken, CPU time still 0) booted from the
// disk next time: the snapshot recorded in the checkpoint decides, and the
// log says which.
TEST_F(BringUpTest, RestoreFollowsTheRecordedSnapshotNotTheCpuTime) {
  struct {
    bool snapshot_taken;
    double cpu_time;
    const char* first_action;
    const char* line;
  } cases[] = {
      {true, 0, "run(true)", "Restoring the machine from the snapshot an earlier run took."},
      {true, 12.5, "run(true)", "Restoring the machine from the snapshot an earlier run took."},
      {false, 12.5, "run(false)",
       "Starting the machine from its disk: no earlier run took a snapshot."},
      {false, 0, "run(false)",
       "Starting the machine from its disk: no earlier run took a snapshot."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_action + std::string(" ") + std::to_string(c.cpu_time));
    vm.clear_calls();
    vm.reports("poweroff");
    run.checkpoint.snapshot_taken = c.snapshot_taken;
    run.current_cpu_time = c.cpu_time;
    CAPTURED_LOG log;
    EXPECT_TRUE(bring_up(context));
    EXPECT_EQ(vm.actions().front(), c.first_action);
    EXPECT_TRUE(log.has(c.line)) << log.text();
  }
}

TEST_F(BringUpTest, RunningMachineIsAnnouncedCheckpointedAndHandedToTheLoop) {
  vm.pf_host_port = 7000;
  vm.remote_desktop_port = 0;
  run.elapsed_time = 50;
  run.current_cpu_time = run.last_checkpoint_cpu_time = 20;
  run.checkpoint.snapshot_taken = true;
  vm.enable_floppyio = true;
  write_file("init_data.xml", "<app_init_data>\n</app_init_data>\n");
  CAPTURED_LOG log;

  ASSERT_TRUE(bring_up(context));
  EXPECT_FALSE(end.ended());
  std::vector<std::string> expected = {"run(true)", "lower_vm_priority", "write_floppy"};
  EXPECT_EQ(vm.actions(), expected);
  EXPECT_LT(vm.index_of("poll_state(true)"), vm.index_of("write_floppy"));
  EXPECT_TRUE(log.has("Reporting VM Process ID to QUARN."));
  EXPECT_TRUE(log.has("Detected: Web Application Enabled (http://localhost:7000)"));
  ASSERT_EQ(runtime.reports.size(), 1u);
  EXPECT_EQ(runtime.reports[0].vm_process_id, vm.process_id_after_start);
  EXPECT_EQ(runtime.reports[0].cpu_time, 20);
  ASSERT_EQ(vm.floppy_messages.size(), 1u);
  EXPECT_EQ(vm.floppy_messages[0], "<app_init_data>\n</app_init_data>\n");
  VBOX_CHECKPOINT written;
  ASSERT_EQ(written.parse(), 0);
  EXPECT_EQ(written.elapsed_time, 50);
  EXPECT_EQ(written.cpu_time, 20);
  EXPECT_EQ(written.webapi_port, 7000);
  EXPECT_EQ(written.remote_desktop_port, 0);
  EXPECT_TRUE(exists("vbox_webapi.xml"));
  EXPECT_EQ(status().reread_app_info, 1);
}

TEST_F(BringUpTest, MachineStillRestoringItsStateIsWaitedFor) {
  vm.state_after_start = "restoring";
  vm.on_poll = [this] {
    if (vm.count("poll_state(false)") == 20) vm.reports("running");
  };
  EXPECT_TRUE(bring_up(context));
  EXPECT_EQ(clock.total_slept(), 20);
}

// --- run() failures ---

struct RUN_FAILURE_CASE {
  const char* name;
  uint32_t run_result;
  bool temporary;
  int status;          // of a finish
  const char* reason;  // of a temporary exit
  bool cleaned_up;
  bool logs_dumped;
  const char* explanation;  // a part of it, or ""
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RUN_FAILURE_CASE& test_case, std::ostream* os) { *os << test_case.name; }

constexpr const char* CLEAN_UP = "VM environment needed to be cleaned up.";

// The results run() itself tells apart; what VirtualBox printed is empty.
const RUN_FAILURE_CASE run_failure_cases[] = {
    {"QuitBeforeStart", static_cast<uint32_t>(VM_RUN_QUIT_BEFORE_START), true, 0, CLEAN_UP, false,
     false, "This is a temporary problem"},
    {"AlreadyRunning", static_cast<uint32_t>(ERR_NOT_EXITED), true, 0, CLEAN_UP, false, false,
     "NOTE: VM was already running."},
    {"SessionLock", 0x80BB0007, true, 0, CLEAN_UP, false, false,
     "NOTE: VM session lock error encountered."},
    {"AccelerationRequired", static_cast<uint32_t>(ERR_INVALID_PARAM), false, ERR_EXEC, nullptr,
     false, false, "Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED"},
    {"ServiceCrashedWhileRestoring", 0x800706BA, false, ERR_EXEC, nullptr, false, false,
     "VboxSvc crashed while attempting to restore the current snapshot."},
    // It used to finish the task with -182.
    {"StartTimedOut", static_cast<uint32_t>(ERR_TIMEOUT), true, 0,
     "VirtualBox did not answer in time.", false, false,
     "A VirtualBox command of the start did not end within its deadline."},
};

class BringUpRunFailureTest : public DriverTest,
                              public ::testing::WithParamInterface<RUN_FAILURE_CASE> {};

TEST_P(BringUpRunFailureTest, EndsTheTaskAsClassified) {
  const RUN_FAILURE_CASE& c = GetParam();
  vm.fail("run", c.run_result);
  vm.vm_process_id = 77;  // found before the failure
  run.elapsed_time = 40;
  CAPTURED_LOG log;

  EXPECT_FALSE(bring_up(context));
  const FAKE_TASK_END::ENDING& ending = the_end();
  if (c.temporary) {
    EXPECT_EQ(ending.kind, FAKE_TASK_END::TEMPORARY_EXIT);
    EXPECT_EQ(ending.value, 86400);
    EXPECT_EQ(ending.text, c.reason);
    EXPECT_FALSE(ending.notice);
    // The client learns the VM process, and VirtualBox gets a moment.
    ASSERT_EQ(runtime.reports.size(), 1u);
    EXPECT_EQ(runtime.reports[0].vm_process_id, 77);
    EXPECT_EQ(clock.total_slept(), 5);
    EXPECT_FALSE(exists("vbox_checkpoint.xml"));
    // Left for the next start, but not running by itself.
    EXPECT_TRUE(vm.called("power_off"));
  } else {
    EXPECT_EQ(ending.kind, FAKE_TASK_END::FINISH);
    EXPECT_EQ(ending.value, c.status);
    VBOX_CHECKPOINT written;
    ASSERT_EQ(written.parse(), 0);
    EXPECT_EQ(written.elapsed_time, 40);
    // Recorded before the clean-up, for a start after a kill in it.
    EXPECT_TRUE(written.finished);
    EXPECT_EQ(written.finish_status, c.status);
  }
  EXPECT_EQ(vm.called("cleanup"), c.cleaned_up);
  EXPECT_EQ(vm.called("write_hypervisor_logs(true)"), c.logs_dumped);
  EXPECT_FALSE(vm.called("take_screenshot"));  // the machine is not active
  if (*c.explanation) {
    EXPECT_TRUE(log.has(c.explanation)) << log.text();
  }
}

INSTANTIATE_TEST_SUITE_P(RunResults, BringUpRunFailureTest, ::testing::ValuesIn(run_failure_cases),
                         [](const ::testing::TestParamInfo<RUN_FAILURE_CASE>& case_info) {
                           return std::string(case_info.param.name);
                         });

// The VM control object asks the runtime whether to start at all: either
// of the client's two flags says no.
TEST(BringUpQuitWish, EitherFlagOfTheClientStopsTheStart) {
  struct {
    int quit_request;
    int no_heartbeat;
    bool quit;
  } cases[] = {{0, 0, false}, {1, 0, true}, {0, 1, true}, {1, 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.quit_request) + " " + std::to_string(c.no_heartbeat));
    FAKE_TASK_RUNTIME runtime;
    runtime.status().quit_request = c.quit_request;
    runtime.status().no_heartbeat = c.no_heartbeat;
    EXPECT_EQ(runtime.quit_requested(), c.quit);
  }
}

// A register-only run prepares the machine; the slot's next run is the
// task itself and must not finish with the preparation's -108, nor count
// it as a failure of the task.
TEST_F(BringUpTest, RegisterOnlyRunRecordsNoFinish) {
  vm.register_only = true;
  vm.fail("run", static_cast<uint32_t>(ERR_FOPEN));
  EXPECT_FALSE(bring_up(context));
  EXPECT_EQ(the_end().kind, FAKE_TASK_END::FINISH);
  EXPECT_EQ(the_end().value, ERR_FOPEN);
  VBOX_CHECKPOINT written;
  ASSERT_EQ(written.parse(), 0);
  EXPECT_FALSE(written.finished);
  EXPECT_EQ(written.failed_starts, 0);
}

TEST_F(BringUpTest, TaskErrorOfAnActiveMachineTakesAScreenshotFirst) {
  vm.fail("run", 0x80BB0004);
  vm.start_failure_output =
      "VBoxManage: error: Could not find file for the medium '/slot/vm_image.vdi' "
      "(VERR_FILE_NOT_FOUND)\n";
  vm.vm_active = true;
  bring_up(context);
  std::vector<std::string> expected = {"run(false)", "take_screenshot", "cleanup",
                                       "write_hypervisor_logs(true)"};
  EXPECT_EQ(vm.actions(), expected);
}

// --- failures by their class ---

// What a failed step printed (start_failure_output) or VirtualBox's lines
// of the VM log name the class; a host condition is a temporary exit with
// its explanation and advice, the task's own error a finish at once.
TEST_F(BringUpTest, FailedStepIsClassifiedByWhatVirtualBoxReported) {
  struct CASE {
    const char* output;  // of the failed step
    const char* vm_log;  // VirtualBox's lines of the start's VM log
    uint32_t code;
    bool temporary;
    const char* explanation;
  } cases[] = {
      {"VBoxManage: error: ... (VERR_SVM_IN_USE)\n", "", 0x80004005, true,
       "another hypervisor has locked the hardware acceleration"},
      {"VBoxManage: error: Host API has not enabled SVME bit in EFER MSR. "
       "(VERR_SVM_HOST_SVME_NOT_ENABLED)\n",
       "", 0x80004005, true, "another hypervisor has locked the hardware acceleration"},
      {"VBoxManage: error: AMD-V is disabled in the BIOS (VERR_SVM_DISABLED)\n", "", 0x80004005,
       true, "Intel calls it 'VT-x'"},
      {"VBoxManage: error: VT-x is not available (VERR_VMX_NO_VMX)\n", "", 0x80004005, true,
       "your processor does not support"},
      {"VBoxManage: error: Out of memory condition (VERR_NO_LOW_MEMORY)\n", "", 0x80004005, true,
       "failed to allocate enough memory"},
      {"VBoxManage: error: Code E_OUTOFMEMORY (0x8007000E)\n", "", 0x8007000E, true,
       "failed to allocate enough memory"},
      {"VBoxManage: error: HM ring-0 init failed: VERR_NOT_AVAILABLE (VERR_NOT_AVAILABLE)\n", "",
       0x80004005, true, "reload them"},
      // The VM log of the start says more than startvm did.
      {"VBoxManage: error: The virtual machine 'x' has terminated unexpectedly during startup "
       "with exit code 1 (0x1)\n",
       "00:00:00.1 SUP: VERR_VM_DRIVER_NOT_ACCESSIBLE\n", 0x80004005, true,
       "not loaded or not accessible"},
      {"VBoxManage: error: The virtual machine 'x' has terminated unexpectedly during startup "
       "with exit code 1 (0x1)\n",
       "00:00:00.1 NEM: NEMR3Init: failed (VERR_NEM_NOT_AVAILABLE)\n", 0x80004005, true,
       "(NEM) is not"},
      {"VBoxManage: error: The virtual machine 'x' has terminated unexpectedly during startup "
       "with exit code 1 (0x1)\n",
       "", 0x80004005, true, "its log names no reason"},
      {"VBoxManage: error: Failed to create the VirtualBox object!\nVBoxManage: error: Details: "
       "code ERROR_SUCCESS (0x0)\n",
       "", static_cast<uint32_t>(ERR_EXEC), true, "could not be reached or started"},
      {"VBoxManage: error: Could not find file for the medium '/s/vm_image.vdi' "
       "(VERR_FILE_NOT_FOUND)\n",
       "", 0x80BB0004, false, "disk image is missing"},
      {"VBoxManage: error: Unknown or invalid guest OS type given.\n", "",
       static_cast<uint32_t>(ERR_EXEC), false, "guest OS type"},
      {"VBoxManage: error: Guest OS type 'Ubuntu64' is invalid\n", "", 0x80070057, false,
       "guest OS type"},
      // A task-error text in the VM log (a file probed for and not found)
      // is no verdict on the task.
      {"VBoxManage: error: ... (VERR_SVM_IN_USE)\n",
       "00:00:00.1 Could not find file for the medium 'x' (VERR_FILE_NOT_FOUND)\n", 0x80004005,
       true, "another hypervisor"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.output);
    end.endings.clear();
    vm.clear_calls();
    vm.fail("run", c.code);
    vm.start_failure_output = c.output;
    vm.vm_log_tail = c.vm_log;
    CAPTURED_LOG log;
    EXPECT_FALSE(bring_up(context));
    const FAKE_TASK_END::ENDING& ending = the_end();
    EXPECT_EQ(ending.kind, c.temporary ? FAKE_TASK_END::TEMPORARY_EXIT : FAKE_TASK_END::FINISH);
    if (c.temporary) {
      EXPECT_EQ(ending.value, 86400);
      EXPECT_FALSE(vm.called("cleanup"));
    } else {
      EXPECT_EQ(ending.value, static_cast<int>(c.code));
      EXPECT_TRUE(vm.called("cleanup"));
      EXPECT_TRUE(vm.called("write_hypervisor_logs(true)"));
    }
    EXPECT_TRUE(log.has(c.explanation)) << log.text();
    EXPECT_TRUE(log.has("Start failure class: ")) << log.text();
    unlink("vbox_checkpoint.xml");
    run.checkpoint = VBOX_CHECKPOINT();
  }
}

// The log quotes the line that decided, escaped: the start's VM log where
// startvm said only that the process died.
TEST_F(BringUpTest, ClassIsLoggedWithVirtualBoxsLine) {
  vm.fail("run", 0x80004005u);
  vm.start_failure_output =
      "VBoxManage: error: The virtual machine 'x' has terminated unexpectedly during startup "
      "with exit code 1 (0x1)\n";
  vm.vm_log_tail = "00:00:00.1 SUP: \x1b[2Jdriver (VERR_VM_DRIVER_NOT_ACCESSIBLE)\n";
  CAPTURED_LOG log;
  EXPECT_FALSE(bring_up(context));
  EXPECT_TRUE(
      log.has("Start failure class: kernel-driver-not-accessible. VirtualBox said: "
              "00:00:00.1 SUP: \\x1B[2Jdriver (VERR_VM_DRIVER_NOT_ACCESSIBLE)\n"))
      << log.text();
}

// --- the budget of a failure of no known class ---

// One start after another, each a new process that reads the checkpoint
// file: the same unknown failure exits temporarily with a growing delay,
// and after the budget the task finishes with its code and the logs.
TEST_F(BringUpTest, UnknownFailureExitsTemporarilyUntilItsBudgetIsSpent) {
  struct {
    uint32_t code;
  } failures[] = {{0x80004005}, {0x80070057}};
  for (const auto& f : failures) {
    SCOPED_TRACE(f.code);
    unlink("vbox_checkpoint.xml");
    std::vector<int> delays;
    for (int start = 1; start <= UNKNOWN_FAILURE_BUDGET + 1; ++start) {
      end.endings.clear();
      vm.clear_calls();
      run.checkpoint = VBOX_CHECKPOINT();
      run.checkpoint.parse();
      vm.fail("run", f.code);
      CAPTURED_LOG log;
      EXPECT_FALSE(bring_up(context));
      EXPECT_TRUE(vm.called("write_hypervisor_logs(true)"));
      if (start <= UNKNOWN_FAILURE_BUDGET) {
        ASSERT_EQ(the_end().kind, FAKE_TASK_END::TEMPORARY_EXIT) << start;
        delays.push_back(the_end().value);
        EXPECT_FALSE(vm.called("cleanup"));
        EXPECT_TRUE(log.has("temporary exit " + std::to_string(start) + " of 3")) << log.text();
        VBOX_CHECKPOINT written;
        ASSERT_EQ(written.parse(), 0);
        EXPECT_EQ(written.failed_starts, start);
        EXPECT_EQ(written.failed_start_status, static_cast<int>(f.code));
        // No machine ran: the next start may still discard a half-built one,
        // and no port file holds a port of a machine that never ran.
        EXPECT_FALSE(written.brought_up);
        EXPECT_FALSE(exists("vbox_webapi.xml"));
      } else {
        EXPECT_EQ(the_end().kind, FAKE_TASK_END::FINISH);
        EXPECT_EQ(the_end().value, static_cast<int>(f.code));
        EXPECT_TRUE(vm.called("cleanup"));
        EXPECT_TRUE(log.has("ended the last 3 starts")) << log.text();
      }
    }
    EXPECT_EQ(delays, (std::vector<int>{600, 3600, 21600}));
    unlink("vbox_webapi.xml");
    unlink("vbox_remote_desktop.xml");
  }
}

// The count is of the same failure in a row: a different one starts it
// again, a host condition or a machine that came up ends it.
TEST_F(BringUpTest, UnknownFailureBudgetCountsOnlyTheSameFailureInARow) {
  auto start_failing = [&](uint32_t code, const char* output) {
    end.endings.clear();
    run.checkpoint = VBOX_CHECKPOINT();
    run.checkpoint.parse();
    vm.fail("run", code);
    vm.start_failure_output = output;
    bring_up(context);
    VBOX_CHECKPOINT written;
    written.parse();
    return written.failed_starts;
  };
  EXPECT_EQ(start_failing(0x80004005, ""), 1);
  EXPECT_EQ(start_failing(0x80004005, ""), 2);
  EXPECT_EQ(start_failing(0x80BB0003, ""), 1);
  EXPECT_EQ(start_failing(0x80BB0003, ""), 2);
  EXPECT_EQ(start_failing(0x80004005, "... (VERR_SVM_IN_USE)\n"), 0);
  EXPECT_EQ(start_failing(0x80BB0003, ""), 1);

  end.endings.clear();
  vm.fail("run", 0);
  vm.start_failure_output.clear();
  run.checkpoint.parse();
  ASSERT_TRUE(bring_up(context));
  VBOX_CHECKPOINT written;
  ASSERT_EQ(written.parse(), 0);
  EXPECT_EQ(written.failed_starts, 0);
  EXPECT_TRUE(written.brought_up);
}

// --- the machine did not come up ---

struct NOT_RUNNING_CASE {
  const char* name;
  const char* vm_log;       // VirtualBox's lines of the start's log, or ""
  const char* final_state;  // what the machine reports throughout
  const char* reason;
  bool logs_dumped;
  const char* explanation;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const NOT_RUNNING_CASE& test_case, std::ostream* os) { *os << test_case.name; }

const NOT_RUNNING_CASE not_running_cases[] = {
    {"HardwareVirtualisationDisabled", "00:00:00.2 AMD-V is disabled (VERR_SVM_DISABLED)\n",
     "poweroff", "Hardware acceleration for virtual machines is disabled on this computer.", false,
     "Intel calls it 'VT-x'"},
    {"HardwareVirtualisationUnsupported", "00:00:00.2 VT-x is not available (VERR_VMX_NO_VMX)\n",
     "poweroff", "The processor offers no hardware acceleration for virtual machines.", false,
     "your processor does not support the required feature."},
    {"HardwareVirtualisationInUse", "00:00:00.2 (VERR_VMX_IN_VMX_ROOT_MODE)\n", "poweroff",
     "Forign VM Hypervisor locked hardware acceleration features.", false,
     "another hypervisor has locked the hardware acceleration"},
    {"HostOutOfMemory", "00:00:00.2 Failed to allocate memory (VERR_NO_MEMORY)\n", "poweroff",
     "VM Hypervisor was unable to allocate enough memory to start VM.", false,
     "failed to allocate enough memory to start the configured virtual machine."},
    {"NeverCameUp", "", "poweroff",
     "VM Hypervisor failed to enter an online state in a timely fashion.", true,
     "NOTE: VM failed to enter an online state within the timeout period."},
    {"StillRestoringAfterTheWait", "", "restoring",
     "VM Hypervisor failed to enter an online state in a timely fashion.", true,
     "NOTE: VM failed to enter an online state within the timeout period."},
};

class BringUpNotRunningTest : public DriverTest,
                              public ::testing::WithParamInterface<NOT_RUNNING_CASE> {};

TEST_P(BringUpNotRunningTest, EndsTheTaskAsTheLogsShow) {
  const NOT_RUNNING_CASE& c = GetParam();
  vm.state_after_start = c.final_state;
  vm.vm_log_tail = c.vm_log;
  CAPTURED_LOG log;

  EXPECT_FALSE(bring_up(context));
  // The whole wait was served, once a second.
  EXPECT_GE(clock.total_slept(), VM_ONLINE_TIMEOUT);
  EXPECT_EQ(vm.count("lower_vm_priority"), 1);
  const FAKE_TASK_END::ENDING& ending = the_end();
  EXPECT_EQ(ending.kind, FAKE_TASK_END::TEMPORARY_EXIT);
  EXPECT_EQ(ending.value, 86400);
  EXPECT_EQ(ending.text, c.reason);
  EXPECT_FALSE(vm.called("cleanup"));
  EXPECT_EQ(vm.called("write_hypervisor_logs(true)"), c.logs_dumped);
  EXPECT_TRUE(log.has(c.explanation)) << log.text();
  // Whatever the end, no machine is left active: one still restoring after
  // the wait used to run on by itself for a day.
  vm.poll_state(false);
  EXPECT_FALSE(vm.vm_active) << vm.calls().back();
  EXPECT_EQ(vm.called("power_off"), std::string(c.final_state) == "restoring");
}

INSTANTIATE_TEST_SUITE_P(NotRunning, BringUpNotRunningTest, ::testing::ValuesIn(not_running_cases),
                         [](const ::testing::TestParamInfo<NOT_RUNNING_CASE>& case_info) {
                           return std::string(case_info.param.name);
                         });

TEST_F(BringUpTest, ClassesAreTakenInTableOrder) {
  vm.vm_log_tail = "(VERR_NO_MEMORY)\n(VERR_SVM_IN_USE)\n(VERR_SVM_NO_SVM)\n";
  EXPECT_STREQ(classify_not_running(vm, true).reason,
               "The processor offers no hardware acceleration for virtual machines.");
  vm.vm_log_tail = "(VERR_NO_MEMORY)\n(VERR_SVM_IN_USE)\n";
  EXPECT_STREQ(classify_not_running(vm, true).reason,
               "Forign VM Hypervisor locked hardware acceleration features.");
}

// Up for the wait, gone by the logged poll that follows it, with nothing to
// say why: a failure of no known class, so a counted temporary exit first.
TEST_F(BringUpTest, MachineThatWentAwayAtOnceIsAnUnknownFailure) {
  vm.on_poll = [this] {
    if (vm.called("lower_vm_priority")) vm.reports("poweroff");
  };
  EXPECT_FALSE(bring_up(context));
  EXPECT_EQ(the_end().kind, FAKE_TASK_END::TEMPORARY_EXIT);
  EXPECT_EQ(the_end().value, unknown_failure_delay(1));
  EXPECT_FALSE(vm.called("cleanup"));
  VBOX_CHECKPOINT written;
  ASSERT_EQ(written.parse(), 0);
  EXPECT_EQ(written.failed_start_status, ERR_EXEC);
  EXPECT_LT(clock.total_slept(), VM_ONLINE_TIMEOUT);
}

}  // namespace
