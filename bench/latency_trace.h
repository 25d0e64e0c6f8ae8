// Reading hyperwarden's start-up and end latencies from an strace record.
//
// hyperwarden runs under "strace -f --seccomp-bpf -ttt -T" with only a few
// system calls traced: exec, process and thread starts, sleeps, renames
// and exit. With the seccomp filter only those calls stop the tracee, so
// the tracing costs a few microseconds per VBoxManage run, not per system
// call. From the record:
//   - the exec of hyperwarden: the process's start;
//   - the first rename onto "vbox_checkpoint.xml": the bring-up's last
//     step; the next process the main thread starts is the state query of
//     the first pass of the supervision loop;
//   - the main thread's sleeps: the 0.1-second SIGALRM interrupts them,
//     so the interrupted pieces of one sleep are joined again (a piece
//     that asks for no more than the last one asked for, right after it
//     was interrupted, continues it);
//   - the main process's exit.
//
// Threads: any; plain functions.
#pragma once

#include <string>
#include <vector>

inline constexpr const char* LATENCY_STRACE = "/usr/bin/strace";

// strace's options, up to the program to run.
std::vector<std::string> latency_strace_arguments(const std::string& output_path);

struct TRACE_SLEEP {
  double start = 0;  // seconds since the epoch
  double end = 0;
  double requested = 0;  // what the first piece asked for
};

// One process the main thread started (a VBoxManage run through the
// shell): from the start to the shell's exit.
struct TRACE_COMMAND {
  double start = 0;
  double end = 0;
};

struct LATENCY_TRACE {
  double exec = 0;                      // hyperwarden's exec
  double checkpoint = 0;                // the bring-up's checkpoint rename
  double first_pass = 0;                // the first process started after it
  double exit = 0;                      // the main process's exit
  std::vector<TRACE_SLEEP> sleeps;      // the main thread's, in order
  std::vector<TRACE_COMMAND> commands;  // the main thread's children that ended, in order
};

// Reads an strace record; false with a reason when a landmark is missing.
bool read_latency_trace(const std::string& text, const std::string& program, LATENCY_TRACE& trace,
                        std::string& problem);

// Sleeps shorter than this are the runner's short naps while a shell
// ends, not sleeps of the protocol; they count as work.
inline constexpr double SHORTEST_PROTOCOL_SLEEP = 0.05;
// The end's prescribed waits: the clean-up's 5 seconds and the finish's 2.
inline constexpr double SHORTEST_END_WAIT = 1.5;
inline constexpr double END_WAITS = 5 + 2;

struct LATENCY_FIGURES {
  double start_up = 0;              // exec to first pass, minus its sleeps
  double start_up_sleeps = 0;       // what was taken out (requested lengths)
  double start_up_in_commands = 0;  // of start_up: inside the VBoxManage runs
  int start_up_commands = 0;
  double end = 0;         // completion file to exit, minus the end waits
  double end_waits = 0;   // what was taken out (requested lengths)
  double end_pacing = 0;  // shorter sleeps left in the end figure (the loop's pace)
};

// appeared: the completion file's modification time.
LATENCY_FIGURES latency_figures(const LATENCY_TRACE& trace, double appeared);
