// The task driver's and the hypervisor control's log line.
//
// Every line they report goes through wrapper_log() to standard error, which
// is the task's log: "<local date and time> (<pid>): <message>". A message
// with newlines of its own gets the prefix only before its first line.
// User-facing lines start with "Detected:", "Feature:", "Status Report:",
// "NOTE:", "WARNING:" or "ERROR:".
//
// Threads: main thread only; takes no lock, so a line of the runtime's timer
// thread may interleave with it.
#pragma once

// Writes one line: "%Y-%m-%d %H:%M:%S (pid): ", the formatted message and a
// newline. Returns the number of characters the message produced; 0 and
// nothing written when format is null.
int wrapper_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
