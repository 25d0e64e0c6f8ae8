// RUNTIME_STATE: the client runtime's single, process-wide state, and the
// steps of the runtime that work on it.
//
// The quarn_* calls of runtime.h work on the one process-wide record
// (runtime_state()). The steps below take the record as an argument, so
// that tests drive them on a record of their own: a tick of the timer
// thread without waiting 0.1 s, a control message, the heartbeat rules,
// the status message, the trickle notice.
//
// Who writes what: the timer thread writes the counters, the status flags
// and clears the notice and pending flags; the main thread writes the
// checkpoint fields, critical_depth, fraction_done and sets the notice and
// pending flags; alarm_handler (main thread) writes the CPU snapshot.
// Fields shared between the threads are SHARED_WORDs; status_lock guards
// the application of control messages and the deferred suspend, and
// upload_lock the list of upload statuses. Options, segment and standalone
// are set before the timer thread starts and never change afterwards.
#pragma once

#include <pthread.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/slot_lock.h"
#include "runtime/init_data.h"
#include "runtime/runtime.h"
#include "runtime/shared_memory.h"
#include "runtime/shared_word.h"

// Ticks of the timer thread: ten a second.
constexpr int TICKS_PER_SECOND = 10;
// The heartbeat counts as lost this many ticks after the last one.
constexpr int HEARTBEAT_TIMEOUT_TICKS = 300;
// The client's process is probed on ticks divisible by this.
constexpr int CLIENT_PROBE_TICKS = 100;
// The slot lock is retried once after this many seconds.
constexpr int LOCK_RETRY_SECONDS = 35;
constexpr int LOCK_TEMPORARY_EXIT_DELAY = 600;
constexpr int ABORT_EXIT_STATUS = 194;

// An address for the client: set on the main thread, sent by the timer
// thread; lock guards the text while either uses it.
struct ADDRESS_TO_SEND {
  std::mutex lock;
  char text[256] = "";
  SHARED_WORD<bool> pending = false;
};

struct RUNTIME_STATE {
  RUNTIME_OPTIONS options = {};
  RUNTIME_STATUS status;
  std::mutex status_lock;
  TASK_INIT_DATA init_data;
  SLOT_LOCK slot_lock;
  bool standalone = false;
  CLIENT_SEGMENT* segment = nullptr;

  int tick_count = 0;     // timer ticks since start-up (timer thread)
  int running_ticks = 0;  // ticks while not suspended (timer thread)
  int heartbeat_deadline = 0;
  // Copies of init data fields that the timer thread reads, refreshed
  // whenever the init data is loaded, so that a re-read on the main thread
  // never races with the timer thread.
  SHARED_WORD<int> client_pid = 0;
  SHARED_WORD<double> fraction_done_start = 0;
  SHARED_WORD<double> fraction_done_end = 0;

  double initial_cpu_time = 0;  // CPU time of earlier runs (wu_cpu_time)
  SHARED_WORD<double> last_reported_cpu = 0;
  SHARED_WORD<double> checkpoint_cpu = 0;
  SHARED_WORD<int> seconds_to_checkpoint = 0;
  SHARED_WORD<bool> checkpoint_due = false;
  int min_checkpoint_period = 0;
  SHARED_WORD<int> critical_depth = 0;
  SHARED_WORD<bool> deferred_suspend = false;
  SHARED_WORD<double> fraction_done = 0;  // negative: not reported yet
  SHARED_WORD<bool> finishing = false;
  SHARED_WORD<bool> timer_idle = false;
  SHARED_WORD<bool> exit_requested = false;
  SHARED_WORD<int> requested_exit_status = 0;
  SHARED_WORD<double> cpu_user_seconds = 0;  // snapshot of alarm_handler
  SHARED_WORD<double> cpu_system_seconds = 0;
  SHARED_WORD<int> want_network = 0;
  SHARED_WORD<int> have_network = 1;
  SHARED_WORD<double> bytes_sent = 0;
  SHARED_WORD<double> bytes_received = 0;
  ADDRESS_TO_SEND web_graphics_url;
  ADDRESS_TO_SEND remote_desktop_addr;
  SHARED_WORD<bool> have_new_trickle_up = false;
  SHARED_WORD<bool> have_new_upload_file = false;
  SHARED_WORD<bool> listen_trickle_in = false;
  SHARED_WORD<bool> have_trickle_down = true;
  // Main thread: when the client was first seen to have taken a trickle-up
  // notice but left "trickle_up.xml" in place; -1 when it was not.
  double trickle_up_left_since = -1;
  std::mutex upload_lock;
  std::vector<std::pair<std::string, int>> upload_statuses;  // arrival order
  SHARED_WORD<void (*)()> timer_callback = nullptr;
  pthread_t main_thread = {};
  pthread_t timer_thread = {};

  // CPU time of this process from the latest snapshot plus that of earlier
  // runs.
  double current_cpu_time() const {
    return cpu_user_seconds + cpu_system_seconds + initial_cpu_time;
  }
};

// The process-wide record.
RUNTIME_STATE& runtime_state();

// Start-up without the timing machinery: options stored, diagnostics, slot
// lock, init data, segment, counters. 0 or the diagnostics' code.
int runtime_setup(RUNTIME_STATE& state, const RUNTIME_OPTIONS& options);
// Reads init_data.xml of the working directory into state.init_data and
// refreshes the timer thread's copies.
int load_init_data(RUNTIME_STATE& state);

// The checkpoint interval in whole seconds: the larger of the init data's
// checkpoint_period and min_checkpoint_period, or 300 when that is 0.
int checkpoint_interval(const RUNTIME_STATE& state);

// The timer thread's body: sleeps 0.1 s and runs timer_tick, for ever.
void* timer_thread(void*);
// The SIGALRM handler (main thread): CPU snapshot, requested exits, and
// the suspension when the runtime acts directly.
void alarm_handler(int);

// One pass of the timer thread after its 0.1-second sleep. Returns false
// when the thread is to end (an exit has been requested of the main
// thread through exit_requested).
bool timer_tick(RUNTIME_STATE& state);
// Applies one control message; takes status_lock. False when the timer
// thread is to end.
bool apply_control_message(RUNTIME_STATE& state, const char* text);
// Takes one message from heartbeat_in, if any, and applies it.
void read_heartbeat_channel(RUNTIME_STATE& state);
// Whether the client has gone (its process probed every 10 s when
// client_pid is set, else the heartbeat deadline); writes the reason.
bool client_gone(RUNTIME_STATE& state);
// Handles a message received on trickle_in.
void handle_trickle_in(RUNTIME_STATE& state, const char* text);
// Sends the trickle-up / upload notice when one is pending.
void send_trickle_notice(RUNTIME_STATE& state);
// Sends pending addresses on graphics_out, the URL first.
void send_pending_addresses(RUNTIME_STATE& state);
// Reads the "quarn_ufs_" status files of the working directory.
void read_upload_statuses(RUNTIME_STATE& state);
// The timer thread's status message; true when placed (or standalone).
bool send_timer_status(RUNTIME_STATE& state, double cpu_time, double checkpoint_cpu_time);
// quarn_report_progress on state.
int report_progress(RUNTIME_STATE& state, double cpu_time, double checkpoint_cpu_time,
                    double fraction_done, int other_pid, double bytes_sent, double bytes_received);
// Composes the explicit status message into buffer (1024 bytes).
void compose_progress_message(char* buffer, double cpu_time, double checkpoint_cpu_time,
                              double fraction_done, int other_pid, double bytes_sent,
                              double bytes_received);
// quarn_send_trickle_up, quarn_upload_file, quarn_upload_status and the
// address setters on state.
int send_trickle_up(RUNTIME_STATE& state, const char* variety, const char* text);
// now: seconds on the clock the caller keeps (now_seconds).
bool trickle_up_taken(RUNTIME_STATE& state, double now);
// A "trickle_up.xml" left by an earlier process of the task (killed before
// its notice went out, or before the client took it) is announced again,
// so that the client takes it and the channel comes free.
void announce_left_trickle_up(RUNTIME_STATE& state);
int upload_file(RUNTIME_STATE& state, const char* name);
int upload_status(RUNTIME_STATE& state, const char* name);
void set_pending_address(RUNTIME_STATE& state, ADDRESS_TO_SEND& address, const char* text);

void enter_critical_section(RUNTIME_STATE& state);
void leave_critical_section(RUNTIME_STATE& state);
int checkpoint_due(RUNTIME_STATE& state);
int checkpoint_done(RUNTIME_STATE& state);
// SIGSTOP to descendants when asked to; with block, holds the calling
// thread while suspended.
void apply_suspend(RUNTIME_STATE& state, bool block);

// Writes the finish file of quarn_finish_with_notice into the working
// directory. False when it cannot be created or written whole (a file
// that could not be written whole is removed again).
bool write_finish_file(int status, const char* message, bool is_notice);
// Writes the temporary-exit file. 0, -108 when it cannot be created, or
// -105 when it could not be written whole (and was removed again).
int write_temporary_exit_file(int delay, const char* reason, bool is_notice);
