// The task driver's entry: one run of one task, from the start of the
// client runtime to the end of the task.
//
// The driver works on objects it is given (the VM control object, the
// runtime, the clock and the ends of the task), so that main() builds the
// real ones and a test fakes them.
//
// Threads: main thread only.
#pragma once

class VBOX_BASE;
struct CLOCK;
struct TASK_END;
struct TASK_RUNTIME;

// Starts the runtime, runs the start-up checks, brings the machine up and
// supervises it until one of its ends. In the real program the ends do not
// return, and the only result is JOB_DURATION_USED_UP_STATUS (197) when the
// job's duration was used up before the start; with ends that return, 0 is
// returned once the task has been ended.
int run_task(int argc, const char* const* argv, VBOX_BASE& vm, TASK_RUNTIME& runtime, CLOCK& clock,
             TASK_END& end);
