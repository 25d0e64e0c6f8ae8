// The task driver's run state: the variables that start-up fills, the
// bring-up completes and the supervision loop keeps for the whole run,
// and the context that bundles them with the objects the driver works
// through (the VM control object, the runtime, the clock, the task's ends).
//
// Threads: main thread only. The runtime status record in the context is
// written by the runtime's timer thread and read here once per pass.
#pragma once

#include <memory>
#include <string>

#include "runtime/init_data.h"
#include "task/checkpoint.h"

class VBOX_BASE;
struct CLOCK;
struct RUNTIME_STATUS;
struct TASK_END;
struct TASK_RUNTIME;
class VM_WATCH;

// The watch of a job whose state_poll_interval is above 1
// (driver/state_watch_step.h).
struct STATE_WATCH_STATE {
  std::shared_ptr<VM_WATCH> watch;  // set before the loop by a test; else the real one
  bool started = false;
  bool every_pass = false;       // watching cannot work: the state is asked for every pass
  double last_ask = 0;           // clock time of the last ask of VirtualBox
  bool ask_again = false;        // the last ask saw a new state: ask on the next pass too
  bool process_ended = false;    // the VM process was seen gone
  bool paused_at_ask = false;    // the pause flag after the last ask
  double checkpoint_at_ask = 0;  // last_checkpoint_elapsed_time at the last ask
};

// Every time is in seconds.
struct RUN_STATE {
  TASK_INIT_DATA init_data;  // the task's copy of the client's init data
  VBOX_CHECKPOINT checkpoint;

  // From the command line.
  double trickle_interval = 0;  // period of the elapsed-time trickle; 0 = off
  double requested_cpus = 0;
  double requested_memory_mb = 0;
  int vm_image_index = 0;

  double checkpoint_offset = 0;    // random delay before the first checkpoint, 0..599
  double checkpoint_interval = 0;  // set by the first preference pass

  // Carried across restarts through the checkpoint file.
  double elapsed_time = 0;       // time the machine was allowed to run
  double starting_cpu_time = 0;  // CPU time of earlier runs
  double current_cpu_time = 0;   // CPU time of this and earlier runs
  double last_checkpoint_elapsed_time = 0;
  double last_checkpoint_cpu_time = 0;
  double last_heartbeat_elapsed_time = 0;

  int last_heartbeat_mtime = 0;  // guest heartbeat file's mtime at the last check
  bool first_heartbeat_check = true;
  double last_status_report = 0;  // elapsed time of the last status report
  double fraction_done = 0;       // 0..1
  double bytes_sent = 0;
  double bytes_received = 0;
  int traffic_poll_countdown = 600;  // passes until the traffic totals are read again
  bool traffic_changed = false;      // new traffic totals wait to be reported
  int temporary_exit_delay = 86400;  // delay asked for on a temporary exit
  int loop_count = 0;                // passes of the supervision loop
  int completion_empty_passes = 0;   // passes the completion file has been seen empty
  int failed_polls = 0;              // state polls failed in a row
  double first_failed_poll = 0;      // clock time of the first of them

  std::string message;  // the guest's completion or temporary-exit message

  STATE_WATCH_STATE state_watch;
};

// What the driver works on and through. Every member outlives the run.
struct TASK_CONTEXT {
  VBOX_BASE& vm;
  RUN_STATE& run;
  TASK_RUNTIME& runtime;
  RUNTIME_STATUS& status;  // runtime.status()
  CLOCK& clock;
  TASK_END& end;
};
