// The real temporary exit: the runtime's exit call ends the process, so
// each case runs in a death test.
#include "driver/task_end.h"

#include <gtest/gtest.h>

#include "tests/support/slot_directory.h"

namespace {

class SupervisionRuntimeEndTest : public SlotDirectoryTest {};

TEST_F(SupervisionRuntimeEndTest, TemporaryExitWritesTheClientsFileAndExitsWithZero) {
  RUNTIME_TASK_END end;
  EXPECT_EXIT(end.exit_temporarily(3600, "back later", true), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_file("quarn_temporary_exit"), "3600\nback later\nnotice\n");
}

TEST_F(SupervisionRuntimeEndTest, UnwritableTemporaryExitFileEndsTheProcessWithAFailure) {
  // A directory in the file's place: not writable, not even by root.
  slot_.make_subdir("quarn_temporary_exit");
  RUNTIME_TASK_END end;
  EXPECT_EXIT(end.exit_temporarily(86400, nullptr, false),
              ::testing::ExitedWithCode(TEMPORARY_EXIT_FAILED_STATUS),
              "ERROR: Cannot write the temporary exit file");
}

}  // namespace
