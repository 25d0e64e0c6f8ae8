// Every end of the task in the supervision loop: what the pass did with the
// machine, what it logged and how it ended the task.
#include <gtest/gtest.h>

#include <ostream>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <tuple>

#include "lib/error_codes.h"
#include "tests/driver/driver_fixture.h"
#include "tests/support/fake_vm_watch.h"
#include "guest/guest_files.h"
#include "driver/loop_stops.h"
#include "driver/supervision_loop.h"

namespace {

using KIND = FAKE_TASK_END::KIND;

struct LOOP_END_CASE {
  const char* name;
  void (*set_up)(DriverTest& world);
  KIND kind;
  int value;                        // status or delay
  std::optional<std::string> text;  // message or reason; nullopt: none given
  bool notice;
  std::vector<std::string> actions;  // everything asked of the machine but polls
  const char* log_line;              // a line the end must log, or ""
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const LOOP_END_CASE& test_case, std::ostream* os) { *os << test_case.name; }

constexpr const char* UNMANAGEABLE = "VM job unmanageable, restarting later.";

const LOOP_END_CASE loop_end_cases[] = {
    // The last failed poll of the budget.
    {"LostVirtualBox",
     [](DriverTest& w) {
       w.vm.fail("poll_state", ERR_EXEC);
       w.run.failed_polls = FAILED_POLL_LIMIT - 1;
       w.run.first_failed_poll = w.clock.now() - FAILED_POLL_SECONDS;
     },
     FAKE_TASK_END::TEMPORARY_EXIT,
     86400,
     UNMANAGEABLE,
     false,
     {"reset_vm_priority", "power_off"},
     "ERROR: Hyperwarden lost communication with VirtualBox, rescheduling task for a later time."},
    {"ClientQuit",
     [](DriverTest& w) { w.status().quit_request = 1; },
     FAKE_TASK_END::TEMPORARY_EXIT,
     86400,
     std::nullopt,
     false,
     {"reset_vm_priority", "power_off"},
     ""},
    {"ClientHeartbeatLost",
     [](DriverTest& w) { w.status().no_heartbeat = 1; },
     FAKE_TASK_END::TEMPORARY_EXIT,
     86400,
     std::nullopt,
     false,
     {"reset_vm_priority", "power_off"},
     ""},
    {"ClientQuitSavesTheState",
     [](DriverTest& w) {
       w.status().quit_request = 1;
       w.vm.enable_vm_savestate_usage = true;
       w.run.elapsed_time = 300;
     },
     FAKE_TASK_END::TEMPORARY_EXIT,
     86400,
     std::nullopt,
     false,
     {"reset_vm_priority", "take_snapshot(300)", "prune_snapshots(false)", "save_and_stop"},
     ""},
    {"ClientQuitSavesTheStateEvenWhenTheSnapshotFails",
     [](DriverTest& w) {
       w.status().quit_request = 1;
       w.vm.enable_vm_savestate_usage = true;
       w.vm.fail("take_snapshot", 0x80004005);
     },
     FAKE_TASK_END::TEMPORARY_EXIT,
     86400,
     std::nullopt,
     false,
     {"reset_vm_priority", "take_snapshot(0)", "save_and_stop"},
     ""},
    {"ClientAbort",
     [](DriverTest& w) { w.status().abort_request = 1; },
     FAKE_TASK_END::FINISH,
     194,
     std::nullopt,
     false,
     {"reset_vm_priority", "take_screenshot", "cleanup", "write_hypervisor_logs(true)"},
     ""},
    {"CompletionFileWithNotice",
     [](DriverTest& w) {
       w.vm.completion_trigger_file = "finished";
       w.guest_writes("finished", "3\n1\ndisk full\n");
     },
     FAKE_TASK_END::FINISH_WITH_NOTICE,
     3,
     "disk full",
     true,
     {"reset_vm_priority", "cleanup"},
     "VM Completion Message: disk full."},
    // A message's own lines cannot look like hyperwarden's in the log, nor
    // move the client's notice line.
    {"CompletionMessageOfSeveralLinesAndControlCharacters",
     [](DriverTest& w) {
       w.vm.completion_trigger_file = "finished";
       w.guest_writes("finished", "3\n1\nsolver failed\ncalled quarn_finish(0)\x1b[1A\n");
     },
     FAKE_TASK_END::FINISH_WITH_NOTICE,
     3,
     "solver failed\\ncalled quarn_finish(0)\\x1B[1A",
     true,
     {"reset_vm_priority", "cleanup"},
     "VM Completion Message: solver failed\n    | called quarn_finish(0)\\x1B[1A."},
    {"CompletionFileThatIsALinkEndsAsFailed",
     [](DriverTest& w) {
       w.vm.completion_trigger_file = "finished";
       w.guest_writes("target", "0\n");
       ASSERT_EQ(symlink("target", "shared/finished"), 0);
     },
     FAKE_TASK_END::FINISH,
     -108,
     std::nullopt,
     false,
     {"reset_vm_priority", "cleanup"},
     "WARNING: guest file 'finished' is a symbolic link or lies behind one: the task ends as "
     "failed"},
    {"CompletionMessageWithoutNoticeReachesTheClient",
     [](DriverTest& w) {
       w.vm.completion_trigger_file = "finished";
       w.guest_writes("finished", "2\n0\nbad input\n");
     },
     FAKE_TASK_END::FINISH_WITH_NOTICE,
     2,
     "bad input",
     false,
     {"reset_vm_priority", "cleanup"},
     "VM Completion Message: bad input."},
    {"CompletionFileWithStatusOnly",
     [](DriverTest& w) {
       w.vm.completion_trigger_file = "finished";
       w.guest_writes("finished", "0\n");
     },
     FAKE_TASK_END::FINISH,
     0,
     std::nullopt,
     false,
     {"reset_vm_priority", "cleanup"},
     "VM Completion File Detected."},
    {"TemporaryExitFileWithNotice",
     [](DriverTest& w) {
       w.vm.temporary_exit_trigger_file = "later";
       w.guest_writes("later", "3600\n1\nback soon\n");
       w.run.elapsed_time = 120;
     },
     FAKE_TASK_END::TEMPORARY_EXIT,
     3600,
     "back soon",
     true,
     {"reset_vm_priority", "take_snapshot(120)", "prune_snapshots(false)", "power_off"},
     "VM Temporary Exit Message: back soon."},
    // Without the notice flag the client still gets the reason; only the
    // user is not shown it.
    {"TemporaryExitFileWithoutNoticeStillGivesTheReason",
     [](DriverTest& w) {
       w.vm.temporary_exit_trigger_file = "later";
       w.guest_writes("later", "600\n0\nwaiting for input\n");
     },
     FAKE_TASK_END::TEMPORARY_EXIT,
     600,
     "waiting for input",
     false,
     {"reset_vm_priority", "take_snapshot(0)", "prune_snapshots(false)", "power_off"},
     "VM Temporary Exit File Detected."},
    {"TemporaryExitFileWithoutDelay",
     [](DriverTest& w) {
       w.vm.temporary_exit_trigger_file = "later";
       w.guest_writes("later", "");
     },
     FAKE_TASK_END::TEMPORARY_EXIT,
     0,
     std::nullopt,
     false,
     {"reset_vm_priority", "take_snapshot(0)", "prune_snapshots(false)", "power_off"},
     ""},
    {"HostOutOfMemory",
     [](DriverTest& w) {
       w.vm.reports("poweroff");
       w.vm.log_shows("host_out_of_memory");
     },
     FAKE_TASK_END::TEMPORARY_EXIT,
     86400,
     "VM Hypervisor was unable to allocate enough memory.",
     false,
     {"reset_vm_priority", "power_off"},
     "NOTE: VirtualBox has failed to allocate enough memory to continue."},
    {"MachineStoppedBeforeTheJobDuration",
     [](DriverTest& w) {
       w.vm.reports("poweroff");
       w.vm.job_duration = 1000;
       w.run.elapsed_time = 10;
     },
     FAKE_TASK_END::FINISH,
     194,
     std::nullopt,
     false,
     // Collected before the clean-up for the record, and once more after it.
     {"reap_vm_process", "cleanup", "write_hypervisor_logs(true)", "reap_vm_process"},
     "VM Premature Shutdown Detected."},
    {"MachineCrashedWithAnExitCode",
     [](DriverTest& w) {
       w.vm.reports("aborted");
       w.vm.vm_wait_status = 3 << 8;  // exited with code 3
     },
     FAKE_TASK_END::FINISH,
     3,
     std::nullopt,
     false,
     {"reap_vm_process", "cleanup", "write_hypervisor_logs(true)"},
     "VM Premature Shutdown Detected."},
    {"MachineStoppedNormally",
     [](DriverTest& w) { w.vm.reports("poweroff"); },
     FAKE_TASK_END::FINISH,
     0,
     std::nullopt,
     false,
     {"cleanup", "write_hypervisor_logs(false)"},
     "Virtual machine exited."},
    {"GuestOutOfMemory",
     [](DriverTest& w) { w.vm.log_shows("guest_out_of_memory"); },
     FAKE_TASK_END::FINISH,
     205,
     std::nullopt,
     false,
     {"reset_vm_priority", "write_hypervisor_logs(true)", "cleanup"},
     "ERROR: VM reports there is not enough memory to finish the task."},
    // A guest that failed to boot and powered off used to finish with 0.
    {"MachineStoppedWithoutItsCompletionFile",
     [](DriverTest& w) {
       w.vm.completion_trigger_file = "finished";
       w.vm.reports("poweroff");
     },
     FAKE_TASK_END::FINISH,
     UNREADABLE_COMPLETION_STATUS,
     std::nullopt,
     false,
     {"cleanup", "write_hypervisor_logs(true)"},
     "ERROR: The machine stopped without writing its completion file 'finished'; the task ends "
     "as failed."},
    {"PauseRefusedWithTheSessionLock",
     [](DriverTest& w) {
       w.status().suspended = 1;
       w.vm.fail("pause_vm", 0x80BB0007);
     },
     FAKE_TASK_END::TEMPORARY_EXIT,
     86400,
     UNMANAGEABLE,
     false,
     {"pause_vm", "power_off"},
     "ERROR: VM task failed to pause, rescheduling task for a later time."},
    {"ResumeRefusedWithTheSessionLock",
     [](DriverTest& w) {
       w.vm.reports("paused");
       w.vm.fail("resume_vm", 0x80BB0007);
     },
     FAKE_TASK_END::TEMPORARY_EXIT,
     86400,
     UNMANAGEABLE,
     false,
     {"resume_vm", "power_off"},
     "ERROR: VM task failed to resume, rescheduling task for a later time."},
    {"SnapshotFailedAtACheckpoint",
     [](DriverTest& w) {
       w.runtime.checkpoint_is_due = true;
       w.vm.disable_automatic_checkpoints = true;
       w.vm.fail("take_snapshot", 0x80004005);
     },
     FAKE_TASK_END::TEMPORARY_EXIT,
     86400,
     UNMANAGEABLE,
     false,
     {"take_snapshot(0)", "power_off"},
     "ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (-2147467259)"},
    {"JobDurationReached",
     [](DriverTest& w) {
       w.vm.job_duration = 10;
       w.run.elapsed_time = 10.5;
     },
     FAKE_TASK_END::FINISH,
     0,
     std::nullopt,
     false,
     {"cleanup"},
     ""},
    // A request or a guest's file in the pass after the duration passed
    // used to save a checkpoint past the duration, and the next start
    // exited with 197: the duration's finish comes first.
    {"QuitAfterTheJobDurationFinishes",
     [](DriverTest& w) {
       w.vm.job_duration = 10;
       w.run.elapsed_time = 10.5;
       w.vm.enable_vm_savestate_usage = true;
       w.status().quit_request = 1;
     },
     FAKE_TASK_END::FINISH,
     0,
     std::nullopt,
     false,
     {"cleanup"},
     "VM Job Duration Reached."},
    {"TemporaryExitAfterTheJobDurationFinishes",
     [](DriverTest& w) {
       w.vm.job_duration = 10;
       w.run.elapsed_time = 10.5;
       w.vm.temporary_exit_trigger_file = "later";
       w.guest_writes("later", "3600\n");
     },
     FAKE_TASK_END::FINISH,
     0,
     std::nullopt,
     false,
     {"cleanup"},
     "VM Job Duration Reached."},
};

// What the watch of the machine sees with each change of the machine that
// a case makes, where VirtualBox is asked only every minute: the VM
// process writes state lines for a stop, a crash or a pause, and a lost
// VirtualBox takes the VM process with it. The cases not named change
// nothing the watch sees.
VM_WATCH_NEWS watch_news(const std::string& case_name) {
  VM_WATCH_NEWS lines;
  lines.state_lines = 4;
  VM_WATCH_NEWS process_gone;
  process_gone.process_ended = true;
  static const std::map<std::string, VM_WATCH_NEWS> news = {
      {"LostVirtualBox", process_gone},
      {"HostOutOfMemory", lines},
      {"MachineStoppedBeforeTheJobDuration", lines},
      {"MachineCrashedWithAnExitCode", process_gone},
      {"MachineStoppedNormally", lines},
      {"MachineStoppedWithoutItsCompletionFile", lines},
      {"ResumeRefusedWithTheSessionLock", lines},
  };
  auto found = news.find(case_name);
  return found == news.end() ? VM_WATCH_NEWS{} : found->second;
}

// The two ways of learning the machine's state: asking VirtualBox every
// pass, and asking every minute with the watch telling of changes.
enum class STATE_MODE { EVERY_PASS, WATCHED };

class SupervisionEndTest
    : public DriverTest,
      public ::testing::WithParamInterface<std::tuple<LOOP_END_CASE, STATE_MODE>> {};

TEST_P(SupervisionEndTest, EndsTheTaskOnThePassAfterTheChange) {
  const auto& [c, mode] = GetParam();
  if (mode == STATE_MODE::WATCHED) {
    // The watch runs some quiet passes before the change.
    auto watch = std::make_shared<FAKE_VM_WATCH>();
    run.state_watch.watch = watch;
    vm.state_poll_interval = 60;
    ASSERT_EQ(run_passes(3), 3);
    ASSERT_FALSE(end.ended());
    ASSERT_EQ(watch->starts, 1);
    vm.clear_calls();
    run.elapsed_time = 0;  // the cases' times count from the change
    watch->pending = watch_news(c.name);
  }
  c.set_up(*this);
  CAPTURED_LOG log;
  EXPECT_EQ(run_passes(3), 1);
  expect_end(c.kind, c.value, c.text, c.notice);
  EXPECT_EQ(vm.actions(), c.actions);
  if (*c.log_line) {
    EXPECT_TRUE(log.has(c.log_line)) << log.text();
  }
  // A kill during the clean-up used to turn a finished job into an error on
  // restart: every finish but the completion file's (which is its own
  // record) leaves its status in the checkpoint file.
  VBOX_CHECKPOINT written;
  written.parse();
  const bool completion_file = !vm.completion_trigger_file.empty() &&
                               access(("shared/" + vm.completion_trigger_file).c_str(), F_OK) == 0;
  const bool recorded = c.kind == FAKE_TASK_END::FINISH && !completion_file;
  EXPECT_EQ(written.finished, recorded);
  if (recorded) {
    EXPECT_EQ(written.finish_status, c.value);
    EXPECT_TRUE(log.has("Recording the end of the task (status " + std::to_string(c.value) + ")"))
        << log.text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    LoopEnds, SupervisionEndTest,
    ::testing::Combine(::testing::ValuesIn(loop_end_cases),
                       ::testing::Values(STATE_MODE::EVERY_PASS, STATE_MODE::WATCHED)),
    [](const ::testing::TestParamInfo<std::tuple<LOOP_END_CASE, STATE_MODE>>& case_info) {
      return std::string(std::get<0>(case_info.param).name) +
             (std::get<1>(case_info.param) == STATE_MODE::WATCHED ? "_Watched" : "_EveryPass");
    });

class SupervisionEndDetailTest : public DriverTest {};

TEST_F(SupervisionEndDetailTest, SnapshotOnQuitOrTemporaryExitRecordsTheCheckpoint) {
  vm.temporary_exit_trigger_file = "later";
  guest_writes("later", "60\n");
  run.elapsed_time = 120;
  run.current_cpu_time = 33;
  run_passes(1);
  VBOX_CHECKPOINT written;
  ASSERT_EQ(written.parse(), 0);
  EXPECT_EQ(written.elapsed_time, 120);
  EXPECT_EQ(written.cpu_time, 33);
  EXPECT_EQ(runtime.checkpoints_done, 1);
  // The trigger is consumed, so the restarted task does not exit again.
  EXPECT_FALSE(exists("shared/later"));
}

TEST_F(SupervisionEndDetailTest, FailedSnapshotOnQuitWritesNoCheckpoint) {
  status().quit_request = 1;
  vm.enable_vm_savestate_usage = true;
  vm.fail("take_snapshot", 0x80004005);
  run_passes(1);
  EXPECT_FALSE(exists("vbox_checkpoint.xml"));
  EXPECT_EQ(runtime.checkpoints_done, 0);
}

TEST_F(SupervisionEndDetailTest, CompletionFileIsLeftInPlace) {
  vm.completion_trigger_file = "finished";
  guest_writes("finished", "0\n");
  run_passes(1);
  EXPECT_TRUE(exists("shared/finished"));
}

TEST_F(SupervisionEndDetailTest, JobEndWritesTheOutputFileInTheNameValueFormat) {
  vm.job_duration = 10;
  vm.enable_vesk_dataformat = true;
  run_until_end();
  EXPECT_EQ(run.elapsed_time, 11);
  EXPECT_EQ(read_file("output"), "Work Unit completed!\n");
  EXPECT_EQ(the_end().value, 0);
}

TEST_F(SupervisionEndDetailTest, JobEndWithoutTheNameValueFormatWritesNoOutputFile) {
  vm.job_duration = 10;
  run_until_end();
  EXPECT_FALSE(exists("output"));
}

TEST_F(SupervisionEndDetailTest, QuitComesBeforeEverythingTheGuestWrote) {
  status().quit_request = 1;
  status().abort_request = 1;
  vm.completion_trigger_file = "finished";
  guest_writes("finished", "0\n");
  run_passes(1);
  EXPECT_EQ(the_end().kind, FAKE_TASK_END::TEMPORARY_EXIT);
}

TEST(SupervisionPrematureShutdown, StatusFromTheVmProcess) {
  struct {
    int wait_status;
    int finish_status;
  } cases[] = {
      {0, 194},        // nothing collected
      {3 << 8, 3},     // exited with 3
      {1 << 8, 1},     // exited with 1: must not reach the client as 256, a success
      {SIGKILL, 194},  // killed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(premature_shutdown_status(c.wait_status), c.finish_status) << c.wait_status;
  }
}

}  // namespace
