// Messages from the task to its project while it runs, through the client
// runtime: the guest's trickle trigger files become trickle-up messages, its
// intermediate upload files become upload requests, and the elapsed time is
// sent as a periodic trickle.
//
// Threading: main thread only (the runtime calls they make are main-thread
// calls).
#pragma once

#include "guest/trickle_queue.h"

struct VBOX_JOB;

// For each of trickle_trigger_files that exists in the shared directory, in
// order, when queue lets it (the client has taken the last trickle): sends
// its content as a trickle-up whose variety is the file name, logs it and
// deletes the file, so each version the guest writes is sent once. Files
// whose turn has not come stay in place and wait in the queue. An
// unreadable file or a refused trickle is logged; the file is deleted all
// the same. A file that is a link, a hard link or not a regular file is
// refused at once, whatever its turn (logged, nothing sent, its name
// removed: only the name, never what a link points to).
void report_trickles(const VBOX_JOB& job, TRICKLE_QUEUE& queue = process_trickle_queue());

// For each of intermediate_upload_files that is a regular file with one
// link in the shared directory: asks the client once to upload it
// (reported set, or ignore set when the request failed), then watches for
// the client's status and logs when it has been uploaded (ignore set). A
// link, a hard link or anything not a regular file under the name is
// refused (logged once) and asks for nothing. The file itself stays; the
// state lives in the job record only, so a restarted task offers it again.
void report_intermediate_uploads(VBOX_JOB& job);

// The periodic elapsed-time trickle: the elapsed time of the last one sent,
// 0 at the start of every process.
struct ELAPSED_TIME_TRICKLE {
  double last_elapsed_time = 0;
};

// Sends "<cpu_time>elapsed</cpu_time>" as the trickle-up variety "cpu_time"
// when at least interval seconds of elapsed time have passed since the last
// one (so the first comes on the first call once elapsed_time >= interval,
// also right after a restart), and remembers elapsed_time. A trickle due
// while queue holds the channel stays due and goes on a later call, with
// that call's elapsed time. A refused trickle is logged and not retried
// before the next interval.
void send_cpu_time_trickle(ELAPSED_TIME_TRICKLE& trickle, double elapsed_time, double interval,
                           TRICKLE_QUEUE& queue = process_trickle_queue());

// The same on the process's one ELAPSED_TIME_TRICKLE.
void send_cpu_time_trickle(double elapsed_time, double interval);
