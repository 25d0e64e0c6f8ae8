// The bring-up: from the configured VM control object to a running
// machine. It asks the object to register or create the machine, restore
// the last snapshot and start it, waits until VirtualBox reports it
// running, and sorts every failure into one of two ends: unrecoverable
// (the task finishes with an error status) or temporary (the client is to
// retry the task later). Once the machine runs it announces the guest
// services and writes the first checkpoint with the ports now in use.
//
// Threads: main thread only.
#pragma once

#include <string>

class VBOX_BASE;
struct TASK_CONTEXT;

// Longest wait for a started machine to come up, in seconds.
inline constexpr double VM_ONLINE_TIMEOUT = 300;

// How a start failure ends the task.
struct START_FAILURE {
  bool temporary = false;            // ask the client to retry later, else finish
  int status = 0;                    // exit status of an unrecoverable failure
  const char* reason = nullptr;      // reason text of a temporary failure
  const char* explanation = "";      // logged on the lines after the time prefix
  const char* advice = "";           // logged after the explanation
  const char* class_name = nullptr;  // the failure class (hypervisor/failure_classes.h)
  std::string evidence;              // VirtualBox's line that gave the class
  bool skip_cleanup = false;         // leave the machine as it is
  bool dump_logs = false;            // copy VirtualBox's logs into the task log
  // A failure of no known class: within the budget (UNKNOWN_FAILURE_BUDGET)
  // a counted temporary exit, after it the finish with `status`.
  bool counted = false;
  int delay = 0;  // of a temporary exit; 0 for the run's temporary_exit_delay
};

// The end for a non-zero result of run() of no class in the table: the
// client's quit, a machine that would not power off and the session lock
// are temporary; a machine that needs acceleration this host lacks and a
// crash of VirtualBox's service while restoring finish with ERR_EXEC;
// anything else is a failure of no known class (counted, with the logs).
START_FAILURE classify_run_failure(int status);

// The end for the class of what VirtualBox reported about the failed step
// or the machine's start (VBOX_BASE::start_failure_class): a host condition
// is a temporary exit with the class's explanation and advice; the task's
// own error finishes with status and the logs. False, failure unchanged,
// for no known class. Used for a failed run() as for a machine that is not
// running after the wait.
bool classify_by_class(const VBOX_BASE& vm, int status, START_FAILURE& failure);

// The end for a machine that is not running after the wait, from what its
// logs show and whether the wait ran out. A machine that went away with
// nothing to show why is a failure of no known class with ERR_EXEC.
START_FAILURE classify_not_running(VBOX_BASE& vm, bool deadline_passed);

// Ends the task as failure says (screenshot, clean-up, checkpoint, logs and
// the finish or temporary exit); a counted failure within its budget ends
// in a temporary exit, with the count in the checkpoint.
void end_start_failure(TASK_CONTEXT& context, const START_FAILURE& failure);

// Brings the machine up. True when it runs and the supervision loop is to
// follow; false when the task was ended through context.end.
bool bring_up(TASK_CONTEXT& context);
