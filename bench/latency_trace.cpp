// Start-up and end latencies from an strace record of hyperwarden.
#include "bench/latency_trace.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>

namespace {

// One traced call, its pieces joined when strace split it.
struct TRACE_CALL {
  // With strace -f this is the thread's own id, so comparing it with the main process's id picks
  // out the main thread alone.
  long pid = 0;
  double start = 0;
  double duration = 0;
  std::string text;  // "name(arguments) = result"
};

// Returns true only when call holds a complete call. The first half of a split call is put in
// unfinished under its thread and gives false; the second half completes it. One entry per thread
// is enough, as a thread is in one system call at a time.
bool parse_call(const std::string& line, std::map<long, TRACE_CALL>& unfinished, TRACE_CALL& call) {
  std::istringstream in(line);
  long pid = 0;
  double stamp = 0;
  if (!(in >> pid >> stamp)) return false;
  std::string rest;
  std::getline(in, rest);
  rest.erase(0, rest.find_first_not_of(' '));
  const std::string unfinished_mark = " <unfinished ...>";
  if (rest.size() >= unfinished_mark.size() &&
      rest.compare(rest.size() - unfinished_mark.size(), unfinished_mark.size(), unfinished_mark) ==
          0) {
    unfinished[pid] = {pid, stamp, 0, rest.substr(0, rest.size() - unfinished_mark.size())};
    return false;
  }
  if (rest.rfind("<... ", 0) == 0) {
    size_t resumed = rest.find(" resumed>");
    auto begun = unfinished.find(pid);
    if (resumed == std::string::npos || begun == unfinished.end()) return false;
    // The stamp of the first half is kept, because the call began there; the resumed line's stamp
    // is later.
    call = begun->second;
    unfinished.erase(begun);
    // The 9 is the length of " resumed>", so the joined text reads as if the call had never been
    // split.
    call.text += rest.substr(resumed + 9);
  } else {
    call = {pid, stamp, 0, rest};
  }
  // The last " <" opens the time that -T appends: "... = 0 <0.100123>" gives 0.100123. Without it
  // the duration stays 0.
  size_t open = call.text.rfind(" <");
  if (open != std::string::npos && call.text.back() == '>') {
    call.duration = atof(call.text.c_str() + open + 2);
  }
  return true;
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// The first {tv_sec=S, tv_nsec=N} of a sleep call.
double requested_seconds(const std::string& text) {
  // The first match is the requested time; a remaining time, if printed, comes after it.
  // {tv_sec=1, tv_nsec=500000000} gives 1.5.
  size_t sec = text.find("tv_sec=");
  size_t nsec = text.find("tv_nsec=");
  if (sec == std::string::npos || nsec == std::string::npos) return 0;
  return atof(text.c_str() + sec + 7) + atof(text.c_str() + nsec + 8) / 1e9;
}

// A completed sleep ends in ") = 0". One cut short by a signal shows "?" or -1 after the equals
// sign.
bool interrupted(const std::string& text) {
  size_t result = text.rfind(") = ");
  return result != std::string::npos && text.compare(result + 4, 1, "0") != 0;
}

}  // namespace

// The trace list has to hold the calls that read_latency_trace looks for. The signal lines are
// turned off, as SIGALRM would add one every 0.1 second.
std::vector<std::string> latency_strace_arguments(const std::string& output_path) {
  return {"-f",
          "--seccomp-bpf",
          "-ttt",
          "-T",
          "-e",
          "signal=none",
          "-e",
          "trace=execve,clone,clone3,fork,vfork,clock_nanosleep,nanosleep,rename,renameat,"
          "renameat2,exit_group",
          "-o",
          output_path};
}

// Goes through the record once, skipping calls until the exec of program, and then follows the
// main thread. The program must be written exactly as it was passed to execve. The caller has to
// pass problem in empty, since the result is whether it still is.
bool read_latency_trace(const std::string& text, const std::string& program, LATENCY_TRACE& trace,
                        std::string& problem) {
  trace = LATENCY_TRACE();
  std::map<long, TRACE_CALL> unfinished;
  std::istringstream lines(text);
  long main_pid = 0;
  bool last_sleep_interrupted = false;
  bool last_was_sleep = false;
  std::map<long, double> started, ended;  // the main thread's children
  for (std::string line; std::getline(lines, line);) {
    // "PID STAMP +++ exited with N +++"
    if (line.find(" +++ exited with ") != std::string::npos ||
        line.find(" +++ killed by ") != std::string::npos) {
      std::istringstream in(line);
      long pid = 0;
      double stamp = 0;
      if (!(in >> pid >> stamp)) continue;
      if (pid == main_pid) trace.exit = stamp;
      // Kept for every process, as the main thread's children are matched with their ends only
      // after the loop.
      ended[pid] = stamp;
      continue;
    }
    TRACE_CALL call;
    if (!parse_call(line, unfinished, call)) continue;
    if (main_pid == 0) {
      if (starts_with(call.text, "execve(\"" + program + "\"")) {
        main_pid = call.pid;
        trace.exec = call.start;
      }
      continue;
    }
    if (call.pid != main_pid) continue;
    bool is_sleep =
        starts_with(call.text, "clock_nanosleep(") || starts_with(call.text, "nanosleep(");
    if (is_sleep) {
      double requested = requested_seconds(call.text);
      // If a 1-second sleep is interrupted after 0.1 second, the next piece asks for about 0.9, so
      // it continues that sleep: only the end moves, and requested stays 1. The 1e-6 absorbs
      // rounding.
      bool continues = last_was_sleep && last_sleep_interrupted && !trace.sleeps.empty() &&
                       requested <= trace.sleeps.back().requested + 1e-6;
      if (continues) {
        trace.sleeps.back().end = call.start + call.duration;
      } else {
        trace.sleeps.push_back({call.start, call.start + call.duration, requested});
      }
      last_sleep_interrupted = interrupted(call.text);
    } else if (trace.checkpoint == 0 && starts_with(call.text, "rename") &&
               call.text.find("\"vbox_checkpoint.xml\")") != std::string::npos) {
      trace.checkpoint = call.start;
    } else if (starts_with(call.text, "clone(") || starts_with(call.text, "fork(") ||
               starts_with(call.text, "vfork(")) {
      size_t result = call.text.rfind(") = ");
      // The result of the call is the child's process id, the key under which its end is recorded.
      if (result != std::string::npos) started[atol(call.text.c_str() + result + 4)] = call.start;
      if (trace.checkpoint != 0 && trace.first_pass == 0) trace.first_pass = call.start;
    }
    // Another call of the main thread in between breaks the chain, so a later sleep starts a new
    // entry.
    last_was_sleep = is_sleep;
  }
  for (const auto& [pid, start] : started) {
    auto end = ended.find(pid);
    if (end != ended.end()) trace.commands.push_back({start, end->second});
  }
  // A time of 0 means not seen. The landmarks are tested in the order they occur, so the reason
  // names the first one missing.
  if (main_pid == 0)
    problem = "no exec of " + program + " in the trace";
  else if (trace.checkpoint == 0)
    problem = "no checkpoint written in the trace";
  else if (trace.first_pass == 0)
    problem = "no supervision pass in the trace";
  else if (trace.exit == 0)
    problem = "no exit in the trace";
  return problem.empty();
}

// Sleeps are taken out at their requested length, so any oversleeping stays in the figures. With
// exec at 100, first pass at 108 and one 5-second sleep between them, start_up is 3.
LATENCY_FIGURES latency_figures(const LATENCY_TRACE& trace, double appeared) {
  LATENCY_FIGURES figures;
  for (const TRACE_SLEEP& sleep : trace.sleeps) {
    if (sleep.requested < SHORTEST_PROTOCOL_SLEEP) continue;
    if (sleep.start >= trace.exec && sleep.end <= trace.first_pass) {
      figures.start_up_sleeps += sleep.requested;
    }
    if (sleep.end > appeared && sleep.start < trace.exit) {
      // Only a long wait begun after the file appeared is taken out of the end. For other sleeps
      // just the part after that moment counts as pacing: with the file at 200.0, a sleep from
      // 199.4 to 200.4 adds 0.4.
      if (sleep.requested >= SHORTEST_END_WAIT && sleep.start >= appeared) {
        figures.end_waits += sleep.requested;
      } else {
        figures.end_pacing += sleep.end - std::max(sleep.start, appeared);
      }
    }
  }
  for (const TRACE_COMMAND& command : trace.commands) {
    // The state query that marks the first pass starts at first_pass itself, so it is not counted
    // here.
    if (command.start >= trace.exec && command.end <= trace.first_pass) {
      figures.start_up_in_commands += command.end - command.start;
      ++figures.start_up_commands;
    }
  }
  figures.start_up = trace.first_pass - trace.exec - figures.start_up_sleeps;
  figures.end = trace.exit - appeared - figures.end_waits;
  return figures;
}
