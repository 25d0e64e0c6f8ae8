// The VM log's state lines, as real logs hold them and as they break a
// naive reader; and the real watch on a log folder and a process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "hypervisor/vm_log_states.h"
#include "hypervisor/vm_watch.h"
#include "tests/support/temp_dir.h"

namespace {

struct LINE_CASE {
  const char* text;
  bool counts;
  VM_LOG_STATE_LINE line;
};

TEST(VmLogStateLine, ReadsTheStateLinesAndNothingElse) {
  const LINE_CASE cases[] = {
      {"00:00:02.345678 Changing the VM state from 'RUNNING' to 'SUSPENDING'",
       true,
       {false, "RUNNING", "SUSPENDING"}},
      {"00:00:02.400000 Console: Machine state changed to 'Paused'", true, {true, "", "Paused"}},
      // 4.x put a period at the end.
      {"00:00:01.100 Changing the VM state from 'CREATED' to 'POWERING_ON'.",
       true,
       {false, "CREATED", "POWERING_ON"}},
      // Before 7.0 a guru meditation was named so on the console.
      {"00:10:00.000001 Console: Machine state changed to 'GuruMeditation'",
       true,
       {true, "", "GuruMeditation"}},
      // Glued to a line whose end was never written (a real 7.2.12 log).
      {"00:00:00.868520 NAT: fallback virtual nameserver: 50462730Changing the VM state from "
       "'CREATED' to 'POWERING_ON'",
       true,
       {false, "CREATED", "POWERING_ON"}},
      {"00:00:03.000000 Console: Machine state changed to 'PoweredOff'\r",
       true,
       {true, "", "PoweredOff"}},
      // The guest's lines never count, whatever follows the mark.
      {"00:00:14.571359 VMMDev: Guest Log: Changing the VM state from 'RUNNING' to 'OFF'",
       false,
       {}},
      {"00:00:14.571359 VMMDev: Guest Log: 06:10:33 main Console: Machine state changed to "
       "'PoweredOff'",
       false,
       {}},
      {"00:00:05.000000 Guest Log: Console: Machine state changed to 'Saved'", false, {}},
      // Unfinished or malformed marks.
      {"00:00:02.345678 Changing the VM state from 'RUNNING' to 'SUSPEN", false, {}},
      {"00:00:02.345678 Changing the VM state from 'RUNNING'", false, {}},
      {"00:00:02.400000 Console: Machine state changed to 'Pa used'", false, {}},
      {"00:00:02.400000 Console: Machine state changed to ''", false, {}},
      {"00:00:01.440870 Process ID: 8384", false, {}},
      {"", false, {}},
  };
  for (const LINE_CASE& c : cases) {
    VM_LOG_STATE_LINE line;
    EXPECT_EQ(read_vm_log_state_line(c.text, line), c.counts) << c.text;
    if (c.counts) {
      EXPECT_EQ(line, c.line) << c.text;
    }
  }
}

TEST(VmLogStateLine, ReadsTheProcessIdOfTheHeader) {
  EXPECT_EQ(read_vm_log_process_id("00:00:01.440870 Process ID: 8384"), 8384);
  EXPECT_EQ(read_vm_log_process_id("00:00:01.440870 Process ID: 8384\r"), 8384);
  EXPECT_EQ(read_vm_log_process_id("00:00:14.5 VMMDev: Guest Log: Process ID: 1"), 0);
  EXPECT_EQ(read_vm_log_process_id("00:00:01.440870 Process ID: 84x"), 0);
  EXPECT_EQ(read_vm_log_process_id("00:00:01.440870 Process ID: 12345678901"), 0);
  EXPECT_EQ(read_vm_log_process_id("00:00:01.440870 Process ID: "), 0);
}

TEST(VmLogStateReader, CountsALineOnlyOnceItsEndArrives) {
  VM_LOG_STATE_READER reader;
  VM_LOG_NEWS news;
  reader.feed("00:00:01.0 Process ID: 77\n00:00:02.0 NAT: fallback virtual nameserver: 504", news);
  EXPECT_EQ(news.process_id, 77);
  EXPECT_TRUE(news.state_lines.empty());
  reader.feed("62730Changing the VM state from 'CREATED' to 'POWERING_ON'", news);
  EXPECT_TRUE(news.state_lines.empty());
  reader.feed("\n00:00:02.1 Console: Machine state changed to 'Running'\n", news);
  const std::vector<VM_LOG_STATE_LINE> expected = {{false, "CREATED", "POWERING_ON"},
                                                   {true, "", "Running"}};
  EXPECT_EQ(news.state_lines, expected);
}

TEST(VmLogStateReader, AGuestLineCutForItsLengthStaysTheGuests) {
  VM_LOG_STATE_READER reader;
  VM_LOG_NEWS news;
  reader.feed("00:00:14.5 VMMDev: Guest Log: ", news);
  reader.feed(std::string(VM_LOG_STATE_READER::LONGEST_LINE * 2, 'x'), news);
  reader.feed("Console: Machine state changed to 'PoweredOff'\n", news);
  EXPECT_TRUE(news.state_lines.empty());
  // The next line is VirtualBox's again.
  reader.feed("00:00:15.0 Console: Machine state changed to 'Paused'\n", news);
  EXPECT_EQ(news.state_lines.size(), 1u);
}

TEST(VmLogStateReader, ARestartForgetsTheUnfinishedLine) {
  VM_LOG_STATE_READER reader;
  VM_LOG_NEWS news;
  reader.feed("00:00:14.5 VMMDev: Guest Log: unfinished", news);
  reader.restart();
  reader.feed("00:00:00.1 Console: Machine state changed to 'Starting'\n", news);
  EXPECT_EQ(news.state_lines.size(), 1u);
}

// The real watch on a Logs folder of a temporary directory and on a child
// process of the test.
class VmWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { logs_ = dir_.make_subdir("Logs"); }
  void TearDown() override { end_child(); }

  void append(const std::string& text) {
    FILE* f = std::fopen((logs_ + "/VBox.log").c_str(), "a");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  int start_child() {
    child_ = ::fork();
    if (child_ == 0) {
      ::pause();
      ::_exit(0);
    }
    return child_;
  }
  void end_child() {
    if (child_ <= 0) return;
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
    child_ = 0;
  }

  TEMP_DIR dir_;
  std::string logs_;
  int child_ = 0;
};

const char* const START_LINES =
    "00:00:01.0 Process ID: 1\n"
    "00:00:01.1 Console: Machine state changed to 'Starting'\n"
    "00:00:01.2 Changing the VM state from 'POWERING_ON' to 'RUNNING'\n"
    "00:00:01.3 Console: Machine state changed to 'Running'\n";

TEST_F(VmWatchTest, SeesStateLinesANewLogAndTheProcessEnd) {
  append(START_LINES);
  int pid = start_child();
  auto watch = make_vm_watch();
  std::vector<std::string> notes;
  ASSERT_EQ(watch->start(logs_, pid, notes), "");
  EXPECT_TRUE(notes.empty()) << notes.front();
  // The lines of the start were read by start; nothing is new.
  VM_WATCH_NEWS news = watch->take_news();
  EXPECT_EQ(news.state_lines, 0);
  EXPECT_FALSE(news.process_ended);

  // A guest printing state lines changes nothing.
  append("00:00:09.0 VMMDev: Guest Log: Console: Machine state changed to 'PoweredOff'\n");
  EXPECT_EQ(watch->take_news().state_lines, 0);

  append(
      "00:01:00.0 Changing the VM state from 'RUNNING' to 'SUSPENDING'\n"
      "00:01:00.1 Changing the VM state from 'SUSPENDING' to 'SUSPENDED'\n"
      "00:01:00.2 Console: Machine state changed to 'Paused'\n");
  news = watch->take_news();
  EXPECT_EQ(news.state_lines, 3);
  EXPECT_FALSE(news.log_replaced);

  // A killed process writes no last line.
  end_child();
  EXPECT_TRUE(watch->take_news().process_ended);

  // A power-up renames the log and begins a new one, of a new VM process.
  ASSERT_EQ(::rename((logs_ + "/VBox.log").c_str(), (logs_ + "/VBox.log.1").c_str()), 0);
  append("00:00:00.5 Process ID: 1\n00:00:00.6 Console: Machine state changed to 'Starting'\n");
  news = watch->take_news();
  EXPECT_TRUE(news.log_replaced);
  EXPECT_EQ(news.state_lines, 1);
  // Process 1 runs: the new log's process is the one watched now.
  EXPECT_FALSE(watch->take_news().process_ended);
}

TEST_F(VmWatchTest, SaysWhyItCannotWatch) {
  auto watch = make_vm_watch();
  std::vector<std::string> notes;
  EXPECT_EQ(watch->start(logs_, 4242, notes), "there is no VM log in " + logs_);
  append("00:00:01.0 Process ID: 4242\n00:00:01.1 VirtualBox VM 7.2.4 release log\n");
  EXPECT_EQ(watch->start(logs_, 4242, notes), "the VM log holds no state line");
  append(START_LINES);
  EXPECT_EQ(watch->start(logs_, 0, notes), "the VM log gives no process id");
}

TEST_F(VmWatchTest, AProcessGoneBeforeTheStartIsSeenGone) {
  append(START_LINES);
  int pid = start_child();
  end_child();
  auto watch = make_vm_watch();
  std::vector<std::string> notes;
  ASSERT_EQ(watch->start(logs_, pid, notes), "");
  EXPECT_TRUE(watch->take_news().process_ended);
}

}  // namespace
