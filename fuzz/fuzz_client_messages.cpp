// Fuzz target: the client's messages as the timer thread handles them:
// heartbeats (wss, max_wss, suspend_network), control messages (suspend,
// resume, quit, abort, reread_app_info, network_available) and trickle-down
// notices, each placed in its channel of an in-memory segment and taken by
// one timer tick.
//
// Input: one options byte (bit 0: the runtime acts directly, bit 1: inside
// a critical section, bit 2: a client process id is known), then messages
// separated by NUL bytes, each led by its channel: 'h' heartbeat, 't'
// trickle-down, anything else control; or led by 'u', the text of an
// upload status file ("quarn_ufs_<name>") that the client leaves for a
// later "<upload_file_status/>" on trickle-down.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "runtime/runtime.h"
#include "runtime/runtime_state.h"
#include "runtime/shared_memory.h"

namespace {

bool is_flag(int value) { return value == 0 || value == 1; }

// What the rules promise after a control message, whatever else it held.
void check_control_rules(const RUNTIME_STATE& state, const std::string& text, bool act_directly,
                         bool in_critical_section) {
  const bool suspend = text.find("<suspend/>") != std::string::npos;
  const bool resume = text.find("<resume/>") != std::string::npos;
  if (resume) FUZZ_CHECK(state.status.suspended == 0);
  if (suspend && !resume && (!act_directly || !in_critical_section)) {
    FUZZ_CHECK(state.status.suspended == 1);
  }
  if (text.find("<quit/>") != std::string::npos) FUZZ_CHECK(state.status.quit_request == 1);
  if (text.find("<abort/>") != std::string::npos) FUZZ_CHECK(state.status.abort_request == 1);
  if (text.find("<reread_app_info/>") != std::string::npos) {
    FUZZ_CHECK(state.status.reread_app_info == 1);
  }
}

void check_status(const RUNTIME_STATE& state) {
  const RUNTIME_STATUS& status = state.status;
  FUZZ_CHECK(std::isfinite(static_cast<double>(status.wss)));
  FUZZ_CHECK(std::isfinite(static_cast<double>(status.max_wss)));
  FUZZ_CHECK(is_flag(status.suspended) && is_flag(status.quit_request) &&
             is_flag(status.abort_request) && is_flag(status.reread_app_info) &&
             is_flag(status.network_suspended) && is_flag(status.no_heartbeat));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Upload statuses announced on trickle_in are looked for in the working
  // directory.
  fuzz_enter_private_directory();
  const unsigned options_byte = data[0];
  const std::string messages = fuzz_text(data + 1, size - 1);

  auto state = std::make_unique<RUNTIME_STATE>();
  CLIENT_SEGMENT segment;
  memset(&segment, 0, sizeof segment);
  state->segment = &segment;
  state->options.watch_heartbeat = 1;
  state->options.accept_control = 1;
  state->options.act_directly = (options_byte & 1) ? 1 : 0;
  state->critical_depth = (options_byte & 2) ? 1 : 0;
  state->client_pid = (options_byte & 4) ? static_cast<int>(getpid()) : 0;
  state->listen_trickle_in = true;
  state->heartbeat_deadline = 300;
  state->seconds_to_checkpoint = 1000000;

  size_t begin = 0;
  while (begin < messages.size()) {
    size_t end = messages.find('\0', begin);
    if (end == std::string::npos) end = messages.size();
    const char channel = messages[begin];
    const std::string message = messages.substr(begin + 1, end > begin ? end - begin - 1 : 0);
    begin = end + 1;
    if (channel == 'u') {
      fuzz_write_file(("quarn_ufs_file" + std::to_string(begin % 3)).c_str(), message);
      continue;
    }

    CHANNEL_BUFFER& target = channel == 'h'   ? segment.heartbeat_in
                             : channel == 't' ? segment.trickle_in
                                              : segment.control_in;
    FUZZ_CHECK(channel_send(target, message.c_str()));
    // The channel carries at most its message size; the rules see that.
    const std::string delivered = message.substr(0, CHANNEL_MESSAGE_MAX);
    const bool going_on = timer_tick(*state);
    FUZZ_CHECK(!target.full);  // every message is taken by the tick
    check_status(*state);
    // An exit the tick asked for ends the thread before the rest of the
    // message is looked at.
    if (going_on && &target == &segment.control_in) {
      check_control_rules(*state, delivered, state->options.act_directly,
                          state->critical_depth > 0);
    }
    if (!going_on) {
      // The thread would end here; the exit has been asked of the main
      // thread.
      FUZZ_CHECK(state->exit_requested);
      break;
    }
  }
  // Statuses are read from the files as they stand; none is invented.
  for (const auto& [name, status] : state->upload_statuses) {
    FUZZ_CHECK(name.rfind("file", 0) == 0 && name.size() == 5);
  }
  for (int i = 0; i < 3; i++) unlink(("quarn_ufs_file" + std::to_string(i)).c_str());
  return 0;
}
