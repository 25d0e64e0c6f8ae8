// The simulator's client side of the channels, driven through a timeline
// on an in-memory segment: heartbeats, scheduled messages, the draining
// pace, trickle-ups and upload requests. The fixture plays the task.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/shared_memory.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/client_sim_support.h"
#include "tools/client_sim/client_session.h"

namespace {

// Tests call the session's step function with made-up times, so hours or fractions of a second
// cost nothing and no clock is involved. At each step the session handles what is due and moves at
// most one waiting message into each free channel, while the test reads or fills the other end as
// a task would. Results are checked in three places: the text in the shared segment, the entries
// in the transcript and the files in a temporary slot directory. A test must call start before its
// first step, and its times must not go backwards.
bool file_exists_in(const TEMP_DIR& dir, const char* name) {
  return access(dir.file(name).c_str(), F_OK) == 0;
}

class ClientSessionTest : public ::testing::Test {
 protected:
  // Zeroed memory is what makes every channel begin empty, so the first send into each one
  // succeeds.
  ClientSessionTest() { memset(&segment_, 0, sizeof segment_); }

  void start(const SESSION_SETTINGS& settings, const std::string& schedule = "") {
    std::vector<SCHEDULE_EVENT> events;
    std::string error;
    ASSERT_TRUE(parse_schedule_list(schedule, events, error)) << error;
    // The session is given its events in time order. Events with the same time must keep the order
    // they were written in, since tests expect "1:suspend,1:resume" to send suspend first.
    sort_schedule(events);
    ASSERT_TRUE(transcript_.open(output_.file("transcript.jsonl")));
    session_ = std::make_unique<CLIENT_SESSION>(
        segment_, slot_.path(), transcript_, settings, events,
        [this](const std::vector<std::string>& changes, std::string& reason) {
          // The callback stands in for rewriting the init data file and only notes the requested
          // changes. It fills in a reason every time, but the reason matters only when rewrite_ok_
          // is false, and that flag is read when the call happens.
          rewrites_.push_back(changes);
          reason = "refused by the test";
          return rewrite_ok_;
        });
  }

  // Steps the session at each time, the task reading the channel after
  // every step; returns what the task read.
  std::vector<std::string> task_reads_after(CHANNEL_BUFFER& channel,
                                            const std::vector<double>& times) {
    std::vector<std::string> read;
    for (double t : times) {
      session_->step(t);
      char text[CHANNEL_BUFFER_SIZE];
      // At most one message is read per step and an empty channel adds nothing, so the result can
      // be shorter than the list of times. Reading also frees the channel for the next step.
      if (channel_receive(channel, text)) read.push_back(text);
    }
    return read;
  }

  std::vector<TRANSCRIPT_ENTRY> transcript() {
    return read_transcript(output_.file("transcript.jsonl"));
  }

  TEMP_DIR slot_;
  // The transcript lives outside the slot, so the slot holds only what the task and the session
  // exchange.
  TEMP_DIR output_;
  CLIENT_SEGMENT segment_;
  TRANSCRIPT transcript_;
  // Declared after the segment and the transcript it works on, so that it is destroyed before
  // them.
  std::unique_ptr<CLIENT_SESSION> session_;
  std::vector<std::vector<std::string>> rewrites_;
  bool rewrite_ok_ = true;
};

TEST_F(ClientSessionTest, HeartbeatOnceASecondUntilTheStopTime) {
  SESSION_SETTINGS settings;
  settings.heartbeat_stop_after = 2.5;
  start(settings);
  // Beats fall at 0, 1.0 and 2.0, and the steps between them send nothing. The step at 2.6 is the
  // first one past the stop time of 2.5, so none follows at 3.0 or 4.0.
  const auto beats =
      task_reads_after(segment_.heartbeat_in, {0, 0.4, 0.99, 1.0, 1.7, 2.0, 2.6, 3.0, 4.0});
  EXPECT_EQ(beats, (std::vector<std::string>{"<heartbeat/>", "<heartbeat/>", "<heartbeat/>"}));
  const auto entries = transcript();
  EXPECT_EQ(channel_texts(entries, "send", "heartbeat_in").size(), 3u);
  ASSERT_EQ(entries_of(entries, "heartbeats_stopped").size(), 1u);
  // The entry carries the time of the step that noticed the stop, 2.6, and not the configured 2.5.
  EXPECT_NEAR(entries_of(entries, "heartbeats_stopped")[0].t(), 2.6, 1e-9);
}

TEST_F(ClientSessionTest, UnreadHeartbeatsAreSkippedNotQueued) {
  start(SESSION_SETTINGS());
  for (double t : {0.0, 1.0, 2.0, 3.0, 4.0}) session_->step(t);
  // A send is recorded when the text is placed in the channel and not when it falls due, so four
  // later beats leave the count at one.
  EXPECT_EQ(channel_texts(transcript(), "send", "heartbeat_in").size(), 1u)
      << "nobody read the first";
  // One beat waits behind the unread one; the others were skipped.
  char text[CHANNEL_BUFFER_SIZE];
  ASSERT_TRUE(channel_receive(segment_.heartbeat_in, text));
  // The waiting beat goes out at 4.1, as soon as the channel is free. It does not shift the
  // rhythm: 4.5 sends nothing, and the next beat is due at 5.
  EXPECT_EQ(task_reads_after(segment_.heartbeat_in, {4.1, 4.5}),
            (std::vector<std::string>{"<heartbeat/>"}));
  // Of these three steps only 5.0 and 6.0 are on a full second, so a backlog of skipped beats
  // would show up as a third message.
  EXPECT_EQ(task_reads_after(segment_.heartbeat_in, {5.0, 5.5, 6.0}).size(), 2u);
}

TEST_F(ClientSessionTest, NoHeartbeatMeansNone) {
  SESSION_SETTINGS settings;
  settings.heartbeat = false;
  start(settings, "2:start_heartbeat,4:stop_heartbeat");
  // The start at 2 brings a beat in that same step, and the stop at 4 acts before the beat that
  // would be due then.
  const auto beats = task_reads_after(segment_.heartbeat_in, {0, 1, 2, 3, 4, 5});
  EXPECT_EQ(beats.size(), 2u) << "beats at 2 and 3 only";
  const auto entries = transcript();
  EXPECT_EQ(entries_of(entries, "heartbeats_started").size(), 1u);
  EXPECT_EQ(entries_of(entries, "heartbeats_stopped").size(), 1u);
}

TEST_F(ClientSessionTest, ScheduledActionsSendTheClientsMessages) {
  SESSION_SETTINGS settings;
  settings.heartbeat = false;
  // The send action passes on the rest of its text as it stands, so it can put two tags in one
  // message or a stray "x" after a tag.
  start(settings,
        "1:suspend,1:resume,2:quit,2:abort,3:network_available,3:reread_app_info ncpus=2,"
        "4:send control_in <suspend/><resume/>,5:trickle_down,5:send trickle_in "
        "<have_trickle_down/>x");
  std::vector<double> times;
  // Steps of 0.1 s leave room for the second of two messages due together: it waits for one read
  // and goes out a step later, well before the next second.
  for (double t = 0; t < 7; t += 0.1) times.push_back(t);
  std::vector<std::string> control;
  std::vector<std::string> trickle;
  for (double t : times) {
    session_->step(t);
    char text[CHANNEL_BUFFER_SIZE];
    if (channel_receive(segment_.control_in, text)) control.push_back(text);
    if (channel_receive(segment_.trickle_in, text)) trickle.push_back(text);
  }
  // Messages with the same time come out in the order they were listed, one per read, and none are
  // merged.
  EXPECT_EQ(control, (std::vector<std::string>{"<suspend/>", "<resume/>", "<quit/>", "<abort/>",
                                               "<network_available/>", "<reread_app_info/>",
                                               "<suspend/><resume/>"}));
  EXPECT_EQ(trickle, (std::vector<std::string>{"<have_trickle_down/>", "<have_trickle_down/>x"}));
  ASSERT_EQ(rewrites_.size(), 1u);
  EXPECT_EQ(rewrites_[0], (std::vector<std::string>{"ncpus=2"}));
  const auto entries = transcript();
  EXPECT_EQ(channel_texts(entries, "send", "control_in"), control);
  // Nine actions were scheduled, matching the seven control and two trickle messages.
  EXPECT_EQ(entries_of(entries, "action").size(), 9u);
}

TEST_F(ClientSessionTest, MessagesWaitUntilTheTaskHasReadTheLastOne) {
  SESSION_SETTINGS settings;
  settings.heartbeat = false;
  start(settings, "1:suspend,1:resume");
  session_->step(1);
  session_->step(1.5);
  // Looking at the text directly does not consume it. The step at 1.5 must leave the unread
  // suspend in place and keep resume waiting, or the task would miss a message.
  EXPECT_STREQ(segment_.control_in.text, "<suspend/>");
  EXPECT_EQ(session_->pending_messages(), 1u);
  char text[CHANNEL_BUFFER_SIZE];
  ASSERT_TRUE(channel_receive(segment_.control_in, text));
  session_->step(1.6);
  ASSERT_TRUE(channel_receive(segment_.control_in, text));
  EXPECT_STREQ(text, "<resume/>");
  EXPECT_EQ(session_->pending_messages(), 0u);
}

TEST_F(ClientSessionTest, RereadIsSentEvenWhenTheRewriteFails) {
  SESSION_SETTINGS settings;
  settings.heartbeat = false;
  rewrite_ok_ = false;
  start(settings, "1:reread_app_info ncpus=3");
  // A single step is enough to try the rewrite and send the notice. The failure shows only in the
  // transcript, together with the reason given by the callback.
  const auto control = task_reads_after(segment_.control_in, {1});
  EXPECT_EQ(control, (std::vector<std::string>{"<reread_app_info/>"}));
  const auto rewritten = entries_of(transcript(), "init_data_rewritten");
  ASSERT_EQ(rewritten.size(), 1u);
  EXPECT_FALSE(rewritten[0].flag("ok"));
  EXPECT_EQ(rewritten[0].text("error"), "refused by the test");
}

TEST_F(ClientSessionTest, HeartbeatChannelCarriesNetworkAndWorkingSetState) {
  start(SESSION_SETTINGS(), "1.5:suspend_network,2.5:wss 1e9,2.7:max_wss nan,3.5:resume_network");
  // The times mix full seconds with the moments of a change. A change is sent at once without a
  // heartbeat tag, so at 1.5 only the suspend text goes out, and the beat at 2 repeats it.
  const auto texts = task_reads_after(segment_.heartbeat_in, {0, 1, 1.5, 2, 2.5, 2.7, 3, 3.5, 4});
  // Suspension is repeated for as long as it lasts, but its end is sent only once, as 0 at 3.5,
  // and is gone from the beat at 4. The working set values stay in every later message and keep
  // the spelling from the schedule, "1e9" and "nan".
  EXPECT_EQ(
      texts,
      (std::vector<std::string>{
          "<heartbeat/>",
          "<heartbeat/>",
          "<suspend_network>1</suspend_network>",
          "<heartbeat/><suspend_network>1</suspend_network>",
          "<suspend_network>1</suspend_network><wss>1e9</wss>",
          "<suspend_network>1</suspend_network><wss>1e9</wss><max_wss>nan</max_wss>",
          "<heartbeat/><suspend_network>1</suspend_network><wss>1e9</wss><max_wss>nan</max_wss>",
          "<suspend_network>0</suspend_network><wss>1e9</wss><max_wss>nan</max_wss>",
          "<heartbeat/><wss>1e9</wss><max_wss>nan</max_wss>",
      }));
}

TEST_F(ClientSessionTest, OutgoingChannelsAreEmptiedAtTheGivenPace) {
  SESSION_SETTINGS settings;
  settings.heartbeat = false;
  settings.drain_interval = 1.0;
  start(settings, "3:stop_draining,5:start_draining");
  std::vector<std::string> placed;
  int refused = 0;
  // The step of 0.25 is exact in binary, so t lands precisely on the whole seconds at which takes
  // and events are due. The task writes before each step, so a text placed at 0.25 is taken at 1.
  for (double t = 0; t < 7; t += 0.25) {
    const std::string text = "<current_cpu_time>" + std::to_string(t) + "</current_cpu_time>";
    if (channel_send(segment_.status_out, text.c_str())) {
      placed.push_back(text);
    } else {
      refused++;
    }
    session_->step(t);
  }
  // Taken at 0, 1, 2, then nothing while stopped, then 5 and 6.
  const auto taken = channel_texts(transcript(), "receive", "status_out");
  EXPECT_EQ(taken.size(), 5u);
  // The texts taken must be the first ones placed, in the same order, so a refused send neither
  // overwrites nor loses the one waiting.
  EXPECT_EQ(taken, std::vector<std::string>(placed.begin(), placed.begin() + taken.size()));
  // Of 28 attempts six find room, at 0, 0.25, 1.25, 2.25, 5.25 and 6.25, which leaves 22 refused.
  EXPECT_GT(refused, 15) << "the task finds the channel full between takes";
  // What is left is taken at the end whatever the pace.
  channel_send(segment_.graphics_out, "<web_graphics_url>http://x</web_graphics_url>");
  session_->take_remaining(7.0);
  const auto entries = transcript();
  // The sixth is the text placed at 6.25, which no regular take had reached.
  EXPECT_EQ(channel_texts(entries, "receive", "status_out").size(), 6u);
  EXPECT_EQ(channel_texts(entries, "receive", "graphics_out"),
            (std::vector<std::string>{"<web_graphics_url>http://x</web_graphics_url>"}));
}

TEST_F(ClientSessionTest, TrickleUpIsTakenAndRecorded) {
  TEMP_DIR kept;
  SESSION_SETTINGS settings;
  settings.heartbeat = false;
  // Only the parent directory exists at this point, so the session has to create this one itself.
  settings.trickle_dir = kept.path() + "/trickles";
  start(settings);
  slot_.write("trickle_up.xml", "<variety>cpu_time</variety>\n<cpu>12</cpu>");
  channel_send(segment_.trickle_out, "<have_new_trickle_up/>\n");
  session_->step(0);
  // The file must be gone after the take, which leaves the name free for the task's next trickle.
  EXPECT_FALSE(file_exists_in(slot_, "trickle_up.xml"));
  slot_.write("trickle_up.xml", "<variety>empty</variety>\n");
  channel_send(segment_.trickle_out, "<have_new_trickle_up/>\n");
  session_->step(1);
  // A notice without a file is recorded as such.
  channel_send(segment_.trickle_out, "<have_new_trickle_up/>\n");
  session_->step(2);
  const auto trickles = entries_of(transcript(), "trickle_up");
  ASSERT_EQ(trickles.size(), 3u);
  EXPECT_EQ(trickles[0].text("variety"), "cpu_time");
  EXPECT_EQ(trickles[0].text("message"), "<cpu>12</cpu>");
  EXPECT_EQ(file_text(trickles[0].text("kept_as")), "<variety>cpu_time</variety>\n<cpu>12</cpu>");
  EXPECT_EQ(trickles[1].text("variety"), "empty");
  EXPECT_EQ(trickles[1].text("message"), "");
  // Kept copies are numbered, so the second trickle does not overwrite the first.
  EXPECT_EQ(file_text(settings.trickle_dir + "/trickle_up_2.xml"), "<variety>empty</variety>\n");
  EXPECT_TRUE(trickles[2].flag("missing"));
}

TEST_F(ClientSessionTest, UploadRequestsAreAnsweredWithStatusFilesAndOneNotice) {
  TEMP_DIR uploads;
  SESSION_SETTINGS settings;
  settings.heartbeat = false;
  settings.upload_status = 0;
  // A status given by name takes precedence over the general one, so bad.out gets -161 while
  // result.out gets 0.
  settings.upload_status_by_name["bad.out"] = -161;
  settings.upload_dir = uploads.path();
  start(settings);
  slot_.write("result.out", "12345");
  slot_.write("quarn_ufr_result.out", "");
  // There is a request for bad.out but no such file in the slot. It must still be answered, or a
  // task waiting for its status would never get one.
  slot_.write("quarn_ufr_bad.out", "");
  slot_.write("trickle_up.xml", "<variety>v</variety>\nm");
  // Both notices in one message, as the task sends them within one second.
  channel_send(segment_.trickle_out, "<have_new_trickle_up/>\n<have_new_upload_file/>\n");
  // The first step handles both requests and sends the notice, and the second step shows that no
  // further notice follows.
  const auto notices = task_reads_after(segment_.trickle_in, {0, 0.1});
  EXPECT_EQ(notices, (std::vector<std::string>{"<upload_file_status/>"}));
  EXPECT_EQ(slot_.read("quarn_ufs_result.out"), "<status>0</status>\n");
  EXPECT_EQ(slot_.read("quarn_ufs_bad.out"), "<status>-161</status>\n");
  // Answered requests are removed, so a later step does not answer them again.
  EXPECT_FALSE(file_exists_in(slot_, "quarn_ufr_result.out"));
  EXPECT_FALSE(file_exists_in(slot_, "quarn_ufr_bad.out"));
  EXPECT_EQ(file_text(uploads.file("result.out")), "12345");
  const auto entries = transcript();
  EXPECT_EQ(entries_of(entries, "trickle_up").size(), 1u);
  const auto answered = entries_of(entries, "upload");
  ASSERT_EQ(answered.size(), 2u);
  // The answers come in name order, bad.out before result.out, although the requests were written
  // the other way round.
  EXPECT_EQ(answered[0].text("name"), "bad.out");
  EXPECT_FALSE(answered[0].flag("exists"));
  EXPECT_EQ(answered[0].number("status"), -161);
  EXPECT_EQ(answered[1].text("name"), "result.out");
  EXPECT_TRUE(answered[1].flag("exists"));
  EXPECT_EQ(answered[1].number("size"), 5);
  EXPECT_EQ(answered[1].number("status"), 0);
}

}  // namespace
