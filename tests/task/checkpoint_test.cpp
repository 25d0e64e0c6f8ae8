// The checkpoint file: its exact text, the round trip, damaged files, and
// that an interrupted or failed write never loses the previous checkpoint.
#include "task/checkpoint.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "lib/error_codes.h"
#include "tests/support/slot_directory.h"

namespace {

class CheckpointTest : public SlotDirectoryTest {
 protected:
  VBOX_CHECKPOINT record(double elapsed, double cpu, int webapi, int remote_desktop) {
    VBOX_CHECKPOINT c;
    c.elapsed_time = elapsed;
    c.cpu_time = cpu;
    c.webapi_port = webapi;
    c.remote_desktop_port = remote_desktop;
    return c;
  }
  std::string temporary_name() { return std::string(CHECKPOINT_FILENAME) + ".tmp"; }
};

const char* const ONE_HOUR_TEXT =
    "<vbox_checkpoint>\n"
    "    <elapsed_time>3600.000000</elapsed_time>\n"
    "    <cpu_time>3512.250000</cpu_time>\n"
    "    <webapi_port>7000</webapi_port>\n"
    "    <remote_desktop_port>0</remote_desktop_port>\n"
    "    <snapshot_taken>0</snapshot_taken>\n"
    "</vbox_checkpoint>\n";

TEST_F(CheckpointTest, WritesTheExactFormat) {
  struct {
    VBOX_CHECKPOINT c;
    const char* text;
  } cases[] = {
      {record(0, 0, 0, 0),
       "<vbox_checkpoint>\n"
       "    <elapsed_time>0.000000</elapsed_time>\n"
       "    <cpu_time>0.000000</cpu_time>\n"
       "    <webapi_port>0</webapi_port>\n"
       "    <remote_desktop_port>0</remote_desktop_port>\n"
       "    <snapshot_taken>0</snapshot_taken>\n"
       "</vbox_checkpoint>\n"},
      {record(3600, 3512.25, 7000, 0), ONE_HOUR_TEXT},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.c.write(), 0);
    EXPECT_EQ(read_file(CHECKPOINT_FILENAME), c.text);
    EXPECT_FALSE(exists(temporary_name()));
  }
}

TEST_F(CheckpointTest, UpdateStoresTheTimesAndKeepsThePorts) {
  VBOX_CHECKPOINT c = record(1, 2, 7000, 0);
  EXPECT_EQ(c.update(3600, 3512.25), 0);
  EXPECT_EQ(c.elapsed_time, 3600);
  EXPECT_EQ(c.cpu_time, 3512.25);
  EXPECT_EQ(read_file(CHECKPOINT_FILENAME), ONE_HOUR_TEXT);
}

TEST_F(CheckpointTest, ReadsBackWhatItWroteToTheSixthDecimal) {
  VBOX_CHECKPOINT cases[] = {
      record(0, 0, 0, 0),
      record(123456.789012, 0.000001, 65535, 1),
      record(86400.5, 43200.25, 7000, 7001),
      record(1e9 + 0.123456, 98765.4321, 0, 40000),
  };
  for (const VBOX_CHECKPOINT& written : cases) {
    SCOPED_TRACE(written.elapsed_time);
    written.write();
    VBOX_CHECKPOINT read;
    EXPECT_EQ(read.parse(), 0);
    EXPECT_NEAR(read.elapsed_time, written.elapsed_time, 5e-7);
    EXPECT_NEAR(read.cpu_time, written.cpu_time, 5e-7);
    EXPECT_EQ(read.webapi_port, written.webapi_port);
    EXPECT_EQ(read.remote_desktop_port, written.remote_desktop_port);
  }
}

TEST_F(CheckpointTest, ParsesPartialAndDamagedFiles) {
  struct {
    const char* what;
    const char* text;
    int result;
    VBOX_CHECKPOINT expected;
    const char* logged;
  } cases[] = {
      {"only the elapsed time",
       "<vbox_checkpoint><elapsed_time>7000</elapsed_time></vbox_checkpoint>", 0,
       record(7000, 0, 0, 0), nullptr},
      {"an XML declaration first",
       "<?xml version=\"1.0\"?>\n<vbox_checkpoint><cpu_time>5.5</cpu_time></vbox_checkpoint>", 0,
       record(0, 5.5, 0, 0), nullptr},
      {"unknown items are logged and skipped",
       "<vbox_checkpoint><colour>red</colour><webapi_port>7000</webapi_port></vbox_checkpoint>", 0,
       record(0, 0, 7000, 0), "VBOX_CHECKPOINT::parse(): unexpected text red"},
      {"cut off after the elapsed time",
       "<vbox_checkpoint>\n    <elapsed_time>3600.000000</elapsed_time>\n    <cpu_ti",
       ERR_XML_SYNTAX, record(3600, 0, 0, 0), nullptr},
      {"a value that does not convert",
       "<vbox_checkpoint><elapsed_time>x</elapsed_time>"
       "<cpu_time>1</cpu_time></vbox_checkpoint>",
       0, record(0, 1, 0, 0), "VBOX_CHECKPOINT::parse(): unexpected text elapsed_time"},
      {"wrong root element", "<vbox_job><elapsed_time>1</elapsed_time></vbox_job>", ERR_XML_SYNTAX,
       record(0, 0, 0, 0), nullptr},
      {"empty file", "", ERR_XML_SYNTAX, record(0, 0, 0, 0), nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(CHECKPOINT_FILENAME, c.text);
    VBOX_CHECKPOINT read;
    testing::internal::CaptureStderr();
    EXPECT_EQ(read.parse(), c.result);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read.elapsed_time, c.expected.elapsed_time);
    EXPECT_EQ(read.cpu_time, c.expected.cpu_time);
    EXPECT_EQ(read.webapi_port, c.expected.webapi_port);
    EXPECT_EQ(read.remote_desktop_port, c.expected.remote_desktop_port);
    if (c.logged) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
  }
}

// A temporary exit in the first seconds took a snapshot while the CPU time
// recorded was still 0, and the restart, which went by the CPU time,
// booted from the disk: the file says whether there is a snapshot, and a
// finished task's status, each read back as written.
TEST_F(CheckpointTest, SnapshotAndFinishStatusRoundTrip) {
  struct {
    const char* what;
    bool snapshot;
    bool finished;
    int status;
    const char* extra_lines;  // what the file holds after the four fields
  } cases[] = {
      // Written without a snapshot but with CPU time, a file used to read
      // back as having one (and the restart logged a misleading restore).
      {"neither", false, false, 0, "    <snapshot_taken>0</snapshot_taken>\n"},
      {"a snapshot", true, false, 0, "    <snapshot_taken>1</snapshot_taken>\n"},
      {"finished with 0", false, true, 0,
       "    <snapshot_taken>0</snapshot_taken>\n    <finish_status>0</finish_status>\n"},
      {"a snapshot, then finished with -2135228411", true, true, -2135228411,
       "    <snapshot_taken>1</snapshot_taken>\n    <finish_status>-2135228411</finish_status>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VBOX_CHECKPOINT written = record(12, 30, 7000, 0);
    written.snapshot_taken = c.snapshot;
    written.finished = c.finished;
    written.finish_status = c.status;
    written.write();
    std::string text = read_file(CHECKPOINT_FILENAME);
    EXPECT_NE(text.find(std::string("<remote_desktop_port>0</remote_desktop_port>\n") +
                        c.extra_lines + "</vbox_checkpoint>\n"),
              std::string::npos)
        << text;
    VBOX_CHECKPOINT read;
    EXPECT_EQ(read.parse(), 0);
    EXPECT_EQ(read.snapshot_taken, c.snapshot);
    EXPECT_EQ(read.finished, c.finished);
    EXPECT_EQ(read.finish_status, c.status);
  }
  VBOX_CHECKPOINT c = record(12, 0, 0, 0);
  c.record_finish(3);
  VBOX_CHECKPOINT read;
  EXPECT_EQ(read.parse(), 0);
  EXPECT_TRUE(read.finished);
  EXPECT_EQ(read.finish_status, 3);
}

// A file written before the snapshot element existed had a snapshot
// whenever it recorded CPU time; a file with the element goes by it alone.
TEST_F(CheckpointTest, FileWithoutTheSnapshotElementGoesByItsCpuTime) {
  struct {
    const char* text;
    bool snapshot;
  } cases[] = {
      {"<vbox_checkpoint><cpu_time>5.5</cpu_time></vbox_checkpoint>", true},
      {"<vbox_checkpoint><cpu_time>0</cpu_time></vbox_checkpoint>", false},
      {"<vbox_checkpoint><cpu_time>0</cpu_time><snapshot_taken>1</snapshot_taken></"
       "vbox_checkpoint>",
       true},
      {"<vbox_checkpoint><cpu_time>5</cpu_time><snapshot_taken>0</snapshot_taken></"
       "vbox_checkpoint>",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(CHECKPOINT_FILENAME, c.text);
    VBOX_CHECKPOINT read;
    EXPECT_EQ(read.parse(), 0);
    EXPECT_EQ(read.snapshot_taken, c.snapshot);
  }
}

// The count of failed starts survives the restart that reads it; a start
// that failed before the machine ever ran leaves no port file behind and
// does not pass for a bring-up, while a file from before these elements
// existed was only ever written once the machine ran.
TEST_F(CheckpointTest, FailedStartsRoundTripWithoutPortFiles) {
  VBOX_CHECKPOINT failed;
  failed.failed_starts = 2;
  failed.failed_start_status = -2147467259;
  EXPECT_EQ(failed.write_before_bring_up(), 0);
  EXPECT_FALSE(exists("vbox_webapi.xml"));
  EXPECT_FALSE(exists("vbox_remote_desktop.xml"));
  VBOX_CHECKPOINT read;
  ASSERT_EQ(read.parse(), 0);
  EXPECT_EQ(read.failed_starts, 2);
  EXPECT_EQ(read.failed_start_status, -2147467259);
  EXPECT_FALSE(read.brought_up);

  VBOX_CHECKPOINT running;
  running.brought_up = true;
  running.write();
  VBOX_CHECKPOINT after;
  ASSERT_EQ(after.parse(), 0);
  EXPECT_TRUE(after.brought_up);
  EXPECT_EQ(after.failed_starts, 0);
  EXPECT_EQ(read_file(CHECKPOINT_FILENAME).find("failed_start"), std::string::npos);

  write_file(CHECKPOINT_FILENAME, "<vbox_checkpoint><cpu_time>0</cpu_time></vbox_checkpoint>");
  VBOX_CHECKPOINT legacy;
  ASSERT_EQ(legacy.parse(), 0);
  EXPECT_TRUE(legacy.brought_up);
}

TEST_F(CheckpointTest, MissingFileIsFopenErrorSilently) {
  VBOX_CHECKPOINT read = record(1, 2, 3, 4);
  testing::internal::CaptureStderr();
  EXPECT_EQ(read.parse(), ERR_FOPEN);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read.elapsed_time, 1);
  EXPECT_EQ(read.remote_desktop_port, 4);
}

// A process that dies in the middle of writing a checkpoint (here killed by
// SIGXFSZ when the file passes a size limit, as a crash or power loss would
// cut it) leaves the old checkpoint whole.
TEST_F(CheckpointTest, CrashDuringWriteKeepsThePreviousCheckpoint) {
  record(3600, 3512.25, 7000, 0).write();
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_DFL);
    rlimit limit = {40, 40};
    setrlimit(RLIMIT_FSIZE, &limit);
    record(7200, 7000, 7000, 0).write();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the write was not cut off: status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(read_file(CHECKPOINT_FILENAME), ONE_HOUR_TEXT);
  VBOX_CHECKPOINT read;
  EXPECT_EQ(read.parse(), 0);
  EXPECT_EQ(read.elapsed_time, 3600);

  // The next checkpoint overwrites what the crash left and replaces the file.
  EXPECT_EQ(record(7200, 7000, 7000, 0).write(), 0);
  EXPECT_FALSE(exists(temporary_name()));
  EXPECT_EQ(read.parse(), 0);
  EXPECT_EQ(read.elapsed_time, 7200);
}

// A write that fails (here a full disk: the temporary name leads to
// /dev/full) is logged, still returns 0, and changes nothing.
TEST_F(CheckpointTest, FailedWriteKeepsThePreviousCheckpoint) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  record(3600, 3512.25, 7000, 0).write();
  ASSERT_EQ(symlink("/dev/full", temporary_name().c_str()), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(record(7200, 7000, 7000, 0).write(), 0);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("WARNING: Cannot write checkpoint file vbox_checkpoint.xml"),
            std::string::npos)
      << log;
  EXPECT_EQ(read_file(CHECKPOINT_FILENAME), ONE_HOUR_TEXT);
  EXPECT_FALSE(exists(temporary_name()));
}

TEST_F(CheckpointTest, ReplacementAbandonedWithoutCommitChangesNothing) {
  write_file("target.txt", "old\n");
  {
    REPLACEMENT_FILE replacement("target.txt");
    ASSERT_NE(replacement.file(), nullptr);
    fputs("new\n", replacement.file());
  }
  EXPECT_EQ(read_file("target.txt"), "old\n");
  EXPECT_FALSE(exists("target.txt.tmp"));

  REPLACEMENT_FILE replacement("target.txt");
  fputs("new\n", replacement.file());
  EXPECT_EQ(replacement.commit(), 0);
  EXPECT_EQ(read_file("target.txt"), "new\n");
}

}  // namespace
