// The client runtime end to end under the simulator: the runtime's test
// task runs as a real process in a slot the simulator prepared, and the
// tests assert on its event lines, the transcript, the slot's files and
// what is left afterwards. A few tests wait for the protocol's real
// timings (the 30-second heartbeat, the 10-second client probe); they run
// in parallel with the rest.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/tools/client_sim_support.h"

namespace {

// Each test goes through a fixture that builds one command line, with the simulator's options
// first and the task's script of actions after a "--". A run leaves its results in files under a
// temporary directory, and the checks parse those files again on every call, so they describe the
// state at the moment of the call. Most tests block until the simulator has ended and then compare
// its exit code, the task's own event lines and the transcript. The two that measure when
// something happens start the simulator in the background and watch the event file while it runs.
// Repeated runs inside one test share the slot, which is how appended logs and leftover files show
// up.
class SimRuntimeTest : public ::testing::Test {
 protected:
  std::string slot() const { return work_.path() + "/slot"; }
  std::string events_path() const { return work_.path() + "/events.txt"; }
  std::string transcript_path() const { return work_.path() + "/transcript.jsonl"; }

  // The simulator's arguments: sim_args, then the test task with actions
  // (its event lines go to events_path()).
  std::vector<std::string> args(const std::vector<std::string>& sim_args,
                                const std::vector<std::string>& actions) const {
    // The defaults come first, so that a test can give an option again in sim_args. The
    // hanging-task test does this with --time-limit 2 and relies on the later value replacing the
    // 90 here.
    std::vector<std::string> all = {"--slot",          slot(),   "--transcript",
                                    transcript_path(), "--task", RUNTIME_TEST_TASK_PATH,
                                    "--time-limit",    "90"};
    all.insert(all.end(), sim_args.begin(), sim_args.end());
    // Everything after "--" belongs to the task. Its --out has to stay ahead of the actions,
    // because the action list runs to the end of the command line.
    all.insert(all.end(), {"--", "--out", events_path()});
    all.insert(all.end(), actions.begin(), actions.end());
    return all;
  }

  int run(const std::vector<std::string>& sim_args, const std::vector<std::string>& actions) {
    return run_simulator(args(sim_args, actions), work_.path(), 120);
  }

  std::vector<TRANSCRIPT_ENTRY> transcript() const { return read_transcript(transcript_path()); }
  // Both failures are non-fatal: with no match the caller goes on with an empty entry, with
  // several it gets the first. Because the count must be exactly one, a test that runs the
  // simulator repeatedly also depends on each run starting a new transcript.
  TRANSCRIPT_ENTRY only(const std::string& event) const {
    const auto found = entries_of(transcript(), event);
    EXPECT_EQ(found.size(), 1u) << event;
    return found.empty() ? TRANSCRIPT_ENTRY() : found[0];
  }

  std::vector<std::string> events() const {
    std::vector<std::string> lines;
    std::istringstream in(file_text(events_path()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The event lines that start with prefix.
  std::vector<std::string> events_starting(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& line : events()) {
      // A line shorter than the prefix compares unequal instead of matching in part, so no length
      // check is needed first.
      if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
    }
    return found;
  }
  // The 12 skips "started pid=", which is 12 characters long, and atoi stops at the first
  // character that is no digit. So "started pid=4321 standalone=0" gives 4321, and a run without a
  // started line gives -1.
  int task_pid() const {
    const auto started = events_starting("started pid=");
    return started.empty() ? -1 : atoi(started[0].c_str() + 12);
  }
  std::string stderr_txt() const { return file_text(slot() + "/stderr.txt"); }

  // Nothing of the run is left: the segment, the task, the lock file.
  void expect_nothing_left() const {
    // The key is taken from the transcript of the latest run, so this must be called before
    // another run replaces it.
    const TRANSCRIPT_ENTRY start = only("start");
    EXPECT_FALSE(segment_exists(static_cast<int>(start.number("shm_key"))));
    // Without this check a task that never reported its pid would give -1, and finding no such
    // process would prove nothing.
    EXPECT_GT(task_pid(), 0);
    EXPECT_FALSE(process_exists(task_pid()));
    // access returns 0 when the path exists, so a nonzero result is what shows the lock file is
    // gone.
    EXPECT_NE(access((slot() + "/quarn_lockfile").c_str(), F_OK), 0);
  }

  TEMP_DIR work_;
};

TEST_F(SimRuntimeTest, StatusMessagesArriveWithTheExactText) {
  // The channel holds one message at a time. The first sleep gives the simulator time to take the
  // first status before the second is sent, and the last one does the same for the second before
  // the task ends.
  ASSERT_EQ(run({}, {"progress", "12.5", "10", "0.25", "sleep", "0.5", "progress", "20", "10",
                     "0.5", "1234", "100", "200", "sleep", "0.5"}),
            0);
  EXPECT_EQ(events_starting("progress"), (std::vector<std::string>{"progress 0", "progress 0"}));
  EXPECT_NE(events_starting("started")[0].find("standalone=0"), std::string::npos);
  // The times and the fraction use exponent notation, so 12.5 becomes 1.250000e+01, while the byte
  // counts have six fixed decimals. The pid and byte lines appear only in the second message,
  // whose action gave the three extra values.
  EXPECT_EQ(channel_texts(transcript(), "receive", "status_out"),
            (std::vector<std::string>{
                "<current_cpu_time>1.250000e+01</current_cpu_time>\n"
                "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
                "<fraction_done>2.500000e-01</fraction_done>\n",
                "<current_cpu_time>2.000000e+01</current_cpu_time>\n"
                "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
                "<fraction_done>5.000000e-01</fraction_done>\n"
                "<other_pid>1234</other_pid>\n"
                "<bytes_sent>100.000000</bytes_sent>\n"
                "<bytes_received>200.000000</bytes_received>\n",
            }));
}

TEST_F(SimRuntimeTest, AddressesArriveOneAfterTheOtherUrlFirst) {
  // Both addresses share one channel, so the second can go out only after the first is taken. With
  // one take a second, sleeping 3 seconds leaves time for both.
  ASSERT_EQ(run({"--drain-interval", "1"}, {"web_url", "http://localhost:8080/", "remote_desktop",
                                            "localhost:5901", "sleep", "3"}),
            0);
  EXPECT_EQ(
      channel_texts(transcript(), "receive", "graphics_out"),
      (std::vector<std::string>{"<web_graphics_url>http://localhost:8080/</web_graphics_url>",
                                "<remote_desktop_addr>localhost:5901</remote_desktop_addr>"}));
}

TEST_F(SimRuntimeTest, SlowClientLeavesTheStatusChannelFull) {
  // The half-second sleep lets the simulator's first look at the channel find it empty. The next
  // look is 30 seconds away, long after the task has sent both messages and ended.
  ASSERT_EQ(run({"--drain-interval", "30"},
                {"sleep", "0.5", "progress", "1", "0", "0.1", "progress", "2", "0", "0.2"}),
            0);
  // The first message waits in the channel (the client took nothing yet),
  // so the second is refused; the simulator takes the first at the end.
  EXPECT_EQ(events_starting("progress"), (std::vector<std::string>{"progress 0", "progress -103"}));
  const auto taken = channel_texts(transcript(), "receive", "status_out");
  ASSERT_EQ(taken.size(), 1u);
  // Only the first message can contain this text: its cpu time is 1, its checkpoint time 0 prints
  // as 0.000000e+00 and its fraction 0.1 as 1.000000e-01. The refused message would show
  // 2.000000e+00.
  EXPECT_NE(taken[0].find("1.000000e+00"), std::string::npos);
}

TEST_F(SimRuntimeTest, ControlMessagesReachTheRuntimeStatus) {
  // A comma separates events and a space separates an action from its arguments, so the reread at
  // 3 s carries two changes. The task's sleep of 8 s has to outlast the last event at 7 s. Quit
  // and abort only set flags that the task reports, which is why the exit code is still 0.
  ASSERT_EQ(run({"--schedule",
                 "1:suspend,2:resume,3:reread_app_info cpu_usage_limit=40 ncpus=2,3.5:wss 2e9,"
                 "4:suspend_network,5:resume_network,6:quit,7:abort"},
                {"sleep", "8"}),
            0);
  std::vector<std::string> seen;
  for (const std::string& line : events()) {
    if (line.compare(0, 7, "status ") == 0 || line.compare(0, 7, "reread ") == 0)
      seen.push_back(line);
  }
  // The order matters: "reread 0" has to follow the reread request, and the working set size given
  // as 2e9 is printed back as 2e+09.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"status suspended 1", "status suspended 0",
                                      "status reread_app_info 1", "reread 0", "status wss 2e+09",
                                      "status network_suspended 1", "status network_suspended 0",
                                      "status quit_request 1", "status abort_request 1"}));
  // The task read the rewritten file.
  const auto init_lines = events_starting("init_data ");
  ASSERT_EQ(init_lines.size(), 1u);
  // The spaces around the expected text keep the match to one whole field.
  EXPECT_NE(init_lines[0].find(" ncpus=2.000000 "), std::string::npos) << init_lines[0];
  EXPECT_NE(init_lines[0].find(" cpu_usage_limit=40.000000 "), std::string::npos) << init_lines[0];
  // The network and working set changes are absent here because they travel in the heartbeat
  // channel.
  EXPECT_EQ(channel_texts(transcript(), "send", "control_in"),
            (std::vector<std::string>{"<suspend/>", "<resume/>", "<reread_app_info/>", "<quit/>",
                                      "<abort/>"}));
}

TEST_F(SimRuntimeTest, InitDataOptionsReachTheTask) {
  ASSERT_EQ(run({"--slot-number",
                 "4",
                 "--checkpoint-period",
                 "90",
                 "--ncpus",
                 "3",
                 "--wu-cpu-time",
                 "12.5",
                 "--result-name",
                 "wu_7_0",
                 "--project-dir",
                 "/projects/example",
                 "--cpu-usage-limit",
                 "60",
                 "--max-bytes-sec-up",
                 "1000",
                 "--max-bytes-sec-down",
                 "2000",
                 "--daily-xfer-limit-mb",
                 "50",
                 "--p-features",
                 "SSE2 VMX",
                 "--client-pid",
                 "self"},
                {"print_init_data"}),
            0);
  // The segment key and the simulator's pid are known only once it runs, so the expected line is
  // built from what the start entry recorded. "--client-pid self" must give the task exactly that
  // simulator pid.
  const TRANSCRIPT_ENTRY start = only("start");
  const int key = static_cast<int>(start.number("shm_key"));
  const int sim_pid = static_cast<int>(start.number("simulator_pid"));
  // Comparing the whole line also fixes the field order and number formats. The feature list goes
  // in as "SSE2 VMX" and arrives in lower case.
  EXPECT_EQ(
      events_starting("init_data "),
      (std::vector<std::string>{
          "init_data slot=4 shm_key=" + std::to_string(key) +
          " client_pid=" + std::to_string(sim_pid) +
          " checkpoint_period=90.000000 ncpus=3.000000 wu_cpu_time=12.500000 result_name=wu_7_0"
          " project_dir=/projects/example cpu_usage_limit=60.000000 max_bytes_sec_up=1000.000000"
          " max_bytes_sec_down=2000.000000 daily_xfer_limit_mb=50.000000 p_features=sse2 vmx"}));
}

TEST_F(SimRuntimeTest, MappedFileServesAsTheSegment) {
  // The key -1 selects a mapped file in the slot in place of a shared memory segment. The task
  // still has to attach to it, shown by standalone=0, and its status message has to get through.
  ASSERT_EQ(
      run({"--shm-key", "-1"}, {"print_init_data", "progress", "1", "0", "0.5", "sleep", "0.5"}),
      0);
  EXPECT_NE(events_starting("started")[0].find("standalone=0"), std::string::npos);
  EXPECT_NE(events_starting("init_data ")[0].find(" shm_key=-1 "), std::string::npos);
  EXPECT_EQ(channel_texts(transcript(), "receive", "status_out").size(), 1u);
  // The file that backed the mapping must be gone from the slot once the run is over.
  EXPECT_NE(access((slot() + "/quarn_mmap_file").c_str(), F_OK), 0);
}

TEST_F(SimRuntimeTest, HeartbeatLossWithoutClientPidSetsNoHeartbeatAfterThirtySeconds) {
  // The simulator runs in the background here, since the test must time the event while the task
  // is still waiting for it.
  SIM_PROCESS sim(args({"--no-heartbeat-after", "3"}, {"wait_for", "no_heartbeat", "50"}),
                  work_.path());
  const double waited = wait_for_text(events_path(), "status no_heartbeat 1", 50);
  // The last heartbeat went out at 2 s; the deadline is 30 s after the
  // task read it, checked once a second.
  EXPECT_GE(waited, 31.5);
  EXPECT_LE(waited, 37);
  ASSERT_TRUE(sim.wait(20));
  EXPECT_EQ(sim.exit_code(), 0);
  // Beats at 0, 1 and 2 s make three, and the stop at 3 s comes before a fourth.
  EXPECT_EQ(channel_texts(transcript(), "send", "heartbeat_in").size(), 3u);
  const std::string log = stderr_txt();
  EXPECT_NE(log.find(" No heartbeat from client for 30 sec - exiting\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" timer handler: client dead, exiting\n"), std::string::npos) << log;
}

TEST_F(SimRuntimeTest, EndedClientProcessIsNoticedWithinTenSeconds) {
  SIM_PROCESS sim(args({"--client-pid", "gone"}, {"wait_for", "no_heartbeat", "20"}), work_.path());
  const double waited = wait_for_text(events_path(), "status no_heartbeat 1", 20);
  // Heartbeats keep coming; the probe at the hundredth tick finds the
  // process gone.
  EXPECT_GE(waited, 9);
  // A hundred ticks take about ten seconds, so the event is expected near 10 s, with some slack on
  // both sides.
  EXPECT_LE(waited, 11.5);
  ASSERT_TRUE(sim.wait(20));
  // This shows that heartbeats were still being sent, so the task gave up because of the missing
  // process and not because of a heartbeat timeout.
  EXPECT_GE(channel_texts(transcript(), "send", "heartbeat_in").size(), 9u);
  EXPECT_NE(stderr_txt().find(" QUARN client no longer exists - exiting\n"), std::string::npos)
      << stderr_txt();
}

TEST_F(SimRuntimeTest, TrickleAndUploadsInOneSecondReachTheClientAsOneNotice) {
  const std::string result = work_.write("result.out", "42\n");
  const std::string log = work_.write("log.txt", "log\n");
  // Only log.txt is given a status of its own, 5, and result.out gets 0 without one. The two waits
  // keep the task alive until both answers are there, for at most 10 seconds each.
  ASSERT_EQ(
      run({"--file", result, "--file", log, "--upload-status", "log.txt=5"},
          {"trickle", "cpu_time", "<cpu>1.5</cpu>", "upload", "result.out", "upload", "log.txt",
           "wait_upload_status", "result.out", "10", "wait_upload_status", "log.txt", "10"}),
      0);
  const auto entries = transcript();
  EXPECT_EQ(channel_texts(entries, "receive", "trickle_out"),
            (std::vector<std::string>{"<have_new_trickle_up/>\n<have_new_upload_file/>\n"}));
  const auto trickles = entries_of(entries, "trickle_up");
  ASSERT_EQ(trickles.size(), 1u);
  EXPECT_EQ(trickles[0].text("variety"), "cpu_time");
  EXPECT_EQ(trickles[0].text("message"), "<cpu>1.5</cpu>");
  EXPECT_EQ(entries_of(entries, "upload").size(), 2u);
  // Two uploads are answered with a single notice, and the task finds the separate results in the
  // status files.
  EXPECT_EQ(channel_texts(entries, "send", "trickle_in"),
            (std::vector<std::string>{"<upload_file_status/>"}));
  // The task read the status files.
  EXPECT_EQ(events_starting("upload_status"),
            (std::vector<std::string>{"upload_status result.out 0", "upload_status log.txt 5"}));
}

TEST_F(SimRuntimeTest, FinishWritesItsFileRemovesTheLockAndExitsWithTheStatus) {
  // Here code is the simulator's exit code and status is the task's own. They differ on purpose: a
  // task ending with 3 makes the simulator return 1, while a temporary exit ends the task with 0
  // and the simulator with 3. The content has three lines, and the last stays empty when "notice"
  // is not given, as in "0\ndone\n\n".
  struct {
    std::vector<std::string> actions;
    int code;
    int status;
    const char* event;
    const char* content;
  } cases[] = {
      {{"finish", "3", "bad input", "notice"}, 1, 3, "finish_file", "3\nbad input\nnotice\n"},
      {{"finish", "0", "done"}, 0, 0, "finish_file", "0\ndone\n\n"},
      {{"temporary_exit", "600", "later", "notice"},
       3,
       0,
       "temporary_exit_file",
       "600\nlater\nnotice\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(run({}, c.actions), c.code);
    EXPECT_EQ(only("exit").number("status"), c.status);
    EXPECT_EQ(only(c.event).text("content"), c.content);
    // This is read from the cleanup entry, because looking in the slot afterwards could not tell
    // whether the task or the simulator had removed the file.
    EXPECT_FALSE(only("cleanup").flag("lockfile_left")) << "the task itself removed quarn_lockfile";
    expect_nothing_left();
  }
  // The call with 3 was made in the first of the three runs. Its line can still be found because
  // stderr.txt grows from run to run.
  EXPECT_NE(stderr_txt().find(" called quarn_finish(3)\n"), std::string::npos);
}

TEST_F(SimRuntimeTest, StderrIsAppendedAcrossRuns) {
  ASSERT_EQ(run({}, {"log", "first-run-line"}), 0);
  ASSERT_EQ(run({}, {"log", "second-run-line"}), 0);
  // Both runs used the same slot, so one file must hold both lines, in the order of the runs.
  const std::string log = stderr_txt();
  const size_t first = log.find("first-run-line\n");
  const size_t second = log.find("second-run-line\n");
  ASSERT_NE(first, std::string::npos) << log;
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_LT(first, second);
}

TEST_F(SimRuntimeTest, CrashingTaskLeavesNoSegmentProcessOrLock) {
  // The codes tell the two deaths apart: 4 when the task's handler turned the crash into an exit
  // status, 5 when a signal ended it directly.
  struct {
    const char* action;
    const char* argument;
    int code;
  } cases[] = {
      // The runtime's crash handler ends the process with 193.
      {"crash", nullptr, 4},
      // A signal no handler can catch.
      {"raise", "9", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    std::vector<std::string> actions = {"sleep", "0.3", c.action};
    if (c.argument) actions.push_back(c.argument);
    EXPECT_EQ(run({}, actions), c.code);
    const TRANSCRIPT_ENTRY cleanup = only("cleanup");
    // This is the reverse of a normal finish: a dead task cannot remove its lock, so the simulator
    // must find it and clear it away.
    EXPECT_TRUE(cleanup.flag("lockfile_left")) << "the task died holding it";
    EXPECT_TRUE(cleanup.flag("lockfile_removed"));
    expect_nothing_left();
  }
  EXPECT_NE(stderr_txt().find("SIGSEGV: segmentation violation"), std::string::npos);
}

TEST_F(SimRuntimeTest, HangingTaskIsEndedAtTheTimeLimitAndLeavesNothing) {
  // The task would sleep for 100 seconds, so only the 2-second limit can end this run early. Exit
  // code 6 and the "time_limit" outcome both report that.
  EXPECT_EQ(run({"--time-limit", "2", "--kill-grace", "1"}, {"sleep", "100"}), 6);
  EXPECT_EQ(only("end").text("outcome"), "time_limit");
  EXPECT_TRUE(only("cleanup").flag("lockfile_removed"));
  expect_nothing_left();
}

}  // namespace
