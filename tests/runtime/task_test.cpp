// The runtime end to end: runtime_test_task run as a real process in a
// slot directory, its files, exit statuses and log checked afterwards.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/init_data.h"
#include "runtime/shared_memory.h"
#include "tests/runtime/task_runner.h"
#include "tests/support/temp_dir.h"

namespace {

// Each test starts the task in a fresh slot, lets it run a scripted list of actions to its end,
// and only then reads the slot's files. Event lines go to a file beside the slot; tests that must
// act while the task runs wait for a line there to know how far it has come. The session test
// plays the client itself: it puts the init data and the mapped segment in the slot before the
// start, then trades messages with the task.
const char LOCK_MESSAGE[] =
    "Waiting to acquire slot directory lock.  Another instance may be running.";

// Started tasks are locals of the test body, so they are killed and reaped before the fixture
// destroys root_. Slot names are relative to root_.
class TaskTest : public testing::Test {
 protected:
  // A slot directory of its own under the test's directory.
  std::string new_slot() {
    std::string name = "slot" + std::to_string(slots_++);
    root_.make_subdir(name);
    return name;
  }
  std::unique_ptr<TASK_PROCESS> start(const std::string& slot,
                                      const std::vector<std::string>& args) {
    // For slot0 the events go to slot0.events, opened for appending: a second start in the same
    // slot adds to the first one's lines, and a wait could then match an old line.
    return std::make_unique<TASK_PROCESS>(root_.file(slot), root_.file(slot + ".events"), args);
  }
  bool exists(const std::string& slot, const std::string& name) {
    return std::ifstream(root_.file(slot + "/" + name)).good();
  }
  std::string read(const std::string& slot, const std::string& name) {
    return root_.read(slot + "/" + name);
  }
  void write_init_data(const std::string& slot, const TASK_INIT_DATA& data) {
    // Mode "w" truncates, so a second call replaces the earlier init data; the session test uses
    // this.
    FILE* file = fopen(root_.file(slot + "/init_data.xml").c_str(), "w");
    ASSERT_NE(nullptr, file);
    ASSERT_EQ(0, write_init_data_file(file, data));
    // Closing flushes the buffered text, so the task finds the whole file when it opens it.
    fclose(file);
  }

  TEMP_DIR root_;
  int slots_ = 0;
};

TEST_F(TaskTest, FinishWritesItsFileReleasesTheLockAndExitsWithTheStatus) {
  // A finish without a message writes the status alone. With a message there is also a third line,
  // left empty unless it is a notice: "0\nJob done\n\n".
  struct {
    std::vector<std::string> args;
    int status;
    const char* file;
  } cases[] = {
      {{"finish", "3"}, 3, "3\n"},
      {{"finish", "0", "Job done"}, 0, "0\nJob done\n\n"},
      {{"finish", "1", "See the log", "notice"}, 1, "1\nSee the log\nnotice\n"},
  };
  // Each finish takes two seconds; the cases run side by side.
  std::vector<std::string> slots;
  std::vector<std::unique_ptr<TASK_PROCESS>> tasks;
  for (const auto& c : cases) {
    slots.push_back(new_slot());
    tasks.push_back(start(slots.back(), c.args));
  }
  for (size_t i = 0; i < tasks.size(); i++) {
    // The wait must come before exit_status(): until the process is reaped the stored wait status
    // is 0, which would read as a normal exit with 0.
    ASSERT_TRUE(tasks[i]->wait(30));
    EXPECT_EQ(cases[i].status, tasks[i]->exit_status());
    EXPECT_EQ(cases[i].file, read(slots[i], "quarn_finish_called"));
    EXPECT_FALSE(exists(slots[i], "quarn_lockfile"));
    EXPECT_FALSE(exists(slots[i], "quarn_temporary_exit"));
  }
  // The pid from fork() survives execv(), so the log must show the very pid that TASK_PROCESS
  // holds.
  std::regex line("\\d\\d:\\d\\d:\\d\\d \\(" + std::to_string(tasks[0]->pid()) +
                  "\\): called quarn_finish\\(3\\)\n");
  EXPECT_TRUE(std::regex_search(read(slots[0], "stderr.txt"), line))
      << read(slots[0], "stderr.txt");
}

TEST_F(TaskTest, TemporaryExitWritesDelayReasonAndNotice) {
  // Unlike the finish file, a reason without a notice leaves no empty third line here.
  struct {
    std::vector<std::string> args;
    const char* file;
  } cases[] = {
      {{"temporary_exit", "86400"}, "86400\n"},
      {{"temporary_exit", "86400", "VM job unmanageable, restarting later."},
       "86400\nVM job unmanageable, restarting later.\n"},
      {{"temporary_exit", "600", "Later", "notice"}, "600\nLater\nnotice\n"},
  };
  for (const auto& c : cases) {
    std::string slot = new_slot();
    auto task = start(slot, c.args);
    ASSERT_TRUE(task->wait(10));
    EXPECT_EQ(0, task->exit_status());
    EXPECT_EQ(c.file, read(slot, "quarn_temporary_exit"));
    EXPECT_FALSE(exists(slot, "quarn_lockfile"));
    EXPECT_FALSE(exists(slot, "quarn_finish_called"));
  }
}

// The exit must be a normal one with 193. Were the process killed by SIGSEGV itself, exit_status()
// would give -1.
TEST_F(TaskTest, SegmentationFaultWritesTheStackTraceAndExits193) {
  std::string slot = new_slot();
  auto task = start(slot, {"crash"});
  ASSERT_TRUE(task->wait(10));
  EXPECT_EQ(193, task->exit_status());
  std::string log = read(slot, "stderr.txt");
  EXPECT_TRUE(std::regex_search(
      log, std::regex("SIGSEGV: segmentation violation\nStack trace \\([1-9][0-9]* frames\\):\n")))
      << log;
  EXPECT_NE(std::string::npos, log.find("\nExiting...\n")) << log;
}

TEST_F(TaskTest, StderrTxtIsAppendedAcrossRuns) {
  std::string slot = new_slot();
  root_.write(slot + "/stderr.txt", "from before\n");
  for (const char* text : {"first run", "second run"}) {
    auto task = start(slot, {"log", text, "temporary_exit", "60"});
    ASSERT_TRUE(task->wait(10));
  }
  // Finding the old text at position 0 shows that no run truncated the file; searching for the
  // second text from the first one's position checks their order.
  std::string log = read(slot, "stderr.txt");
  EXPECT_EQ(0u, log.find("from before\n"));
  size_t first = log.find("first run\n");
  ASSERT_NE(std::string::npos, first);
  EXPECT_NE(std::string::npos, log.find("second run\n", first));
}

TEST_F(TaskTest, WithoutAClientTheTaskRunsStandalone) {
  // A null line stands for a slot without an init data file. Key -1 is the same key the session
  // test uses, but here the slot has no quarn_mmap_file, so the set-up fails.
  struct {
    int shm_key;
    const char* line;
  } cases[] = {
      {0, nullptr},  // no init data at all
      {-1, "): Can't set up shared mem: -1. Will run in standalone mode.\n"},
  };
  for (const auto& c : cases) {
    std::string slot = new_slot();
    if (c.line) {
      TASK_INIT_DATA data;
      data.shm_key = c.shm_key;
      write_init_data(slot, data);
    }
    auto task = start(slot, {"progress", "1", "1", "0.5", "temporary_exit", "1"});
    ASSERT_TRUE(task->wait(10));
    EXPECT_NE(std::string::npos, task->output().find("standalone=1"));
    EXPECT_NE(std::string::npos, task->output().find("progress 0\n"));
    std::string log = read(slot, "stderr.txt");
    const char* expected =
        c.line ? c.line : "): Can't open init data file - running in standalone mode\n";
    EXPECT_NE(std::string::npos, log.find(expected)) << log;
  }
}

TEST_F(TaskTest, ClientSessionOverAMappedSegment) {
  std::string slot = new_slot();
  TASK_INIT_DATA data;
  data.shm_key = -1;
  data.client_pid = getpid();
  data.slot = 4;
  write_init_data(slot, data);
  CLIENT_SEGMENT_OWNER client;
  // The segment file must exist before the task starts, or the task would run standalone as in the
  // test above.
  ASSERT_EQ(0, client.create_file(root_.file(slot + "/quarn_mmap_file").c_str()));
  CLIENT_SEGMENT& segment = *client.segment();

  auto task = start(slot, {"progress", "12.5", "10", "0.25", "upload", "result.out",
                           "wait_upload_status", "result.out", "20", "wait_for", "suspended", "20",
                           "wait_for", "quit_request", "20", "temporary_exit", "86400"});
  ASSERT_TRUE(task->wait_for_output("progress 0\n", 10)) << task->output();
  EXPECT_NE(std::string::npos, task->output().find("standalone=0"));
  char text[CHANNEL_BUFFER_SIZE];
  // The task prints "progress 0" after the report call returns, so one receive without polling
  // must find the message. CPU 12.5 arrives as 1.250000e+01.
  ASSERT_TRUE(channel_receive(segment.status_out, text));
  EXPECT_STREQ(
      "<current_cpu_time>1.250000e+01</current_cpu_time>\n"
      "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
      "<fraction_done>2.500000e-01</fraction_done>\n",
      text);

  // The client answers the upload request.
  ASSERT_TRUE(task->wait_for_output("upload 0\n", 10)) << task->output();
  // The upload request may come later than its event line, so this polls for up to 100 times 20
  // ms, about 2 seconds.
  for (int i = 0; i < 100 && !channel_receive(segment.trickle_out, text); i++) usleep(20000);
  EXPECT_STREQ("<have_new_upload_file/>\n", text);
  EXPECT_TRUE(exists(slot, "quarn_ufr_result.out"));
  // Both files are in place before the message that makes the task read them. The garbage one must
  // be logged without spoiling the good one's status.
  root_.write(slot + "/quarn_ufs_result.out", "<status>0</status>\n");
  root_.write(slot + "/quarn_ufs_unreadable", "garbage\n");
  ASSERT_TRUE(channel_send(segment.trickle_in, "<upload_file_status/>"));
  ASSERT_TRUE(task->wait_for_output("upload_status result.out 0\n", 10)) << task->output();
  EXPECT_NE(std::string::npos,
            read(slot, "stderr.txt").find("handle_upload_file_status: can't parse garbage\n"));

  // The client changes the init data and says so, then suspends the task.
  data.slot = 7;
  write_init_data(slot, data);
  ASSERT_TRUE(channel_send(segment.control_in, "<reread_app_info/>"));
  // The task prints this from watch_status(), which runs here because its script is inside
  // "wait_for suspended".
  ASSERT_TRUE(task->wait_for_output("init_data slot=7 ", 10)) << task->output();
  // Sent only after the init_data line was seen; otherwise "status network_suspended 1" could fall
  // between the two reread lines that are matched as one text below.
  ASSERT_TRUE(
      channel_send(segment.heartbeat_in, "<heartbeat/><suspend_network>1</suspend_network>"));
  ASSERT_TRUE(task->wait_for_output("status network_suspended 1\n", 10)) << task->output();
  ASSERT_TRUE(task->wait_for_output("status reread_app_info 1\nreread 0\n", 1)) << task->output();
  ASSERT_TRUE(channel_send(segment.control_in, "<suspend/>"));
  ASSERT_TRUE(task->wait_for_output("wait_for suspended ok\n", 10)) << task->output();
  // The flag can turn on between the task's watch_status() and its done() check; its line then
  // comes with the next wait, which the short timeout covers.
  ASSERT_TRUE(task->wait_for_output("status suspended 1\n", 1)) << task->output();
  ASSERT_TRUE(channel_send(segment.control_in, "<resume/><quit/>"));
  ASSERT_TRUE(task->wait(10)) << task->output();
  EXPECT_EQ(0, task->exit_status());
  EXPECT_NE(std::string::npos, task->output().find("status suspended 0\n"));
  EXPECT_NE(std::string::npos, task->output().find("wait_for quit_request ok\n"));
  EXPECT_EQ("86400\n", read(slot, "quarn_temporary_exit"));
}

TEST_F(TaskTest, ChildProcessModeFinishesWithTheChildsStatus) {
  std::string slot = new_slot();
  // The seventh digit is run_in_child, the only difference from the default 01110000.
  auto task = start(slot, {"--options", "01110010", "finish", "3"});
  ASSERT_TRUE(task->wait(20));
  EXPECT_EQ(3, task->exit_status());
  // Only the parent, which holds the lock, writes the finish file.
  EXPECT_EQ("3\n", read(slot, "quarn_finish_called"));
  EXPECT_FALSE(exists(slot, "quarn_lockfile"));
  std::string log = read(slot, "stderr.txt");
  size_t first = log.find("called quarn_finish(3)");
  ASSERT_NE(std::string::npos, first) << log;
  // Starting at first + 1 keeps the search from finding the same line again, so the call must be
  // logged twice.
  EXPECT_NE(std::string::npos, log.find("called quarn_finish(3)", first + 1)) << log;
}

TEST_F(TaskTest, SecondInstanceInTheSameSlotGivesUpAfter35Seconds) {
  std::string slot = new_slot();
  auto first = start(slot, {"sleep", "60"});
  // "started" is printed after the runtime's start returns, so the first instance has the lock
  // before the second is launched.
  ASSERT_TRUE(first->wait_for_output("started", 10));
  double started = now_seconds();
  // Built directly, not with start(), to give the second instance its own event file. Its "finish
  // 9" must not be reached: the status is 0 and no finish file appears.
  auto second = std::make_unique<TASK_PROCESS>(root_.file(slot), root_.file("second.events"),
                                               std::vector<std::string>{"finish", "9"});
  ASSERT_TRUE(second->wait(50));
  double waited = now_seconds() - started;
  EXPECT_EQ(0, second->exit_status());
  // The clock starts before the second process does, so start-up only lengthens the time; the
  // bound leaves half a second below 35.
  EXPECT_GE(waited, 34.5);
  EXPECT_EQ(std::string("600\n") + LOCK_MESSAGE + "\n", read(slot, "quarn_temporary_exit"));
  EXPECT_FALSE(exists(slot, "quarn_finish_called"));
  // The first instance still holds its lock.
  EXPECT_TRUE(exists(slot, "quarn_lockfile"));
  std::string log = read(slot, "stderr.txt");
  EXPECT_NE(std::string::npos, log.find("): Can't acquire lockfile (-154) - waiting 35s\n")) << log;
  EXPECT_NE(std::string::npos, log.find("): Can't acquire lockfile (-154) - exiting\n")) << log;
}

TEST(TaskExecutableTest, CarriesTheProtocolVersionText) {
  std::ifstream in(HW_RUNTIME_TEST_TASK, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  // The std::string keeps its length, so zero bytes in the executable don't cut the search short.
  EXPECT_NE(std::string::npos, bytes.str().find("API_VERSION_7.7.0"));
}

}  // namespace
