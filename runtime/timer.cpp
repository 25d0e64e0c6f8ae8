// The timer thread and the interval timer: heartbeats, control messages,
// the checkpoint countdown, the loss of the client, pending notices, and
// the CPU-time snapshot on the main thread.
//
// timer_tick() is one pass of the thread after its sleep; the thread
// itself (timer_thread) only sleeps 0.1 s and calls it, so tests
// drive the protocol tick by tick on a state of their own.
//
// Threads: timer_tick and the steps it calls run on the timer thread;
// alarm_handler and the critical sections on the main thread.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/time_process.h"
#include "lib/xml_lines.h"
#include "runtime/diagnostics.h"
#include "runtime/process_table.h"
#include "runtime/runtime.h"
#include "runtime/runtime_state.h"

namespace {

// Asks the main thread to exit with status at its next SIGALRM; the timer
// thread then ends (the caller returns false from timer_tick).
bool timer_thread_exit(RUNTIME_STATE& state, int status) {
  state.requested_exit_status = status;
  state.exit_requested = true;
  return false;
}

// The number right after tag in text, when it converts whole and finite.
void take_heartbeat_number(const char* text, const char* tag, SHARED_WORD<double>& field) {
  const char* start = strstr(text, tag);
  if (!start) return;
  start += strlen(tag);
  errno = 0;
  char* end = nullptr;
  double value = strtod(start, &end);
  if (errno || end == start || !is_finite_number(value)) return;
  field = value;
}

}  // namespace

void apply_suspend(RUNTIME_STATE& state, bool block) {
  if (state.options.stop_descendants) signal_descendants(false);
  if (block) {
    while (state.status.suspended) sleep_seconds(1);
  }
}

bool apply_control_message(RUNTIME_STATE& state, const char* text) {
  std::unique_lock<std::mutex> lock(state.status_lock);
  RUNTIME_STATUS& status = state.status;
  const bool act = state.options.act_directly;
  if (strstr(text, "<suspend/>")) {
    if (!act) {
      status.suspended = 1;
    } else if (state.critical_depth > 0) {
      state.deferred_suspend = true;
    } else {
      status.suspended = 1;
      state.deferred_suspend = false;
      apply_suspend(state, false);
    }
  }
  if (strstr(text, "<resume/>")) {
    if (act) {
      if (status.suspended && state.options.stop_descendants) signal_descendants(true);
      if (!status.suspended) state.deferred_suspend = false;
    }
    status.suspended = 0;
  }
  // Once asked for, quit and abort are retried with every later message.
  if (status.quit_request || strstr(text, "<quit/>")) {
    status.quit_request = 1;
    if (state.critical_depth == 0 && act) {
      lock.unlock();
      return timer_thread_exit(state, 0);
    }
  }
  if (status.abort_request || strstr(text, "<abort/>")) {
    status.abort_request = 1;
    if (state.critical_depth == 0 && act) {
      diagnostics_note_aborted_by_client();
      lock.unlock();
      return timer_thread_exit(state, ABORT_EXIT_STATUS);
    }
  }
  if (strstr(text, "<reread_app_info/>")) status.reread_app_info = 1;
  if (strstr(text, "<network_available/>")) state.have_network = 1;
  return true;
}

void read_heartbeat_channel(RUNTIME_STATE& state) {
  char text[CHANNEL_BUFFER_SIZE];
  if (!channel_receive(state.segment->heartbeat_in, text)) return;
  state.status.network_suspended = 0;
  if (strstr(text, "<heartbeat/>")) {
    state.heartbeat_deadline = state.tick_count + HEARTBEAT_TIMEOUT_TICKS;
  }
  take_heartbeat_number(text, "<wss>", state.status.wss);
  take_heartbeat_number(text, "<max_wss>", state.status.max_wss);
  bool suspend_network = false;
  if (line_bool_value(text, "suspend_network", suspend_network)) {
    state.status.network_suspended = suspend_network ? 1 : 0;
  }
}

bool client_gone(RUNTIME_STATE& state) {
  char prefix[256];
  int client_pid = state.client_pid;
  if (client_pid) {
    if (state.tick_count % CLIENT_PROBE_TICKS == 0 && kill(client_pid, 0) == -1 && errno == ESRCH) {
      fprintf(stderr, "%s", time_pid_prefix(prefix, sizeof prefix));
      fprintf(stderr, " QUARN client no longer exists - exiting\n");
      return true;
    }
    return false;
  }
  if (state.tick_count > state.heartbeat_deadline) {
    fprintf(stderr, "%s No heartbeat from client for 30 sec - exiting\n",
            time_pid_prefix(prefix, sizeof prefix));
    return true;
  }
  return false;
}

void send_pending_addresses(RUNTIME_STATE& state) {
  if (!state.segment) return;
  char text[CHANNEL_BUFFER_SIZE];
  struct {
    ADDRESS_TO_SEND& address;
    const char* format;
  } const addresses[] = {
      {state.web_graphics_url, "<web_graphics_url>%s</web_graphics_url>"},
      {state.remote_desktop_addr, "<remote_desktop_addr>%s</remote_desktop_addr>"},
  };
  for (const auto& entry : addresses) {
    if (!entry.address.pending) continue;
    std::lock_guard<std::mutex> lock(entry.address.lock);
    snprintf(text, sizeof text, entry.format, entry.address.text);
    if (channel_send(state.segment->graphics_out, text)) entry.address.pending = false;
  }
}

bool timer_tick(RUNTIME_STATE& state) {
  if (state.timer_idle) return true;
  const RUNTIME_OPTIONS& options = state.options;
  if (state.finishing) {
    if (options.send_status) {
      state.last_reported_cpu = state.current_cpu_time();
      send_timer_status(state, state.last_reported_cpu, state.checkpoint_cpu);
    }
    state.timer_idle = true;
    return true;
  }
  state.tick_count++;
  if (!state.status.suspended) state.running_ticks++;

  if (state.segment) {
    char text[CHANNEL_BUFFER_SIZE];
    if (options.watch_heartbeat) read_heartbeat_channel(state);
    if (state.listen_trickle_in && channel_receive(state.segment->trickle_in, text)) {
      handle_trickle_in(state, text);
    }
    if (options.accept_control && channel_receive(state.segment->control_in, text)) {
      if (!apply_control_message(state, text)) return false;
    }
  }
  if (state.tick_count % TICKS_PER_SECOND != 0) return true;

  // Once a second.
  if (!state.checkpoint_due) {
    state.seconds_to_checkpoint = state.seconds_to_checkpoint - 1;
    if (state.seconds_to_checkpoint <= 0) state.checkpoint_due = true;
  }
  // Once noticed, the loss waits for the main thread to act on it: it is
  // not logged again on every tick while the main thread is busy.
  if (options.watch_heartbeat && !state.status.no_heartbeat && client_gone(state)) {
    char prefix[256];
    fprintf(stderr, "%s timer handler: client dead, exiting\n",
            time_pid_prefix(prefix, sizeof prefix));
    if (options.act_directly && state.critical_depth == 0) return timer_thread_exit(state, 0);
    state.status.no_heartbeat = 1;
  }
  if (options.send_status && !state.status.suspended) {
    state.last_reported_cpu = state.current_cpu_time();
    send_timer_status(state, state.last_reported_cpu, state.checkpoint_cpu);
  }
  if ((state.have_new_trickle_up || state.have_new_upload_file) && !state.standalone) {
    send_trickle_notice(state);
  }
  if (void (*callback)() = state.timer_callback) callback();
  send_pending_addresses(state);
  return true;
}

void* timer_thread(void*) {
  // SIGALRM is blocked already (the thread was created with it blocked);
  // block it here too in case the thread is ever started another way.
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr);
  RUNTIME_STATE& state = runtime_state();
  while (true) {
    sleep_seconds(0.1);
    if (!timer_tick(state)) pthread_exit(nullptr);
  }
}

void alarm_handler(int) {
  int saved_errno = errno;
  RUNTIME_STATE& state = runtime_state();
  rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    state.cpu_user_seconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6;
    state.cpu_system_seconds = usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  }
  if (state.exit_requested) runtime_exit(state.requested_exit_status);
  if (state.options.act_directly) {
    // The main thread stays here for the whole suspension.
    while (state.status.suspended && state.critical_depth == 0) sleep_seconds(1);
  }
  errno = saved_errno;
}

void enter_critical_section(RUNTIME_STATE& state) {
  state.critical_depth = state.critical_depth + 1;
}

void leave_critical_section(RUNTIME_STATE& state) {
  int depth = state.critical_depth - 1;
  if (depth < 0) depth = 0;
  state.critical_depth = depth;
  if (depth != 0 || !state.options.act_directly) return;
  if (state.status.no_heartbeat) runtime_exit(0);
  if (state.status.quit_request) runtime_exit(0);
  if (state.status.abort_request) runtime_exit(ABORT_EXIT_STATUS);
  std::unique_lock<std::mutex> lock(state.status_lock);
  if (state.deferred_suspend) {
    state.deferred_suspend = false;
    state.status.suspended = 1;
    lock.unlock();
    apply_suspend(state, true);
  }
}

void enter_critical_section() { enter_critical_section(runtime_state()); }
void leave_critical_section() { leave_critical_section(runtime_state()); }
