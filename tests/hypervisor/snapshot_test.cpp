// Snapshots and screenshots on a fake VBoxManage: the command lines, the
// retry rules, the deletion order of prune_snapshots and the screenshot
// dump.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "hypervisor/call_deadlines.h"
#include "lib/base64.h"
#include "lib/md5.h"
#include "tests/hypervisor/fake_vm_fixture.h"

namespace {

using LINES = std::vector<std::string>;

// The current snapshot is deliberately neither the first nor the last, so code that keeps one by
// its position instead of by the asterisk fails the tests below.
const char THREE_SNAPSHOTS_MIDDLE_CURRENT[] =
    "   Name: quarn_100 (UUID: 1a2b3c4d-0000-0000-0000-000000000001)\n"
    "      Name: quarn_200 (UUID: 1a2b3c4d-0000-0000-0000-000000000002) *\n"
    "         Name: quarn_300 (UUID: 1a2b3c4d-0000-0000-0000-000000000003)\n";

class SnapshotTest : public FakeVmTest {};

// Each row pairs an operation with its exact command, its deadline and its log message. The
// lambdas capture nothing, which lets them convert to the plain function pointers of the table.
// The fraction of 3600.7 is dropped from the name.
TEST_F(SnapshotTest, CommandLinesAndTimeouts) {
  struct {
    const char* name;
    int (*operation)(vboxmanage::VBOX_VM&);
    const char* command;
    unsigned deadline;
    const char* log_after;
  } cases[] = {
      {"take", [](vboxmanage::VBOX_VM& vm) { return vm.take_snapshot(3600.7); },
       "snapshot 'vm' take quarn_3600 ", SAVE_DEADLINE, "Checkpoint completed."},
      {"restore", [](vboxmanage::VBOX_VM& vm) { return vm.restore_current_snapshot(); },
       "snapshot 'vm' restorecurrent ", RESTORE_DEADLINE, "Restore completed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without clearing, the second row would also see the command and the deadline of the first.
    runner_.clear_log();
    int retval = -1;
    const std::string log = stderr_of([&] { retval = c.operation(vm_); });
    EXPECT_EQ(retval, 0);
    EXPECT_EQ(commands(), LINES{c.command});
    EXPECT_EQ(runner_.timeouts(), std::vector<unsigned>{c.deadline});
    EXPECT_TRUE(text_has(log, c.log_after)) << log;
  }
}

TEST_F(SnapshotTest, HostileMachineNameStaysOneArgument) {
  // Each quote in the name turns into '\'' inside the quoted argument. The one at the very end is
  // therefore followed directly by the closing quote, which gives the run '\''' in the expected
  // text.
  vm_.target_vm = "vm'; touch canary; echo '";
  vm_.take_snapshot(10);
  EXPECT_EQ(commands(), LINES{"snapshot 'vm'\\''; touch canary; echo '\\''' take quarn_10 "});
}

TEST_F(SnapshotTest, OddElapsedTimesStillGiveAPlainName) {
  struct {
    double elapsed;
    // Negative values and values too large for the name fall back to 0, and fractions are cut, not
    // rounded: 86399.99 gives 86399.
    const char* name;
  } cases[] = {{0, "quarn_0"}, {-5, "quarn_0"}, {1e300, "quarn_0"}, {86399.99, "quarn_86399"}};
  for (const auto& c : cases) {
    runner_.clear_log();
    vm_.take_snapshot(c.elapsed);
    EXPECT_EQ(commands(), LINES{std::string("snapshot 'vm' take ") + c.name + " "});
  }
}

TEST_F(SnapshotTest, DisabledCheckpointsRunNothing) {
  vm_.disable_automatic_checkpoints = true;
  // Skipping the work reports success, so a caller cannot tell it from a snapshot that was really
  // taken.
  EXPECT_EQ(vm_.take_snapshot(100), 0);
  EXPECT_EQ(vm_.restore_current_snapshot(), 0);
  EXPECT_TRUE(commands().empty());
}

TEST_F(SnapshotTest, TakeRetriesEveryFailureRestoreOnlyTheSessionCodes) {
  // This code is not one of the session codes. Taking a snapshot still uses all six attempts on
  // it, while restoring gives up after one.
  runner_.fail("snapshot", 0x80004005);
  std::string log =
      stderr_of([&] { EXPECT_EQ(vm_.take_snapshot(1), static_cast<int>(0x80004005)); });
  EXPECT_EQ(runner_.count("take"), 6);
  EXPECT_TRUE(text_has(log, "Error in create new snapshot for VM: ")) << log;
  EXPECT_FALSE(text_has(log, "Checkpoint completed."));

  log = stderr_of([&] { EXPECT_EQ(vm_.restore_current_snapshot(), static_cast<int>(0x80004005)); });
  EXPECT_EQ(runner_.count("restorecurrent"), 1);
  EXPECT_TRUE(text_has(log, "Error in restore current snapshot for VM: ")) << log;

  // Two session-lock failures are laid over the general snapshot failure set above. Attempts 1 and
  // 2 get the session code and are retried; attempt 3 meets 0x80004005, which ends the call, so
  // the count is 3 and that code is returned.
  runner_.fail("restorecurrent", 0x80BB0007, 2);
  runner_.clear_log();
  EXPECT_EQ(vm_.restore_current_snapshot(), static_cast<int>(0x80004005));
  EXPECT_EQ(runner_.count("restorecurrent"), 3);
}

TEST_F(SnapshotTest, PruneKeepsTheCurrentOneAndDeletesTheRestLastFirst) {
  runner_.reply("snapshot 'vm' list", THREE_SNAPSHOTS_MIDDLE_CURRENT);
  std::string log = stderr_of([&] { EXPECT_EQ(vm_.prune_snapshots(false), 0); });
  // Of the three listed, number 2 carries the asterisk and is left out, and the others go from the
  // end of the list: 3, then 1.
  EXPECT_EQ(commands(), (LINES{"snapshot 'vm' list ",
                               "snapshot 'vm' delete '1a2b3c4d-0000-0000-0000-000000000003' ",
                               "snapshot 'vm' delete '1a2b3c4d-0000-0000-0000-000000000001' "}));
  EXPECT_TRUE(text_has(log, "Deleting stale snapshot."));
}

TEST_F(SnapshotTest, PruneWithDeleteActiveDeletesAllInReverseOrder) {
  runner_.reply("snapshot 'vm' list", THREE_SNAPSHOTS_MIDDLE_CURRENT);
  // With true the asterisk no longer protects number 2, so it is deleted in its place in the
  // reverse order.
  EXPECT_EQ(vm_.prune_snapshots(true), 0);
  EXPECT_EQ(runner_.commands_matching("delete"),
            (LINES{"snapshot 'vm' delete '1a2b3c4d-0000-0000-0000-000000000003' ",
                   "snapshot 'vm' delete '1a2b3c4d-0000-0000-0000-000000000002' ",
                   "snapshot 'vm' delete '1a2b3c4d-0000-0000-0000-000000000001' "}));
}

TEST_F(SnapshotTest, PruneWithoutSnapshotsDeletesNothing) {
  // VBoxManage prints this on standard output with exit status 1.
  runner_.reply("snapshot 'vm' list", "This machine does not have any snapshots\n");
  // A listing that names no snapshot is a normal result: the call returns 0 and sends no further
  // command.
  EXPECT_EQ(vm_.prune_snapshots(false), 0);
  EXPECT_EQ(commands(), LINES{"snapshot 'vm' list "});
}

TEST_F(SnapshotTest, PruneStopsAtTheFirstFailedDeleteAndLogsOnlyWhenKeepingTheCurrent) {
  // These codes have the top bit set, so they become negative as an int; the cast makes the
  // comparison use the same form as the return value.
  const int failure = static_cast<int>(0x80BB000C);
  for (bool delete_active : {false, true}) {
    SCOPED_TRACE(delete_active);
    runner_.clear_log();
    runner_.reply("snapshot 'vm' list", THREE_SNAPSHOTS_MIDDLE_CURRENT);
    runner_.fail("delete", 0x80BB000C);
    int retval = 0;
    const std::string log = stderr_of([&] { retval = vm_.prune_snapshots(delete_active); });
    EXPECT_EQ(retval, failure);
    EXPECT_EQ(runner_.count("delete"), 1);  // no retry, no further delete
    // The failure is returned in both modes, but the log line appears only when delete_active is
    // false.
    EXPECT_EQ(text_has(log, "Error in delete stale snapshot for VM: "), !delete_active) << log;
  }
}

TEST_F(SnapshotTest, PruneReturnsAFailedListing) {
  runner_.fail("list", 0x80BB0001);
  // The listing's own code is passed on, and no delete is tried on the strength of a list that
  // could not be read.
  EXPECT_EQ(vm_.prune_snapshots(true), static_cast<int>(0x80BB0001));
  EXPECT_EQ(runner_.count("delete"), 0);
}

// The comparison is strict: 5.0.0 is still too old and 5.0.1 is the first version accepted. A
// version that cannot be read as newer, such as Unknown, is skipped as well, and skipping returns
// 0.
TEST_F(SnapshotTest, ScreenshotOnlyOnVirtualBoxNewerThanFiveZeroZero) {
  struct {
    const char* version;
    bool taken;
  } cases[] = {
      {"5.0.0", false}, {"4.3.40", false}, {"Unknown", false}, {"5.0.1", true}, {"7.0.14", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    runner_.clear_log();
    vm_.vbox_version = c.version;
    EXPECT_EQ(vm_.take_screenshot(), 0);
    if (c.taken) {
      // The path is the last argument: no blank after it.
      EXPECT_EQ(commands(),
                LINES{"controlvm 'vm' screenshotpng '" + slot_.path() + "/vbox_screenshot.png'"});
    } else {
      EXPECT_TRUE(commands().empty());
    }
  }
}

TEST_F(SnapshotTest, ScreenshotFailureIsRetriedAndReturned) {
  runner_.fail("screenshotpng", 0x80BB0002);
  std::string log =
      stderr_of([&] { EXPECT_EQ(vm_.take_screenshot(), static_cast<int>(0x80BB0002)); });
  // Screenshots are tried six times, even though this is not the session-lock code.
  EXPECT_EQ(runner_.count("screenshotpng"), 6);
  EXPECT_TRUE(text_has(log, "Error in capture screenshot for VM: ")) << log;
  EXPECT_FALSE(text_has(log, "Screenshot completed."));
}

TEST_F(SnapshotTest, ScreenshotDumpCarriesDigestAndBase64) {
  struct {
    const char* name;
    // The PNG row is built with an explicit length because it contains zero bytes: 8 for the
    // signature, 4 for the length field and 4 for IHDR make 16. Built from a plain literal, it
    // would end at the first zero.
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    slot_.write("vbox_screenshot.png", c.content);
    int retval = -1;
    const std::string log = stderr_of([&] { retval = vm_.log_screenshot(); });
    EXPECT_EQ(retval, 0);
    // An empty file still gets the full frame, with nothing after "Data: ", unlike a missing file,
    // which writes nothing.
    EXPECT_EQ(log, "\nScreen Shot Information (Base64 Encoded PNG):\nMD5 Signature: " +
                       md5_string(c.content) + "\nData: " + base64_encode(c.content) + "\n\n");
    if (c.content.empty()) {
      // The digest of empty input is spelled out so that this row does not rest on md5_string
      // alone.
      EXPECT_TRUE(text_has(log, "MD5 Signature: d41d8cd98f00b204e9800998ecf8427e\nData: \n"));
    }
  }
}

TEST_F(SnapshotTest, MissingScreenshotWritesNothing) {
  int retval = -1;
  // A screenshot may never have been taken, so its absence is silent and counts as success.
  EXPECT_EQ(stderr_of([&] { retval = vm_.log_screenshot(); }), "");
  EXPECT_EQ(retval, 0);
}

}  // namespace
