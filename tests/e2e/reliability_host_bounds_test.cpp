// What a guest or a job can make the host pay: the disk its snapshots take,
// the task log a restart loop fills, and a network that must not reach the
// host's own loopback. Each scenario runs whole tasks, the real hyperwarden
// under the client simulator with the VBoxManage substitute.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_task.h"
#include "tests/e2e/reliability_support.h"

namespace {

constexpr const char* COMPLETION = "<completion_trigger_file>finished</completion_trigger_file>";

// The snapshots the substitute lists for the task's machine: one line each,
// the current one marked with " *".
std::vector<std::string> snapshot_lines(const E2E_TASK& task) {
  std::vector<std::string> machines = task.machines();
  if (machines.empty()) return {};
  const std::string& line = machines.front();
  const size_t open = line.find('"'), close = line.find('"', open + 1);
  if (open == std::string::npos || close == std::string::npos) return {};
  std::istringstream list(
      task.vboxmanage({"snapshot", line.substr(open + 1, close - open - 1), "list"}));
  std::vector<std::string> found;
  for (std::string entry; std::getline(list, entry);) {
    if (entry.find("(UUID: ") != std::string::npos) found.push_back(entry);
  }
  return found;
}

// --- snapshots ---

TEST(HostBoundsE2E, CheckpointsEverySecondKeepTheCurrentSnapshotAndNoPile) {
  E2E_TASK task("snapshot_pile");
  task.job(std::string(COMPLETION) +
           "<minimum_checkpoint_interval>1</minimum_checkpoint_interval>");
  task.client_options = {"--checkpoint-period", "1", "--schedule", "12:quit"};
  make_checkpoint_offset_short(task);
  TASK_RESULT first = task.run();
  ASSERT_EQ(first.temporary_exit_file, "86400\n") << first.summary();
  const int taken = count_action(first, "snapshot", "take");
  EXPECT_GE(taken, 5) << first.summary();
  EXPECT_GE(count_action(first, "snapshot", "delete"), taken - 2);
  std::vector<std::string> kept = snapshot_lines(task);
  ASSERT_GE(kept.size(), 1u);
  EXPECT_LE(kept.size(), 2u) << testing::PrintToString(kept);
  // The newest snapshot is the current one, and it stays.
  EXPECT_NE(kept.back().find(" *"), std::string::npos) << testing::PrintToString(kept);

  // The next run restores the current snapshot and goes on the same way.
  task.client_options = {"--checkpoint-period", "1", "--schedule", "8:quit"};
  make_checkpoint_offset_short(task);
  TASK_RESULT second = task.run();
  ASSERT_EQ(second.temporary_exit_file, "86400\n") << second.summary();
  EXPECT_TRUE(second.logged("Restore completed.")) << second.log;
  EXPECT_GE(count_action(second, "snapshot", "take"), 3);
  kept = snapshot_lines(task);
  ASSERT_GE(kept.size(), 1u);
  EXPECT_LE(kept.size(), 2u) << testing::PrintToString(kept);
  EXPECT_NE(kept.back().find(" *"), std::string::npos);
}

TEST(HostBoundsE2E, SnapshotsThatCannotBeDeletedAreLoggedAndTheTaskGoesOn) {
  E2E_TASK task("snapshot_delete_fails");
  task.job(std::string(COMPLETION) +
           "<minimum_checkpoint_interval>1</minimum_checkpoint_interval>");
  task.guest("9 write finished \"0\\n\"\n");
  task.client_options = {"--checkpoint-period", "1"};
  task.faults("fail snapshot:delete * 0x80004005 snapshot in use\n");
  make_checkpoint_offset_short(task);
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.exit_status, 0) << result.summary();
  EXPECT_GE(count_action(result, "snapshot", "take"), 3);
  EXPECT_TRUE(result.logged("WARNING: Older snapshots could not be deleted")) << result.log;
  task.expect_nothing_left();
}

// --- the host's loopback ---

TEST(HostBoundsE2E, NetworkedTaskOnSixOneTwentySixAsksForAnUpdateAndBuildsNothing) {
  E2E_TASK task("loopback_6_1_26");
  task.job(std::string(COMPLETION) + "<enable_network/>");
  task.guest("1 write finished \"0\\n\"\n");
  task.faults("personality 6.1.26\n");
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.sim_exit, SIM_TEMPORARY_EXIT) << result.summary();
  EXPECT_EQ(result.temporary_exit_file,
            "86400\nPlease update VirtualBox to 6.1.28 or later: this task uses the network, and "
            "earlier releases let it reach this computer's own services.\nnotice\n");
  EXPECT_TRUE(
      result.logged("ERROR: VirtualBox 6.1.26 cannot keep the guest from the host's "
                    "loopback services"))
      << result.log;
  EXPECT_FALSE(result.ran({"createvm"}));
  EXPECT_FALSE(result.ran({"startvm"}));
  task.expect_nothing_left();
}

}  // namespace
