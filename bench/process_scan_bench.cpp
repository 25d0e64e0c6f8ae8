// The cost of the process-table scan behind the VM's CPU time
// (process_tree_cpu_time), as the number of processes on the machine grows.
//
// Each benchmark fills the machine up to the given number of processes by
// forking children that only sleep, then times the call for a leaf process,
// as the VM process is in a real task: the whole table of the machine with
// the walk over it, and process_tree_cpu_time as hyperwarden calls it. The children die with this program
// (PR_SET_PDEATHSIG) even when it is killed, and are killed and reaped in
// order when it ends normally. The fitted complexity (BigO) tells whether
// the cost grows linearly with the number of processes.
//
//   process_scan_bench [--benchmark_repetitions=5] [google benchmark options]
//
// Threads: one; the children are forked before any timing starts.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <vector>

#include "runtime/process_table.h"

namespace {

// Processes on the machine now: the numeric entries of /proc.
int machine_process_count() {
  int count = 0;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      if (isdigit(static_cast<unsigned char>(entry->d_name[0]))) ++count;
    }
    closedir(proc);
  }
  return count;
}

// Sleeping children that make up the crowd of processes.
class PROCESS_CROWD {
 public:
  ~PROCESS_CROWD() { shrink_to(0); }

  // Forks children until the machine holds about total processes (other
  // users' processes come and go meanwhile). False when a fork failed.
  bool fill_machine_to(int total) {
    int missing = total - machine_process_count();
    for (int i = 0; i < missing; ++i) {
      pid_t parent = getpid();
      pid_t pid = fork();
      if (pid < 0) return false;
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);  // the parent died before prctl
        for (;;) pause();
      }
      children_.push_back(pid);
    }
    return true;
  }

  void shrink_to(size_t count) {
    while (children_.size() > count) {
      pid_t pid = children_.back();
      children_.pop_back();
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // A leaf of the machine's process tree, like the VM process.
  pid_t leaf() const { return children_.empty() ? getpid() : children_.front(); }

 private:
  std::vector<pid_t> children_;
};

PROCESS_CROWD& crowd() {
  static PROCESS_CROWD processes;
  return processes;
}

// Fills the machine to state.range(0) processes and times one call per
// iteration; the counters say how many processes there were and the time
// per process on the machine.
template <typename CALL>
void time_calls(benchmark::State& state, CALL call) {
  // When the machine already runs more (other work on it), the case runs
  // with what there is; the "processes" counter and the fit use the count
  // actually there.
  if (!crowd().fill_machine_to(static_cast<int>(state.range(0)))) {
    state.SkipWithError("fork failed");
    return;
  }
  pid_t leaf = crowd().leaf();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(call(leaf));
  }
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  int scanned = machine_process_count();
  state.counters["processes"] = scanned;
  state.counters["us_per_process"] =
      elapsed.count() * 1e6 / (static_cast<double>(state.iterations()) * scanned);
  state.SetComplexityN(scanned);
}

// The whole table of the machine and the walk over it: what the VM's CPU
// time costs where the kernel does not list children, and what every
// descendant_pids call (stopping or continuing the task's descendants)
// costs.
void BM_whole_table_tree_cpu_time(benchmark::State& state) {
  time_calls(state, [](pid_t pid) {
    PROC_TABLE table;
    procinfo_setup(table);
    return tree_cpu_time(table, pid);
  });
}

// The VM's CPU time as hyperwarden reads it (process_tree_cpu_time).
void BM_process_tree_cpu_time(benchmark::State& state) {
  time_calls(state, [](pid_t pid) { return process_tree_cpu_time(pid); });
}

// Ascending, so that the crowd only grows from one case to the next.
BENCHMARK(BM_whole_table_tree_cpu_time)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(5000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Complexity(benchmark::oN);
BENCHMARK(BM_process_tree_cpu_time)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  crowd().shrink_to(0);
  return 0;
}
