// The bring-up: the snapshot decision, the wait for the machine, what a
// successful start leaves behind, and the classification of every start
// failure into a finish or a temporary exit.
#include "driver/bring_up.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include <cstdint>

#include "lib/error_codes.h"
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
    {"RegisterOnly", static_cast<uint32_t>(ERR_FOPEN), false, ERR_FOPEN, nullptr, true, true, ""},
    // It used to finish the task with -182.
    {"StartTimedOut", static_cast<uint32_t>(ERR_TIMEOUT), true, 0,
     "VirtualBox did not answer in time.", false, false,
     "A VirtualBox command of the start did not end within its deadline."},
    {"UnknownVirtualBoxCode", 0x80004005, false, static_cast<int>(0x80004005), nullptr, true, true,
     ""},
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
// task itself and must not finish with the preparation's -108.
TEST_F(BringUpTest, RegisterOnlyRunRecordsNoFinish) {
  vm.register_only = true;
  vm.fail("run", static_cast<uint32_t>(ERR_FOPEN));
  EXPECT_FALSE(bring_up(context));
  EXPECT_EQ(the_end().value, ERR_FOPEN);
  VBOX_CHECKPOINT written;
  ASSERT_EQ(written.parse(), 0);
  EXPECT_FALSE(written.finished);
}

TEST_F(BringUpTest, UnrecoverableFailureOfAnActiveMachineTakesAScreenshotFirst) {
  vm.fail("run", 0x80004005);
  vm.vm_active = true;
  bring_up(context);
  std::vector<std::string> expected = {"run(false)", "take_screenshot", "cleanup",
                                       "write_hypervisor_logs(true)"};
  EXPECT_EQ(vm.actions(), expected);
}

// --- the machine did not come up ---

struct NOT_RUNNING_CASE {
  const char* name;
  const char* log_shows;    // recogniser that answers, or ""
  const char* final_state;  // what the machine reports throughout
  bool temporary;
  int status;
  const char* reason;
  bool logs_dumped;
  const char* explanation;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const NOT_RUNNING_CASE& test_case, std::ostream* os) { *os << test_case.name; }

const NOT_RUNNING_CASE not_running_cases[] = {
    {"HardwareVirtualisationDisabled", "hwvirt_disabled", "poweroff", false, ERR_EXEC, nullptr,
     false, "Intel calls it 'VT-x'"},
    {"HardwareVirtualisationUnsupported", "hwvirt_unsupported", "poweroff", false, ERR_EXEC,
     nullptr, false, "your processor does not support the required feature."},
    {"HardwareVirtualisationInUse", "hwvirt_in_use", "poweroff", true, 0,
     "Forign VM Hypervisor locked hardware acceleration features.", false,
     "another hypervisor has locked the hardware acceleration"},
    {"HostOutOfMemory", "host_out_of_memory", "poweroff", true, 0,
     "VM Hypervisor was unable to allocate enough memory to start VM.", false,
     "failed to allocate enough memory to start the configured virtual machine."},
    {"NeverCameUp", "", "poweroff", true, 0,
     "VM Hypervisor failed to enter an online state in a timely fashion.", true,
     "NOTE: VM failed to enter an online state within the timeout period."},
    {"StillRestoringAfterTheWait", "", "restoring", true, 0,
     "VM Hypervisor failed to enter an online state in a timely fashion.", true,
     "NOTE: VM failed to enter an online state within the timeout period."},
};

class BringUpNotRunningTest : public DriverTest,
                              public ::testing::WithParamInterface<NOT_RUNNING_CASE> {};

TEST_P(BringUpNotRunningTest, EndsTheTaskAsTheLogsShow) {
  const NOT_RUNNING_CASE& c = GetParam();
  vm.state_after_start = c.final_state;
  if (*c.log_shows) vm.log_shows(c.log_shows);
  CAPTURED_LOG log;

  EXPECT_FALSE(bring_up(context));
  // The whole wait was served, once a second.
  EXPECT_GE(clock.total_slept(), VM_ONLINE_TIMEOUT);
  EXPECT_EQ(vm.count("lower_vm_priority"), 1);
  const FAKE_TASK_END::ENDING& ending = the_end();
  if (c.temporary) {
    EXPECT_EQ(ending.kind, FAKE_TASK_END::TEMPORARY_EXIT);
    EXPECT_EQ(ending.value, 86400);
    EXPECT_EQ(ending.text, c.reason);
    EXPECT_FALSE(vm.called("cleanup"));
  } else {
    EXPECT_EQ(ending.kind, FAKE_TASK_END::FINISH);
    EXPECT_EQ(ending.value, c.status);
    EXPECT_TRUE(vm.called("cleanup"));
  }
  EXPECT_EQ(vm.called("write_hypervisor_logs(true)"), c.logs_dumped);
  EXPECT_TRUE(log.has(c.explanation)) << log.text();
  // Whatever the end, no machine is left active: one still restoring after
  // the wait used to run on by itself for a day.
  vm.poll_state(false);
  EXPECT_FALSE(vm.vm_active) << vm.calls().back();
  EXPECT_EQ(vm.called("power_off"), std::string(c.final_state) == "restoring" && c.temporary);
}

INSTANTIATE_TEST_SUITE_P(NotRunning, BringUpNotRunningTest, ::testing::ValuesIn(not_running_cases),
                         [](const ::testing::TestParamInfo<NOT_RUNNING_CASE>& case_info) {
                           return std::string(case_info.param.name);
                         });

// startvm waits for the power-up, so a KVM-held host failed in run() with
// 0x80004005 and finished for good, where a machine that started and
// stopped for the same reason exits temporarily.
TEST_F(BringUpTest, FailedStartIsClassifiedByWhatVirtualBoxReported) {
  struct CASE {
    const char* log_shows;
    bool temporary;
    int status;
    const char* explanation;
  } cases[] = {
      {"hwvirt_in_use", true, 0, "another hypervisor has locked the hardware acceleration"},
      {"hwvirt_disabled", false, ERR_EXEC, "Intel calls it 'VT-x'"},
      {"hwvirt_unsupported", false, ERR_EXEC, "your processor does not support"},
      {"host_out_of_memory", true, 0, "failed to allocate enough memory"},
  };
  vm.fail("run", 0x80004005u);
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.log_shows);
    end.endings.clear();
    vm.log_shows(c.log_shows);
    CAPTURED_LOG log;
    EXPECT_FALSE(bring_up(context));
    const FAKE_TASK_END::ENDING& ending = the_end();
    EXPECT_EQ(ending.kind, c.temporary ? FAKE_TASK_END::TEMPORARY_EXIT : FAKE_TASK_END::FINISH);
    if (!c.temporary) {
      EXPECT_EQ(ending.value, c.status);
    }
    EXPECT_TRUE(log.has(c.explanation)) << log.text();
    vm.log_shows(c.log_shows, false);
  }
}

TEST_F(BringUpTest, RecognisersAreAskedInOrder) {
  vm.log_shows("host_out_of_memory");
  vm.log_shows("hwvirt_in_use");
  vm.log_shows("hwvirt_unsupported");
  EXPECT_EQ(classify_not_running(vm, true).status, ERR_EXEC);
  vm.log_shows("hwvirt_unsupported", false);
  EXPECT_STREQ(classify_not_running(vm, true).reason,
               "Forign VM Hypervisor locked hardware acceleration features.");
}

TEST_F(BringUpTest, MachineThatWentAwayAtOnceFinishesWithoutExplanation) {
  // Up for the wait, gone by the logged poll that follows it.
  vm.on_poll = [this] {
    if (vm.called("lower_vm_priority")) vm.reports("poweroff");
  };
  EXPECT_FALSE(bring_up(context));
  EXPECT_EQ(the_end().kind, FAKE_TASK_END::FINISH);
  EXPECT_EQ(the_end().value, ERR_EXEC);
  EXPECT_TRUE(vm.called("cleanup"));
  EXPECT_FALSE(vm.called("write_hypervisor_logs(true)"));
  EXPECT_LT(clock.total_slept(), VM_ONLINE_TIMEOUT);
}

}  // namespace
