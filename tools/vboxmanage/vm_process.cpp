// The substitute's VM process (see vm_process.h).
//
// Protocol on the local socket (an abstract Unix socket named after the
// user home and the machine UUID): one request line in, one answer line
// out, "ok[ value]" or "error <text>". The VM process changes the machine's
// state in the store itself before it answers, so a command that got "ok"
// sees the new state at once.
//
// Single-threaded: one poll() loop serves the requests and drives the
// engine (vm_engine.h): the scripted one, or QEMU.
#include "tools/vboxmanage/vm_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "tools/vboxmanage/faults.h"
#include "tools/vboxmanage/guest_script.h"
#include "tools/vboxmanage/host_personality.h"
#include "tools/vboxmanage/output.h"
#include "tools/vboxmanage/qemu_engine.h"
#include "tools/vboxmanage/scripted_engine.h"
#include "tools/vboxmanage/vm_link.h"
#include "tools/vboxmanage/vm_log_states.h"

namespace {

// The power-up failure text VirtualBox shows for a VERR_ code.
std::string power_up_failure_text(const std::string& vrc) {
  static const struct {
    const char* code;
    const char* text;
  } texts[] = {
      {"VERR_VMX_NO_VMX", "VT-x is not available"},
      {"VERR_VMX_MSR_ALL_VMX_DISABLED", "VT-x is disabled in the BIOS for all CPU modes"},
      {"VERR_VMX_MSR_VMX_DISABLED", "VT-x is disabled in the BIOS"},
      {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VT-x features locked or unavailable in MSR"},
      {"VERR_VMX_IN_VMX_ROOT_MODE",
       "VirtualBox can't operate in VMX root mode. Please disable the KVM kernel extension, "
       "recompile your kernel "
       "and reboot"},
      {"VERR_SVM_DISABLED", "AMD-V is disabled in the BIOS (or by the host OS)"},
      {"VERR_SVM_NO_SVM", "AMD-V is not available"},
      {"VERR_SVM_IN_USE",
       "VirtualBox can't enable the AMD-V extension. Please disable the KVM kernel extension, "
       "recompile your kernel "
       "and reboot"},
      {"VERR_VM_DRIVER_NOT_INSTALLED",
       "The VirtualBox Linux kernel driver is either not loaded or not set up correctly. Please "
       "reinstall "
       "virtualbox-dkms package and load the kernel module by executing 'modprobe vboxdrv' as "
       "root"},
      {"VERR_NO_MEMORY", "Failed to allocate memory for the virtual machine"},
      {"VERR_EM_NO_MEMORY",
       "Unable to allocate and lock memory. The virtual machine will be paused"},
      {"VERR_NO_LOW_MEMORY",
       "Out of memory condition when allocating memory with low physical backing."},
      {"VERR_SVM_HOST_SVME_NOT_ENABLED", "Host API has not enabled SVME bit in EFER MSR."},
      {"VERR_NOT_AVAILABLE", "HM ring-0 init failed: VERR_NOT_AVAILABLE"},
      {"VINF_SUCCESS", "The virtual machine failed to power up"},
  };
  // The code is matched whole and repeated in brackets: VERR_NO_MEMORY gives "Failed to allocate
  // memory for the virtual machine (VERR_NO_MEMORY)".
  for (const auto& entry : texts) {
    if (vrc == entry.code) return std::string(entry.text) + " (" + vrc + ")";
  }
  return "Failed to power up the virtual machine (" + vrc + ")";
}

// What the VM log of a VM process that dies during its start says of the
// code it died of.
std::vector<std::string> start_up_death_lines(const std::string& vrc) {
  if (vrc == "VERR_NEM_NOT_AVAILABLE") {
    return {"HM: HMR3Init: Falling back to NEM: the kernel driver is not used",
            "NEM: NEMR3Init: Native API not available (" + vrc + ")"};
  }
  if (vrc == "VERR_VM_DRIVER_NOT_ACCESSIBLE") {
    return {"SUP: The VirtualBox kernel driver is not accessible to the current user (" + vrc +
            ")"};
  }
  return {"SUP: start-up failed (" + vrc + ")"};
}

// The number of a VERR_ code as aResultDetail shows it, for the codes whose
// number is known; "0" for the others.
std::string status_number(const std::string& vrc) {
  static const struct {
    const char* code;
    int number;
  } numbers[] = {{"VERR_VMX_NO_VMX", -4009},
                 {"VERR_SVM_NO_SVM", -4052},
                 {"VERR_SVM_DISABLED", -4053},
                 {"VERR_VM_DRIVER_NOT_INSTALLED", -1908},
                 {"VERR_NO_MEMORY", -8}};
  for (const auto& entry : numbers) {
    if (vrc == entry.code) return std::to_string(entry.number);
  }
  return "0";
}

// One object serves one machine from start to end. run() prepares the engine, takes the socket
// name, powers up and then loops; the engine calls back through VM_HOST to log and to report state
// changes. A change of kind ENDED sets finished_, which is what ends the loop in the normal case.
class VM_PROCESS : public VM_HOST {
 public:
  // store_ is declared before home_, so it is built from home before the string is moved away;
  // swapping the two members would hand the store a moved-from string.
  VM_PROCESS(std::string home, std::string uuid, int status_fd)
      : store_(home), home_(std::move(home)), uuid_(std::move(uuid)), status_fd_(status_fd) {}
  // The engine must be reset by hand, because members are destroyed only after this body, when the
  // log would already be closed.
  ~VM_PROCESS() override {
    engine_.reset();  // QEMU goes before the log closes
    if (log_) std::fclose(log_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  int run();

  // What the engines use (VM_HOST).
  void log(const std::string& text) override;
  void guest_log(const std::string& text) override;
  bool set_state(const STATE_CHANGE& change) override;
  bool update_machine(const std::function<void(MACHINE&)>& change) override;
  int fail_power_up(const std::string& vrc, const std::string& rc_symbol) override;
  void report_start_failure(const std::string& text) override { report_status("fail\n" + text); }

 private:
  // Start-up.
  bool prepare(std::string& failure);
  void open_log();
  void report_status(const std::string& text);

  // The loop.
  void serve_connection();
  std::string handle_request(const std::string& request);
  bool housekeeping();
  // The state lines of a change (vm_log_states.h): all but the last before
  // the store changes (before_store), the last after.
  void log_state_lines(const STATE_CHANGE& change, bool before_store);
  // The time stamp of the next line, every one later than the last.
  std::string next_stamp();

  STATE_STORE store_;
  FAULTS faults_;
  std::string home_, uuid_, name_, settings_file_, log_folder_, script_source_;
  // Good for one report: report_status closes it and sets it to -1.
  int status_fd_;
  int listen_fd_ = -1;
  FILE* log_ = nullptr;
  // The zero point of the log's time stamps and of the vm_lifetime limit.
  double process_start_ = mono_now();
  long long last_stamp_ = -1;  // of the last log line: every line gets a later one
  std::unique_ptr<VM_ENGINE> engine_;
  // Set inside set_state, so any engine call may turn it true; run() tests it again after such
  // calls.
  bool finished_ = false;
  // The state the VM log shows ("" before the power-up), and the lines of
  // the change being reported.
  std::string logged_state_;
  // Worked out once before the store changes and kept for the second call, since by then
  // logged_state_ already holds the new state.
  std::vector<std::string> pending_state_lines_;
  int exit_code_ = 0;
};

// Counts microseconds since the process started, but at least one more than the last stamp: two
// lines in the same microsecond 1500000 get 00:00:01.500000 and 00:00:01.500001. 3723000005
// microseconds read 01:02:03.000005.
std::string VM_PROCESS::next_stamp() {
  double elapsed = mono_now() - process_start_;
  long long micros = std::max(static_cast<long long>(elapsed * 1e6), last_stamp_ + 1);
  last_stamp_ = micros;
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%02lld:%02lld:%02lld.%06lld", micros / 3600000000LL,
                micros / 60000000LL % 60, micros / 1000000LL % 60, micros % 1000000LL);
  return stamp;
}

// Each line of text gets its own stamp. A newline at the end adds no blank line, so "a\nb\n" gives
// two lines, while an empty text still gives one. Without an open log the text is dropped.
void VM_PROCESS::log(const std::string& text) {
  if (!log_) return;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    std::string line =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::fprintf(log_, "%s %s\n", next_stamp().c_str(), line.c_str());
    if (end == std::string::npos || end + 1 == text.size()) break;
    start = end + 1;
  }
  std::fflush(log_);
}

// Splits the text itself, because log() would put the prefix on the first line only.
void VM_PROCESS::guest_log(const std::string& text) {
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    log("VMMDev: Guest Log: " +
        text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos || end + 1 == text.size()) break;
    start = end + 1;
  }
}

// Runs change on the machine's record while the store is locked. False means that the lock failed
// or the machine is not registered, and in both cases change was not run. The callback must not
// keep the reference, and after unlock the pointer is only compared with null.
bool VM_PROCESS::update_machine(const std::function<void(MACHINE&)>& change) {
  std::string error;
  if (!store_.lock(error)) return false;
  MACHINE* machine = store_.find_machine_by_uuid(uuid_);
  if (machine) {
    change(*machine);
    machine->dirty = true;
  }
  store_.unlock();
  return machine != nullptr;
}

// Called twice for a change, before and after the store is updated. The first call works out the
// lines and moves logged_state_ on; the second only writes what is left.
void VM_PROCESS::log_state_lines(const STATE_CHANGE& change, bool before_store) {
  const bool power_up = change.kind == STATE_CHANGE::POWERED_UP;
  if (before_store) {
    const std::string from = power_up ? (change.restored ? "saved" : "") : logged_state_;
    pending_state_lines_ = state_change_lines(from, change.state, change.by_guest,
                                              personality_of(faults_.settings().version));
    logged_state_ = change.state;
  }
  const std::vector<std::string>& lines = pending_state_lines_;
  // An aborted machine has no lines; leaving here also keeps size() - 1 below from wrapping round
  // at zero.
  if (!log_ || lines.empty()) return;
  // A power-up's lines all follow the store's change, once the machine is
  // known to be registered; the others all but the console's last precede it.
  size_t first = before_store ? 0 : power_up ? 0 : lines.size() - 1;
  // A pause has three lines: the first call writes 0 and 1, the second writes 2. A cold start has
  // five: the first call's range is empty and the second writes 0 to 4.
  size_t end = before_store ? (power_up ? 0 : lines.size() - 1) : lines.size();
  for (size_t i = first; i < end; ++i) {
    // A line whose end was never written, and the first state line right after it.
    const char* glue = i == 0 && faults_.settings().glue_state_line ? UNFINISHED_LINE : "";
    std::fprintf(log_, "%s %s%s\n", next_stamp().c_str(), glue, lines[i].c_str());
  }
  std::fflush(log_);
}

// The VM log has a change's state lines before the store changes but the
// console's last one, which follows it (a power-up's all after, once the
// machine is known to be registered).
bool VM_PROCESS::set_state(const STATE_CHANGE& change) {
  faults_.load(home_);  // the test may have changed the knobs since the start
  // Has to precede the store's change, so that whoever sees the new state in the store finds the
  // earlier lines already in the log.
  log_state_lines(change, true);
  std::string state = change.state;
  std::string note;
  bool registered = false;
  if (change.kind == STATE_CHANGE::POWERED_UP) {
    // The store gets this VM process, while the report below carries change.pid, the number the
    // engine gave.
    PROCESS_REF self = PROCESS_REF::self();
    registered = update_machine([&](MACHINE& m) {
      m.set_state(state);
      m.vm_process = self;
      m.guest_clock = change.guest_clock;
      m.state_kept = change.state_kept;
    });
    // No state line of the power-up has been written yet, so the log does not claim a start that
    // failed.
    if (!registered) {
      report_start_failure("The machine {" + uuid_ + "} is not registered");
      return false;
    }
    note = " (" + change.pid_note + ")";
  } else if (change.kind == STATE_CHANGE::ENDED) {
    double clock = engine_ ? engine_->guest_clock() : 0;
    double delay = faults_.settings().unlock_delay;
    // A crash keeps the saved state the machine started from, if it still has one.
    bool keep = state == "aborted" && engine_ && engine_->keeps_saved_state();
    // Only the local state changes; change.state stays "aborted", so the log still gets no state
    // lines.
    if (keep) state = "aborted-saved";
    registered = update_machine([&](MACHINE& m) {
      m.set_state(state);
      m.vm_process = PROCESS_REF();
      // A save stores the guest's clock for the next start, and other ends reset it to 0. With the
      // saved state kept the old value must stay, because prepare() hands it to the engine when
      // the machine resumes from "aborted-saved".
      if (!keep) m.guest_clock = state == "saved" ? clock : 0;
      m.state_kept = false;
      if (change.lock_after && delay > 0) m.locked_until = wall_now() + delay;
    });
    // From here handle_request refuses requests and the loop in run() stops, returning this exit
    // code.
    finished_ = true;
    exit_code_ = change.exit_code;
  } else {
    registered = update_machine([&](MACHINE& m) { m.set_state(state); });
  }
  log_state_lines(change, false);
  store_.service_log("Machine '" + name_ + "' state changed to '" + state + "'" + note);
  // The report goes last: startvm waits for it, so by the time startvm returns, the store has been
  // updated and the log lines are written.
  if (change.kind == STATE_CHANGE::POWERED_UP)
    report_status("up " + std::to_string(change.pid) + "\n");
  return registered;
}

// The engine answers the requests; this only refuses them after the end and adds the length of a
// slow save. With savestate_seconds at 2.5, "savestate" becomes "savestate 2.500000".
std::string VM_PROCESS::handle_request(const std::string& request) {
  if (finished_) return "error the machine is no longer running";
  if (request == "savestate") {
    faults_.load(home_);  // the knob as the test set it by now
    double seconds = faults_.settings().savestate_seconds;
    if (seconds > 0) return engine_->handle_request("savestate " + std::to_string(seconds));
  }
  return engine_->handle_request(request);
}

// Handles one request from one client. The engine does not run meanwhile, so the wait for a slow
// client is limited to about 5 seconds in all.
void VM_PROCESS::serve_connection() {
  // The listening socket does not block, so a client that has gone since poll() gives -1 here
  // instead of a stall.
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::string request;
  double deadline = mono_now() + 5;
  char c;
  while (mono_now() < deadline) {
    struct pollfd p = {fd, POLLIN, 0};
    // Waits in slices of 100 ms so that the deadline is checked again even if the client sends
    // nothing.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, &c, 1);
    // End of file closes the request like a newline does, and what has been read so far is
    // handled.
    if (n <= 0 || c == '\n') break;
    request += c;
  }
  // A request that ends the machine is still answered, as the loop looks at finished_ only after
  // this returns. Closing the connection then gives vm_request the end of file it waits for.
  std::string answer = handle_request(request) + "\n";
  write_all(fd, answer);
  ::close(fd);
}

// Returns false when the machine must not go on, and run() then leaves its loop. Both cases tell
// the engine first.
bool VM_PROCESS::housekeeping() {
  if (!path_exists(settings_file_)) {  // the machine's folder is gone
    engine_->machine_removed();
    return false;
  }
  if (mono_now() - process_start_ > faults_.settings().vm_lifetime) {
    log("VM process lifetime exceeded: the machine is aborted");
    engine_->abort_machine("QEMU is stopped");
    return false;
  }
  return true;
}

void VM_PROCESS::open_log() {
  // Empty when prepare() failed before it found the machine; log_ then stays null and log() writes
  // nothing.
  if (log_folder_.empty()) return;
  make_directories(log_folder_);
  std::string base = log_folder_ + "/VBox.log";
  ::unlink((base + ".3").c_str());
  // The oldest moves first: VBox.log.2 becomes .3, then .1 becomes .2, and last VBox.log becomes
  // .1. The other order would overwrite each file with the one before it.
  for (int i = 2; i >= 1; --i)
    ::rename((base + "." + std::to_string(i)).c_str(),
             (base + "." + std::to_string(i + 1)).c_str());
  ::rename(base.c_str(), (base + ".1").c_str());
  // The "e" sets close-on-exec, so a program the engine starts does not inherit the log.
  log_ = std::fopen(base.c_str(), "we");
  const std::string& version_text = faults_.settings().version;
  // Splits the version text: "1.2.3_Xr45" gives version "1.2.3", up to the first character that is
  // neither digit nor dot, and revision "r45", from the last 'r'. Without an 'r' the revision is
  // "r0".
  size_t digits = version_text.find_first_not_of("0123456789.");
  std::string version = version_text.substr(0, digits);
  size_t r = version_text.rfind('r');
  std::string revision = r == std::string::npos ? "r0" : version_text.substr(r);
  struct utsname host;
  std::string release = ::uname(&host) == 0 ? host.release : "unknown";
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  // readlink adds no terminator; on failure the path becomes empty.
  exe[n > 0 ? n : 0] = '\0';
  log("VirtualBox VM " + version + " " + revision +
      " linux.amd64 (Jan 16 2024 12:00:00) release log");
  log("Log opened " + iso_time(wall_now()));
  log("Build Type: release");
  log("OS Product: Linux");
  log("OS Release: " + release);
  log(std::string("Executable: ") + exe);
  // With QEMU the machine's process is QEMU: its id follows once it runs.
  if (!qemu_engine_selected()) log("Process ID: " + std::to_string(getpid()));
  log("Package type: LINUX_64BITS_GENERIC");
  if (qemu_engine_selected()) {
    log("VBoxManage substitute: machine '" + name_ + "' {" + uuid_ +
        "}, engine: QEMU, VM process " + std::to_string(getpid()));
  } else {
    log("VBoxManage substitute: machine '" + name_ + "' {" + uuid_ +
        "}, guest script: " + (script_source_.empty() ? "built-in idle guest" : script_source_));
  }
}

// Only the first report is sent, and later calls do nothing. Closing the pipe matters as much as
// the text: launch_vm_process reads to the end of file, while this process lives on.
void VM_PROCESS::report_status(const std::string& text) {
  if (status_fd_ < 0) return;
  write_all(status_fd_, text);
  ::close(status_fd_);
  status_fd_ = -1;
}

// Logs the failure, sends its text to the caller and returns the exit code for the process. It
// does not touch the store, so the machine keeps the state it had before the start.
int VM_PROCESS::fail_power_up(const std::string& vrc, const std::string& rc_symbol) {
  std::string text = power_up_failure_text(vrc);
  log("ERROR [COM]: aRC=" + rc_symbol +
      " (0x80004005) aIID={872da645-4a9b-1727-bee2-5585105b9eed} "
      "aComponent={ConsoleWrap} aText={" +
      text + "}, preserve=false aResultDetail=" + status_number(vrc));
  log("Console: Machine state changed to 'PoweredOff'");
  log("Power up failed (vrc=" + vrc + ", rc=" + rc_symbol + " (0X80004005))");
  report_status("fail\n" + text);
  return 1;
}

// Copies what the process needs out of the store under its lock and builds the engine. Each way
// out unlocks first, and machine is not used after that. On false, failure holds the text for the
// log and the caller.
bool VM_PROCESS::prepare(std::string& failure) {
  std::string error;
  if (!store_.lock(error)) {
    failure = error;
    return false;
  }
  faults_.load(home_);
  MACHINE* machine = store_.find_machine_by_uuid(uuid_);
  if (!machine) {
    store_.unlock();
    failure = "The machine {" + uuid_ + "} is not registered";
    return false;
  }
  // Set before the steps that can still fail, so that open_log() has a folder in which to record
  // the failure.
  name_ = machine->config.name;
  settings_file_ = machine->settings_file;
  log_folder_ = machine->log_folder();
  std::vector<SHARED_FOLDER> folders = machine->config.folders;
  folders.insert(folders.end(), machine->transient_folders.begin(),
                 machine->transient_folders.end());
  SCRIPTED_SETUP scripted;
  for (const SHARED_FOLDER& folder : folders) {
    // A folder named "shared" wins, otherwise the first one counts: of a, shared, b the second is
    // taken. Transient folders come last in the list, so a transient "shared" replaces a permanent
    // one.
    if (folder.name == "shared" || scripted.shared_dir.empty())
      scripted.shared_dir = folder.host_path;
  }
  for (const ATTACHMENT& a : machine->config.attachments) {
    if (a.type != "fdd") continue;
    // An attachment whose medium the store does not know is passed over; of several floppies the
    // last known one stays.
    if (MEDIUM* medium = store_.find_medium_by_uuid(a.medium))
      scripted.floppy_path = medium->location;
  }
  scripted.cpu_cap = std::atoi(machine->config.setting("cpuexecutioncap", "100").c_str());
  scripted.resuming = machine->state == "saved" || machine->state == "aborted-saved";
  scripted.saved_clock = machine->guest_clock;
  // The QEMU setup is read from the store and so must be complete before the unlock; the paths
  // come from the environment and need no lock.
  if (qemu_engine_selected()) {
    QEMU_SETUP setup = qemu_setup_of(store_, *machine);
    store_.unlock();
    QEMU_PATHS paths;
    if (!qemu_paths_from_environment(paths, failure)) return false;
    engine_ = std::make_unique<QEMU_ENGINE>(*this, std::move(setup), std::move(paths));
    return true;
  }
  store_.unlock();
  GUEST_SCRIPT script;
  // Kept in the member as well, since script itself is moved into the engine and open_log() names
  // the source later.
  script.source = script_source_ = find_guest_script(scripted.shared_dir, home_);
  if (!script.source.empty()) {
    std::string text;
    if (!read_file(script.source, text)) {
      failure =
          "Cannot read the guest script '" + script.source + "' (" + std::strerror(errno) + ")";
      return false;
    }
    if (!parse_guest_script(text, script, error)) {
      failure = "Guest script '" + script.source + "' " + error;
      return false;
    }
  }
  engine_ =
      std::make_unique<SCRIPTED_ENGINE>(*this, faults_, std::move(scripted), std::move(script));
  return true;
}

// Returns the exit code of the process. Each failure before the loop is logged and reported
// through the pipe, except the injected crash, which must end without a report.
int VM_PROCESS::run() {
  ::signal(SIGPIPE, SIG_IGN);
  std::string failure;
  bool prepared = prepare(failure);
  // Opened even after a failed prepare(), so that the reason reaches the log, but not sooner, as
  // the folder and the version come from there.
  open_log();
  if (!prepared) {
    log("ERROR: " + failure);
    report_status("fail\n" + failure);
    return 1;
  }
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address;
  socklen_t length = vm_socket_address(vm_socket_name(home_, uuid_), address);
  // Binding the name is also the guard against a second VM process for the same machine: an
  // abstract name has one holder at a time, and the kernel frees it when the holder ends, so no
  // stale file can block the next start.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    std::string why =
        "The machine '" + name_ + "' already has a VM process (" + std::strerror(errno) + ")";
    log("ERROR: " + why);
    report_status("fail\n" + why);
    return 1;
  }
  // Power-up failures: injected for every start, or the host's hardware
  // virtualisation; the engine may fail its own way.
  const FAULT_SETTINGS& settings = faults_.settings();
  if (settings.startup_failure.compare(0, 5, "crash") == 0) {
    // After "crash" comes one separator and then a code: "crash:VERR_X" passes "VERR_X" on. A bare
    // "crash" logs only the general line below.
    if (settings.startup_failure.size() > 6) {
      for (const std::string& line : start_up_death_lines(settings.startup_failure.substr(6)))
        log(line);
    }
    log("ERROR: the VM process ends during its start-up");
    return 1;  // no report: startvm sees the process end
  }
  if (!settings.startup_failure.empty())
    return fail_power_up(settings.startup_failure, "NS_ERROR_FAILURE");
  if (settings.hwvirt != "ok") {
    // The vendor picks the code family. Any value other than "ok", "kvm" and "disabled" counts as
    // missing hardware support, so "disabled" on amd gives VERR_SVM_DISABLED.
    bool amd = settings.cpu_vendor == "amd";
    const char* vrc = settings.hwvirt == "kvm"
                          ? (amd ? "VERR_SVM_IN_USE" : "VERR_VMX_IN_VMX_ROOT_MODE")
                      : settings.hwvirt == "disabled"
                          ? (amd ? "VERR_SVM_DISABLED" : "VERR_VMX_MSR_ALL_VMX_DISABLED")
                          : (amd ? "VERR_SVM_NO_SVM" : "VERR_VMX_NO_VMX");
    return fail_power_up(vrc, "NS_ERROR_FAILURE");
  }
  for (const std::string& warning : settings.warnings) {
    // "deps" is the one warning that still lets a machine start.
    if (warning != "deps") return fail_power_up("VERR_VM_DRIVER_NOT_INSTALLED", "NS_ERROR_FAILURE");
  }
  // A negative value means that the machine is up; zero or more is the exit code of a start that
  // ended here, such as the 1 from fail_power_up().
  int status = engine_->power_up();
  if (status >= 0) return status;

  double last_housekeeping = mono_now();
  while (!finished_) {
    engine_->run_due();
    // Work that was due may have ended the machine, and polling now would only delay the exit.
    if (finished_) break;
    double wait = engine_->idle();
    // Built anew in each round because the engine's descriptors can change; slot 0 is the
    // listening socket, the rest belong to the engine.
    std::vector<struct pollfd> fds = {{listen_fd_, POLLIN, 0}};
    for (int fd : engine_->poll_fds()) fds.push_back({fd, POLLIN, 0});
    // Rounded up to whole milliseconds: 0.3 ms becomes 1, where 0 would keep the loop busy until
    // the time came.
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::ceil(wait * 1000)));
    if (ready > 0) {
      bool engine_ready = false;
      // Looks at any event, not just POLLIN, so that a hang-up or an error also reaches the
      // engine.
      for (size_t i = 1; i < fds.size(); ++i) engine_ready = engine_ready || fds[i].revents != 0;
      if (engine_ready) engine_->on_readable();
      // Tested again because on_readable() may have ended the machine.
      if (!finished_ && fds[0].revents & POLLIN) serve_connection();
    }
    if (!finished_ && mono_now() - last_housekeeping >= 2.0) {
      last_housekeeping = mono_now();
      if (!housekeeping()) break;
    }
  }
  return exit_code_;
}

}  // namespace

// Needs both signs that launch_vm_process leaves, the variable and the name. Only the last part of
// argv[0] counts, so "/x/VBoxHeadless" matches too.
bool is_vm_process_invocation(int argc, char** argv) {
  if (argc < 1 || !std::getenv(vm_status_fd_variable)) return false;
  const char* base = std::strrchr(argv[0], '/');
  return std::strcmp(base ? base + 1 : argv[0], vm_front_end_name) == 0;
}

// To be called only after is_vm_process_invocation() said yes, as the variable is read without a
// null check.
int vm_process_main(int argc, char** argv) {
  std::string uuid;
  // Stops one short of the end, so "--startvm" as the last argument has no value and leaves uuid
  // empty.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--startvm") == 0) uuid = argv[i + 1];
  }
  int status_fd = std::atoi(std::getenv(vm_status_fd_variable));
  ::unsetenv(vm_status_fd_variable);
  if (uuid.empty()) {
    // There is no VM_PROCESS yet, so the report is written directly, in the form that
    // launch_vm_process expects.
    write_all(status_fd, "fail\nNo machine given to the VM process");
    return 1;
  }
  VM_PROCESS vm(user_home_directory(), uuid, status_fd);
  return vm.run();
}
