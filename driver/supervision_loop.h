// The supervision loop: once the machine runs, one pass about every second
// until the task ends. A pass checks that VirtualBox still answers, acts on
// the client's requests (quit, abort, suspend, resume, network
// suspension), watches the guest (heartbeat, completion and temporary-exit
// files, the machine's state and memory), keeps the elapsed time, reports
// progress and traffic, takes checkpoints, applies preference changes and
// ends the task when the job's duration is reached.
//
// One pass is a function over the context, so that a test drives it
// against a fake VM control object, a fake runtime and a fake clock. The
// loop never ends by itself: every end is a call on context.end (which does
// not return in the real program).
//
// Threads: main thread only; the runtime's status record is read once per
// pass, the timer thread writing it meanwhile.
#pragma once

struct TASK_CONTEXT;

// Passes between two reads of the VM's CPU time, trickle files and uploads.
inline constexpr int SLOW_WORK_PASSES = 10;
// Passes between two reads of the VM's traffic totals.
inline constexpr int TRAFFIC_POLL_PASSES = 600;
// Elapsed seconds between two status reports in the log.
inline constexpr double STATUS_REPORT_INTERVAL = 6000;
// Elapsed seconds before the first heartbeat check.
inline constexpr double FIRST_HEARTBEAT_CHECK = 600;
// A pass that seems to take longer than this (the host slept, the clock
// jumped) counts as one second.
inline constexpr double LONGEST_PASS = 60;
// VirtualBox counts as lost when the state poll has failed this many times
// in a row over at least FAILED_POLL_SECONDS (a restarting service, a host
// under a burst of load answer again within seconds; a lost service costs
// the work since the last checkpoint).
inline constexpr int FAILED_POLL_LIMIT = 5;
inline constexpr double FAILED_POLL_SECONDS = 60;

enum class PASS_RESULT {
  CONTINUE,    // the task goes on: run the next pass
  TASK_ENDED,  // the pass ended the task through context.end
};

// One pass of the loop, paced to one second of the clock.
PASS_RESULT supervision_pass(TASK_CONTEXT& context);

// Runs passes until one ends the task.
void run_supervision_loop(TASK_CONTEXT& context);
