// The client's side of the channels; see client_session.h.
#include "tools/client_sim/client_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "lib/file_helpers.h"
#include "lib/time_process.h"

namespace {

// Both name tables are indexed by the channel enums of CLIENT_SESSION, so their order must follow
// IN_CHANNEL and OUT_CHANNEL; otherwise the transcript would name the wrong channel.
const char* const IN_NAMES[] = {"control_in", "heartbeat_in", "trickle_in"};
const char* const OUT_NAMES[] = {"graphics_out", "status_out", "trickle_out"};

// What follows the prefix is the name of the file to upload. The answer reuses that name, so a
// request quarn_ufr_out.zip gets its status in quarn_ufs_out.zip.
const char UPLOAD_REQUEST_PREFIX[] = "quarn_ufr_";
const char UPLOAD_STATUS_PREFIX[] = "quarn_ufs_";

// The control message of an action, or null when it has none.
const char* control_message(SIM_ACTION action) {
  switch (action) {
    case SIM_ACTION::SUSPEND:
      return "<suspend/>";
    case SIM_ACTION::RESUME:
      return "<resume/>";
    case SIM_ACTION::QUIT:
      return "<quit/>";
    case SIM_ACTION::ABORT:
      return "<abort/>";
    case SIM_ACTION::NETWORK_AVAILABLE:
      return "<network_available/>";
    case SIM_ACTION::REREAD_APP_INFO:
      return "<reread_app_info/>";
    // Null sends run_event on to its own switch, which handles the actions that change state or
    // use another channel.
    default:
      return nullptr;
  }
}

// Creates only the last component, so the parent must exist already. EEXIST counts as success,
// which makes repeated calls harmless.
bool ensure_directory(const std::string& path) {
  return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

// Writes text to directory/name through a temporary file and a rename, so
// that the task never reads half of it. The temporary name begins with a
// full stop, which the task's directory scans pass over.
bool write_file_whole(const std::string& directory, const std::string& name,
                      const std::string& text) {
  const std::string path = directory + "/" + name;
  const std::string temporary = directory + "/." + name + ".tmp";
  FILE* f = fopen(temporary.c_str(), "we");
  if (!f) return false;
  const bool written = fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose comes first so that the file is closed on every path and a failed flush of buffered
  // text is noticed before the rename puts the file in place.
  if (fclose(f) != 0 || !written || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

CLIENT_SESSION::CLIENT_SESSION(CLIENT_SEGMENT& segment, const std::string& slot_dir,
                               TRANSCRIPT& transcript, const SESSION_SETTINGS& settings,
                               std::vector<SCHEDULE_EVENT> schedule,
                               REWRITE_INIT_DATA rewrite_init_data)
    : segment_(segment),
      slot_dir_(slot_dir),
      transcript_(transcript),
      settings_(settings),
      schedule_(std::move(schedule)),
      rewrite_init_data_(std::move(rewrite_init_data)),
      heartbeat_on_(settings.heartbeat) {
  // A time far in the past makes every outgoing channel due at the first step, whatever
  // drain_interval is.
  std::fill(std::begin(last_take_), std::end(last_take_), -1e300);
}

CHANNEL_BUFFER& CLIENT_SESSION::in_buffer(IN_CHANNEL channel) {
  switch (channel) {
    case CONTROL_IN:
      return segment_.control_in;
    case HEARTBEAT_IN:
      return segment_.heartbeat_in;
    default:
      return segment_.trickle_in;
  }
}

CHANNEL_BUFFER& CLIENT_SESSION::out_buffer(OUT_CHANNEL channel) {
  switch (channel) {
    case GRAPHICS_OUT:
      return segment_.graphics_out;
    case STATUS_OUT:
      return segment_.status_out;
    default:
      return segment_.trickle_out;
  }
}

void CLIENT_SESSION::step(double t) {
  // A long step may run several events, in schedule order. They come before the beat and the
  // sending, so a heartbeat stopped at t sends no beat at t, and a message queued here can leave
  // in the same step.
  while (next_event_ < schedule_.size() && schedule_[next_event_].at <= t) {
    run_event(t, schedule_[next_event_++]);
  }
  beat(t);
  send_queued(t);
  drain(t, false);
}

void CLIENT_SESSION::take_remaining(double t) { drain(t, true); }

size_t CLIENT_SESSION::pending_messages() const {
  size_t count = 0;
  // Counts only what is queued here; a message already placed in a channel but not yet read by the
  // task is not included.
  for (const auto& queue : queues_) count += queue.size();
  return count;
}

std::string CLIENT_SESSION::heartbeat_channel_text(bool with_beat, bool network_resumed) const {
  std::string text;
  if (with_beat) text += "<heartbeat/>";
  // Suspension is repeated in every message while it lasts, but the 0 goes out only in the message
  // made for the resume event. With the network suspended and wss_ at 5e8, a beat reads
  // <heartbeat/><suspend_network>1</suspend_network><wss>5e8</wss>.
  if (network_suspended_) {
    text += "<suspend_network>1</suspend_network>";
  } else if (network_resumed) {
    text += "<suspend_network>0</suspend_network>";
  }
  if (!wss_.empty()) text += "<wss>" + wss_ + "</wss>";
  if (!max_wss_.empty()) text += "<max_wss>" + max_wss_ + "</max_wss>";
  return text;
}

void CLIENT_SESSION::run_event(double t, const SCHEDULE_EVENT& event) {
  transcript_.write(t, "action",
                    JSON_FIELDS().add("action", action_name(event.action)).add("args", event.args));
  // The file is rewritten before the control message is queued, so the task cannot be told to
  // reread it while the old contents are still there.
  if (event.action == SIM_ACTION::REREAD_APP_INFO) {
    std::string error;
    if (!rewrite_init_data_(event.args, error)) {
      // The task is told all the same, as a client would after a failed
      // write: it then reads the file as it stands.
      transcript_.write(
          t, "init_data_rewritten",
          JSON_FIELDS().add("changes", event.args).add("ok", false).add("error", error));
    } else {
      transcript_.write(t, "init_data_rewritten",
                        JSON_FIELDS().add("changes", event.args).add("ok", true));
    }
  }
  if (const char* message = control_message(event.action)) {
    queues_[CONTROL_IN].push_back(message);
    return;
  }
  switch (event.action) {
    case SIM_ACTION::SUSPEND_NETWORK:
      // The state changes before the text is built, because heartbeat_channel_text reads it. The
      // same holds for the other network and working-set actions.
      network_suspended_ = true;
      queues_[HEARTBEAT_IN].push_back(heartbeat_channel_text(false, false));
      break;
    case SIM_ACTION::RESUME_NETWORK:
      network_suspended_ = false;
      queues_[HEARTBEAT_IN].push_back(heartbeat_channel_text(false, true));
      break;
    case SIM_ACTION::WSS:
    case SIM_ACTION::MAX_WSS:
      (event.action == SIM_ACTION::WSS ? wss_ : max_wss_) = event.args[0];
      queues_[HEARTBEAT_IN].push_back(heartbeat_channel_text(false, false));
      break;
    case SIM_ACTION::STOP_HEARTBEAT:
      if (heartbeat_on_) transcript_.write(t, "heartbeats_stopped");
      heartbeat_on_ = false;
      break;
    case SIM_ACTION::START_HEARTBEAT:
      if (!heartbeat_on_) transcript_.write(t, "heartbeats_started");
      heartbeat_on_ = true;
      // Makes a beat due at once, since beat runs later in the same step. The following beats are
      // then counted from t, even if heartbeats were already on.
      next_beat_ = t;
      break;
    case SIM_ACTION::TRICKLE_DOWN:
      queues_[TRICKLE_IN].push_back("<have_trickle_down/>");
      break;
    case SIM_ACTION::STOP_DRAINING:
      // Messages then stay in the task's outgoing channels until draining starts again or
      // take_remaining is called.
      draining_ = false;
      break;
    case SIM_ACTION::START_DRAINING:
      draining_ = true;
      break;
    case SIM_ACTION::SEND: {
      // Any name other than the first two selects trickle_in. A missing second argument queues an
      // empty text.
      const IN_CHANNEL channel = event.args[0] == "control_in"     ? CONTROL_IN
                                 : event.args[0] == "heartbeat_in" ? HEARTBEAT_IN
                                                                   : TRICKLE_IN;
      queues_[channel].push_back(event.args.size() > 1 ? event.args[1] : std::string());
      break;
    }
    default:
      break;
  }
}

void CLIENT_SESSION::beat(double t) {
  // A negative limit means none, and 0 stops the heartbeat before its first beat. The limit is
  // tested at every step, so a start event at or after it is undone within the same step.
  if (heartbeat_on_ && settings_.heartbeat_stop_after >= 0 && t >= settings_.heartbeat_stop_after) {
    heartbeat_on_ = false;
    transcript_.write(t, "heartbeats_stopped");
  }
  if (!heartbeat_on_ || t < next_beat_) return;
  // Any message waiting in this queue suppresses the beat, not just an earlier beat. The due time
  // below still moves on, so the skipped beat is not made up later.
  if (queues_[HEARTBEAT_IN].empty())
    queues_[HEARTBEAT_IN].push_back(heartbeat_channel_text(true, false));
  // One beat per second of the clock, without a burst after a long step.
  while (next_beat_ <= t) next_beat_ += 1;
}

void CLIENT_SESSION::send_queued(double t) {
  for (int channel = 0; channel < IN_CHANNELS; channel++) {
    std::deque<std::string>& queue = queues_[channel];
    if (queue.empty()) continue;
    CHANNEL_BUFFER& buffer = in_buffer(static_cast<IN_CHANNEL>(channel));
    // A message that cannot be placed stays at the front for the next step, which preserves the
    // order. At most one message per channel leaves in each step.
    if (!channel_send(buffer, queue.front().c_str())) continue;
    transcript_.write(t, "send",
                      JSON_FIELDS().add("channel", IN_NAMES[channel]).add("text", buffer.text));
    queue.pop_front();
  }
}

void CLIENT_SESSION::drain(double t, bool whatever_the_pace) {
  if (!draining_ && !whatever_the_pace) return;
  for (int channel = 0; channel < OUT_CHANNELS; channel++) {
    // The pace is kept per channel: with an interval of 0.1 and a take at 2.0, a step at 2.05
    // passes the channel over. Finding a channel empty does not restart the interval, because
    // last_take_ changes only after a message is received.
    if (!whatever_the_pace && t - last_take_[channel] < settings_.drain_interval) continue;
    char text[CHANNEL_BUFFER_SIZE];
    if (!channel_receive(out_buffer(static_cast<OUT_CHANNEL>(channel)), text)) continue;
    last_take_[channel] = t;
    transcript_.write(t, "receive",
                      JSON_FIELDS().add("channel", OUT_NAMES[channel]).add("text", text));
    if (channel != TRICKLE_OUT) continue;
    // One text may carry both notices, so each is looked for separately.
    if (strstr(text, "<have_new_trickle_up/>")) take_trickle_up(t);
    if (strstr(text, "<have_new_upload_file/>")) answer_upload_requests(t);
  }
}

void CLIENT_SESSION::take_trickle_up(double t) {
  // Moved aside before reading, so that a trickle-up the task writes
  // meanwhile is kept for its own notice.
  const std::string path = slot_dir_ + "/.trickle_up_taken.xml";
  std::string content;
  // A failed rename or read is recorded as missing and leaves trickles_taken_ as it was.
  if (rename((slot_dir_ + "/trickle_up.xml").c_str(), path.c_str()) != 0 ||
      read_whole_file(path.c_str(), content) != 0) {
    transcript_.write(t, "trickle_up", JSON_FIELDS().add("missing", true));
    return;
  }
  // The first line is "<variety>...</variety>"; the message follows as the
  // task wrote it.
  std::string variety;
  std::string message = content;
  const size_t line_end = content.find('\n');
  const std::string first_line = content.substr(0, line_end);
  static const std::string START = "<variety>";
  static const std::string END = "</variety>";
  // From "<variety>a</variety>", a newline and "hello", this gets variety a and message hello.
  // Without the opening tag, variety stays empty and the whole content is the message; without the
  // closing tag, variety is the rest of the line.
  if (first_line.compare(0, START.size(), START) == 0) {
    const size_t end = first_line.find(END, START.size());
    variety = first_line.substr(START.size(),
                                end == std::string::npos ? std::string::npos : end - START.size());
    message = line_end == std::string::npos ? std::string() : content.substr(line_end + 1);
  }
  JSON_FIELDS fields;
  fields.add("variety", variety).add("message", message);
  // Counted whether or not a copy is kept, so the number in a kept file's name is its place among
  // the trickle-ups taken.
  trickles_taken_++;
  bool kept = false;
  if (!settings_.trickle_dir.empty() && ensure_directory(settings_.trickle_dir)) {
    const std::string kept_path =
        settings_.trickle_dir + "/trickle_up_" + std::to_string(trickles_taken_) + ".xml";
    kept = copy_file(path.c_str(), kept_path.c_str()) == 0;
    if (kept) fields.add("kept_as", kept_path);
  }
  unlink(path.c_str());
  transcript_.write(t, "trickle_up", fields);
}

void CLIENT_SESSION::answer_upload_requests(double t) {
  // The names are gathered and the listing closed before any request is answered, because
  // answering adds and removes files in this same directory. Sorting makes the order independent
  // of the directory's own.
  std::vector<std::string> names;
  DIRECTORY_LISTING listing(slot_dir_.c_str());
  for (std::string entry; listing.next_name(entry);) {
    if (entry.compare(0, strlen(UPLOAD_REQUEST_PREFIX), UPLOAD_REQUEST_PREFIX) == 0 &&
        entry.size() > strlen(UPLOAD_REQUEST_PREFIX)) {
      names.push_back(entry.substr(strlen(UPLOAD_REQUEST_PREFIX)));
    }
  }
  listing.close();
  std::sort(names.begin(), names.end());
  bool answered = false;
  for (const std::string& name : names) {
    const std::string file = slot_dir_ + "/" + name;
    const auto named = settings_.upload_status_by_name.find(name);
    const int status =
        named != settings_.upload_status_by_name.end() ? named->second : settings_.upload_status;
    JSON_FIELDS fields;
    fields.add("name", name);
    double size = 0;
    const bool exists = file_size(file.c_str(), size) == 0;
    fields.add("exists", exists);
    if (exists) fields.add("size", static_cast<long long>(size));
    // A client uploads the slot's file; the guest's own file in shared/ is
    // only the sign that it is ready, which is worth saying when it is all
    // there is.
    if (!exists && file_size((slot_dir_ + "/shared/" + name).c_str(), size) == 0)
      fields.add("in_shared", true);
    // A failed copy only leaves copied_to out of the transcript; the status is written all the
    // same.
    if (exists && !settings_.upload_dir.empty() && ensure_directory(settings_.upload_dir)) {
      const std::string copy = settings_.upload_dir + "/" + name;
      if (copy_file(file.c_str(), copy.c_str()) == 0) fields.add("copied_to", copy);
    }
    const std::string status_file = UPLOAD_STATUS_PREFIX + name;
    if (!write_file_whole(slot_dir_, status_file,
                          "<status>" + std::to_string(status) + "</status>\n")) {
      fields.add("error", "cannot write " + status_file);
    } else {
      fields.add("status", status);
      answered = true;
    }
    // The request goes only after the status file has been attempted, and it goes even when that
    // failed, so a later notice does not find it again.
    unlink((slot_dir_ + "/" + UPLOAD_REQUEST_PREFIX + name).c_str());
    transcript_.write(t, "upload", fields);
  }
  // One notice covers the whole batch. It is queued after this step's sending, so it leaves at the
  // next step at the earliest; when take_remaining led here, it stays queued and pending_messages
  // counts it.
  if (answered) queues_[TRICKLE_IN].push_back("<upload_file_status/>");
}
