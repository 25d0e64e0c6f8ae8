// The line of trickle sources waiting for the client.
#include "guest/trickle_queue.h"

#include <algorithm>
#include <utility>

#include "runtime/runtime.h"

// Keeps source names in first-come order across passes; a source holds its place even after
// may_send returns true, and blocks those behind it until done removes it.
TRICKLE_QUEUE::TRICKLE_QUEUE(std::function<bool()> channel_free)
    : channel_free_(std::move(channel_free)) {}

bool TRICKLE_QUEUE::may_send(const std::string& source) {
  if (std::find(line_.begin(), line_.end(), source) == line_.end()) line_.push_back(source);
  // The channel is asked about only for the front source.
  return line_.front() == source && channel_free_();
}

void TRICKLE_QUEUE::done(const std::string& source) {
  // A name not in line changes nothing.
  line_.erase(std::remove(line_.begin(), line_.end(), source), line_.end());
}

TRICKLE_QUEUE& process_trickle_queue() {
  static TRICKLE_QUEUE queue([] { return quarn_trickle_up_taken(); });
  return queue;
}
