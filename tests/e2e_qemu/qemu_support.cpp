// Host facilities for the real-machine scenarios.
#include "tests/e2e_qemu/qemu_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// Gives the real-machine tests their host-side helpers: finding the guest and QEMU, limiting how
// many machines run at once, polling, reading CPU time from /proc and fetching a page over
// loopback. The file helpers and the /proc reader build on read_text, which yields an empty string
// for a file it cannot open, so callers see a missing file as empty content. Failures come back as
// "", -1, false or nullopt, not as test assertions. The state shared between processes is the set
// of flock locks that QEMU_PLACES takes.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

namespace {

bool readable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

// A socket descriptor closed when it goes out of scope.
struct SOCKET_FD {
  // -1 marks "no descriptor", so the destructor closes nothing when socket() failed.
  int fd = -1;
  ~SOCKET_FD() {
    if (fd >= 0) close(fd);
  }
};

// Waits until fd is ready for events; false on timeout or error.
bool wait_ready(int fd, short events, double timeout) {
  pollfd entry{fd, events, 0};
  int ready;
  do {
    ready = poll(&entry, 1, static_cast<int>(timeout * 1000));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

}  // namespace

std::string qemu_guest_dir() {
  std::string dir;
  // A variable set to an empty string counts as unset. The first one with a value decides: if its
  // directory lacks the guest files, the result is "" and the later choices are not tried.
  if (const char* set = getenv("HW_QEMU_GUEST_DIR"); set && *set) {
    dir = set;
  } else if (const char* cache = getenv("XDG_CACHE_HOME"); cache && *cache) {
    dir = std::string(cache) + "/hyperwarden/qemu-guest";
  } else if (const char* home = getenv("HOME"); home && *home) {
    dir = std::string(home) + "/.cache/hyperwarden/qemu-guest";
  } else {
    return "";
  }
  if (!readable(dir + "/vmlinux") || !readable(dir + "/initrd.gz")) return "";
  return dir;
}

bool on_path(const std::string& program) {
  const char* path = getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH entry, as in "/bin::/usr/bin", means the current directory.
    if (dir.empty()) dir = ".";
    if (access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string qemu_missing_reason() {
  if (!on_path("qemu-system-x86_64")) return "qemu-system-x86_64 is not on PATH";
  if (!on_path("qemu-img")) return "qemu-img is not on PATH";
  if (qemu_guest_dir().empty()) {
    return "no test guest built (run tools/qemu_guest/build_guest.sh and set HW_QEMU_GUEST_DIR)";
  }
  return "";
}

bool qemu_required() {
  const char* required = getenv("HW_QEMU_REQUIRED");
  return required && std::string(required) == "1";
}

std::vector<std::string> qemu_engine_environment(const std::string& append) {
  std::vector<std::string> settings = {"VBOXSIM_ENGINE=qemu",
                                       "VBOXSIM_QEMU_GUEST=" + qemu_guest_dir()};
  if (!append.empty()) settings.push_back("VBOXSIM_QEMU_APPEND=" + append);
  return settings;
}

namespace {

int place_count() {
  // Zero, negative or non-numeric values fail the test and fall through to the CPU count.
  if (const char* set = getenv("HW_QEMU_PARALLEL"); set && std::atoi(set) > 0)
    return std::atoi(set);
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0)
    return CPU_COUNT(&cpus);
  return 1;
}

}  // namespace

QEMU_PLACES::QEMU_PLACES(int machines) {
  const char* tmp = getenv("TMPDIR");
  std::string dir =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/hw_qemu_places_" + std::to_string(getuid());
  mkdir(dir.c_str(), 0700);
  const int places = place_count();
  // Capped because a request for more places than exist could never be met: with machines 4 and
  // places 2, it waits for 2 instead of looping forever.
  const int wanted = std::min(machines, places);
  while (static_cast<int>(held_.size()) < wanted) {
    for (int place = 0; place < places && static_cast<int>(held_.size()) < wanted; ++place) {
      std::string path = dir + "/place_" + std::to_string(place);
      // O_CLOEXEC keeps the descriptor out of programs the test starts. A flock lasts until every
      // copy of its descriptor is closed, so an inherited copy would keep the place taken after
      // this object is gone.
      int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) continue;
      // Non-blocking, so a taken place just moves the scan on to the next one.
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        held_.push_back(fd);
      } else {
        close(fd);
      }
    }
    if (static_cast<int>(held_.size()) < wanted) {
      // All or none: two holders of part of what they need must not wait
      // for each other.
      for (int fd : held_) close(fd);
      held_.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
}

QEMU_PLACES::~QEMU_PLACES() {
  // Closing releases the lock; the place file stays for the next holder.
  for (int fd : held_) close(fd);
}

void prepare_qemu_task(E2E_TASK& task, const std::string& append) {
  task.environment = qemu_engine_environment(append);
  task.real_disk();
}

// The condition is tested before the clock, so it runs at least once even with a zero timeout, and
// once more after the last sleep. A slow condition or the final step can carry the call past the
// timeout.
bool wait_until(const std::function<bool()>& done, double timeout, double step) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::duration<double>(step));
  }
  return true;
}

std::vector<std::string> file_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_text(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

double process_cpu_seconds(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may hold blanks; fields follow the last ')'.
  size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return -1;
  // Skips the ")" and the blank after it: "42 (a b) S 1 ..." leaves "S 1 ...", starting at field
  // 3.
  std::istringstream fields(stat.substr(close_paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3..13 (state .. cmajflt), then utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) fields >> field;
  fields >> utime >> stime;
  if (!fields) return -1;
  // The kernel counts in clock ticks: 250 ticks at 100 per second are 2.5 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double cpu_rate(pid_t pid, double seconds) {
  auto start = std::chrono::steady_clock::now();
  double before = process_cpu_seconds(pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double after = process_cpu_seconds(pid);
  // Divides by the measured time, since the sleep can overrun: 0.5 CPU seconds over 2.0 elapsed
  // give 0.25.
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (before < 0 || after < 0 || wall <= 0) return -1;
  return (after - before) / wall;
}

pid_t logged_process_id(const std::string& vbox_log) {
  const std::string marker = "Process ID: ";
  size_t at = vbox_log.rfind(marker);
  if (at == std::string::npos) return -1;
  long pid = std::strtol(vbox_log.c_str() + at + marker.size(), nullptr, 10);
  // strtol yields 0 when no digits follow the marker, which becomes -1 here.
  return pid > 0 ? static_cast<pid_t>(pid) : -1;
}

std::optional<std::string> http_get(int port, const std::string& path, double timeout) {
  SOCKET_FD sock;
  // Non-blocking, so that connect, send and recv cannot hang and waiting happens only in
  // wait_ready.
  sock.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock.fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(sock.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS || !wait_ready(sock.fd, POLLOUT, timeout)) return std::nullopt;
    // Writability only says the connection attempt has ended; SO_ERROR tells whether it succeeded.
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error)
      return std::nullopt;
  }
  // HTTP/1.0 without keep-alive lets the server mark the end of the response by closing, which
  // ends the read loop below.
  std::string request = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
  for (size_t sent = 0; sent < request.size();) {
    if (!wait_ready(sock.fd, POLLOUT, timeout)) return std::nullopt;
    // May take only part of the request, hence the loop. MSG_NOSIGNAL turns a closed peer into an
    // error return instead of a SIGPIPE that would kill the test process.
    ssize_t n = send(sock.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return std::nullopt;
    if (n > 0) sent += static_cast<size_t>(n);
  }
  std::string response;
  char buffer[4096];
  // The timeout applies to each wait, not to the whole response. A stall or error after some bytes
  // ends the loop, and what has arrived is returned.
  while (wait_ready(sock.fd, POLLIN, timeout)) {
    ssize_t n = recv(sock.fd, buffer, sizeof buffer, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    response.append(buffer, static_cast<size_t>(n));
  }
  if (response.empty()) return std::nullopt;
  return response;
}

std::optional<std::string> http_wait_for(int port, const std::string& part, double deadline) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(deadline);
  std::optional<std::string> last;
  while (std::chrono::steady_clock::now() < end) {
    std::optional<std::string> response = http_get(port, "/", 1.0);
    if (response) {
      // Kept even without the wanted part, so a caller must check the content: a returned value
      // alone doesn't prove a match.
      last = response;
      if (response->find(part) != std::string::npos) return last;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return last;
}
