// Diagnostics: the task's standard error appended to stderr.txt of the
// slot directory, and a crash handler that writes the signal, a stack trace
// and "Exiting..." before ending the process with status 193 (or with the
// status of an exit already under way).
//
// Threads: quarn_setup_diagnostics runs on the main thread before any other
// thread exists; the crash handler runs on whichever thread got the signal.
#pragma once

// Flag bits of quarn_setup_diagnostics.
constexpr int DIAG_SAVE_STDERR = 0x8;        // copy stderr.txt to stderr.old first
constexpr int DIAG_SAVE_STDOUT = 0x10;       // copy stdout.txt to stdout.old first
constexpr int DIAG_APPEND_STDERR = 0x20;     // stderr appended to stderr.txt, unbuffered
constexpr int DIAG_APPEND_STDOUT = 0x40;     // stdout appended to stdout.txt
constexpr int DIAG_TRUNCATE_STDERR = 0x80;   // stderr to a truncated stderr.txt, unbuffered
constexpr int DIAG_TRUNCATE_STDOUT = 0x100;  // stdout to a truncated stdout.txt
constexpr int DIAG_ALWAYS_SET = 0x1000;      // added by quarn_setup_diagnostics
constexpr int DIAG_HOME_DIRECTORY = 0x2000;  // files in $HOME/.QUARN instead of here
// What hyperwarden (and the runtime's own start-up) passes.
constexpr int DIAG_DEFAULT_FLAGS = 0x227;

// Redirects the streams as the flags ask and installs quarn_catch_signal
// for SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS and SIGPIPE (except where
// the signal is ignored). 0; -178 when called twice or when append and
// truncate are asked for one stream; -108 when a stream cannot be
// reopened (then no handler is installed).
int quarn_setup_diagnostics(int flags);

// Whether quarn_setup_diagnostics has run (and no exit has begun).
bool diagnostics_set_up();

// Exit path hooks (runtime_exit): the set-up is over, and a crash from
// here on ends the process with status.
void diagnostics_exit_begins(int status);

// Records that the client aborted the task.
void diagnostics_note_aborted_by_client();

// The crash handler. SIGHUP and SIGPIPE leave one line and return; every
// other signal writes its line, "Stack trace (<n> frames):" and the frames,
// powers the machine off when one was prepared (lib/crash_stop.h), writes
// "Exiting..." and ends the process.
extern "C" void quarn_catch_signal(int signal_number);
