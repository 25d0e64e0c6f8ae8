// The ends of the task inside the supervision loop: what each does with
// the machine (save, power off, clean up), what it logs and how it ends the
// task. Each one makes its call on context.end last; the caller's pass
// then reports the task ended.
//
// Threads: main thread only.
#pragma once

struct TASK_CONTEXT;

// Delay before the client restarts a task that ended temporarily.
inline constexpr int RETRY_LATER_DELAY = 86400;
// Status of a task ended by the client's abort or a lost guest heartbeat,
// and of a machine that went down early without an exit status.
inline constexpr int ABORTED_STATUS = 194;
// Status of a task whose guest ran out of memory.
inline constexpr int GUEST_OUT_OF_MEMORY_STATUS = 205;
// Before the ends the guest causes, how long the client is given to take
// the guest's last trickles, and the pause between two looks.
inline constexpr double LAST_MESSAGES_SECONDS = 10;
inline constexpr double LAST_MESSAGE_PAUSE = 0.5;

// Takes a snapshot and, when it succeeds, records the checkpoint file (the
// snapshot marked in it, so that a restart restores it), tells the runtime
// and deletes every snapshot but the new current one (a failure to delete
// is logged and changes nothing else). Returns take_snapshot's result.
int record_checkpoint(TASK_CONTEXT& context);

// Every end that finishes the task (but the completion file, which is its
// own record) writes its status into the checkpoint file before the
// clean-up takes the machine and its disk image away: a start after a kill
// in that window finds the outcome and finishes with it.
void record_outcome(TASK_CONTEXT& context, int status);
// That start: clears what is left of the machine and finishes with the
// recorded status.
void finish_recorded_outcome(TASK_CONTEXT& context);

// Powers the machine off and asks to be restarted later, after the caller
// logged why the machine cannot be managed.
void stop_unmanageable(TASK_CONTEXT& context);

// VirtualBox did not answer the state poll.
void stop_lost_virtualbox(TASK_CONTEXT& context);
// The client asked the task to quit, or stopped sending heartbeats: the
// machine is saved (after a snapshot) when the job allows it, else powered
// off.
void stop_on_quit(TASK_CONTEXT& context);
// The client aborted the task, or the guest's heartbeat failed.
void stop_aborted(TASK_CONTEXT& context);
// The guest wrote its completion file. One that is refused, cannot be read
// or stayed empty finishes with UNREADABLE_COMPLETION_STATUS.
void stop_on_completion(TASK_CONTEXT& context);
// The guest wrote its temporary-exit file.
void stop_on_temporary_exit(TASK_CONTEXT& context);
// The machine is down and its log shows the host ran out of memory.
void stop_host_out_of_memory(TASK_CONTEXT& context);
// The machine is down otherwise: a crash or an early end finishes with the
// VM's exit status (or 194); a normal end with the guest's completion file
// when the job names one (looked for once more), with
// UNREADABLE_COMPLETION_STATUS when that file is missing, else with 0.
void stop_machine_down(TASK_CONTEXT& context);
// The machine runs but its log shows the guest ran out of memory.
void stop_guest_out_of_memory(TASK_CONTEXT& context);
// The job's duration is reached.
void stop_job_done(TASK_CONTEXT& context);

// The status to finish with for a machine that went down early, from the
// VM process's wait status (0 when there was none to collect): its exit
// code when it exited with one, else ABORTED_STATUS.
int premature_shutdown_status(int wait_status);
