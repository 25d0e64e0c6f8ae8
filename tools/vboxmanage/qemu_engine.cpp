// The QEMU engine's run of a machine (see qemu_engine.h): QEMU as the VM
// process's child, its monitor, its serial console copied into VBox.log,
// the machine's requests, the CPU cap and the machine's end.
#include "tools/vboxmanage/qemu_engine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/vboxmanage/output.h"
#include "tools/vboxmanage/vm_link.h"

namespace {

// The descriptors QEMU finds its monitor and its serial port on.
constexpr int qemu_qmp_fd = 3;
// The highest descriptor QEMU inherits: spawn() closes everything above it in the child, so
// another channel would need that bound raised as well.
constexpr int qemu_serial_fd = 4;
// How long QEMU may take to go once told to quit, before it is killed.
constexpr double quit_grace = 10;
// A console line longer than this is cut into pieces.
constexpr size_t max_console_line = 4096;

// Meant for control files that already exist: nothing is created or truncated. The value has to go
// out in a single write, and a short write counts as failure.
bool write_text_file(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

bool file_has_word(const std::string& path, const std::string& word) {
  std::string text;
  if (!read_file(path, text)) return false;
  // The padding lets the first and last words match like those in the middle, and whole words
  // only: "cpu" is not found in "cpuset memory".
  text = " " + text + " ";
  for (char& c : text) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  return text.find(" " + word + " ") != std::string::npos;
}

// A cpu cgroup for the machine under a cgroup file system we may write:
// the version 1 cpu controller, else the unified hierarchy with the cpu
// controller delegated. "" when there is none.
std::string make_cgroup(const std::string& uuid, bool& version1) {
  const std::string name = "/vboxsim-" + uuid;
  if (::access("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", F_OK) == 0) {
    std::string dir = "/sys/fs/cgroup/cpu" + name;
    // A directory left from an earlier run of the same machine is reused. version1 is set only
    // together with a returned directory, so the caller must not rely on it when the result is
    // empty.
    if (::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) {
      version1 = true;
      return dir;
    }
  }
  if (file_has_word("/sys/fs/cgroup/cgroup.subtree_control", "cpu")) {
    std::string dir = "/sys/fs/cgroup" + name;
    if (::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) {
      version1 = false;
      return dir;
    }
  }
  return "";
}

// The cap applies per virtual CPU, so the quota grows with their number: 50 percent of 2 CPUs is
// 100000 us in each 100000 us period, one full host CPU. From 100 percent up the limit is lifted,
// written as -1 for version 1 and "max" for the unified hierarchy.
bool set_cgroup_limit(const std::string& dir, bool version1, int percent, int cpus) {
  const long period = 100000;
  long quota = percent >= 100 ? -1 : static_cast<long>(percent) * period / 100 * cpus;
  if (version1) {
    return write_text_file(dir + "/cpu.cfs_period_us", std::to_string(period)) &&
           write_text_file(dir + "/cpu.cfs_quota_us", std::to_string(quota));
  }
  return write_text_file(
      dir + "/cpu.max",
      (quota < 0 ? std::string("max") : std::to_string(quota)) + " " + std::to_string(period));
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what fd holds now into text; false at end of file.
bool read_now(int fd, std::string& text) {
  // fd has to be non-blocking: the loop reads until the kernel reports EAGAIN, and on a blocking
  // descriptor it would hang once the data ran out.
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Only "nothing more for now" keeps the channel open; end of file and any other read error
    // both count as closed.
    return n < 0 && errno == EAGAIN;
  }
}

std::string words_after(const std::string& request, size_t length) {
  return request.size() > length ? request.substr(length) : "";
}

}  // namespace

QEMU_ENGINE::QEMU_ENGINE(VM_HOST& host, QEMU_SETUP setup, QEMU_PATHS paths)
    : host_(host), setup_(std::move(setup)), paths_(std::move(paths)) {}

// Kills and collects a QEMU that is still there, without reporting a machine state. The cgroup
// goes last because its directory cannot be removed while a process is in it.
QEMU_ENGINE::~QEMU_ENGINE() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    reap(5);
  }
  if (serial_fd_ >= 0) ::close(serial_fd_);
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
  remove_cgroup();
}

// Starts QEMU with socket pairs for monitor and console and a pipe for its output, then waits for
// the monitor handshake. The guest is not told to run here; start() sends "cont" once the
// remaining settings are made.
bool QEMU_ENGINE::spawn(std::string& failure) {
  // In both socket pairs element 0 stays with this process and element 1 goes to QEMU; of the
  // pipe, QEMU gets the writing end, element 1.
  int qmp_pair[2], serial_pair[2], err_pipe[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, qmp_pair) != 0) {
    failure = std::string("Cannot create QEMU's monitor socket (") + std::strerror(errno) + ")";
    return false;
  }
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, serial_pair) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    failure = std::string("Cannot create QEMU's console channels (") + std::strerror(errno) + ")";
    return false;
  }
  std::string net_dump = setup_.folder + "/Logs/qemu-net.pcap";
  ::unlink(net_dump.c_str());
  std::vector<std::string> args =
      qemu_arguments(setup_, paths_, qemu_qmp_fd, qemu_serial_fd, net_dump);
  std::string line = paths_.binary;
  for (const std::string& arg : args) line += " " + arg;
  host_.log("QEMU command line: " + line);

  // The pointers refer to the strings in args and paths_, so neither may change before execv().
  // Building the array before the fork keeps allocation out of the child.
  std::vector<char*> argv = {const_cast<char*>(paths_.binary.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // Output still buffered at the fork would exist in both processes and could be written twice.
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child < 0) {
    failure = std::string("Cannot start QEMU (") + std::strerror(errno) + ")";
    return false;
  }
  if (child == 0) {
    // QEMU goes with its VM process, whatever ends that.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Copies numbered 10 or higher come first, since the originals may already sit on 3 or 4 and
    // would be overwritten by the dup2() calls. dup2() also leaves the close-on-exec flag off,
    // which is what lets these channels survive execv().
    int qmp = ::fcntl(qmp_pair[1], F_DUPFD, 10);
    int serial = ::fcntl(serial_pair[1], F_DUPFD, 10);
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(err_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::dup2(qmp, qemu_qmp_fd);
    ::dup2(serial, qemu_serial_fd);
    ::closefrom(qemu_serial_fd + 1);
    // A blocked signal mask and an ignored SIGPIPE both survive execv(), so QEMU would otherwise
    // inherit this process's settings.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(paths_.binary.c_str(), argv.data());
    // Reached only when execv() failed. Standard error is the pipe by now, so the text ends up in
    // stderr_text_ and in the failure message. _exit() skips the exit handlers copied from the
    // parent.
    std::fprintf(stderr, "cannot run %s: %s\n", paths_.binary.c_str(), std::strerror(errno));
    ::_exit(127);
  }
  // The parent's copies of QEMU's ends must be closed next: while they stay open, the console and
  // error channels show no end of file when QEMU exits.
  pid_ = child;
  started_at_ = mono_now();
  ::close(qmp_pair[1]);
  ::close(serial_pair[1]);
  ::close(err_pipe[1]);
  serial_fd_ = serial_pair[0];
  stderr_fd_ = err_pipe[0];
  set_nonblocking(serial_fd_);
  set_nonblocking(stderr_fd_);
  qmp_ = std::make_unique<QMP_CLIENT>(qmp_pair[0]);
  qmp_->set_event_handler(
      [this](const std::string& name, const JSON_VALUE& data) { on_event(name, data); });
  std::string error;
  // On failure QEMU is collected first and its error output read to the end afterwards, so that
  // its own explanation can replace the less specific handshake error.
  if (!qmp_->handshake(30, error)) {
    ::kill(pid_, SIGKILL);
    reap(5);
    drain_stderr(true);
    failure = "QEMU did not start: " + (stderr_text_.empty() ? error : stderr_text_);
    while (!failure.empty() && failure.back() == '\n') failure.pop_back();
    return false;
  }
  net_ = std::make_unique<NET_COUNTER>(net_dump, setup_.mac_address);
  return true;
}

// Prepares the disk overlays before there is a process, and sends "cont" last, after the cable
// state and the CPU cap. An unsupported network mode or remote desktop port is only logged; a
// failed overlay, spawn or "cont" fails the start.
bool QEMU_ENGINE::start(std::string& failure) {
  for (const QEMU_DISK& disk : setup_.disks) {
    if (!ensure_overlay(paths_.img, disk, failure)) return false;
    host_.log("QEMU disk: '" + disk.overlay + "' (qcow2) over '" + disk.image + "' (" +
              disk.format + ")");
  }
  if (setup_.nic_mode != "nat" && setup_.nic_mode != "none" && setup_.nic_mode != "null") {
    host_.log("QEMU engine: network adapter 1 is '" + setup_.nic_mode +
              "'; the guest gets NAT networking instead");
  }
  // VNC display numbers count from port 5900, so 5901 is display 1 and a port such as 3389 has no
  // display number.
  if (setup_.vrde && (setup_.vrde_port < 5900 || setup_.vrde_port > 65535)) {
    host_.log("QEMU engine: remote desktop port " + std::to_string(setup_.vrde_port) +
              " cannot be served by QEMU's VNC server (ports 5900 and up only); no remote desktop");
  } else if (setup_.vrde) {
    host_.log("QEMU engine: remote desktop as VNC on 127.0.0.1:" +
              std::to_string(setup_.vrde_port));
  }
  if (!spawn(failure)) return false;
  std::string error;
  if (!setup_.cable_connected && !monitor("set_link", "{\"name\":\"nic0\",\"up\":false}", error)) {
    host_.log("QEMU engine: cannot start with the cable unplugged: " + error);
  }
  if (setup_.cpu_cap < 100) apply_cap(setup_.cpu_cap);
  if (!monitor("cont", "", error)) {
    failure = "QEMU did not start the guest: " + error;
    ::kill(pid_, SIGKILL);
    reap(5);
    return false;
  }
  running_ = true;
  return true;
}

bool QEMU_ENGINE::monitor(const std::string& command, const std::string& arguments,
                          std::string& error, JSON_VALUE* result) {
  return qmp_ && qmp_->execute(command, arguments, result, error);
}

// Only records the reason, and the last event wins. finish() reads it later to tell an orderly
// shutdown from a crash.
void QEMU_ENGINE::on_event(const std::string& name, const JSON_VALUE& data) {
  if (name == "SHUTDOWN") {
    shutdown_reason_ = data.string_at("reason");
  } else if (name == "GUEST_PANICKED") {
    shutdown_reason_ = "guest-panic";
  }
}

// Closed channels are left out, as polling one at end of file would report it ready again and
// again. After the machine's end the list is empty.
std::vector<int> QEMU_ENGINE::poll_fds() const {
  std::vector<int> fds;
  if (ended_) return fds;
  if (qmp_ && !qmp_->closed()) fds.push_back(qmp_->fd());
  if (serial_fd_ >= 0) fds.push_back(serial_fd_);
  if (stderr_fd_ >= 0) fds.push_back(stderr_fd_);
  return fds;
}

// Passes on whole lines and keeps an unfinished one in serial_text_ for the next call. The tail is
// flushed early when it reaches the length limit or the channel closes: 10000 bytes without a
// newline go out as two pieces of 4096, and 1808 bytes wait.
void QEMU_ENGINE::drain_serial() {
  if (serial_fd_ < 0) return;
  bool open = read_now(serial_fd_, serial_text_);
  size_t start = 0;
  for (;;) {
    size_t end = serial_text_.find('\n', start);
    if (end == std::string::npos) {
      if (serial_text_.size() - start < max_console_line && open) break;
      end = std::min(serial_text_.size(), start + max_console_line);
      if (end == start) break;
    }
    std::string line = serial_text_.substr(start, end - start);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    host_.guest_log(line);
    // Steps over a newline but over nothing after a cut, so no character is lost between two
    // pieces.
    start = end < serial_text_.size() && serial_text_[end] == '\n' ? end + 1 : end;
  }
  serial_text_.erase(0, start);
  // The -1 is also a signal: on_readable() takes a closed console as the end of the machine.
  if (!open) {
    ::close(serial_fd_);
    serial_fd_ = -1;
  }
}

// Logs each new piece and also collects it in stderr_text_, which spawn() uses for its failure
// message. Unlike the console, an unfinished line is logged at once. to_end is for a QEMU that has
// already been collected.
void QEMU_ENGINE::drain_stderr(bool to_end) {
  if (stderr_fd_ < 0) return;
  std::string text;
  bool open = read_now(stderr_fd_, text);
  if (to_end && open) {
    // QEMU is gone: whatever it wrote is there up to the end.
    read_until_eof(stderr_fd_, text, 2);
    open = false;
  }
  stderr_text_ += text;
  size_t start = 0, end;
  while ((end = text.find('\n', start)) != std::string::npos) {
    host_.log("QEMU: " + text.substr(start, end - start));
    start = end + 1;
  }
  if (start < text.size()) host_.log("QEMU: " + text.substr(start));
  if (!open) {
    ::close(stderr_fd_);
    stderr_fd_ = -1;
  }
}

// Polls every 10 ms. When the timeout passes it sends SIGKILL and allows 5 more seconds, so a
// timeout of 10 can take about 15. Once QEMU has been collected, further calls return true at
// once.
bool QEMU_ENGINE::reap(double timeout) {
  if (pid_ <= 0 || reaped_) return reaped_;
  double deadline = mono_now() + timeout;
  bool killed = false;
  for (;;) {
    struct rusage usage;
    int status = 0;
    pid_t done = ::wait4(pid_, &status, WNOHANG, &usage);
    if (done == pid_) {
      // Guards every later kill(): after wait4() the system may give the process number to another
      // process.
      reaped_ = true;
      wait_status_ = status;
      // User and system time together, in seconds; 1.2 s of user and 0.3 s of system time give
      // 1.5.
      cpu_seconds_ = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
      return true;
    }
    if (done < 0 && errno != EINTR) return false;
    if (mono_now() >= deadline) {
      if (killed) return false;
      ::kill(pid_, SIGKILL);
      killed = true;
      deadline = mono_now() + 5;
    }
    ::usleep(10000);
  }
}

void QEMU_ENGINE::remove_cgroup() {
  if (cgroup_dir_.empty()) return;
  // The path is kept when removal fails, for instance because a process is still inside, so that a
  // later call can try again.
  if (::rmdir(cgroup_dir_.c_str()) == 0 || errno == ENOENT) cgroup_dir_.clear();
}

// The common end of a machine, run once. A requested_state means the stop was asked for; nullptr
// means QEMU went by itself or was killed, and the exit status and shutdown reason decide between
// "poweroff" and "aborted".
void QEMU_ENGINE::finish(const char* requested_state) {
  if (ended_) return;
  bool reaped = reap(requested_state ? quit_grace : 2);
  // The last words: events still queued, console lines, QEMU's own errors.
  if (qmp_) qmp_->read_available();
  drain_serial();
  // Reading to the end is tied to a collected QEMU, because a living one still holds the pipe
  // open.
  drain_stderr(reaped);
  running_ = false;
  char cpu[96];
  std::snprintf(cpu, sizeof cpu, "QEMU process CPU time: %.3f s", cpu_seconds_);
  host_.log(cpu);
  std::string how = !reaped ? "QEMU (pid " + std::to_string(pid_) + ") could not be reaped"
                    : WIFSIGNALED(wait_status_)
                        ? "QEMU was killed by signal " + std::to_string(WTERMSIG(wait_status_))
                        : "QEMU exited with status " + std::to_string(WEXITSTATUS(wait_status_));
  host_.log(how + (shutdown_reason_.empty() ? "" : " (shutdown reason: " + shutdown_reason_ + ")"));
  remove_cgroup();
  ended_ = true;
  // A requested stop is reported as requested, whatever the exit status, even if reap() had to
  // kill QEMU.
  if (requested_state) {
    std::string state = requested_state;
    host_.stop(state, state == "saved" ? "Saved" : "PoweredOff", 0, true);
    return;
  }
  // Status 0 alone is not enough: a guest that resets itself can also leave QEMU with status 0,
  // but its reason "guest-reset" fails this test.
  bool clean = reaped && WIFEXITED(wait_status_) && WEXITSTATUS(wait_status_) == 0 &&
               (shutdown_reason_ == "guest-shutdown" || shutdown_reason_.empty());
  if (clean) {
    host_.guest_log("the guest powered the machine off");
    host_.stop("poweroff", "PoweredOff", 0, true, true);
    return;
  }
  if (shutdown_reason_ == "guest-reset" || shutdown_reason_ == "guest-panic") {
    // With -no-reboot a guest that resets itself (a kernel panic with
    // panic=-1, a triple fault) stops QEMU: the machine has crashed.
    host_.log("ERROR: the guest crashed (it reset itself); the machine is aborted");
  } else {
    host_.log("ERROR: the VM process ends abnormally");
  }
  host_.stop("aborted", "Aborted", 1, false);
}

void QEMU_ENGINE::on_readable() {
  if (ended_) return;
  drain_serial();
  drain_stderr(false);
  if (qmp_) qmp_->read_available();
  // A closed monitor or console ends the machine; a closed error pipe alone does not. The channels
  // are read first, so their last output is logged before the end.
  if ((qmp_ && qmp_->closed()) || serial_fd_ < 0) finish(nullptr);
}

void QEMU_ENGINE::end_save() {
  save_.end();
  std::string error;
  // The result is ignored on purpose of finish(), which waits for QEMU and kills it if "quit" had
  // no effect.
  monitor("quit", "", error);
  host_.log(
      "QEMU engine: the disks were flushed and QEMU stopped; the saved state is the disk, the next "
      "start boots afresh");
  finish("saved");
}

// Has to be called regularly: besides noticing an exit it completes a timed save, whose end no
// descriptor announces. A save that is due goes before the exit test, so the machine ends as
// "saved".
void QEMU_ENGINE::check_exit() {
  if (ended_ || pid_ <= 0) return;
  if (save_.due()) {
    end_save();
    return;
  }
  siginfo_t info;
  // With WNOHANG, waitid() also returns 0 when no child has exited. A cleared si_pid then differs
  // from pid_ and tells the two cases apart.
  std::memset(&info, 0, sizeof info);
  // Only a look: reap() takes the process and its CPU time.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == pid_) {
    finish(nullptr);
  }
}

void QEMU_ENGINE::abort_machine(const std::string& why) {
  if (ended_) return;
  host_.log("ERROR: " + why);
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
  reap(5);
  // "killed" is none of the reasons finish() accepts as an orderly shutdown, so the machine is
  // reported as aborted.
  shutdown_reason_ = "killed";
  finish(nullptr);
}

// The cgroup is created at the first cap below 100 and then kept, so that a later 100 can lift the
// limit. A cap that cannot be enforced is logged and still recorded, not treated as an error.
void QEMU_ENGINE::apply_cap(int percent) {
  bool version1 = true;
  if (cgroup_dir_.empty() && percent < 100) {
    cgroup_dir_ = make_cgroup(setup_.uuid, version1);
    // Writing the process number moves QEMU with all its threads into the cgroup. Without that the
    // limit would bind nothing, so the directory is given up.
    if (!cgroup_dir_.empty() &&
        !write_text_file(cgroup_dir_ + "/cgroup.procs", std::to_string(pid_))) {
      remove_cgroup();
      cgroup_dir_.clear();
    }
  } else if (!cgroup_dir_.empty()) {
    // Only the path is stored, so the version is read back from its first 19 characters, the
    // length of "/sys/fs/cgroup/cpu/". A unified directory has "vboxsim-" directly after
    // "/sys/fs/cgroup/".
    version1 = cgroup_dir_.compare(0, 19, "/sys/fs/cgroup/cpu/") == 0;
  }
  if (!cgroup_dir_.empty() && set_cgroup_limit(cgroup_dir_, version1, percent, setup_.cpus)) {
    host_.log("CPU execution cap " + std::to_string(percent) + "% applied through the cgroup " +
              cgroup_dir_);
  } else if (percent < 100 || !cgroup_dir_.empty()) {
    host_.log("CPU execution cap " + std::to_string(percent) +
              "% recorded; not enforced (no writable cpu cgroup)");
  }
  setup_.cpu_cap = percent;
}

// Pauses a running guest, snapshots the disks in turn until one fails, and resumes it. A guest
// that was already paused stays paused. running_ is left alone, as the pause is not a state change
// for the host.
std::string QEMU_ENGINE::take_snapshot(const std::string& uuid) {
  if (setup_.disks.empty()) return "ok";
  double begin = mono_now();
  bool was_running = running_;
  std::string error;
  // Paused around it, so that every disk is taken at the same guest moment.
  if (was_running && !monitor("stop", "", error))
    return "error Cannot pause the guest for the snapshot: " + error;
  std::string answer = "ok";
  for (size_t i = 0; i < setup_.disks.size() && answer == "ok"; ++i) {
    // Devices are addressed by position, so the first entry of setup_.disks must be the device
    // named "disk0", the next "disk1".
    std::string arguments =
        "{\"device\":\"disk" + std::to_string(i) + "\",\"name\":" + json_quote(uuid) + "}";
    if (!monitor("blockdev-snapshot-internal-sync", arguments, error))
      answer = "error Cannot take the disk snapshot: " + error;
  }
  // The order of the conditions matters: "cont" is sent even after a failed snapshot, and the test
  // of answer only keeps the first error from being replaced.
  if (was_running && !monitor("cont", "", error) && answer == "ok")
    answer = "error Cannot resume the guest: " + error;
  char took[160];
  std::snprintf(took, sizeof took,
                "QEMU engine: disk snapshot {%s} %s in %.0f ms (the guest paused meanwhile)",
                uuid.c_str(), answer == "ok" ? "taken" : "failed", (mono_now() - begin) * 1000);
  host_.log(took);
  return answer;
}

// A disk without this snapshot counts as done, recognised by the wording of QEMU's error, so a
// deletion that stopped halfway can be repeated.
std::string QEMU_ENGINE::delete_snapshot(const std::string& uuid) {
  std::string error;
  for (size_t i = 0; i < setup_.disks.size(); ++i) {
    std::string arguments =
        "{\"device\":\"disk" + std::to_string(i) + "\",\"name\":" + json_quote(uuid) + "}";
    if (!monitor("blockdev-snapshot-delete-internal-sync", arguments, error) &&
        error.find("does not exist") == std::string::npos &&
        error.find("not found") == std::string::npos) {
      return "error Cannot delete the disk snapshot: " + error;
    }
  }
  host_.log("QEMU engine: disk snapshot {" + uuid + "} deleted");
  return "ok";
}

// Returns 1 when the machine could not be started and -1 when it is up, so -1 is the success value
// here.
int QEMU_ENGINE::power_up() {
  std::string failure;
  if (!start(failure)) {
    host_.log("ERROR: " + failure);
    host_.log("Power up failed (vrc=VERR_GENERAL_FAILURE, rc=NS_ERROR_FAILURE (0X80004005))");
    host_.report_start_failure(failure);
    return 1;
  }
  const std::string qemu_pid = std::to_string(pid_);
  host_.log("Process ID: " + qemu_pid);
  STATE_CHANGE up;
  up.kind = STATE_CHANGE::POWERED_UP;
  up.state = "running";
  up.console_state = "Running";
  up.pid = static_cast<int>(pid_);
  up.pid_note = "VM process " + std::to_string(::getpid()) + ", QEMU " + qemu_pid;
  // QEMU is already running the guest at this point, so a refused registration has to end it
  // again.
  if (!host_.set_state(up)) {
    abort_machine("the machine is no longer registered");
    return 1;
  }
  return -1;
}

// Counts from the start of the QEMU process and goes on while the guest is paused.
double QEMU_ENGINE::guest_clock() const { return mono_now() - started_at_; }

// Answers begin with "ok" or "error". running_ and the host's state change only after QEMU has
// accepted a command, so a refused pause or resume leaves both as they were.
std::string QEMU_ENGINE::handle_request(const std::string& request) {
  if (ended_) return "error the machine is no longer running";
  std::string error;
  // The pending save is asked first, so it can answer a request before the normal handling sees
  // it.
  if (std::string answer; save_.answers(request, answer)) return answer;
  const char* state = running_ ? "Running" : "Paused";
  if (request == "pause") {
    if (!running_) return std::string("error Invalid machine state: ") + state;
    if (!monitor("stop", "", error)) return "error Cannot pause the guest: " + error;
    running_ = false;
    host_.change_state("paused", "Paused");
    return "ok";
  }
  if (request == "resume") {
    if (running_)
      return std::string("error Cannot resume the machine as it is not paused (machine state: ") +
             state + ")";
    if (!monitor("cont", "", error)) return "error Cannot resume the guest: " + error;
    running_ = true;
    host_.change_state("running", "Running");
    return "ok";
  }
  if (request == "poweroff") {
    // A failed "quit" does not fail the request: finish() gives QEMU its grace time and then kills
    // it.
    if (!monitor("quit", "", error))
      host_.log("QEMU engine: quit failed (" + error + "); QEMU is killed");
    finish("poweroff");
    return "ok";
  }
  if (request.compare(0, 9, "savestate") == 0) {
    // QEMU cannot save a guest that has a 9p folder mounted: the disk is
    // the saved state. Stopping the CPUs flushes it; the next start boots
    // the guest afresh from it. "savestate SECONDS" takes that long first.
    if (running_ && !monitor("stop", "", error))
      return "error Cannot stop the guest to save it: " + error;
    running_ = false;
    // The number starts after "savestate " at offset 10, so "savestate 5" gives 5 seconds and a
    // bare "savestate" gives 0, which saves at once. For a timed save the answer comes now and
    // check_exit() completes it later.
    double seconds = request.size() > 10 ? std::strtod(request.c_str() + 10, nullptr) : 0;
    if (seconds > 0) {
      save_.begin(seconds);
      host_.change_state("saving", "Saving");
      return "ok saving";
    }
    end_save();
    return "ok";
  }
  if (request == "acpipowerbutton") {
    if (!running_) return std::string("error Invalid machine state: ") + state;
    // "ok" means the button press was delivered. Whether and when the guest shuts down is up to
    // the guest, and its exit is then noticed like any other.
    if (!monitor("system_powerdown", "", error)) return "error " + error;
    host_.log("QEMU engine: ACPI power button pressed");
    return "ok";
  }
  if (request == "reset") {
    // A kernel that QEMU loaded directly does not survive a reset: it
    // resets again at once, which -no-reboot turns into a crash.
    return "error The QEMU engine cannot reset a guest booted from its kernel file; power the "
           "machine off and "
           "start it again";
  }
  if (request.compare(0, 5, "link ") == 0) {
    int nic = std::atoi(request.c_str() + 5);
    // For "link 1 on" the adapter is 1 and the link goes up; any other ending takes it down.
    // Adapters other than the first are answered "ok" without effect.
    bool up = request.size() >= 3 && request.compare(request.size() - 3, 3, " on") == 0;
    if (nic != 1 || setup_.nic_mode == "none" || setup_.nic_mode == "null") {
      host_.log("QEMU engine: network adapter " + std::to_string(nic) +
                " is not attached; link change ignored");
      return "ok";
    }
    if (!monitor("set_link",
                 std::string("{\"name\":\"nic0\",\"up\":") + (up ? "true" : "false") + "}",
                 error)) {
      return "error " + error;
    }
    host_.log(std::string("virtio-net#0: Link is ") + (up ? "up" : "down"));
    return "ok";
  }
  if (request.compare(0, 4, "cap ") == 0) {
    // Out-of-range values are pulled in, not refused: "cap 250" becomes 100, and "cap 0" or text
    // without a number becomes 1.
    apply_cap(std::clamp(std::atoi(request.c_str() + 4), 1, 100));
    return "ok";
  }
  if (request == "clock") {
    char text[64];
    std::snprintf(text, sizeof text, "ok %.6f", mono_now() - started_at_);
    return text;
  }
  if (request.compare(0, 11, "screenshot ") == 0) {
    std::string path = words_after(request, 11);
    // QEMU writes to a neighbouring name and the rename puts the finished picture in place, so a
    // reader of path does not meet half a file.
    std::string temporary = path + ".part";
    if (!monitor("screendump", "{\"filename\":" + json_quote(temporary) + ",\"format\":\"png\"}",
                 error)) {
      ::unlink(temporary.c_str());
      return "error Failed to take the screenshot: " + error;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
      ::unlink(temporary.c_str());
      return "error Failed to write the screenshot to '" + path + "' (" + std::strerror(errno) +
             ")";
    }
    return "ok";
  }
  if (request.compare(0, 14, "snapshot-take ") == 0) return take_snapshot(words_after(request, 14));
  if (request.compare(0, 16, "snapshot-delete ") == 0)
    return delete_snapshot(words_after(request, 16));
  if (request == "netstat" || request == "netstat reset") {
    if (net_) net_->update();
    double sent = net_ ? net_->sent() : 0, received = net_ ? net_->received() : 0;
    // The counters themselves go on; a reset only moves the base. With 5000 bytes received at the
    // reset and 5300 later, the next "netstat" reports 300, and the reset itself answers "ok 0 0".
    if (request == "netstat reset") {
      sent_base_ = sent;
      received_base_ = received;
    }
    char text[96];
    std::snprintf(text, sizeof text, "ok %.0f %.0f", sent - sent_base_, received - received_base_);
    return text;
  }
  return "error unknown request '" + request + "'";
}
