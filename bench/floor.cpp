// The floor of supervision: a minimal program that does only the work the
// protocol makes unavoidable for a task supervising one VM, so that
// hyperwarden's own CPU time can be set against it.
//
//   floor MACHINE VM_LOG [SECONDS]
//
// Once a second it runs the machine's state query through the shell
// ("VBoxManage -q showvminfo 'MACHINE' --machinereadable 2>&1", found on
// PATH) and reads its output to the end, and reads the last 8 KiB and the
// last 16 KiB of VM_LOG; a thread wakes ten times a second; a SIGALRM
// every 0.1 second samples the process's CPU time. It runs until SIGTERM or
// SIGINT, or for SECONDS when given. MACHINE must not hold a single quote.
//
// Threads: the main thread (the state query, the log reads, the signal)
// and the waking thread, which has SIGALRM blocked.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

namespace {

volatile sig_atomic_t stop_requested = 0;
rusage last_usage;  // written by the SIGALRM handler only

void on_alarm(int) { getrusage(RUSAGE_SELF, &last_usage); }
void on_stop(int) { stop_requested = 1; }

double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Sleeps the whole time, though SIGALRM interrupts it every 0.1 second.
void sleep_seconds(double seconds) {
  if (seconds <= 0) return;
  timespec wanted{static_cast<time_t>(seconds),
                  static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
  timespec left;
  while (nanosleep(&wanted, &left) != 0 && !stop_requested) wanted = left;
}

// The last `size` bytes of the file; their count.
size_t read_tail(const char* path, size_t size, std::string& buffer) {
  buffer.resize(size);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  off_t length = lseek(fd, 0, SEEK_END);
  off_t start = length > static_cast<off_t>(size) ? length - static_cast<off_t>(size) : 0;
  ssize_t got = pread(fd, buffer.data(), size, start);
  close(fd);
  return got > 0 ? static_cast<size_t>(got) : 0;
}

size_t run_state_query(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "re");
  if (!pipe) return 0;
  char buffer[4096];
  size_t total = 0;
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) total += n;
  pclose(pipe);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: floor MACHINE VM_LOG [SECONDS]\n");
    return 2;
  }
  std::string command =
      std::string("VBoxManage -q showvminfo '") + argv[1] + "' --machinereadable 2>&1";
  const char* vm_log = argv[2];
  double seconds = argc > 3 ? atof(argv[3]) : 0;

  struct sigaction action {};
  action.sa_handler = on_stop;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  // The waking thread starts with SIGALRM blocked, so that the signal
  // always lands on the main thread.
  sigset_t alarm_set;
  sigemptyset(&alarm_set);
  sigaddset(&alarm_set, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm_set, nullptr);
  std::atomic<long> wakes{0};
  std::thread waker([&wakes] {
    for (;;) {
      timespec tick{0, 100 * 1000 * 1000};
      nanosleep(&tick, nullptr);
      wakes.fetch_add(1, std::memory_order_relaxed);
    }
  });
  waker.detach();
  pthread_sigmask(SIG_UNBLOCK, &alarm_set, nullptr);

  action.sa_handler = on_alarm;
  action.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &action, nullptr);
  itimerval interval{{0, 100 * 1000}, {0, 100 * 1000}};
  setitimer(ITIMER_REAL, &interval, nullptr);

  std::string small_tail, large_tail;
  double end = seconds > 0 ? now_seconds() + seconds : 0;
  size_t bytes = 0;
  while (!stop_requested && (end == 0 || now_seconds() < end)) {
    double pass_start = now_seconds();
    bytes += run_state_query(command);
    bytes += read_tail(vm_log, 8192, small_tail);
    bytes += read_tail(vm_log, 16384, large_tail);
    sleep_seconds(1 - (now_seconds() - pass_start));
  }
  // Something of the work reaches the output, so none of it is left out.
  printf("floor: %zu bytes read, %ld wakes\n", bytes, wakes.load());
  return 0;
}
