// Start-up of the client runtime: the process-wide state, the slot lock,
// the init data, client or standalone mode, the timer thread and the
// interval timer, and the child-process mode.
//
// Threads: everything here runs on the main thread before the timer
// thread exists (quarn_load_init_data and quarn_copy_init_data also later,
// still on the main thread).
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "lib/text_format.h"
#include "lib/time_process.h"
#include "runtime/diagnostics.h"
#include "runtime/runtime.h"
#include "runtime/runtime_state.h"

// The version of the client protocol this runtime speaks, kept in the
// executable's initialised data where the client looks for it. Nothing in
// the program reads it. It lives in the object file that defines
// quarn_init_runtime, so every program that starts the runtime links it,
// and `used` keeps the compiler from dropping it.
extern "C" {
__attribute__((used)) char quarn_api_version_text[] = "API_VERSION_7.7.0";
__attribute__((used)) const char* quarn_api_version = quarn_api_version_text;
}

namespace {

const char LOCK_FILE[] = "quarn_lockfile";
const char INIT_DATA_FILE[] = "init_data.xml";
const char MMAP_FILE[] = "quarn_mmap_file";
constexpr size_t TIMER_THREAD_STACK = 32768;

}  // namespace

RUNTIME_STATE& runtime_state() {
  // Never destroyed: the timer thread may still be running while the
  // process's exit-time clean-ups run.
  static RUNTIME_STATE* state = new RUNTIME_STATE;
  return *state;
}

namespace {
// The record exists before the program's entry runs.
[[maybe_unused]] RUNTIME_STATE& early_state = runtime_state();
}  // namespace

char* time_pid_prefix(char* buffer, int size) {
  time_t now = time(nullptr);
  if (now == static_cast<time_t>(-1)) {
    copy_bounded(buffer, "time() failed", size);
    return buffer;
  }
  struct tm local;
  if (!localtime_r(&now, &local)) {
    copy_bounded(buffer, "localtime() failed", size);
    return buffer;
  }
  char clock_text[64];
  if (strftime(clock_text, sizeof clock_text, "%H:%M:%S", &local) == 0) {
    copy_bounded(buffer, "strftime() failed", size);
    return buffer;
  }
  if (snprintf(buffer, size, "%s (%d):", clock_text, static_cast<int>(getpid())) < 0) {
    copy_bounded(buffer, "sprintf() failed", size);
  }
  return buffer;
}

int checkpoint_interval(const RUNTIME_STATE& state) {
  double period = state.init_data.checkpoint_period;
  // Whole seconds towards zero, kept within an int.
  int seconds = !(period > 0) ? 0 : period >= INT_MAX ? INT_MAX : static_cast<int>(period);
  if (state.min_checkpoint_period > seconds) seconds = state.min_checkpoint_period;
  return seconds == 0 ? 300 : seconds;
}

int load_init_data(RUNTIME_STATE& state) {
  char prefix[256];
  TASK_INIT_DATA& data = state.init_data;
  data.reset();
  data.checkpoint_period = 300;
  int retval = 0;
  FILE* file = file_exists(INIT_DATA_FILE) ? fopen_retry(INIT_DATA_FILE, "r") : nullptr;
  if (!file) {
    fprintf(stderr, "%s Can't open init data file - running in standalone mode\n",
            time_pid_prefix(prefix, sizeof prefix));
    retval = ERR_FOPEN;
  } else {
    retval = parse_init_data_file(file, data);
    fclose(file);
    if (retval) {
      fprintf(stderr, "%s Can't parse init data file - running in standalone mode\n",
              time_pid_prefix(prefix, sizeof prefix));
    }
  }
  state.client_pid = data.client_pid;
  state.fraction_done_start = data.fraction_done_start;
  state.fraction_done_end = data.fraction_done_end;
  return retval;
}

int quarn_load_init_data() { return load_init_data(runtime_state()); }

namespace {

// Takes the slot lock, or ends the process: a second instance in the same
// slot waits once and then asks to be restarted later.
void take_slot_lock(RUNTIME_STATE& state) {
  char prefix[256];
  int retval = state.slot_lock.acquire(LOCK_FILE);
  if (retval == 0) return;
  fprintf(stderr, "%s Can't acquire lockfile (%d) - waiting %ds\n",
          time_pid_prefix(prefix, sizeof prefix), retval, LOCK_RETRY_SECONDS);
  sleep_seconds(LOCK_RETRY_SECONDS);
  retval = state.slot_lock.acquire(LOCK_FILE);
  if (retval == 0) return;
  fprintf(stderr, "%s Can't acquire lockfile (%d) - exiting\n",
          time_pid_prefix(prefix, sizeof prefix), retval);
  quarn_exit_temporarily(
      LOCK_TEMPORARY_EXIT_DELAY,
      "Waiting to acquire slot directory lock.  Another instance may be running.", false);
  // The file could not be written; running beside the other instance is
  // still not an option.
  runtime_exit(0);
}

void attach_client_segment(RUNTIME_STATE& state) {
  int retval = state.init_data.shm_key != -1
                   ? attach_segment_by_key(state.init_data.shm_key, state.segment)
                   : map_segment_file(MMAP_FILE, state.segment);
  if (retval) {
    char prefix[256];
    fprintf(stderr, "%s Can't set up shared mem: %d. Will run in standalone mode.\n",
            time_pid_prefix(prefix, sizeof prefix), -1);
    state.segment = nullptr;
    state.standalone = true;
  }
}

}  // namespace

int runtime_setup(RUNTIME_STATE& state, const RUNTIME_OPTIONS& options) {
  state.options = options;
  if (!diagnostics_set_up()) {
    int retval = quarn_setup_diagnostics(DIAG_DEFAULT_FLAGS);
    if (retval) return retval;
  }
  state.status.no_heartbeat = 0;
  state.status.suspended = 0;
  state.status.quit_request = 0;
  state.status.abort_request = 0;
  if (state.options.is_main_program) take_slot_lock(state);
  if (load_init_data(state)) {
    state.standalone = true;
  } else {
    attach_client_segment(state);
    announce_left_trickle_up(state);
  }
  state.initial_cpu_time = state.init_data.wu_cpu_time;
  state.fraction_done = -1;
  state.seconds_to_checkpoint = checkpoint_interval(state);
  state.last_reported_cpu = state.init_data.wu_cpu_time;
  state.checkpoint_cpu = state.init_data.wu_cpu_time;
  if (state.standalone) state.options.watch_heartbeat = 0;
  state.heartbeat_deadline = state.tick_count + HEARTBEAT_TIMEOUT_TICKS;
  return 0;
}

namespace {

int start_timer_thread(RUNTIME_STATE& state) {
  state.main_thread = pthread_self();
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, TIMER_THREAD_STACK);
  // The thread starts with SIGALRM blocked, so the interval timer's signal
  // can never reach it, not even before it has set its own mask.
  sigset_t alarm_only, previous;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm_only, &previous);
  int retval = pthread_create(&state.timer_thread, &attributes, timer_thread, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attributes);
  if (retval) {
    char prefix[256];
    fprintf(stderr, "%s start_timer_thread(): pthread_create(): %d",
            time_pid_prefix(prefix, sizeof prefix), retval);
    return retval;
  }
  return 0;
}

int start_timing(RUNTIME_STATE& state) {
  int retval = start_timer_thread(state);
  if (retval) return retval;
  struct sigaction action = {};
  action.sa_handler = alarm_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  retval = sigaction(SIGALRM, &action, nullptr);
  if (retval) {
    perror("quarn start_timer_thread() sigaction");
    return retval;
  }
  itimerval interval = {};
  interval.it_value.tv_usec = 100000;
  interval.it_interval.tv_usec = 100000;
  retval = setitimer(ITIMER_REAL, &interval, nullptr);
  if (retval) {
    perror("quarn start_timer_thread() setitimer");
    return retval;
  }
  return 0;
}

// The parent of the child-process mode: relays the client's control to
// the child and finishes when the child ends. Never returns.
[[noreturn]] void supervise_child(RUNTIME_STATE& state, pid_t child) {
  while (true) {
    sleep_seconds(0.1);
    state.tick_count++;
    if (state.segment) {
      read_heartbeat_channel(state);
      char text[CHANNEL_BUFFER_SIZE];
      if (channel_receive(state.segment->control_in, text)) {
        if (strstr(text, "<suspend/>")) {
          kill(child, SIGSTOP);
        } else if (strstr(text, "<resume/>")) {
          kill(child, SIGCONT);
        } else if (strstr(text, "<quit/>")) {
          kill(child, SIGKILL);
          runtime_exit(0);
        } else if (strstr(text, "<abort/>")) {
          kill(child, SIGKILL);
          runtime_exit(ABORT_EXIT_STATUS);
        }
      }
      if (client_gone(state)) {
        kill(child, SIGKILL);
        runtime_exit(0);
      }
    }
    if (state.tick_count % TICKS_PER_SECOND == 0) {
      int wait_status = 0;
      if (waitpid(child, &wait_status, WNOHANG) == child) {
        // The child's own exit status is the task's; a child killed by a
        // signal ended as a crash would.
        quarn_finish(WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 193);
      }
    }
  }
}

int start_in_child_mode(RUNTIME_STATE& state) {
  pid_t child = fork();
  if (child < 0) return ERR_FORK;
  if (child == 0) {
    RUNTIME_OPTIONS& o = state.options;
    o.is_main_program = o.watch_heartbeat = o.accept_control = 0;
    o.run_in_child = o.stop_descendants = 0;
    int retval = runtime_setup(state, state.options);
    if (retval) return retval;
    return start_timing(state);
  }
  state.options.send_status = 0;
  int retval = runtime_setup(state, state.options);
  if (retval) {
    kill(child, SIGKILL);
    return retval;
  }
  supervise_child(state, child);
}

}  // namespace

int quarn_init_runtime(const RUNTIME_OPTIONS& options) {
  RUNTIME_STATE& state = runtime_state();
  state.options = options;
  if (state.options.run_in_child) return start_in_child_mode(state);
  int retval = runtime_setup(state, state.options);
  if (retval) return retval;
  return start_timing(state);
}

bool quarn_running_standalone() { return runtime_state().standalone; }

int quarn_copy_init_data(TASK_INIT_DATA& data) {
  data.copy_from(runtime_state().init_data);
  return 0;
}

RUNTIME_STATUS& runtime_status() { return runtime_state().status; }

int quarn_read_status(RUNTIME_STATUS& status) {
  status = runtime_state().status;
  return 0;
}

void quarn_set_timer_callback(void (*callback)()) { runtime_state().timer_callback = callback; }
