// graphics_status.xml, the task's snapshot for the client's display, and
// the two addresses (web graphics URL, remote desktop) passed to the client.
//
// Threads: main thread; the addresses are sent by the timer thread
// (send_pending_addresses); each address's lock guards its text.
#include <cstdio>

#include "lib/file_helpers.h"
#include "lib/text_format.h"
#include "lib/text_stream.h"
#include "lib/time_process.h"
#include "runtime/runtime.h"
#include "runtime/runtime_state.h"

int quarn_publish_graphics_status(double cpu_time, double elapsed_time, double fraction_done) {
  FILE* file = fopen_retry("graphics_status.xml", "w");
  if (!file) return 0;
  const RUNTIME_STATUS& status = runtime_status();
  TEXT_STREAM out;
  out.attach_file(file);
  out.stream_printf(
      "<graphics_status>\n"
      "    <updated_time>%f</updated_time>\n"
      "    <cpu_time>%f</cpu_time>\n"
      "    <elapsed_time>%f</elapsed_time>\n"
      "    <fraction_done>%f</fraction_done>\n"
      "    <quarn_status>\n"
      "        <no_heartbeat>%d</no_heartbeat>\n"
      "        <suspended>%d</suspended>\n"
      "        <quit_request>%d</quit_request>\n"
      "        <abort_request>%d</abort_request>\n"
      "        <network_suspended>%d</network_suspended>\n"
      "    </quarn_status>\n"
      "</graphics_status>\n",
      now_seconds(), cpu_time, elapsed_time, fraction_done, status.no_heartbeat.load(),
      status.suspended.load(), status.quit_request.load(), status.abort_request.load(),
      status.network_suspended.load());
  fclose(file);
  return 0;
}

void set_pending_address(RUNTIME_STATE& state, ADDRESS_TO_SEND& address, const char* text) {
  if (state.standalone) return;
  // A text still waiting is replaced.
  std::lock_guard<std::mutex> lock(address.lock);
  copy_bounded(address.text, text, sizeof address.text);
  address.pending = true;
}

void quarn_set_web_graphics_url(const char* url) {
  RUNTIME_STATE& state = runtime_state();
  set_pending_address(state, state.web_graphics_url, url);
}

void quarn_set_remote_desktop_addr(const char* address) {
  RUNTIME_STATE& state = runtime_state();
  set_pending_address(state, state.remote_desktop_addr, address);
}
