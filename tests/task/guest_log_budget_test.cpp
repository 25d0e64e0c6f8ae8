// The task's budget for the guest's text in the task log: counted exactly,
// recorded in the checkpoint file before it is used, and carried across
// the runs of a task, so that a guest that floods the log and restarts
// again and again never gets past it.
#include "task/guest_log_budget.h"

#include <gtest/gtest.h>

#include <random>

#include "task/checkpoint.h"
#include "tests/support/slot_directory.h"

namespace {

class GuestLogBudgetTest : public SlotDirectoryTest {
 protected:
  // What the checkpoint file records, as the next run reads it.
  unsigned long long recorded() {
    VBOX_CHECKPOINT read;
    EXPECT_EQ(read.parse(), 0);
    return read.guest_log_bytes;
  }
};

TEST_F(GuestLogBudgetTest, TakesWhatFitsAndNothingOfWhatDoesNot) {
  GUEST_LOG_BUDGET budget(100);
  EXPECT_TRUE(budget.spend(60));
  EXPECT_FALSE(budget.spend(41));  // one byte too many: nothing counted
  EXPECT_EQ(budget.spent(), 60u);
  EXPECT_TRUE(budget.spend(40));
  EXPECT_FALSE(budget.spend(1));
  EXPECT_TRUE(budget.spend(0));
  EXPECT_EQ(budget.spent(), 100u);
}

TEST_F(GuestLogBudgetTest, TheCheckpointFileRecordsItAheadOfItsUse) {
  VBOX_CHECKPOINT checkpoint;
  checkpoint.elapsed_time = 30;
  GUEST_LOG_BUDGET budget;
  budget.keep_in(checkpoint);
  ASSERT_TRUE(budget.spend(10));
  // One step is recorded at once: the next lines need no write.
  EXPECT_EQ(recorded(), GUEST_LOG_BUDGET::RECORD_STEP);
  std::mt19937 draw(25);
  while (budget.spend(draw() % 3000)) {
    // Whenever the run is killed, the file holds at least what was logged.
    ASSERT_GE(recorded(), budget.spent());
    ASSERT_LE(recorded(), budget.spent() + GUEST_LOG_BUDGET::RECORD_STEP);
  }
  EXPECT_EQ(recorded(), GUEST_LOG_BUDGET::TASK_LIMIT);
  // The record's other values are the checkpoint's.
  VBOX_CHECKPOINT read;
  ASSERT_EQ(read.parse(), 0);
  EXPECT_EQ(read.elapsed_time, 30);
}

TEST_F(GuestLogBudgetTest, RestartsOfAFloodingGuestShareOneBudget) {
  size_t logged = 0;
  size_t runs_that_logged = 0;
  for (int run = 0; run < 40; ++run) {
    // A new process: the checkpoint file as the last run left it.
    VBOX_CHECKPOINT checkpoint;
    checkpoint.parse();
    GUEST_LOG_BUDGET budget;
    budget.keep_in(checkpoint);
    // The guest writes 100 lines of 1000 bytes and asks for a restart.
    bool any = false;
    for (int line = 0; line < 100; ++line) {
      if (budget.spend(1000)) {
        logged += 1000;
        any = true;
      }
    }
    runs_that_logged += any;
  }
  EXPECT_LE(logged, GUEST_LOG_BUDGET::TASK_LIMIT);
  // A run loses only what it recorded and did not use, less than a step.
  EXPECT_GE(logged + runs_that_logged * GUEST_LOG_BUDGET::RECORD_STEP,
            GUEST_LOG_BUDGET::TASK_LIMIT);
  EXPECT_EQ(recorded(), GUEST_LOG_BUDGET::TASK_LIMIT);
}

TEST_F(GuestLogBudgetTest, ARecordFromAnotherLimitCountsAsSpentUpToThisOne) {
  VBOX_CHECKPOINT checkpoint;
  checkpoint.guest_log_bytes = 5000000;  // written by a task with a larger budget
  GUEST_LOG_BUDGET budget(2000);
  budget.keep_in(checkpoint);
  EXPECT_EQ(budget.spent(), 2000u);
  EXPECT_FALSE(budget.spend(1));
}

}  // namespace
