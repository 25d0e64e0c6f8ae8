// Measurements of hyperwarden at work: the real program under the client
// simulator against the VBoxManage substitute, which answers at once.
//
//   supervision_bench overhead [SECONDS]   (default 600)
//     A supervised run of an idle guest. Once the supervision loop runs,
//     the floor program (bench/floor.cpp) starts beside it on the same
//     machine and the same VM log; both are read from /proc at the start
//     and the end of a window of SECONDS. Prints the CPU time (user plus
//     system, the process alone, without its VBoxManage children) of each
//     in the window, their ratio, hyperwarden's CPU per hour and share of
//     one core, and its peak resident memory (VmHWM) over the whole run,
//     read until just before it exits. The guest's completion file then
//     ends the task.
//
//   supervision_bench latency [RUNS]        (default 10)
//     Runs a task whose guest writes its completion file after a few
//     seconds, with hyperwarden's main thread and its children traced by
//     strace (time stamps, sleeps, process starts; see latency_trace.h).
//     Start-up latency: from hyperwarden's exec to the start of the first
//     pass of the supervision loop, minus the sleeps of the start-up.
//     End latency: from the completion file's modification time to the
//     process's exit, minus the clean-up wait (5 s) and the finish wait
//     (2 s).
//
// Options after the mode: --keep (leave the task directories in /tmp),
// --hyperwarden PATH (another build of it, e.g. a release build).
//
// Threads: one.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_task.h"
#include "bench/latency_trace.h"

namespace {

bool keep_directories = false;
std::string hyperwarden_program = HW_HYPERWARDEN;

// Marks the end of the first pass: the preferences are applied there.
const char* const kFirstPassDone = "Setting checkpoint interval to";

int overhead(double seconds) {
  BENCH_TASK task;
  if (keep_directories) task.keep();
  task.guest("0 guestlog booting\n");
  if (!task.start(hyperwarden_program, {}, seconds + 600)) return 1;
  pid_t hyperwarden = task.task_pid();
  if (!hyperwarden || !task.wait_for_log(kFirstPassDone, 120)) {
    fprintf(stderr, "bench: the supervision loop did not start\n%s", task.log().c_str());
    return 1;
  }
  std::string floor_directory = task.root();
  pid_t floor = spawn_process(HW_FLOOR, {task.machine_name(), task.vm_log_path()},
                              task.environment(), task.root() + "/floor.txt", floor_directory);
  sleep_for(1);  // both in their steady state
  PROCESS_READING hw_start = read_process(hyperwarden);
  PROCESS_READING floor_start = read_process(floor);
  double window_start = wall_seconds();
  fprintf(stderr, "bench: hyperwarden %d and floor %d side by side for %.0f s\n", hyperwarden,
          floor, seconds);
  for (double left = seconds; left > 0; left -= 60) {
    sleep_for(std::min(left, 60.0));
    if (left > 60) fprintf(stderr, "bench: %.0f s to go\n", left - 60);
  }
  PROCESS_READING hw_end = read_process(hyperwarden);
  PROCESS_READING floor_end = read_process(floor);
  double window = wall_seconds() - window_start;
  kill(floor, SIGTERM);
  wait_process(floor);
  int floor_queries = task.state_queries_from(floor_directory);
  int hw_queries = task.state_queries_from(task.slot());

  // Completion; the last reading before the process goes is the whole run.
  task.complete();
  PROCESS_READING hw_last = hw_end;
  for (PROCESS_READING r; (r = read_process(hyperwarden)).found; sleep_for(0.01)) hw_last = r;
  int outcome = task.wait();

  if (!hw_start.found || !hw_end.found || !floor_start.found || !floor_end.found) {
    fprintf(stderr, "bench: a process ended during the window\n%s", task.log().c_str());
    return 1;
  }
  double hw_cpu = hw_end.cpu_seconds - hw_start.cpu_seconds;
  double floor_cpu = floor_end.cpu_seconds - floor_start.cpu_seconds;
  double hw_run = hw_end.run_seconds - hw_start.run_seconds;
  double floor_run = floor_end.run_seconds - floor_start.run_seconds;
  printf("window_seconds: %.1f\n", window);
  printf("hyperwarden_cpu_seconds: %.2f\n", hw_cpu);
  printf("floor_cpu_seconds: %.2f\n", floor_cpu);
  printf("ratio: %.3f\n", floor_cpu > 0 ? hw_cpu / floor_cpu : 0);
  printf("hyperwarden_run_seconds_schedstat: %.3f\n", hw_run);
  printf("floor_run_seconds_schedstat: %.3f\n", floor_run);
  printf("ratio_schedstat: %.3f\n", floor_run > 0 ? hw_run / floor_run : 0);
  double hw_main = hw_end.main_thread_run_seconds - hw_start.main_thread_run_seconds;
  double floor_main = floor_end.main_thread_run_seconds - floor_start.main_thread_run_seconds;
  printf("main_thread_run_seconds_hyperwarden_floor: %.3f %.3f (ratio %.3f)\n", hw_main, floor_main,
         floor_main > 0 ? hw_main / floor_main : 0);
  printf("other_threads_run_seconds_hyperwarden_floor: %.3f %.3f (ratio %.3f)\n", hw_run - hw_main,
         floor_run - floor_main,
         floor_run > floor_main ? (hw_run - hw_main) / (floor_run - floor_main) : 0);
  printf("hyperwarden_cpu_per_hour_seconds: %.2f\n", hw_cpu / window * 3600);
  printf("floor_cpu_per_hour_seconds: %.2f\n", floor_cpu / window * 3600);
  printf("hyperwarden_share_of_one_core_percent: %.3f\n", hw_cpu / window * 100);
  printf("hyperwarden_whole_run_cpu_seconds: %.2f\n", hw_last.cpu_seconds);
  printf("hyperwarden_peak_resident_kib: %ld\n", hw_last.peak_resident_kib);
  printf("floor_peak_resident_kib: %ld\n", floor_end.peak_resident_kib);
  printf("state_queries_hyperwarden_floor: %d %d\n", hw_queries, floor_queries);
  printf("task_outcome: %d exit_status %d\n", outcome, task.task_exit_status());
  return outcome == 0 ? 0 : 1;
}

struct LATENCY_RUN {
  // Traced: the figures and what was taken out.
  LATENCY_FIGURES traced;
  // Untraced: exec to the checkpoint's rename, and completion file to exit.
  double start_up_total = 0;
  double end_total = 0;
};

// The completion file's modification time; 0 when it is not there.
double completion_time(const BENCH_TASK& task) {
  struct stat completion;
  if (stat((task.slot() + "/shared/finished").c_str(), &completion) != 0) return 0;
  return completion.st_mtim.tv_sec + completion.st_mtim.tv_nsec / 1e9;
}

// The guest writes its completion file after guest second 4 (the loop runs
// well before), at a tenth of a second more in each run, so that the runs
// meet the loop at every point of its one-second pace.
std::string completing_guest(int run) {
  char script[128];
  snprintf(script, sizeof script, "0 guestlog booting\n%.1f write finished \"0\\n\"\n",
           4 + 0.1 * (run % 10));
  return script;
}

bool traced_run(int run, LATENCY_FIGURES& figures) {
  BENCH_TASK task;
  if (keep_directories) task.keep();
  task.guest(completing_guest(run));
  std::string trace_path = task.root() + "/strace.txt";
  std::vector<std::string> args = latency_strace_arguments(trace_path);
  args.push_back(hyperwarden_program);
  if (!task.start(LATENCY_STRACE, args, 120)) return false;
  int outcome = task.wait();
  double appeared = completion_time(task);
  if (outcome != 0 || appeared == 0) {
    fprintf(stderr, "bench: the traced task did not complete (%d)\n%s", outcome,
            task.log().c_str());
    return false;
  }
  LATENCY_TRACE trace;
  std::string problem;
  if (!read_latency_trace(read_text_file(trace_path), hyperwarden_program, trace, problem)) {
    fprintf(stderr, "bench: %s\n", problem.c_str());
    task.keep();
    return false;
  }
  figures = latency_figures(trace, appeared);
  return true;
}

// The same task without tracing: the time just before hyperwarden's exec
// (stamp_exec), the checkpoint's rename seen through inotify, and the exit
// seen through a pidfd.
bool untraced_run(int run, double& start_up_total, double& end_total) {
  BENCH_TASK task;
  if (keep_directories) task.keep();
  task.guest(completing_guest(run));
  int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0 || inotify_add_watch(watch, task.slot().c_str(), IN_MOVED_TO) < 0) {
    perror("bench: inotify");
    return false;
  }
  std::string stamp_path = task.root() + "/exec_time";
  if (!task.start(HW_STAMP_EXEC, {stamp_path, hyperwarden_program}, 120)) return false;
  pid_t pid = task.task_pid();
  int exit_watch = pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
  if (exit_watch < 0) {
    perror("bench: pidfd_open");
    close(watch);
    return false;
  }
  double checkpoint = 0, exited = 0;
  while (exited == 0) {
    pollfd watched[2] = {{watch, POLLIN, 0}, {exit_watch, POLLIN, 0}};
    if (poll(watched, 2, 120 * 1000) <= 0) break;
    double now = wall_seconds();
    if (watched[0].revents & POLLIN) {
      alignas(inotify_event) char buffer[4096];
      ssize_t n = read(watch, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        auto* event = reinterpret_cast<inotify_event*>(buffer + at);
        if (checkpoint == 0 && event->len && strcmp(event->name, "vbox_checkpoint.xml") == 0) {
          checkpoint = now;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    if (watched[1].revents & POLLIN) exited = now;
  }
  close(watch);
  close(exit_watch);
  int outcome = task.wait();
  double exec_time = atof(read_text_file(stamp_path).c_str());
  double appeared = completion_time(task);
  if (outcome != 0 || checkpoint == 0 || exited == 0 || appeared == 0 || exec_time == 0) {
    fprintf(stderr, "bench: the untraced task did not complete (%d)\n%s", outcome,
            task.log().c_str());
    return false;
  }
  start_up_total = checkpoint - exec_time;
  end_total = exited - appeared;
  return true;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double largest(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

int latency(int runs) {
  std::vector<double> traced_start_ups, traced_ends, start_ups, ends, own_start_ups;
  for (int i = 0; i < runs; ++i) {
    LATENCY_FIGURES traced;
    double start_up_total = 0, end_total = 0;
    if (!traced_run(i, traced) || !untraced_run(i, start_up_total, end_total)) return 1;
    // The start-up's sleeps are the traced run's (whole seconds here: the
    // waits for the VM's process id); the end's are the prescribed 5 + 2 s.
    double start_up = start_up_total - traced.start_up_sleeps;
    double end = end_total - END_WAITS;
    printf(
        "run %d traced:   start_up_ms %6.1f (sleeps taken out %.3f s; %d VBoxManage runs"
        " %.1f ms of it, hyperwarden's own %.1f ms)  end_ms %6.1f (waits taken out %.3f s,"
        " loop pacing in it %.3f s)\n",
        i + 1, traced.start_up * 1e3, traced.start_up_sleeps, traced.start_up_commands,
        traced.start_up_in_commands * 1e3, (traced.start_up - traced.start_up_in_commands) * 1e3,
        traced.end * 1e3, traced.end_waits, traced.end_pacing);
    printf("run %d untraced: start_up_ms %6.1f  end_ms %6.1f\n", i + 1, start_up * 1e3, end * 1e3);
    fflush(stdout);
    traced_start_ups.push_back(traced.start_up);
    own_start_ups.push_back(traced.start_up - traced.start_up_in_commands);
    traced_ends.push_back(traced.end);
    start_ups.push_back(start_up);
    ends.push_back(end);
  }
  printf(
      "start_up_latency_ms untraced median %.1f max %.1f; traced median %.1f max %.1f (%d runs)\n",
      median(start_ups) * 1e3, largest(start_ups) * 1e3, median(traced_start_ups) * 1e3,
      largest(traced_start_ups) * 1e3, runs);
  printf("start_up_own_ms (traced, outside the VBoxManage runs) median %.1f max %.1f\n",
         median(own_start_ups) * 1e3, largest(own_start_ups) * 1e3);
  printf("end_latency_ms untraced median %.1f max %.1f; traced median %.1f max %.1f (%d runs)\n",
         median(ends) * 1e3, largest(ends) * 1e3, median(traced_ends) * 1e3,
         largest(traced_ends) * 1e3, runs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto keep = std::find(args.begin(), args.end(), "--keep");
  if (keep != args.end()) {
    keep_directories = true;
    args.erase(keep);
  }
  auto program = std::find(args.begin(), args.end(), "--hyperwarden");
  if (program != args.end() && program + 1 != args.end()) {
    hyperwarden_program = *(program + 1);
    args.erase(program, program + 2);
  }
  if (!args.empty() && args[0] == "overhead") {
    return overhead(args.size() > 1 ? atof(args[1].c_str()) : 600);
  }
  if (!args.empty() && args[0] == "latency") {
    return latency(args.size() > 1 ? atoi(args[1].c_str()) : 10);
  }
  fprintf(stderr,
          "usage: supervision_bench overhead [SECONDS] | latency [RUNS]"
          " [--keep] [--hyperwarden PATH]\n");
  return 2;
}
