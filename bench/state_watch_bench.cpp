// The cost and the reaction time of the two ways of learning the machine's
// state, side by side on the same machine at the same time: asking
// VirtualBox every second (the default) and every minute with the VM log
// and the VM process watched (<state_poll_interval>60</state_poll_interval>).
//
//   state_watch_bench [SECONDS] [CHANGES]   (defaults 600 and 20)
//
// 1. Two supervised tasks of an idle guest, one of each mode, run side by
//    side; over a window of SECONDS once both loops run, per supervised
//    hour: the VBoxManage runs each task made, hyperwarden's own CPU time
//    and that of its children (the VBoxManage runs it waited for,
//    cutime + cstime), and the peak resident memory (VmHWM) of each.
// 2. In the same tasks, CHANGES pauses from outside (controlvm pause, run by
//    the bench at a random point of the loop's second): the delay from the
//    command's return to the task log's "VM state change detected" line for
//    the pause (hyperwarden then resumes the machine).
// 3. CHANGES fresh task pairs in which the guest shuts down (controlvm
//    acpipowerbutton) and CHANGES in which the VM process is killed: the
//    delay from the change to the end's line in the task log ("ERROR: The
//    machine stopped without writing its completion file ...", "VM
//    Premature Shutdown Detected.").
// Each delay is printed as median and worst; the bench polls the task log
// every 2 ms, which bounds its resolution.
//
// Threads: one.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_task.h"

namespace {

const char* const kFirstPassDone = "Setting checkpoint interval to";
const char* const kWatched = "<state_poll_interval>60</state_poll_interval>";
const char* const kModes[2] = {"every second", "watched, asking every 60 s"};

std::mt19937 random_source(12345);

// A random point in the loop's second.
void random_pause() {
  sleep_for(0.5 + std::uniform_real_distribution<double>(0, 1)(random_source));
}

int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Waits until the task log holds part more than `before` times; the time
// it was seen, 0 after timeout seconds.
double seen_at(const BENCH_TASK& task, const std::string& part, int before, double timeout) {
  double deadline = wall_seconds() + timeout;
  while (wall_seconds() < deadline) {
    if (occurrences(task.log(), part) > before) return wall_seconds();
    sleep_for(0.002);
  }
  return 0;
}

bool start_task(BENCH_TASK& task, bool watched, double time_limit) {
  if (watched) task.job_elements(kWatched);
  return task.start(HW_HYPERWARDEN, {}, time_limit);
}

bool wait_first_pass(const BENCH_TASK& task) {
  if (task.task_pid() && task.wait_for_log(kFirstPassDone, 120)) return true;
  fprintf(stderr, "bench: the supervision loop did not start\n%s", task.log().c_str());
  return false;
}

struct DELAYS {
  std::vector<double> values;
  void add(double seconds) { values.push_back(seconds); }
  double median() const {
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  double worst() const {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
  }
};

void print_delays(const char* change, const DELAYS (&delays)[2]) {
  for (int mode = 0; mode < 2; ++mode) {
    printf("delay_ms %-22s %-28s median %7.1f worst %7.1f (%zu changes)\n", change, kModes[mode],
           delays[mode].median() * 1e3, delays[mode].worst() * 1e3, delays[mode].values.size());
  }
}

// Parts 1 and 2.
bool overhead_and_pauses(double seconds, int changes) {
  BENCH_TASK tasks[2];
  for (int mode = 0; mode < 2; ++mode) {
    tasks[mode].guest("0 guestlog booting\n");
    if (!start_task(tasks[mode], mode == 1, seconds + 60.0 * changes + 600)) return false;
  }
  for (BENCH_TASK& task : tasks) {
    if (!wait_first_pass(task)) return false;
  }
  sleep_for(2);
  PROCESS_READING start[2], end[2];
  int commands_start[2];
  for (int mode = 0; mode < 2; ++mode) {
    start[mode] = read_process(tasks[mode].task_pid());
    commands_start[mode] = tasks[mode].commands_from(tasks[mode].slot());
  }
  double window_start = wall_seconds();
  fprintf(stderr, "bench: two tasks side by side for %.0f s\n", seconds);
  for (double left = seconds; left > 0; left -= 60) {
    sleep_for(std::min(left, 60.0));
    if (left > 60) fprintf(stderr, "bench: %.0f s to go\n", left - 60);
  }
  double window = wall_seconds() - window_start;
  for (int mode = 0; mode < 2; ++mode) {
    end[mode] = read_process(tasks[mode].task_pid());
    if (!start[mode].found || !end[mode].found) {
      fprintf(stderr, "bench: a task ended during the window\n%s", tasks[mode].log().c_str());
      return false;
    }
    double per_hour = 3600 / window;
    int commands = tasks[mode].commands_from(tasks[mode].slot()) - commands_start[mode];
    printf("mode: %s\n", kModes[mode]);
    printf("  vboxmanage_runs_per_hour: %.0f (%d in %.0f s)\n", commands * per_hour, commands,
           window);
    printf("  hyperwarden_cpu_per_hour_seconds: %.2f\n",
           (end[mode].cpu_seconds - start[mode].cpu_seconds) * per_hour);
    printf("  children_cpu_per_hour_seconds: %.2f\n",
           (end[mode].children_cpu_seconds - start[mode].children_cpu_seconds) * per_hour);
    printf("  peak_resident_kib: %ld\n", end[mode].peak_resident_kib);
  }
  fflush(stdout);

  const std::string paused = "new = 'paused')";
  const std::string running = "new = 'running')";
  DELAYS delays[2];
  for (int change = 0; change < changes; ++change) {
    for (int mode = 0; mode < 2; ++mode) {
      BENCH_TASK& task = tasks[mode];
      std::string log = task.log();
      int paused_before = occurrences(log, paused), running_before = occurrences(log, running);
      random_pause();
      if (task.vboxmanage({"controlvm", task.machine_name(), "pause"}) != 0) {
        fprintf(stderr, "bench: controlvm pause failed\n");
        return false;
      }
      double changed = wall_seconds();
      double acted = seen_at(task, paused, paused_before, 30);
      if (acted == 0 || seen_at(task, running, running_before, 30) == 0) {
        fprintf(stderr, "bench: the pause was not acted on\n%s", task.log().c_str());
        return false;
      }
      delays[mode].add(acted - changed);
    }
  }
  print_delays("pause from outside", delays);
  for (BENCH_TASK& task : tasks) {
    task.complete();
    task.wait();
  }
  return true;
}

// Part 3: one kind of change, in fresh task pairs.
bool ends(const char* change_name, bool kill_process, int changes) {
  // The bench's job names a completion file, which the guest did not write.
  const char* end_line = kill_process ? "VM Premature Shutdown Detected."
                                      : "The machine stopped without writing its completion file";
  DELAYS delays[2];
  for (int change = 0; change < changes; ++change) {
    BENCH_TASK tasks[2];
    for (int mode = 0; mode < 2; ++mode) {
      if (!start_task(tasks[mode], mode == 1, 180)) return false;
    }
    for (BENCH_TASK& task : tasks) {
      if (!wait_first_pass(task)) return false;
    }
    for (int mode = 0; mode < 2; ++mode) {
      BENCH_TASK& task = tasks[mode];
      random_pause();
      if (kill_process) {
        std::string log = read_text_file(task.vm_log_path());
        size_t at = log.find("Process ID: ");
        pid_t vm = at == std::string::npos ? 0 : atoi(log.c_str() + at + 12);
        if (vm <= 0 || kill(vm, SIGKILL) != 0) {
          fprintf(stderr, "bench: no VM process to kill\n");
          return false;
        }
      } else if (task.vboxmanage({"controlvm", task.machine_name(), "acpipowerbutton"}) != 0) {
        fprintf(stderr, "bench: controlvm acpipowerbutton failed\n");
        return false;
      }
      double changed = wall_seconds();
      double acted = seen_at(task, end_line, 0, 30);
      if (acted == 0) {
        fprintf(stderr, "bench: the change was not acted on\n%s", task.log().c_str());
        return false;
      }
      delays[mode].add(acted - changed);
    }
    for (BENCH_TASK& task : tasks) task.wait();
  }
  print_delays(change_name, delays);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 600;
  int changes = argc > 2 ? atoi(argv[2]) : 20;
  if (seconds <= 0 || changes <= 0) {
    fprintf(stderr, "usage: state_watch_bench [SECONDS] [CHANGES]\n");
    return 2;
  }
  if (!overhead_and_pauses(seconds, changes)) return 1;
  fflush(stdout);
  if (!ends("guest shutdown", false, changes)) return 1;
  fflush(stdout);
  if (!ends("VM process killed", true, changes)) return 1;
  return 0;
}
