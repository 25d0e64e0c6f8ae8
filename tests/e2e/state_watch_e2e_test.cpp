// The ends of the task that come from the machine, run as the job asks for
// the state every second (the default) and every minute with the VM log
// and the VM process watched: the same exit status, files and log lines in
// both, and in the watched mode only a few state asks.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <tuple>

#include "tests/e2e/e2e_task.h"
#include "tests/e2e/reliability_support.h"

namespace {

constexpr const char* COMPLETION = "<completion_trigger_file>finished</completion_trigger_file>";
constexpr const char* WATCHED = "<state_poll_interval>60</state_poll_interval>";

// What the test does while the task runs.
enum class ACT { NOTHING, KILL_VM_PROCESS, PAUSE_FROM_OUTSIDE };

struct MACHINE_END_CASE {
  const char* name;
  const char* job;
  const char* guest;
  ACT act;
  int exit_status;
  const char* log_line;
};

void PrintTo(const MACHINE_END_CASE& c, std::ostream* os) { *os << c.name; }

const MACHINE_END_CASE machine_end_cases[] = {
    // Without a completion file to wait for, a machine that stops has finished.
    {"GuestShutsDown", "", "3 exit\n", ACT::NOTHING, 0, "Virtual machine exited."},
    {"GuestShutsDownBeforeTheJobDuration", "<job_duration>100</job_duration>", "3 exit 3\n",
     ACT::NOTHING, 194, "VM Premature Shutdown Detected."},
    {"VmProcessCrashes", COMPLETION, "3 abort\n", ACT::NOTHING, 194,
     "VM Premature Shutdown Detected."},
    {"GuruMeditation", COMPLETION, "3 gurumeditation\n", ACT::NOTHING, 194,
     "VM Premature Shutdown Detected."},
    {"VmProcessKilled", COMPLETION, "", ACT::KILL_VM_PROCESS, 194,
     "VM Premature Shutdown Detected."},
    // The task resumes the machine and goes on to the guest's completion.
    {"PauseFromOutside", COMPLETION, "6 write finished \"0\\n\"\n", ACT::PAUSE_FROM_OUTSIDE, 0,
     "VM Completion File Detected."},
    // State lines that the guest prints are the guest's: nothing changes.
    {"GuestPrintsStateLines", COMPLETION,
     "4 guestlog Console: Machine state changed to 'PoweredOff'\n"
     "4.5 guestlog Changing the VM state from 'RUNNING' to 'POWERING_OFF'\n"
     "7 write finished \"0\\n\"\n",
     ACT::NOTHING, 0, "VM Completion File Detected."},
};

class StateWatchE2E
    : public ::testing::TestWithParam<std::tuple<MACHINE_END_CASE, bool /*watched*/>> {};

TEST_P(StateWatchE2E, EndsAsWithTheAskEverySecond) {
  const auto& [c, watched] = GetParam();
  NO_LEAK_CHECK_IN_CHILDREN no_leak_check;  // a process may be killed
  E2E_TASK task(std::string("watch_") + c.name);
  task.job(std::string(c.job) + (watched ? WATCHED : ""));
  if (*c.guest) task.guest(c.guest);
  // Every state line glued to an unfinished line, as a real log may have it.
  if (watched) task.faults("glue_state_line on\n");
  task.start();
  ASSERT_TRUE(task.wait_for_log("Setting checkpoint interval"));
  if (c.act == ACT::KILL_VM_PROCESS) {
    std::vector<pid_t> vms = task.vm_processes();
    ASSERT_EQ(vms.size(), 1u);
    kill(vms[0], SIGKILL);
  } else if (c.act == ACT::PAUSE_FROM_OUTSIDE) {
    std::vector<std::string> machines = task.machines();
    ASSERT_EQ(machines.size(), 1u);
    std::string name = machines[0].substr(1, machines[0].find('"', 1) - 1);
    task.vboxmanage({"controlvm", name, "pause"});
  }
  TASK_RESULT result = task.finish();
  EXPECT_EQ(result.exit_status, c.exit_status) << result.summary();
  EXPECT_TRUE(result.logged(c.log_line)) << result.log;
  if (c.act == ACT::PAUSE_FROM_OUTSIDE) {
    EXPECT_TRUE(result.ran_action("controlvm", "resume")) << result.summary();
  }
  EXPECT_EQ(result.logged("State watch: the state is asked for every 60 seconds"), watched)
      << result.log;
  EXPECT_FALSE(result.logged("the state is asked for every second")) << result.log;
  if (watched) {
    // The bring-up's asks (about five), the first pass's, two for each
    // change and the stop's; asking every second would add one a second.
    EXPECT_LE(result.count({"showvminfo"}), 10) << result.summary();
    // The guest's state lines made no ask: the supervision asked at its
    // start and at the stop only.
    if (std::string(c.name) == "GuestPrintsStateLines") {
      EXPECT_LE(result.count({"showvminfo"}), 6) << result.summary();
    }
  }
  if (c.exit_status == 194) task.expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(
    MachineEnds, StateWatchE2E,
    ::testing::Combine(::testing::ValuesIn(machine_end_cases), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<MACHINE_END_CASE, bool>>& case_info) {
      return std::string(std::get<0>(case_info.param).name) +
             (std::get<1>(case_info.param) ? "_Watched" : "_EverySecond");
    });

// A restart renames the log of the first run to VBox.log.1: the watch of
// the second run reads the new log and sees its machine stop.
TEST(StateWatchE2E, RestartedTaskWatchesTheNewLog) {
  E2E_TASK task("watch_restart");
  task.job(WATCHED);
  task.client_options = {"--schedule", "3:quit"};
  TASK_RESULT first = task.run();
  ASSERT_EQ(first.sim_exit, SIM_TEMPORARY_EXIT) << first.summary();
  task.client_options.clear();
  task.guest("3 exit\n");
  TASK_RESULT second = task.run();
  EXPECT_EQ(second.exit_status, 0) << second.summary();
  EXPECT_TRUE(second.logged("Virtual machine exited.")) << second.log;
  EXPECT_TRUE(second.logged("State watch: the state is asked for every 60 seconds")) << second.log;
}

}  // namespace
