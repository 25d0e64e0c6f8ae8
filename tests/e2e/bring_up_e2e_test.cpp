// End-to-end scenarios of the bring-up: the start failures VirtualBox (the
// substitute) can be made to give, each sorted into a finish or a
// temporary exit.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_task.h"

namespace {

constexpr const char* COMPLETION = "<completion_trigger_file>finished</completion_trigger_file>";
constexpr const char* CLEAN_UP = "86400\nVM environment needed to be cleaned up.\n";

TEST(BringUpE2E, GuestNeedingAccelerationTheHostLacksFinishesWithoutCleanUp) {
  E2E_TASK task("needs_acceleration");
  task.write("vbox_job.xml",
             "<vbox_job><os_name>Linux26_64</os_name><memory_size_mb>64</memory_size_mb>"
             "</vbox_job>\n");
  task.client_options = {"--vm-extensions-disabled"};
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.exit_status, 256 - 148) << result.summary();
  EXPECT_EQ(result.finish_file, "-148\n");
  EXPECT_TRUE(result.logged("Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED"));
  EXPECT_FALSE(result.ran({"startvm"}));
  EXPECT_FALSE(result.ran({"unregistervm"}));
  // Left as it was for the project to examine.
  EXPECT_EQ(task.checkpoint_value("elapsed_time"), 0);  // recorded before finishing
  task.expect_machine_left_stopped();
}

TEST(BringUpE2E, ServiceLostWhileRestoringTheSnapshotCannotBeRecovered) {
  E2E_TASK task("restore_crash");
  task.job(COMPLETION);
  task.checkpoint(120, 5);  // an earlier run: the snapshot is to be restored
  task.faults("fail snapshot:restorecurrent 1 RPC_S_SERVER_UNAVAILABLE\n");
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.exit_status, 256 - 148) << result.summary();
  EXPECT_EQ(result.finish_file, "-148\n");
  EXPECT_TRUE(result.logged("VboxSvc crashed while attempting to restore the current snapshot."));
  EXPECT_EQ(result.count({"snapshot"}), 1);  // restorecurrent, refused
  EXPECT_FALSE(result.ran({"startvm"}));
  EXPECT_FALSE(result.ran({"unregistervm"}));
  // The unrecoverable end still records the times carried over.
  EXPECT_NE(task.read("vbox_checkpoint.xml").find("<elapsed_time>120.000000</elapsed_time>"),
            std::string::npos);
  task.expect_machine_left_stopped();
}

TEST(BringUpE2E, QuitDuringTheBringUpLeavesTheMachineForTheNextStart) {
  E2E_TASK task("quit_in_bring_up");
  task.job(COMPLETION);
  task.faults("slow createvm 1 3\n");
  task.client_options = {"--schedule", "1:quit"};
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.sim_exit, SIM_TEMPORARY_EXIT) << result.summary();
  EXPECT_EQ(result.temporary_exit_file, CLEAN_UP);
  EXPECT_TRUE(result.logged("This is a temporary problem and so this job will be rescheduled"));
  EXPECT_TRUE(result.ran({"createvm"}));
  EXPECT_FALSE(result.ran({"startvm"}));
  EXPECT_FALSE(task.exists("vbox_checkpoint.xml"));  // a temporary end records nothing
  task.expect_machine_left_stopped();
}

TEST(BringUpE2E, SessionLockAtTheStartIsRetriedThenLeftForLater) {
  E2E_TASK task("start_locked");
  task.job(COMPLETION);
  task.faults("fail startvm * 0x80BB0007\n");
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.sim_exit, SIM_TEMPORARY_EXIT) << result.summary();
  EXPECT_EQ(result.temporary_exit_file, CLEAN_UP);
  EXPECT_TRUE(result.logged("NOTE: VM session lock error encountered."));
  EXPECT_EQ(result.count({"startvm"}), 6);           // the lock is waited out five times
  EXPECT_FALSE(task.exists("vbox_checkpoint.xml"));  // a temporary end records nothing
  task.expect_machine_left_stopped();
}

// A failure no class knows used to finish the task at once; it is counted
// now, and the first ones exit temporarily (the budget's end is in
// host_conditions_e2e_test.cpp).
TEST(BringUpE2E, MachineThatFailsToPowerUpForNoKnownReasonExitsTemporarilyWithTheLogs) {
  E2E_TASK task("power_up_fails");
  task.job(COMPLETION);
  task.guest("0 startup_failure VERR_FILE_NOT_FOUND\n");
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.sim_exit, SIM_TEMPORARY_EXIT) << result.summary();
  EXPECT_EQ(result.temporary_exit_file,
            "600\nVirtualBox failed to bring the machine up for a reason of no known class.\n");
  // The VirtualBox logs are copied into the task log.
  EXPECT_TRUE(result.logged("VM Execution Log:"));
  EXPECT_TRUE(result.logged("VERR_FILE_NOT_FOUND"));
  EXPECT_TRUE(result.logged("temporary exit 1 of 3"));
  EXPECT_EQ(task.checkpoint_value("failed_starts"), 1);
  task.expect_machine_left_stopped();
}

}  // namespace
