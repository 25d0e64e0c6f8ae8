// The timer thread's protocol, driven tick by tick on a state of the
// test's own (one tick stands for 0.1 s), with the client's side played on
// a segment in memory.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>

#include "lib/error_codes.h"
#include "runtime/runtime_state.h"
#include "tests/runtime/working_directory.h"

namespace {

// Plays both ends of the client protocol in one thread, so time is only state.tick_count and no
// test waits for real seconds. A test puts text into a channel of segment, moves state on with
// timer_tick through the run helpers, then checks the status fields or takes what the task placed
// in an outgoing channel. Each test gets a fresh state at tick 0. Tests that run past the
// heartbeat limit call client_alive first, unless the loss itself is the subject. Tests that touch
// files enter a temporary directory, and the graphics test at the end uses the process-wide status
// instead of the fixture.
class TimerTest : public testing::Test {
 protected:
  void SetUp() override {
    // Only the address is stored: the task's side reaches the same object through state that the
    // test reads and fills directly.
    state.segment = &segment;
    // The values are positional, so reordering the option fields changes what every fixture test
    // runs with. Tests that need another setting assign the named field afterwards.
    state.options = {0, 1, 1, 1, 0, 0, 0, 0};  // hyperwarden's options
    // The deadline is an absolute tick number, not a remaining time; it counts from tick 0, where
    // each test starts.
    state.heartbeat_deadline = HEARTBEAT_TIMEOUT_TICKS;
    state.seconds_to_checkpoint = 300;
  }

  // A client that stays alive, so that no heartbeats are needed.
  void client_alive() { state.client_pid = getpid(); }

  // Runs ticks until tick_count reaches tick; every tick must keep the
  // thread running.
  void run_to_tick(int tick) {
    while (state.tick_count < tick) ASSERT_TRUE(timer_tick(state)) << "tick " << state.tick_count;
  }
  // The target is relative to the current tick. Any ten consecutive ticks contain exactly one
  // multiple of ten, so one second from tick 5 ends at 15 and crosses the whole second at 10 once.
  void run_seconds(int seconds) { run_to_tick(state.tick_count + seconds * TICKS_PER_SECOND); }

  // A channel holds one message, so sending fails until the previous one has been read; this also
  // checks that the ticks in between consumed it. A failed ASSERT here leaves only the helper, and
  // the calling test goes on.
  void client_sends(CHANNEL_BUFFER& channel, const char* text) {
    ASSERT_TRUE(channel_send(channel, text)) << "channel still full for " << text;
  }
  // What the task has placed on channel ("" when nothing), emptying it.
  std::string client_takes(CHANNEL_BUFFER& channel) {
    // Not initialised, so it may be read only when channel_receive reports a message.
    char text[CHANNEL_BUFFER_SIZE];
    return channel_receive(channel, text) ? text : "";
  }

  RUNTIME_STATE state;
  CLIENT_SEGMENT segment = {};
};

// Without a client pid the heartbeat deadline decides. The 30 seconds named in the log are 300
// ticks, but the loss shows at tick 310; checking 309 as well pins the exact tick.
TEST_F(TimerTest, HeartbeatLossIsNoticedAtTick310WithTwoLines) {
  testing::internal::CaptureStderr();
  run_to_tick(309);
  std::string before = testing::internal::GetCapturedStderr();
  EXPECT_EQ("", before);
  EXPECT_EQ(0, state.status.no_heartbeat);

  testing::internal::CaptureStderr();
  run_to_tick(310);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1, state.status.no_heartbeat);
  // The search starts at the bracket that closes the line's prefix, so the varying part before it
  // is not compared.
  EXPECT_NE(std::string::npos, log.find("): No heartbeat from client for 30 sec - exiting\n"))
      << log;
  EXPECT_NE(std::string::npos, log.find("): timer handler: client dead, exiting\n")) << log;

  // While the main thread has not acted yet, the loss is not logged again
  // (it used to be, on every tick).
  testing::internal::CaptureStderr();
  run_to_tick(330);
  std::string later = testing::internal::GetCapturedStderr();
  EXPECT_EQ("", later);
  EXPECT_EQ(1, state.status.no_heartbeat);
}

TEST_F(TimerTest, HeartbeatsPushTheDeadlineBack) {
  run_to_tick(250);
  // Read at tick 251, this heartbeat moves the deadline about 300 ticks on from there. Without it
  // the loss would show at 310; with it tick 540 is still quiet and the loss is there by 560.
  client_sends(segment.heartbeat_in, "<heartbeat/>");
  run_to_tick(540);
  EXPECT_EQ(0, state.status.no_heartbeat);
  // The log is captured only to keep the expected lines out of the test output.
  testing::internal::CaptureStderr();
  run_to_tick(560);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(1, state.status.no_heartbeat);
}

TEST_F(TimerTest, EndedClientProcessIsNoticedAtTheNextProbeWhateverTheHeartbeats) {
  pid_t child = fork();
  // _exit skips the exit handlers and stream flushing the child inherited, which would otherwise
  // run a second time in the copy of the test process.
  if (child == 0) _exit(0);
  // The child must be reaped: an ended process that nobody has waited for still holds its pid and
  // would look alive to a probe.
  ASSERT_EQ(child, waitpid(child, nullptr, 0));
  state.client_pid = child;
  run_to_tick(50);
  // A fresh heartbeat rules out the deadline as the cause: the loss at tick 100 can come only from
  // the process probe.
  client_sends(segment.heartbeat_in, "<heartbeat/>");
  run_to_tick(99);
  EXPECT_EQ(0, state.status.no_heartbeat);
  testing::internal::CaptureStderr();
  run_to_tick(100);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1, state.status.no_heartbeat);
  EXPECT_NE(std::string::npos, log.find("): QUARN client no longer exists - exiting\n")) << log;
}

TEST_F(TimerTest, LiveClientProcessNeedsNoHeartbeats) {
  client_alive();
  // Far beyond tick 310, where a silent client without a pid is given up.
  run_to_tick(1000);
  EXPECT_EQ(0, state.status.no_heartbeat);
}

TEST_F(TimerTest, ControlMessagesSetTheStatus) {
  client_alive();
  // Flags are listed as they stand after the message. Elements in one text are all applied, so
  // suspend followed by resume ends with suspended at 0.
  struct {
    const char* message;
    int suspended, quit_request, abort_request, reread_app_info;
  } cases[] = {
      {"<suspend/>", 1, 0, 0, 0},
      {"<resume/>", 0, 0, 0, 0},
      {"<suspend/><resume/>", 0, 0, 0, 0},
      {"<reread_app_info/>", 0, 0, 0, 1},
      {"<quit/>", 0, 1, 0, 0},
      {"<abort/>", 0, 0, 1, 0},
  };
  for (const auto& c : cases) {
    // Quit and abort flags would otherwise carry over into the next case.
    state.status = RUNTIME_STATUS();
    client_sends(segment.control_in, c.message);
    run_seconds(1);
    EXPECT_EQ(c.suspended, state.status.suspended) << c.message;
    EXPECT_EQ(c.quit_request, state.status.quit_request) << c.message;
    EXPECT_EQ(c.abort_request, state.status.abort_request) << c.message;
    EXPECT_EQ(c.reread_app_info, state.status.reread_app_info) << c.message;
    // Quit and abort only raise flags here; ending the thread is left to the act_directly tests.
    EXPECT_FALSE(state.exit_requested) << c.message;
  }
  // Cleared first, so that the 1 can come only from the message.
  state.have_network = 0;
  client_sends(segment.control_in, "<network_available/>");
  run_seconds(1);
  EXPECT_EQ(1, state.have_network);
}

TEST_F(TimerTest, ControlIsLeftUnreadWhenNotAccepted) {
  client_alive();
  state.options.accept_control = 0;
  client_sends(segment.control_in, "<suspend/>");
  run_seconds(1);
  EXPECT_EQ(0, state.status.suspended);
  // The message must stay in the channel, not be read and dropped.
  EXPECT_EQ(1, segment.control_in.full);
}

TEST_F(TimerTest, ActingDirectlyQuitAndAbortEndTheThreadOutsideCriticalSections) {
  client_alive();
  state.options.act_directly = 1;
  // Inside a critical section a quit is recorded but the thread keeps running, so run_seconds can
  // still be used.
  state.critical_depth = 1;
  client_sends(segment.control_in, "<quit/>");
  run_seconds(1);
  EXPECT_EQ(1, state.status.quit_request);
  EXPECT_FALSE(state.exit_requested);

  state.critical_depth = 0;
  // Once asked for, any later message repeats the exit.
  client_sends(segment.control_in, "<reread_app_info/>");
  // run_to_tick asserts that every tick returns true, so the ending tick needs its own loop. Ten
  // ticks cover the whole second at which control is read.
  bool running = true;
  for (int i = 0; i < 10 && running; i++) running = timer_tick(state);
  EXPECT_FALSE(running);
  EXPECT_TRUE(state.exit_requested);
  EXPECT_EQ(0, state.requested_exit_status);

  // A second state, because the first already carries a quit. Messages are applied directly, so it
  // needs no segment; a suspend returns true and an abort false, with its own exit status.
  RUNTIME_STATE aborted;
  aborted.options = state.options;
  aborted.client_pid = getpid();
  ASSERT_TRUE(apply_control_message(aborted, "<suspend/>"));
  EXPECT_EQ(1, aborted.status.suspended);
  EXPECT_FALSE(apply_control_message(aborted, "<abort/>"));
  EXPECT_EQ(ABORT_EXIT_STATUS, aborted.requested_exit_status);
}

TEST_F(TimerTest, SuspendInsideCriticalSectionIsDeferred) {
  client_alive();
  state.options.act_directly = 1;
  state.critical_depth = 1;
  ASSERT_TRUE(apply_control_message(state, "<suspend/>"));
  EXPECT_EQ(0, state.status.suspended);
  EXPECT_TRUE(state.deferred_suspend);
  // The resume cancels the pending suspend, so nothing is left to take effect when the section
  // ends.
  ASSERT_TRUE(apply_control_message(state, "<resume/>"));
  EXPECT_FALSE(state.deferred_suspend);
}

TEST_F(TimerTest, HeartbeatMessagesCarryNetworkAndWorkingSet) {
  client_alive();
  client_sends(segment.heartbeat_in,
               "<heartbeat/><suspend_network>1</suspend_network><wss>2e6</wss>"
               "<max_wss>4e6</max_wss>");
  // One tick is enough: heartbeats are read on every tick, not just on whole seconds.
  run_to_tick(1);
  EXPECT_EQ(1, state.status.network_suspended);
  EXPECT_DOUBLE_EQ(2e6, state.status.wss);
  EXPECT_DOUBLE_EQ(4e6, state.status.max_wss);

  // Values that are not finite numbers leave the old one in place; 1e999 is too large for a double
  // and turns into infinity. Each message gets its own tick so that the channel is free for the
  // next.
  for (const char* bad : {"<wss>nan</wss>", "<wss>inf</wss>", "<wss>1e999</wss>", "<wss>x</wss>"}) {
    client_sends(segment.heartbeat_in, bad);
    run_to_tick(state.tick_count + 1);
    EXPECT_DOUBLE_EQ(2e6, state.status.wss) << bad;
  }
  // The empty element counts as 1, while a heartbeat without the element sets the flag back to 0.
  client_sends(segment.heartbeat_in, "<heartbeat/><suspend_network/>");
  run_to_tick(state.tick_count + 1);
  EXPECT_EQ(1, state.status.network_suspended);
  client_sends(segment.heartbeat_in, "<heartbeat/>");
  run_to_tick(state.tick_count + 1);
  EXPECT_EQ(0, state.status.network_suspended);
}

TEST_F(TimerTest, CheckpointFallsDueAfterTheInterval) {
  client_alive();
  struct {
    double period;
    int min_period;
    int interval;
  } cases[] = {{0, 0, 300}, {59.9, 0, 59}, {30, 120, 120}, {-5, 0, 300}, {1e300, 0, 2147483647}};
  for (const auto& c : cases) {
    state.init_data.checkpoint_period = c.period;
    state.min_checkpoint_period = c.min_period;
    EXPECT_EQ(c.interval, checkpoint_interval(state)) << c.period;
  }
  state.init_data.checkpoint_period = 59.9;
  state.min_checkpoint_period = 0;
  state.seconds_to_checkpoint = checkpoint_interval(state);
  // The countdown starts at 59, so 58 seconds leave 1 and the next one makes the checkpoint due.
  // The call that returns 0 enters no critical section, which is why the depth is 2 after the two
  // that return 1.
  run_seconds(58);
  EXPECT_EQ(0, checkpoint_due(state));
  run_seconds(1);
  EXPECT_EQ(1, checkpoint_due(state));
  EXPECT_EQ(1, checkpoint_due(state));  // stays due; each call enters a section
  EXPECT_EQ(2, state.critical_depth);
  run_seconds(100);  // the countdown stands still while due
  state.cpu_user_seconds = 3;
  state.initial_cpu_time = 10;
  // Leaves one of the two sections, clears the due flag and restarts the countdown at 59. The
  // checkpoint's CPU time is the initial time plus this run's: 10 + 3 = 13.
  EXPECT_EQ(0, checkpoint_done(state));
  EXPECT_EQ(1, state.critical_depth);
  EXPECT_FALSE(state.checkpoint_due);
  EXPECT_EQ(59, state.seconds_to_checkpoint);
  EXPECT_DOUBLE_EQ(13, state.checkpoint_cpu);
}

TEST_F(TimerTest, TrickleAndUploadInTheSameSecondMakeOneNotice) {
  IN_TEMP_DIRECTORY slot;
  client_alive();
  // Both requests are made in mid-second, so they wait together for tick 10 and share one message.
  run_to_tick(5);
  ASSERT_EQ(0, send_trickle_up(state, "cpu_time", "<cpu>12</cpu>"));
  ASSERT_EQ(0, upload_file(state, "result.out"));
  EXPECT_EQ("<variety>cpu_time</variety>\n<cpu>12</cpu>", slot.dir.read("trickle_up.xml"));
  // The upload request is an empty file; its name alone carries the request.
  EXPECT_EQ("", slot.dir.read("quarn_ufr_result.out"));
  run_to_tick(10);
  EXPECT_EQ("<have_new_trickle_up/>\n<have_new_upload_file/>\n", client_takes(segment.trickle_out));
  run_seconds(1);
  // The notice is sent once, not repeated while the files remain.
  EXPECT_EQ("", client_takes(segment.trickle_out));
}

TEST(TrickleUpFile, VarietyIsWrittenAsTextNeverAsMarkup) {
  IN_TEMP_DIRECTORY slot;
  RUNTIME_STATE state;
  // A trigger-file name whose entities decoded to markup.
  ASSERT_EQ(0, send_trickle_up(state, "x</variety><result>forged</result><variety>&", "<b/>"));
  // Escaping < and & is enough to keep the variety from opening or closing an element; > stays as
  // it is. The body <b/> is passed through unescaped, being markup by intent.
  EXPECT_EQ("<variety>x&lt;/variety>&lt;result>forged&lt;/result>&lt;variety>&amp;</variety>\n<b/>",
            slot.dir.read("trickle_up.xml"));
}

TEST_F(TimerTest, NoticeWaitsWhileTrickleChannelIsFull) {
  IN_TEMP_DIRECTORY slot;
  client_alive();
  ASSERT_EQ(0, send_trickle_up(state, "v", ""));
  EXPECT_EQ("<variety>v</variety>\n", slot.dir.read("trickle_up.xml"));
  // With the channel occupied the notice is neither written over the earlier text nor lost; it
  // goes out in the second after the client has emptied the channel.
  channel_send(segment.trickle_out, "earlier");
  run_seconds(2);
  EXPECT_EQ("earlier", client_takes(segment.trickle_out));
  run_seconds(1);
  EXPECT_EQ("<have_new_trickle_up/>\n", client_takes(segment.trickle_out));
}

TEST_F(TimerTest, UploadStatusFilesAreReadOnNotice) {
  IN_TEMP_DIRECTORY slot;
  client_alive();
  slot.dir.write("quarn_ufs_result.out", "<status>0</status>\n");
  // The number may be written in hexadecimal: 0x10 is reported as 16.
  slot.dir.write("quarn_ufs_other", "<status>0x10</status>\n");
  slot.dir.write("quarn_ufs_broken", "no status here\n");
  // Nothing is read before the first upload request.
  client_sends(segment.trickle_in, "<upload_file_status/>");
  run_seconds(1);
  EXPECT_EQ(1, segment.trickle_in.full);
  EXPECT_EQ(ERR_NOT_FOUND, upload_status(state, "result.out"));

  // The first upload request lets the waiting message be read, without the client sending it
  // again.
  ASSERT_EQ(0, upload_file(state, "result.out"));
  testing::internal::CaptureStderr();
  run_seconds(1);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(0, upload_status(state, "result.out"));
  EXPECT_EQ(16, upload_status(state, "other"));
  EXPECT_EQ(ERR_NOT_FOUND, upload_status(state, "broken"));
  // Names must match in full; the beginning of result.out is not enough.
  EXPECT_EQ(ERR_NOT_FOUND, upload_status(state, "result"));
  EXPECT_NE(std::string::npos,
            log.find("): handle_upload_file_status: can't parse no status here\n"))
      << log;

  // A later status for the same name replaces the earlier one (the first
  // used to count for ever): the last one counts, one entry per name.
  slot.dir.write("quarn_ufs_result.out", "<status>-5</status>\n");
  client_sends(segment.trickle_in, "<upload_file_status/><have_trickle_down/>");
  testing::internal::CaptureStderr();
  run_seconds(1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(-5, upload_status(state, "result.out"));
  // One entry for result.out and one for other; the file without a status adds none.
  EXPECT_EQ(2u, state.upload_statuses.size());
}

TEST_F(TimerTest, AddressesGoOutOneAtATimeUrlFirst) {
  client_alive();
  set_pending_address(state, state.web_graphics_url, "http://localhost:8080/");
  // Longer than an address may be: 300 characters are cut to 255.
  set_pending_address(state, state.remote_desktop_addr, std::string(300, 'a').c_str());
  // In the second of these seconds the channel still holds the URL, so the other address has to
  // wait until the client takes it.
  run_seconds(2);
  EXPECT_EQ("<web_graphics_url>http://localhost:8080/</web_graphics_url>",
            client_takes(segment.graphics_out));
  run_seconds(1);
  EXPECT_EQ("<remote_desktop_addr>" + std::string(255, 'a') + "</remote_desktop_addr>",
            client_takes(segment.graphics_out));
  run_seconds(1);
  EXPECT_EQ("", client_takes(segment.graphics_out));

  state.standalone = true;
  set_pending_address(state, state.web_graphics_url, "ignored");
  EXPECT_FALSE(state.web_graphics_url.pending);
}

TEST_F(TimerTest, ExplicitProgressReport) {
  ASSERT_EQ(0, report_progress(state, 12.5, 10.0, 0.25, 0, 0, 0));
  // Reports go out at once, without a tick. The first is still in the channel, so the second fails
  // and leaves the first text untouched.
  EXPECT_EQ(ERR_WRITE, report_progress(state, 13, 10.0, 0.3, 0, 0, 0));
  EXPECT_EQ(
      "<current_cpu_time>1.250000e+01</current_cpu_time>\n"
      "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
      "<fraction_done>2.500000e-01</fraction_done>\n",
      client_takes(segment.status_out));
  // The pid and byte counts appear only when they are not zero, unlike in the first report.
  ASSERT_EQ(0, report_progress(state, 1, 0, 1, 4242, 1024, 2.5));
  EXPECT_EQ(
      "<current_cpu_time>1.000000e+00</current_cpu_time>\n"
      "<checkpoint_cpu_time>0.000000e+00</checkpoint_cpu_time>\n"
      "<fraction_done>1.000000e+00</fraction_done>\n"
      "<other_pid>4242</other_pid>\n"
      "<bytes_sent>1024.000000</bytes_sent>\n"
      "<bytes_received>2.500000</bytes_received>\n",
      client_takes(segment.status_out));
  state.standalone = true;
  // Standalone, a report counts as success although nothing is sent.
  EXPECT_EQ(0, report_progress(state, 1, 0, 1, 0, 0, 0));
  EXPECT_EQ("", client_takes(segment.status_out));
}

// The client's fraction_done_start and fraction_done_end used to be
// ignored: the task's fraction is its part of the whole job.
TEST_F(TimerTest, ProgressIsMappedIntoTheClientsFractionRange) {
  // The reported value is start + fraction * (end - start): for the first case 0.5 + 0.5 * 0.5 =
  // 0.75.
  struct {
    double start, end, fraction;
    const char* reported;
  } cases[] = {
      {0.5, 1, 0.5, "7.500000e-01"},    // the second half of the job
      {0.2, 0.4, 1, "4.000000e-01"},    // the task's end is the range's end
      {0, 0, 0.3, "3.000000e-01"},      // no range given
      {0.6, 0.4, 0.3, "3.000000e-01"},  // a range the wrong way round is ignored
  };
  for (const auto& c : cases) {
    state.fraction_done_start = c.start;
    state.fraction_done_end = c.end;
    ASSERT_EQ(0, report_progress(state, 1, 0, c.fraction, 0, 0, 0));
    // Taking the text also empties the channel, without which the next case's report would fail.
    EXPECT_NE(client_takes(segment.status_out).find(std::string("<fraction_done>") + c.reported),
              std::string::npos)
        << c.start << " " << c.end;
  }
}

TEST_F(TimerTest, TimerStatusMessagesOnceASecondAndAFinalOne) {
  client_alive();
  state.options.send_status = 1;
  state.fraction_done_start = 0.5;
  state.fraction_done_end = 1.0;
  state.fraction_done = 0.5;
  state.want_network = 1;
  state.initial_cpu_time = 100;
  state.checkpoint_cpu = 100;
  run_to_tick(9);
  EXPECT_EQ("", client_takes(segment.status_out));
  run_to_tick(10);
  EXPECT_EQ(
      "<current_cpu_time>1.000000e+02</current_cpu_time>\n"
      "<checkpoint_cpu_time>1.000000e+02</checkpoint_cpu_time>\n"
      "<want_network>1</want_network>\n"
      "<fraction_done>7.500000e-01</fraction_done>\n",
      client_takes(segment.status_out));
  // None while suspended.
  state.status.suspended = 1;
  run_seconds(1);
  EXPECT_EQ("", client_takes(segment.status_out));

  state.finishing = true;
  // Taken before the final tick, to show that neither it nor the idle ticks advance the count. A
  // finishing state sends its last message at once, in spite of the suspension and without waiting
  // for a whole second.
  int ticks = state.tick_count;
  ASSERT_TRUE(timer_tick(state));
  EXPECT_NE("", client_takes(segment.status_out));
  EXPECT_TRUE(state.timer_idle);
  // run_to_tick would loop for ever here, as tick_count no longer moves.
  for (int i = 0; i < 20; i++) ASSERT_TRUE(timer_tick(state));
  EXPECT_EQ(ticks, state.tick_count);
  EXPECT_EQ("", client_takes(segment.status_out));
}

// At namespace scope because the callback is a lambda without captures and can reach no local
// variable.
int callback_calls = 0;

TEST_F(TimerTest, CallbackRunsOnceASecond) {
  client_alive();
  callback_calls = 0;
  state.timer_callback = [] { callback_calls++; };
  // Calls fall on ticks 10, 20 and 30; the five ticks left over add none.
  run_to_tick(35);
  EXPECT_EQ(3, callback_calls);
}

}  // namespace

namespace {

TEST(GraphicsStatusTest, SnapshotFileHoldsTheValuesAndTheStatusFlags) {
  IN_TEMP_DIRECTORY slot;
  runtime_status().suspended = 1;
  EXPECT_EQ(0, quarn_publish_graphics_status(10, 20, 0.5));
  // The status is shared by the whole process, so it is restored for later tests; the file already
  // holds the 1.
  runtime_status().suspended = 0;
  std::string text = slot.dir.read("graphics_status.xml");
  // Only the end is compared in full, since updated_time near the top differs from run to run.
  std::string expected_tail =
      "    <cpu_time>10.000000</cpu_time>\n"
      "    <elapsed_time>20.000000</elapsed_time>\n"
      "    <fraction_done>0.500000</fraction_done>\n"
      "    <quarn_status>\n"
      "        <no_heartbeat>0</no_heartbeat>\n"
      "        <suspended>1</suspended>\n"
      "        <quit_request>0</quit_request>\n"
      "        <abort_request>0</abort_request>\n"
      "        <network_suspended>0</network_suspended>\n"
      "    </quarn_status>\n"
      "</graphics_status>\n";
  EXPECT_EQ(0u, text.find("<graphics_status>\n    <updated_time>")) << text;
  // Must stop the test on failure: the unsigned subtraction below would wrap and substr would
  // throw.
  ASSERT_GE(text.size(), expected_tail.size());
  EXPECT_EQ(expected_tail, text.substr(text.size() - expected_tail.size()));
}

}  // namespace
