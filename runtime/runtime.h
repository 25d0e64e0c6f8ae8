// The client runtime: the task's half of the protocol with the QUARN client.
//
// quarn_init_runtime brings it up once per process: slot lock
// ("quarn_lockfile"), init data, the client's shared-memory segment (or
// standalone mode when there is no client), a timer thread that talks to
// the client every 0.1 second, and a 0.1-second SIGALRM timer that samples
// the process's CPU time on the main thread. From then on the timer thread
// records the client's requests in RUNTIME_STATUS, which the task reads
// (runtime_status()), and the task reports progress, checkpoints, trickles,
// uploads and addresses through the quarn_* calls below. Every end of the
// task goes through quarn_finish, quarn_finish_with_notice or
// quarn_exit_temporarily, which write the client's file, release the lock
// and exit.
//
// The runtime's state is one process-wide record (runtime_state.h).
//
// Threads: the quarn_* calls are made from the main thread (the thread that
// called quarn_init_runtime). The fields of RUNTIME_STATUS are written by
// the timer thread and may be read from any thread at any time.
#pragma once

#include "runtime/shared_word.h"

struct TASK_INIT_DATA;

// Eight on/off switches (0 = off, anything else = on), in this order.
// hyperwarden passes 0, 1, 1, 1, 0, 0, 0, 0.
struct RUNTIME_OPTIONS {
  int spare_flag;        // stored, read by nothing
  int is_main_program;   // take the slot lock; write quarn_finish_called
  int watch_heartbeat;   // read heartbeats, watch for the client's loss
  int accept_control;    // read suspend, resume, quit, abort, ...
  int send_status;       // the timer thread sends a status message every second
  int act_directly;      // the runtime itself suspends and exits on request
  int run_in_child;      // fork: the parent relays control, the child works
  int stop_descendants;  // SIGSTOP/SIGCONT descendants on suspend/resume, SIGTERM at exit
};

// Requests and notices from the client, kept by the timer thread.
struct RUNTIME_STATUS {
  SHARED_WORD<int> no_heartbeat;     // the client stopped its heartbeats or went away
  SHARED_WORD<int> suspended;        // the client asks the task to pause
  SHARED_WORD<int> quit_request;     // stop now, resume later
  SHARED_WORD<int> reread_app_info;  // init_data.xml changed; the task clears it
  SHARED_WORD<int> abort_request;    // stop for good
  SHARED_WORD<double> wss;           // working-set size the client reports
  SHARED_WORD<double> max_wss;       // largest working-set size allowed
  SHARED_WORD<int> network_suspended;
};

// Starts the runtime. 0, or the failing step's code: the diagnostics'
// set-up code, a pthread_create error number, or -1 when the SIGALRM
// handler or the interval timer cannot be installed. A missing or unusable
// client is not a failure: the runtime then runs standalone. When the slot
// lock is held by another instance (twice, 35 seconds apart) the process
// exits temporarily (600 s) from inside this call.
int quarn_init_runtime(const RUNTIME_OPTIONS& options);

// True when no client is attached. Valid after quarn_init_runtime.
bool quarn_running_standalone();

// Copies the runtime's init data into data (a reset record before
// start-up). Returns 0.
int quarn_copy_init_data(TASK_INIT_DATA& data);

// (Re)reads init_data.xml of the working directory into the runtime's
// copy. 0, -108 when it cannot be opened, or the parser's code (each with
// a line on standard error).
int quarn_load_init_data();

// The runtime's status record itself, for the task to read (and to clear
// reread_app_info after re-reading the init data).
RUNTIME_STATUS& runtime_status();

// Copies the status record into status. Returns 0.
int quarn_read_status(RUNTIME_STATUS& status);

// Sends a status message with the given CPU times (seconds), fraction done
// (0 to 1), other process (0 = none) and traffic figures (0 = not sent).
// 0 when placed or when standalone; -103 when the client has not yet taken
// the previous message (this one is dropped).
int quarn_report_progress(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                          int other_pid = 0, double bytes_sent = 0, double bytes_received = 0);

// 1 when a checkpoint is due (and then a critical section is entered,
// which quarn_checkpoint_done leaves); 0 otherwise.
int quarn_checkpoint_due();
// A checkpoint was completed: restarts the countdown. Returns 0.
int quarn_checkpoint_done();

// Critical sections postpone the runtime's own suspend and exits (when
// act_directly is on) until the outermost section is left.
void enter_critical_section();
void leave_critical_section();

// Ends the task with status: writes quarn_finish_called (when
// is_main_program is on) with the status and, when given, the message and
// whether it is a notice; releases the slot lock; exits with status. Takes
// about two seconds (the timer thread's last status message).
[[noreturn]] void quarn_finish(int status);
[[noreturn]] void quarn_finish_with_notice(int status, const char* message, bool is_notice);

// Asks the client to restart the task after delay seconds: writes
// quarn_temporary_exit with the delay and, when given, the reason and
// whether it is a notice, then exits with status 0. Returns -108 (and the
// task goes on) only when the file cannot be created.
int quarn_exit_temporarily(int delay, const char* reason, bool is_notice);

// The one exit path: releases the slot lock, terminates descendants when
// asked to, flushes output and exits with status.
[[noreturn]] void runtime_exit(int status);

// Writes "trickle_up.xml" with the variety and text and tells the client
// within a second. 0, -108 when the file cannot be created, -103 when the
// text cannot be written whole.
int quarn_send_trickle_up(const char* variety, const char* text);
// Whether the client has taken the last trickle-up: its notice has gone out,
// the client has read it from the channel, and "trickle_up.xml" is gone
// (the client moves it away; a client that leaves it there is taken to
// have copied it once it has stood 3 seconds after the notice was read).
// A trickle-up sent before then replaces the one the client has not taken,
// so senders wait for this. Always true standalone, where nothing takes
// the file.
bool quarn_trickle_up_taken();
// Asks the client to upload the slot directory's file of that logical
// name (request file "quarn_ufr_<name>"). 0 or -108.
int quarn_upload_file(const char* name);
// The status the client reported first for that name, or -161 while none
// has arrived.
int quarn_upload_status(const char* name);

// Writes graphics_status.xml with the values and the current status flags.
// Returns 0.
int quarn_publish_graphics_status(double cpu_time, double elapsed_time, double fraction_done);
// Addresses passed to the client within a second or so (ignored when
// standalone); texts cut to 255 characters.
void quarn_set_web_graphics_url(const char* url);
void quarn_set_remote_desktop_addr(const char* address);

// A function the timer thread calls once a second (null: none).
void quarn_set_timer_callback(void (*callback)());

// The prefix of the runtime's log lines: local time "%H:%M:%S" and
// "(<pid>):", e.g. "14:03:07 (4711):", cut to size. Returns buffer.
char* time_pid_prefix(char* buffer, int size);
