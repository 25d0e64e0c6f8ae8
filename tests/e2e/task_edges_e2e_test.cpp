// End-to-end scenarios of a task's edges: a hung VBoxManage call while the
// client quits, failed state polls, a machine that stops without its
// completion file, a start-up check that fails, a crash, the guest's last
// trickle. Each used to leave a machine
// running, lose the work since the last checkpoint, or finish with an
// untrue status; every run here also checks (in E2E_TASK::finish) that the
// task left no process behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_task.h"
#include "tests/e2e/reliability_support.h"

namespace {

constexpr const char* COMPLETION = "<completion_trigger_file>finished</completion_trigger_file>";

// A snapshot that never returns (the substitute's hang) used to hold the
// task for ever: the client's quit was never acted on and the machine kept
// running. The quit ends the hanging call; the machine is stopped and the
// task asks to be restarted later.
TEST(TaskEdgesE2E, QuitWhileASnapshotHangsIsActedOnAndStopsTheMachine) {
  E2E_TASK task("quit_while_snapshot_hangs");
  task.job(std::string(COMPLETION) +
           "<minimum_checkpoint_interval>1</minimum_checkpoint_interval>");
  task.guest("0 guestlog booting\n");
  task.faults("hang snapshot:take *\n");
  make_checkpoint_offset_short(task);
  // The first snapshot starts a few seconds in, well before the quit.
  task.client_options = {"--checkpoint-period", "1", "--schedule", "12:quit"};
  TASK_RESULT result = task.run(90);
  EXPECT_EQ(result.sim_exit, SIM_TEMPORARY_EXIT) << result.summary();
  EXPECT_TRUE(result.logged("Creating new snapshot for VM."));
  EXPECT_FALSE(result.logged("Checkpoint completed."));
  EXPECT_TRUE(result.ran_action("controlvm", "poweroff")) << result.summary();
  task.expect_machine_left_stopped();
}

// One failed showvminfo in the loop used to power the machine off and exit
// for a day, losing the work since the last checkpoint, with nothing in
// the log. A few failures are logged and waited out; the guest completes.
TEST(TaskEdgesE2E, AFewFailedStatePollsAreWaitedOutAndTheTaskCompletes) {
  E2E_TASK task("failed_state_polls");
  task.job(COMPLETION);
  task.guest("0 guestlog booting\n8 write finished \"0\\n\"\n");
  task.start(90);
  ASSERT_TRUE(task.wait_for_log("Setting checkpoint interval", 60));
  task.faults("fail showvminfo 3 0x80004005\n");
  TASK_RESULT result = task.finish();
  EXPECT_EQ(result.exit_status, 0) << result.summary();
  EXPECT_TRUE(result.logged("WARNING: VirtualBox did not answer the state poll (3 in a row"))
      << result.summary();
  EXPECT_TRUE(result.logged("VirtualBox answered the state poll again after 3 failed polls."));
  EXPECT_FALSE(result.logged("lost communication with VirtualBox"));
  task.expect_nothing_left();
}

// With a completion file named, a machine that stops by itself used to
// finish 0 whether or not the guest wrote it (a guest that failed to boot
// and powered off counted as a success). The file is looked for once more,
// since a guest may write it and power off at once; without it the task
// fails and the log says why.
TEST(TaskEdgesE2E, MachineThatStopsWithoutItsCompletionFileFails) {
  struct {
    const char* name;
    const char* guest;
    int status;
  } cases[] = {
      // (3 s in: the loop runs by then; a machine that is off before the
      // bring-up first looks is the bring-up's own case.)
      {"stops_without_completion_file", "0 guestlog booting\n3 exit\n", -108},
      {"writes_and_stops_at_once", "0 guestlog booting\n3 write finished \"7\\n\"\n3 exit\n", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    E2E_TASK task(c.name);
    task.job(COMPLETION);
    task.guest(c.guest);
    TASK_RESULT result = task.run(60);
    ASSERT_TRUE(result.finish_file) << result.summary();
    EXPECT_EQ(*result.finish_file, std::to_string(c.status) + "\n") << result.summary();
    EXPECT_EQ(result.logged("stopped without writing its completion file 'finished'"),
              c.status == -108)
        << result.summary();
    task.expect_nothing_left();
  }
}

// A start-up check that failed (here `list hostinfo`) used to exit for a
// day before the machine was looked at: the machine an earlier, killed
// start left running ran on unsupervised all that time. Every end of the
// start-up powers it off first.
TEST(TaskEdgesE2E, FailedStartUpCheckStopsTheMachineLeftRunning) {
  E2E_TASK task("start_up_check_fails");
  task.job(COMPLETION);
  task.guest("0 guestlog booting\n");
  task.client_options = {"--schedule", "3:quit"};
  TASK_RESULT first = task.run(60);
  ASSERT_EQ(first.sim_exit, SIM_TEMPORARY_EXIT) << first.summary();
  const std::vector<std::string> machines = task.machines();
  ASSERT_EQ(machines.size(), 1u);
  // As after a SIGKILL of hyperwarden: its machine runs on.
  const std::string name = machines[0].substr(1, machines[0].find('"', 1) - 1);
  task.vboxmanage({"startvm", name, "--type", "headless"});
  ASSERT_FALSE(task.vboxmanage({"list", "runningvms"}).empty());

  task.faults("fail list:hostinfo * 0x80004005\n");
  task.client_options.clear();
  TASK_RESULT second = task.run(60);
  EXPECT_EQ(second.sim_exit, SIM_TEMPORARY_EXIT) << second.summary();
  EXPECT_TRUE(second.logged("Could not communicate with VM Hypervisor.")) << second.summary();
  EXPECT_TRUE(
      second.logged("NOTE: The machine of this slot still runs from an earlier start; "
                    "powering it off before exiting."))
      << second.summary();
  task.expect_machine_left_stopped();
}

// After a fatal signal the crash handler used to exit at once, and the
// machine ran on unsupervised with no CPU cap. It powers the machine off
// first.
TEST(TaskEdgesE2E, CrashedTaskPowersItsMachineOffBeforeExiting) {
  E2E_TASK task("crash_handler");
  task.job(COMPLETION);
  task.guest("0 guestlog booting\n");
  task.start(60);
  ASSERT_TRUE(task.wait_for_log("Setting checkpoint interval", 30));
  const pid_t pid = find_task_process(task);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGSEGV), 0);
  TASK_RESULT result = task.finish();
  EXPECT_EQ(result.exit_status, 193) << result.summary();
  EXPECT_TRUE(result.logged("Powering off the machine before exiting.")) << result.summary();
  EXPECT_TRUE(result.logged("The machine was powered off.")) << result.summary();
  task.expect_machine_left_stopped();
}

// Trickle files are read every tenth pass: a guest that wrote its
// result_summary and then, a moment later, its completion file used to
// finish with the trickle never sent and left in shared/. The ends the
// guest causes look once more and hand it to the client.
TEST(TaskEdgesE2E, LastTrickleBeforeTheCompletionFileReachesTheClient) {
  E2E_TASK task("last_trickle");
  task.job(std::string(COMPLETION) + "<trickle_trigger_file>result_summary</trickle_trigger_file>");
  task.guest(
      "0 guestlog booting\n3 write result_summary \"<summary>done</summary>\"\n"
      "3.2 write finished \"0\\n\"\n");
  TASK_RESULT result = task.run(60);
  EXPECT_EQ(result.exit_status, 0) << result.summary();
  bool sent = false;
  for (const std::string& line : result.events("trickle_up")) {
    sent = sent || line.find("<summary>done</summary>") != std::string::npos;
  }
  EXPECT_TRUE(sent) << result.transcript;
  EXPECT_TRUE(result.logged("Reporting a trickle. (result_summary)")) << result.summary();
  EXPECT_FALSE(task.exists("shared/result_summary"));
  task.expect_nothing_left();
}

}  // namespace
