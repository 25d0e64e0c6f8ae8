// The order in which the task's trickle-ups reach the client.
//
// The client takes one trickle-up at a time: "trickle_up.xml" holds one
// message, and one written before the client took the last replaces it
// (so two guest trigger files in one pass, or a guest trickle and the
// elapsed-time trickle, used to leave only the last one). Every source of
// trickles therefore asks here before it writes: it may when it is first in
// line and the client has taken the last trickle; otherwise it joins the
// line (once) and asks again on a later pass, its trigger file left in
// place until then.
//
//   if (!queue.may_send(name)) continue;   // waits its turn
//   ... quarn_send_trickle_up(...) ...
//   queue.done(name);                      // sent, or given up
//
// Threads: main thread only.
#pragma once

#include <deque>
#include <functional>
#include <string>

// The elapsed-time trickle's place in the line. No trigger file name
// begins with a slash (shared paths are relative), so it is no guest's.
inline constexpr const char* ELAPSED_TIME_TRICKLE_SOURCE = "/elapsed time";

class TRICKLE_QUEUE {
 public:
  // channel_free answers whether the client has taken the last trickle.
  explicit TRICKLE_QUEUE(std::function<bool()> channel_free);

  // True when source may write its trickle now: nothing waits before it
  // and the channel is free. Otherwise source waits in line (in the order
  // the sources first asked) and false is returned.
  bool may_send(const std::string& source);
  // source has written its trickle, or has given it up (unreadable, too
  // large, or its trigger file went away): it leaves the line.
  void done(const std::string& source);
  // How many sources wait.
  size_t waiting() const { return line_.size(); }

 private:
  std::function<bool()> channel_free_;
  std::deque<std::string> line_;
};

// The process's one line, over the runtime's quarn_trickle_up_taken.
TRICKLE_QUEUE& process_trickle_queue();
