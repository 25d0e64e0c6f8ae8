// End-to-end scenarios of the supervision loop: every end of the task that
// the client simulator, the substitute's guest or its faults can provoke.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/e2e/e2e_task.h"

namespace {

constexpr const char* COMPLETION = "<completion_trigger_file>finished</completion_trigger_file>";
constexpr const char* UNMANAGEABLE = "86400\nVM job unmanageable, restarting later.\n";

TEST(SupervisionE2E, ClientQuitPowersOffAndAsksForALaterRestart) {
  E2E_TASK task("quit");
  task.job(COMPLETION);
  task.client_options = {"--schedule", "3:quit"};
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.sim_exit, SIM_TEMPORARY_EXIT) << result.summary();
  EXPECT_EQ(result.temporary_exit_file, "86400\n");
  EXPECT_TRUE(result.ran_action("controlvm", "poweroff"));
  EXPECT_FALSE(result.ran({"unregistervm"}));
  EXPECT_EQ(task.checkpoint_value("elapsed_time"), 0);  // only the bring-up's checkpoint
  task.expect_machine_left_stopped();
}

TEST(SupervisionE2E, ClientQuitSavesTheMachineWhenTheJobSaysSo) {
  E2E_TASK task("quit_savestate");
  task.job(std::string(COMPLETION) + "<enable_vm_savestate_usage/>");
  task.client_options = {"--schedule", "3:quit"};
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.temporary_exit_file, "86400\n") << result.summary();
  EXPECT_TRUE(result.ran({"snapshot"}));
  EXPECT_LT(result.index_of({"snapshot"}), result.index_of_action("controlvm", "savestate"));
  EXPECT_TRUE(result.logged("Checkpoint completed."));
  task.expect_machine_left_stopped();
  // The checkpoint taken with the snapshot holds the elapsed time so far.
  EXPECT_GE(task.checkpoint_value("elapsed_time"), 1);
}

TEST(SupervisionE2E, LostClientIsTreatedAsAQuit) {
  E2E_TASK task("client_gone");
  task.job(COMPLETION);
  task.client_options = {"--client-pid", "gone"};
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.sim_exit, SIM_TEMPORARY_EXIT) << result.summary();
  EXPECT_EQ(result.temporary_exit_file, "86400\n");
  EXPECT_TRUE(result.logged("QUARN client no longer exists"));
  EXPECT_EQ(task.checkpoint_value("elapsed_time"), 0);  // only the bring-up's checkpoint
  task.expect_machine_left_stopped();
}

TEST(SupervisionE2E, ClientAbortFinishesWith194AndCleansUp) {
  E2E_TASK task("abort");
  task.job(COMPLETION);
  task.client_options = {"--schedule", "3:abort"};
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.exit_status, 194) << result.summary();
  EXPECT_EQ(result.finish_file, "194\n");
  EXPECT_TRUE(result.ran_action("controlvm", "screenshotpng"));
  EXPECT_TRUE(result.ran({"unregistervm"}));
  EXPECT_EQ(task.checkpoint_value("elapsed_time"), 0);  // only the bring-up's checkpoint
  task.expect_nothing_left();
}

TEST(SupervisionE2E, CompletionFileWithANoticeForTheUser) {
  E2E_TASK task("completion_notice");
  task.job(COMPLETION);
  task.guest("0.5 write finished \"3\\n1\\ndisk full\\n\"\n");
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.exit_status, 3) << result.summary();
  EXPECT_EQ(result.finish_file, "3\ndisk full\nnotice\n");
  EXPECT_TRUE(result.logged("VM Completion Message: disk full."));
  EXPECT_EQ(task.checkpoint_value("elapsed_time"), 0);  // only the bring-up's checkpoint
  task.expect_nothing_left();
}

TEST(SupervisionE2E, TemporaryExitFileSnapshotsAndAsksForTheGuestsDelay) {
  E2E_TASK task("temporary_exit");
  task.job("<temporary_exit_trigger_file>later</temporary_exit_trigger_file>");
  task.guest("1.5 write later \"600\\n1\\nback soon\\n\"\n");
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.sim_exit, SIM_TEMPORARY_EXIT) << result.summary();
  EXPECT_EQ(result.temporary_exit_file, "600\nback soon\nnotice\n");
  EXPECT_TRUE(result.logged("VM Temporary Exit File Detected."));
  EXPECT_TRUE(result.ran({"snapshot"}));
  EXPECT_FALSE(task.exists("shared/later"));
  EXPECT_GE(task.checkpoint_value("elapsed_time"), 1);
  task.expect_machine_left_stopped();
}

TEST(SupervisionE2E, HostOutOfMemoryStopsTheMachineForALaterRestart) {
  E2E_TASK task("host_memory");
  task.job(COMPLETION);
  task.guest("3 vmlog VERR_NO_MEMORY\n3.1 abort\n");
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.sim_exit, SIM_TEMPORARY_EXIT) << result.summary();
  EXPECT_EQ(result.temporary_exit_file,
            "86400\nVM Hypervisor was unable to allocate enough memory.\n");
  EXPECT_TRUE(result.logged("NOTE: VirtualBox has failed to allocate enough memory to continue."));
  EXPECT_EQ(task.checkpoint_value("elapsed_time"), 0);  // only the bring-up's checkpoint
  task.expect_machine_left_stopped();
}

TEST(SupervisionE2E, MachineStoppingBeforeTheJobDurationIsAPrematureShutdown) {
  E2E_TASK task("premature");
  task.job("<job_duration>100</job_duration>");
  task.guest("3 exit 3\n");
  TASK_RESULT result = task.run();
  // The VM process is not ours to reap, so there is no status of its own.
  EXPECT_EQ(result.exit_status, 194) << result.summary();
  EXPECT_EQ(result.finish_file, "194\n");
  EXPECT_TRUE(result.logged("VM Premature Shutdown Detected."));
  EXPECT_EQ(task.checkpoint_value("elapsed_time"), 0);  // only the bring-up's checkpoint
  task.expect_nothing_left();
}

TEST(SupervisionE2E, CrashedMachineIsAPrematureShutdown) {
  E2E_TASK task("crashed");
  task.job(COMPLETION);
  task.guest("3 abort\n");
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.exit_status, 194) << result.summary();
  EXPECT_TRUE(result.logged("VM Premature Shutdown Detected."));
  EXPECT_EQ(task.checkpoint_value("elapsed_time"), 0);  // only the bring-up's checkpoint
  task.expect_nothing_left();
}

// (A job that names a completion file fails instead: task_edges_e2e_test.cpp.)
TEST(SupervisionE2E, MachineThatShutsItselfDownWithoutAJobDurationHasFinished) {
  E2E_TASK task("guest_exit");
  task.job("");
  task.guest("3 exit\n");
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.exit_status, 0) << result.summary();
  EXPECT_EQ(result.finish_file, "0\n");
  EXPECT_TRUE(result.logged("Virtual machine exited."));
  EXPECT_EQ(task.checkpoint_value("elapsed_time"), 0);  // only the bring-up's checkpoint
  task.expect_nothing_left();
}

TEST(SupervisionE2E, GuestOutOfMemoryFinishesWith205) {
  E2E_TASK task("guest_memory");
  task.job(COMPLETION);
  // The guest's own report, in its own log line.
  task.guest("1 guestlog EXIT_OUT_OF_MEMORY\n");
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.exit_status, 205) << result.summary();
  EXPECT_EQ(result.finish_file, "205\n");
  EXPECT_TRUE(result.logged("ERROR: VM reports there is not enough memory to finish the task."));
  EXPECT_EQ(task.checkpoint_value("elapsed_time"), 0);  // only the bring-up's checkpoint
  // Removed as every finish removes it: a machine and disk left registered
  // used to break the host's next task ("medium already registered").
  task.expect_nothing_left();
}

TEST(SupervisionE2E, JobDurationReachedFinishesTheTask) {
  E2E_TASK task("duration_reached");
  task.job("<job_duration>3</job_duration><enable_vesk_dataformat/>");
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.exit_status, 0) << result.summary();
  EXPECT_EQ(result.finish_file, "0\n");
  EXPECT_EQ(task.read("output"), "Work Unit completed!\n");
  // Progress went up to the whole job.
  std::vector<std::string> reports = result.received("status_out");
  ASSERT_FALSE(reports.empty());
  EXPECT_NE(reports.back().find("<fraction_done>1.000000e+00</fraction_done>"), std::string::npos)
      << reports.back();
  EXPECT_EQ(task.checkpoint_value("elapsed_time"), 0);  // only the bring-up's checkpoint
  task.expect_nothing_left();
}

TEST(SupervisionE2E, PauseRefusedWithTheSessionLockMakesTheTaskUnmanageable) {
  E2E_TASK task("pause_locked");
  task.job(COMPLETION);
  task.faults("fail controlvm:pause * 0x80BB0007\n");
  task.client_options = {"--schedule", "2:suspend"};
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.temporary_exit_file, UNMANAGEABLE) << result.summary();
  EXPECT_TRUE(result.logged("ERROR: VM task failed to pause, rescheduling task for a later time."));
  EXPECT_EQ(task.checkpoint_value("elapsed_time"), 0);  // only the bring-up's checkpoint
  task.expect_machine_left_stopped();
}

TEST(SupervisionE2E, FailedCheckpointSnapshotMakesTheTaskUnmanageable) {
  E2E_TASK task("snapshot_fails");
  task.job(std::string(COMPLETION) +
           "<minimum_checkpoint_interval>1</minimum_checkpoint_interval>");
  // The random offset of the first checkpoint is seeded with the time
  // multiplied by the disk image's modification time: 0 gives the seed 0,
  // whose first draw is 18 seconds with the GNU C library.
  task.set_disk_image_time(0);
  task.client_options = {"--checkpoint-period", "1"};
  task.faults("fail snapshot:take * 0x80004005 snapshot refused\n");
  TASK_RESULT result = task.run();
  ASSERT_TRUE(result.logged("Feature: Checkpoint interval offset (18 seconds)")) << result.log;
  EXPECT_EQ(result.temporary_exit_file, UNMANAGEABLE) << result.summary();
  EXPECT_TRUE(result.logged(
      "ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (-2147467259)"));
  // The failed checkpoint left the bring-up's in place.
  EXPECT_EQ(task.checkpoint_value("elapsed_time"), 0);
  task.expect_machine_left_stopped();
}

TEST(SupervisionE2E, LostVirtualBoxMakesTheTaskUnmanageable) {
  E2E_TASK task("virtualbox_lost");
  task.job(COMPLETION);
  task.start();
  // Once the loop runs, VirtualBox fails to answer the state poll for
  // longer than the budget (5 in a row over 60 s; the power-off after it
  // then sees the machine go down once the failures stop).
  ASSERT_TRUE(task.wait_for_log("Setting checkpoint interval"));
  task.faults("fail showvminfo 64 RPC_S_SERVER_UNAVAILABLE\n");
  TASK_RESULT result = task.finish();
  EXPECT_EQ(result.temporary_exit_file, UNMANAGEABLE) << result.summary();
  EXPECT_TRUE(result.logged("ERROR: Hyperwarden lost communication with VirtualBox"));
  EXPECT_TRUE(result.logged("WARNING: VirtualBox did not answer the state poll (5 in a row"));
  EXPECT_TRUE(result.ran_action("controlvm", "poweroff"));
  EXPECT_EQ(task.checkpoint_value("elapsed_time"), 0);  // only the bring-up's checkpoint
  task.expect_machine_left_stopped();
}

}  // namespace
