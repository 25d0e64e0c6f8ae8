// Wall clock, sleeping, process liveness and kill, reading a whole file (or
// its tail) and a finiteness test for numbers received from outside.
//
// All times are doubles in seconds since the Unix epoch. Code with long
// waits that tests must run in fake time uses the CLOCK seam (lib/clock.h)
// instead of these two plain functions.
//
// Threads: every function here is reentrant and may be called from any
// thread (the main thread and the runtime's timer thread both do).
#pragma once

#include <cstddef>
#include <string>

// Seconds since the epoch with microsecond resolution (gettimeofday).
double now_seconds();

// Sleeps x seconds (x >= 0), resuming after signals until the time is
// served: whole seconds first with sleep(), the rest with usleep() against a
// deadline 10 ms short of the full time. Below one second: one usleep().
void sleep_seconds(double x);

// True unless kill(pid, 0) fails with ESRCH: a process of another user
// (EPERM) counts as alive. False for pid <= 0, which names no single process.
bool process_alive(int pid);

// Sends SIGKILL. Returns 0 on success or when the process is already gone,
// ERR_KILL on any other failure and for pid <= 0 (nothing is signalled: such
// ids name process groups, our own among them).
int kill_process(int pid);

// Reads the file at path into text. max_bytes 0 means no limit; otherwise at
// most max_bytes are read, from the end of the file when take_tail is true,
// else from the start. The text ends at the first NUL byte read.
// Returns 0, ERR_NOT_FOUND (no such file), ERR_FOPEN or ERR_MALLOC; text is
// empty after any failure.
int read_whole_file(const char* path, std::string& text, size_t max_bytes = 0,
                    bool take_tail = false);

// False for infinities and NaN, true for every other double.
bool is_finite_number(double x);
