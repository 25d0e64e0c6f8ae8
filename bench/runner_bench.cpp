// The VBoxManage runner's own cost per call, beyond the tool's run time.
//
// Every iteration runs the substitute's trivial command ("VBoxManage -q
// --version") once directly (fork, exec of the binary, its output through
// a pipe, waitpid) and once through the runner, and times both; pairing
// them in one loop keeps the machine's drift out of the difference. The
// counters are milliseconds per call:
//   direct_ms     fork and exec of the binary itself
//   shell_ms      fork and exec of /bin/sh -c "<command> 2>&1" (what the
//                 runner starts; the difference to direct_ms is the shell)
//   runner_ms     the real COMMAND_RUNNER (real_command_runner)
//   full_ms       run_vboxmanage (prefix, runner, result-code parsing)
//   overhead_ms   runner_ms - direct_ms: the runner's own cost per call
//   full_overhead_ms   full_ms - direct_ms
// and the CPU time this process spends per call (getrusage RUSAGE_SELF,
// so the children's own time is not in it): runner_self_cpu_ms,
// direct_self_cpu_ms.
//
//   runner_bench [--benchmark_repetitions=5] [google benchmark options]
//
// The substitute is put first on PATH and gets a VirtualBox home of its
// own under /tmp, removed at the end.
//
// Threads: one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "hypervisor/vboxmanage_runner.h"
#include "lib/clock.h"

namespace {

const char* const kCommand = "VBoxManage -q --version";

double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double self_cpu_seconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

// Runs program with argv, standard output and error into a pipe read to its
// end; returns the bytes read (so that the work cannot be left out).
size_t run_direct(const char* program, char* const argv[]) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return 0;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(ends[1], 1);
    dup2(ends[1], 2);
    execv(program, argv);
    _exit(127);
  }
  close(ends[1]);
  size_t total = 0;
  char buffer[4096];
  for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    total += static_cast<size_t>(n);
  }
  close(ends[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return total;
}

// The substitute first on PATH, with a VirtualBox home of its own.
class SUBSTITUTE_HOME {
 public:
  SUBSTITUTE_HOME() {
    char pattern[] = "/tmp/hw_runner_bench_XXXXXX";
    if (mkdtemp(pattern)) home_ = pattern;
    setenv("VBOX_USER_HOME", home_.c_str(), 1);
    std::string directory = std::filesystem::path(HW_VBOXMANAGE).parent_path();
    const char* path = getenv("PATH");
    setenv("PATH", (directory + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }
  ~SUBSTITUTE_HOME() {
    std::error_code ignored;
    if (!home_.empty()) std::filesystem::remove_all(home_, ignored);
  }

 private:
  std::string home_;
};

void BM_runner_against_direct_exec(benchmark::State& state) {
  char name[] = "VBoxManage", quiet[] = "-q", version[] = "--version";
  char* tool_argv[] = {name, quiet, version, nullptr};
  std::string shell_line = std::string(kCommand) + " 2>&1";
  char sh[] = "sh", dash_c[] = "-c";
  char* shell_argv[] = {sh, dash_c, shell_line.data(), nullptr};
  COMMAND_RUNNER& runner = real_command_runner();

  double direct = 0, shell = 0, through_runner = 0, full = 0;
  double direct_cpu = 0, runner_cpu = 0;
  for (auto _ : state) {
    double cpu0 = self_cpu_seconds();
    double t0 = seconds_now();
    benchmark::DoNotOptimize(run_direct(HW_VBOXMANAGE, tool_argv));
    double t1 = seconds_now();
    double cpu1 = self_cpu_seconds();
    benchmark::DoNotOptimize(run_direct("/bin/sh", shell_argv));
    double t2 = seconds_now();
    double cpu2 = self_cpu_seconds();
    COMMAND_RESULT result = runner.run(kCommand, 45);
    double t3 = seconds_now();
    double cpu3 = self_cpu_seconds();
    benchmark::DoNotOptimize(result.output.data());
    std::string command = "--version", output;
    benchmark::DoNotOptimize(
        run_vboxmanage(command, output, "version", false, false, 45, false, runner, real_clock()));
    double t4 = seconds_now();
    direct += t1 - t0;
    shell += t2 - t1;
    through_runner += t3 - t2;
    full += t4 - t3;
    direct_cpu += cpu1 - cpu0;
    runner_cpu += cpu3 - cpu2;
    if (result.status != 0 || result.output.empty()) {
      state.SkipWithError("the substitute did not answer through the runner");
      break;
    }
  }
  double n = static_cast<double>(state.iterations());
  if (n == 0) return;
  state.counters["direct_ms"] = direct / n * 1e3;
  state.counters["shell_ms"] = shell / n * 1e3;
  state.counters["runner_ms"] = through_runner / n * 1e3;
  state.counters["full_ms"] = full / n * 1e3;
  state.counters["overhead_ms"] = (through_runner - direct) / n * 1e3;
  state.counters["full_overhead_ms"] = (full - direct) / n * 1e3;
  state.counters["direct_self_cpu_ms"] = direct_cpu / n * 1e3;
  state.counters["runner_self_cpu_ms"] = runner_cpu / n * 1e3;
}

BENCHMARK(BM_runner_against_direct_exec)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  SUBSTITUTE_HOME home;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
