// What the crash handler does for the machine before the process dies: a
// task that crashes (a fatal signal) would otherwise leave its machine
// running with nobody supervising it and no CPU cap. The machine's control
// prepares the command that powers it off and names its process while it
// runs; the crash handler runs it, waits a bounded time, and kills the
// machine's process when the command did not stop it.
//
// Threads: prepare_crash_stop on the main thread; run_crash_stop from the
// crash handler on any thread, with async-signal-safe calls only (fork,
// execve, waitpid, nanosleep, kill, write).
#pragma once

#include <string>

// How long the crash handler waits for the power-off command.
inline constexpr double CRASH_STOP_SECONDS = 30;

// shell_command: run with /bin/sh -c and this process's environment; an
// empty one clears the preparation. machine_pid: the machine's process, or
// 0 when unknown. The text is copied into a fixed buffer (a longer command
// is not prepared).
void prepare_crash_stop(const std::string& shell_command, int machine_pid);

// Runs the prepared command, if any, and writes what it did to standard
// error. Returns at once when nothing is prepared.
void run_crash_stop();
