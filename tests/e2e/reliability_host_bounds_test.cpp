// What a guest or a job can make the host pay: the disk its snapshots take,
// the task log a restart loop fills, and a network that must not reach the
// host's own loopback. Each scenario runs whole tasks, the real hyperwarden
// under the client simulator with the VBoxManage substitute.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_task.h"
#include "tests/e2e/reliability_support.h"

namespace {

constexpr const char* COMPLETION = "<completion_trigger_file>finished</completion_trigger_file>";
// The task's budget for the guest's text in its log (all runs).
constexpr size_t GUEST_LOG_BUDGET_BYTES = 1024 * 1024;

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
  std::printf("[ figure ] %d snapshots taken in 12 s, %d deleted, %zu kept\n", taken,
              count_action(first, "snapshot", "delete"), kept.size());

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

// --- the task log of a restart loop ---

// The guest's text in a task log as its budget counts it: each copied
// line from "Guest Log: " on, each message (one line here) without what
// hyperwarden puts around it.
size_t guest_text_in(const std::string& log) {
  static const std::string line_marker = "Guest Log: ";
  static const std::string message_marker = "VM Temporary Exit Message: ";
  size_t bytes = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find(line_marker);
    if (at != std::string::npos) bytes += line.size() - at;
    at = line.find(message_marker);
    if (at != std::string::npos) bytes += line.size() - at - message_marker.size() - 1;
  }
  return bytes;
}

TEST(HostBoundsE2E, RestartLoopOfAFloodingGuestStaysWithinTheTasksLogBudget) {
  E2E_TASK task("restart_flood");
  task.job(std::string(COMPLETION) +
           "<temporary_exit_trigger_file>later</temporary_exit_trigger_file>");
  // Each run the guest writes about 14 KiB of log lines a second for ten
  // seconds (what one pass reads of the VM log), then asks to be restarted
  // with a message of 64 KiB: some 220 KiB a run, on its own clock, which a
  // restored snapshot carries on.
  constexpr int RUNS = 6;
  const std::string line(1000, 'f');
  std::string burst;
  for (int i = 0; i < 14; ++i) burst += line + "\\n";
  std::ostringstream script;
  for (int run = 0; run < RUNS; ++run) {
    const int base = run * 13;
    for (int second = 1; second <= 10; ++second) {
      script << base + second << " guestlog \"" << burst << "\"\n";
    }
    script << base + 11 << " write later \"1\\n1\\n" << std::string(65536, 'x') << "\\n\"\n";
  }
  task.guest(script.str());
  size_t log_after_first = 0;
  for (int run = 0; run < RUNS; ++run) {
    TASK_RESULT result = task.run();
    ASSERT_EQ(result.sim_exit, SIM_TEMPORARY_EXIT) << "run " << run << "\n" << result.summary();
    if (run == 0) log_after_first = task_log_size(task);
  }
  const std::string log = task.read("stderr.txt");
  const size_t guest_text = guest_text_in(log);
  EXPECT_LE(guest_text, GUEST_LOG_BUDGET_BYTES) << log.size() << " bytes of log";
  // The guest wrote more than the budget: the later runs said so.
  EXPECT_GT(guest_text, GUEST_LOG_BUDGET_BYTES - 200 * 1024);
  EXPECT_NE(log.find("has reached the task's budget of 1048576 bytes"), std::string::npos);
  EXPECT_NE(log.find("VM Temporary Exit Message of 65536 bytes not copied"), std::string::npos);
  // What the runs add beyond the guest's text is hyperwarden's own lines.
  EXPECT_LT(log.size(), GUEST_LOG_BUDGET_BYTES + RUNS * 16 * 1024)
      << "first run " << log_after_first << " bytes";
  std::printf("[ figure ] task log after %d runs: %zu bytes (guest text %zu, first run %zu)\n",
              RUNS, log.size(), guest_text, log_after_first);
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
