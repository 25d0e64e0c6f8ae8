// One task for the benchmarks: the real hyperwarden, started by the client
// simulator in a fresh slot directory under /tmp, against the VBoxManage
// substitute first on PATH with a VirtualBox home of its own, and the
// readings the benchmarks take of running processes (/proc).
//
//   BENCH_TASK task;
//   task.guest("0 guestlog booting\n");
//   task.start(HW_HYPERWARDEN, {}, 900);
//   task.wait_for_log("Setting checkpoint interval to", 60);
//   PROCESS_READING r = read_process(task.task_pid());
//   task.complete();          // the guest's completion file, written now
//   int outcome = task.wait();
//
// Threads: one.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// What /proc says about one process at one moment.
struct PROCESS_READING {
  bool found = false;
  double cpu_seconds = 0;           // utime + stime of the whole process, no children
  double children_cpu_seconds = 0;  // cutime + cstime: the children it has waited for
  double run_seconds = 0;           // the same from the scheduler, all live threads (ns precision)
  double main_thread_run_seconds = 0;  // the scheduler's time of the main thread alone
  long peak_resident_kib = 0;          // VmHWM
  long resident_kib = 0;               // VmRSS
};
PROCESS_READING read_process(pid_t pid);

// Starts program with args in directory (empty: ours) with the given
// environment, its output appended to output_path; -1 on failure.
pid_t spawn_process(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& environment, const std::string& output_path,
                    const std::string& directory = "");
// Waits for a child; its exit status, or 128 + the signal.
int wait_process(pid_t pid);

double wall_seconds();  // seconds since the epoch, microsecond resolution
void sleep_for(double seconds);
std::string read_text_file(const std::string& path);

class BENCH_TASK {
 public:
  BENCH_TASK();
  // Ends a task still running and removes the directory (unless keep()).
  ~BENCH_TASK();
  BENCH_TASK(const BENCH_TASK&) = delete;
  BENCH_TASK& operator=(const BENCH_TASK&) = delete;

  const std::string& root() const { return root_; }
  const std::string& slot() const { return slot_; }
  void keep() { keep_ = true; }

  // Adds elements to the job file.
  void job_elements(const std::string& elements) const;
  // The guest's script (in the shared directory); none: it boots and idles.
  void guest(const std::string& script) const;
  // The environment of the simulator, the task and VBoxManage.
  std::vector<std::string> environment() const;

  // Starts the simulator with program as the task (its arguments follow).
  bool start(const std::string& program, const std::vector<std::string>& args, double time_limit);
  // The task's process id (from the simulator's transcript); 0 when it has
  // not started within timeout seconds.
  pid_t task_pid(double timeout = 30) const;
  bool wait_for_log(const std::string& part, double timeout) const;
  std::string log() const;
  // The machine hyperwarden created ("Create VM. (NAME, slot#...").
  std::string machine_name() const;
  std::string vm_log_path() const;
  // Writes the completion file the guest would write ("0\n", through a
  // rename, as the substitute's guest does).
  void complete() const;
  // Waits for the simulator; its exit code.
  int wait();
  bool running() const { return simulator_ > 0; }
  // hyperwarden's exit status from the transcript, -1 when unknown.
  int task_exit_status() const;
  // State queries in the substitute's command log, per working directory.
  int state_queries_from(const std::string& directory) const;
  // Every VBoxManage run in the substitute's command log from directory.
  int commands_from(const std::string& directory) const;
  // Runs the substitute with args in root() (not counted as the task's);
  // its exit status.
  int vboxmanage(const std::vector<std::string>& args) const;

 private:
  std::string root_, slot_, vbox_home_, bin_, transcript_;
  pid_t simulator_ = -1;
  bool keep_ = false;
};
