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

class VBOX_BASE;
struct TASK_CONTEXT;

// Longest wait for a started machine to come up, in seconds.
inline constexpr double VM_ONLINE_TIMEOUT = 300;

// How a start failure ends the task.
struct START_FAILURE {
  bool temporary = false;        // ask the client to retry later, else finish
  int status = 0;                // exit status of an unrecoverable failure
  const char* reason = nullptr;  // reason text of a temporary failure
  const char* explanation = "";  // logged on the lines after the time prefix
  bool skip_cleanup = false;     // leave the machine as it is
  bool dump_logs = false;        // copy VirtualBox's logs into the task log
};

// The end for a non-zero result of run(): the client's quit, a machine that
// would not power off and the session lock are temporary; a machine that
// needs acceleration this host lacks and a crash of VirtualBox's service
// while restoring finish with ERR_EXEC; anything else finishes with that
// result, with the logs.
START_FAILURE classify_run_failure(int status);

// The end for what VirtualBox reported about the machine's start (its VM
// log and a failed startvm's output, through the recognisers): hardware
// virtualisation disabled or missing finishes with ERR_EXEC and its
// explanation; taken by another hypervisor, or no memory on the host, is
// temporary. False, failure unchanged, when they show none of these. Used
// for a failed run() as for a machine that is not running after the wait.
bool classify_host_condition(VBOX_BASE& vm, START_FAILURE& failure);

// The end for a machine that is not running after the wait, from what its
// logs show and whether the wait ran out. A machine that went away with
// nothing to show why finishes with ERR_EXEC.
START_FAILURE classify_not_running(VBOX_BASE& vm, bool deadline_passed);

// Ends the task as failure says (screenshot, clean-up, checkpoint, logs and
// the finish or temporary exit).
void end_start_failure(TASK_CONTEXT& context, const START_FAILURE& failure);

// Brings the machine up. True when it runs and the supervision loop is to
// follow; false when the task was ended through context.end.
bool bring_up(TASK_CONTEXT& context);
