// The client's side of the segment while the task runs: heartbeats, the
// scheduled control and heartbeat-channel messages, the emptying of the
// task's outgoing channels, trickle-ups and upload requests.
//
// The session is driven by its caller's clock: step(t) does everything
// that is due at t (seconds since the simulator started), so tests can
// drive it through any timeline with an in-memory segment. Every message
// placed in or taken from a channel, every trickle-up and every upload
// goes into the transcript.
//
// Messages for the task wait in a queue per channel until the channel is
// empty, so none is lost while the task has not read the previous one. A
// heartbeat is the exception: when the last one still waits, the next is
// skipped rather than queued.
//
// Threads: one thread.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "runtime/shared_memory.h"
#include "tools/client_sim/schedule.h"
#include "tools/client_sim/transcript.h"

struct SESSION_SETTINGS {
  bool heartbeat = true;                             // send "<heartbeat/>" once a second
  double heartbeat_stop_after = -1;                  // stop at this time; -1: never
  double drain_interval = 0.1;                       // seconds between takes per outgoing channel
  int upload_status = 0;                             // status for upload requests ...
  std::map<std::string, int> upload_status_by_name;  // ... unless named here
  std::string upload_dir;                            // copies of uploaded files; empty: none
  std::string trickle_dir;                           // trickle-up files kept; empty: deleted
};

class CLIENT_SESSION {
 public:
  // Rewrites init_data.xml with reread_app_info's FIELD=VALUE changes.
  // True, or false with a message in error (the file is then unchanged).
  using REWRITE_INIT_DATA =
      std::function<bool(const std::vector<std::string>& changes, std::string& error)>;

  // segment and transcript must outlive the session. schedule is sorted by
  // time (sort_schedule).
  CLIENT_SESSION(CLIENT_SEGMENT& segment, const std::string& slot_dir, TRANSCRIPT& transcript,
                 const SESSION_SETTINGS& settings, std::vector<SCHEDULE_EVENT> schedule,
                 REWRITE_INIT_DATA rewrite_init_data);

  // Does what is due at t, in this order: scheduled events, the heartbeat,
  // queued messages into empty channels, then the outgoing channels whose
  // drain interval has passed (and the trickle and upload work their
  // notices ask for). t never goes back.
  void step(double t);

  // Once the task has ended: takes what it left in its outgoing channels,
  // whatever the pace and even while draining is stopped.
  void take_remaining(double t);

  // Messages still waiting for the task, all channels together.
  size_t pending_messages() const;

 private:
  enum IN_CHANNEL { CONTROL_IN, HEARTBEAT_IN, TRICKLE_IN, IN_CHANNELS };
  enum OUT_CHANNEL { GRAPHICS_OUT, STATUS_OUT, TRICKLE_OUT, OUT_CHANNELS };

  void run_event(double t, const SCHEDULE_EVENT& event);
  void beat(double t);
  void send_queued(double t);
  void drain(double t, bool whatever_the_pace);
  void take_trickle_up(double t);
  void answer_upload_requests(double t);
  // The heartbeat channel's message: the beat when asked for, then the
  // network and working-set parts of the current state.
  std::string heartbeat_channel_text(bool with_beat, bool network_resumed) const;

  CHANNEL_BUFFER& in_buffer(IN_CHANNEL channel);
  CHANNEL_BUFFER& out_buffer(OUT_CHANNEL channel);

  CLIENT_SEGMENT& segment_;
  const std::string slot_dir_;
  TRANSCRIPT& transcript_;
  const SESSION_SETTINGS settings_;
  std::vector<SCHEDULE_EVENT> schedule_;
  size_t next_event_ = 0;
  REWRITE_INIT_DATA rewrite_init_data_;

  std::deque<std::string> queues_[IN_CHANNELS];
  bool heartbeat_on_;
  double next_beat_ = 0;
  bool network_suspended_ = false;
  std::string wss_;  // as given; empty: not sent
  std::string max_wss_;
  bool draining_ = true;
  double last_take_[OUT_CHANNELS];
  int trickles_taken_ = 0;
};
