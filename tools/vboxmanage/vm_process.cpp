// The substitute's VM process (see vm_process.h).
//
// Protocol on the local socket (an abstract Unix socket named after the
// user home and the machine UUID): one request line in, one answer line
// out, "ok[ value]" or "error <text>". The VM process changes the machine's
// state in the store itself before it answers, so a command that got "ok"
// sees the new state at once.
//
// Single-threaded: one poll() loop serves the script steps, the heartbeat,
// CPU burning and the requests; with the QEMU engine it serves the requests
// and QEMU's monitor and console instead.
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

#include "tools/vboxmanage/command_table.h"
#include "tools/vboxmanage/faults.h"
#include "tools/vboxmanage/guest_script.h"
#include "tools/vboxmanage/output.h"
#include "tools/vboxmanage/qemu_engine.h"
#include "tools/vboxmanage/vm_link.h"

namespace {

// Floppy image layout, guest side.
constexpr long floppy_region_size = 14335;
constexpr long floppy_guest_output = 14335;
constexpr long floppy_host_control = 28670;   // set by the host when it sent a message
constexpr long floppy_guest_control = 28671;  // set by the guest when it sent one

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

class VM_PROCESS : public VM_HOST {
 public:
  VM_PROCESS(std::string home, std::string uuid, int status_fd)
      : store_(home), home_(std::move(home)), uuid_(std::move(uuid)), status_fd_(status_fd) {}
  ~VM_PROCESS() override {
    qemu_.reset();  // QEMU goes before the log closes
    if (log_) std::fclose(log_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  int run();

  // What the QEMU engine uses (VM_HOST).
  void log(const std::string& text) override;
  void guest_log(const std::string& text) override;
  void change_state(const std::string& state, const char* console_state) override;
  void stop(const std::string& state, const char* console_state, int exit_code,
            bool lock_after) override;

 private:
  // Start-up.
  bool prepare(std::string& failure);
  void open_log();
  void report_status(const std::string& text);
  int fail_start(const std::string& vrc, const std::string& rc_symbol);

  // The loop.
  double guest_clock() const {
    return running_ ? base_clock_ + (mono_now() - run_start_) : base_clock_;
  }
  void run_due_steps();
  void run_step(const GUEST_STEP& step);
  void serve_connection();
  std::string handle_request(const std::string& request);
  bool housekeeping();

  // The loop of a machine that QEMU runs.
  int run_qemu();

  // Effects.
  bool update_machine(const std::function<void(MACHINE&)>& change);
  std::string shared_path(const std::string& name, bool& ok);
  void touch(const std::string& name);
  // Reads the host's message; false when none is waiting yet.
  bool floppy_read(const GUEST_STEP& step, bool last_try);
  void floppy_write(const std::string& text);

  STATE_STORE store_;
  FAULTS faults_;
  std::string home_, uuid_, name_, settings_file_, shared_dir_, floppy_path_, log_folder_;
  int status_fd_;
  int listen_fd_ = -1;
  FILE* log_ = nullptr;
  double process_start_ = mono_now();
  long long last_stamp_ = -1;          // of the last log line: every line gets a later one
  std::unique_ptr<QEMU_ENGINE> qemu_;  // set when QEMU runs the guest

  GUEST_SCRIPT script_;
  size_t next_step_ = 0;
  bool resuming_ = false;
  bool running_ = false;   // the guest clock moves
  bool stuck_ = false;     // guru meditation: the guest does nothing more
  double base_clock_ = 0;  // guest clock when the clock last stopped or started
  double run_start_ = 0;   // mono_now() when it last started
  // A floppy read waiting for the host's message.
  bool floppy_waiting_ = false;
  GUEST_STEP floppy_step_;
  double floppy_give_up_ = 0, floppy_next_check_ = 0;
  std::string heartbeat_file_;
  double heartbeat_period_ = 0, next_heartbeat_ = 0;
  double burn_until_ = 0;  // guest clock until which the guest uses CPU
  int cpu_cap_ = 100;
  // 7.x keeps the saved state the machine started from until it stops cleanly.
  bool state_kept_ = false;
  // A savestate that takes its time (the savestate_seconds knob).
  SAVE_IN_PROGRESS save_;
  // What the guest's traffic counters last were, and at which guest time.
  double net_time_ = 0, net_sent_ = 0, net_received_ = 0;
  bool finished_ = false;
  int exit_code_ = 0;
};

void VM_PROCESS::log(const std::string& text) {
  if (!log_) return;
  double elapsed = mono_now() - process_start_;
  long long micros = std::max(static_cast<long long>(elapsed * 1e6), last_stamp_ + 1);
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    std::string line =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::fprintf(log_, "%02lld:%02lld:%02lld.%06lld %s\n", micros / 3600000000LL,
                 micros / 60000000LL % 60, micros / 1000000LL % 60, micros % 1000000LL,
                 line.c_str());
    last_stamp_ = micros;
    if (end == std::string::npos || end + 1 == text.size()) break;
    start = end + 1;
    ++micros;  // every line its own, later time stamp
  }
  std::fflush(log_);
}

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

void VM_PROCESS::change_state(const std::string& state, const char* console_state) {
  update_machine([&](MACHINE& m) { m.set_state(state); });
  log(std::string("Console: Machine state changed to '") + console_state + "'");
  store_.service_log("Machine '" + name_ + "' state changed to '" + state + "'");
}

void VM_PROCESS::stop(const std::string& given_state, const char* console_state, int exit_code,
                      bool lock_after) {
  double clock = guest_clock();
  faults_.load(home_);  // the test may have changed the knobs since the start
  double delay = faults_.settings().unlock_delay;
  // A crash keeps the saved state the machine started from, if it still has one.
  bool keep = given_state == "aborted" && state_kept_;
  std::string state = keep ? "aborted-saved" : given_state;
  update_machine([&](MACHINE& m) {
    m.set_state(state);
    m.vm_process = PROCESS_REF();
    if (!keep) m.guest_clock = state == "saved" ? clock : 0;
    m.state_kept = false;
    if (lock_after && delay > 0) m.locked_until = wall_now() + delay;
  });
  log(std::string("Console: Machine state changed to '") + console_state + "'");
  store_.service_log("Machine '" + name_ + "' state changed to '" + state + "'");
  running_ = false;
  finished_ = true;
  exit_code_ = exit_code;
}

std::string VM_PROCESS::shared_path(const std::string& name, bool& ok) {
  ok = !shared_dir_.empty();
  if (!ok) guest_log("cannot reach '" + name + "': the machine has no shared folder");
  return shared_dir_ + "/" + name;
}

void VM_PROCESS::touch(const std::string& name) {
  bool ok = false;
  std::string path = shared_path(name, ok);
  if (!ok) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    guest_log("cannot touch '" + name + "': " + std::strerror(errno));
    return;
  }
  ::futimens(fd, nullptr);
  ::close(fd);
}

bool VM_PROCESS::floppy_read(const GUEST_STEP& step, bool last_try) {
  if (floppy_path_.empty()) {
    guest_log("floppy: no floppy drive");
    return true;
  }
  FILE* image = std::fopen(floppy_path_.c_str(), "r+b");
  if (!image) {
    guest_log("floppy: cannot open the floppy image (" + std::string(std::strerror(errno)) + ")");
    return true;
  }
  std::string region(static_cast<size_t>(floppy_region_size), '\0');
  size_t got = std::fread(&region[0], 1, region.size(), image);
  unsigned char control = 0;
  bool have_control = std::fseek(image, floppy_host_control, SEEK_SET) == 0 &&
                      std::fread(&control, 1, 1, image) == 1;
  if (got < region.size() || !have_control) {
    guest_log("floppy: the image is too short (" + std::to_string(got) + " bytes)");
    std::fclose(image);
    return true;
  }
  if (control != 1) {
    std::fclose(image);
    if (!last_try) return false;
    guest_log("floppy: no message waiting");
    return true;
  }
  std::string message = region.substr(0, region.find('\0'));
  unsigned char cleared = 0;
  std::fseek(image, floppy_host_control, SEEK_SET);
  std::fwrite(&cleared, 1, 1, image);
  std::fclose(image);
  std::string first_line = message.substr(0, message.find('\n'));
  if (first_line.size() > 100) first_line = first_line.substr(0, 100) + "...";
  guest_log("floppy: received " + std::to_string(message.size()) +
            " bytes, first line: " + first_line);
  if (!step.words.empty()) {
    bool ok = false;
    std::string path = shared_path(step.words[0], ok);
    if (ok && !write_file_atomic(path, message))
      guest_log("floppy: cannot write '" + step.words[0] + "'");
  }
  return true;
}

void VM_PROCESS::floppy_write(const std::string& text) {
  FILE* image = floppy_path_.empty() ? nullptr : std::fopen(floppy_path_.c_str(), "r+b");
  if (!image) {
    guest_log("floppy: cannot open the floppy image for writing");
    return;
  }
  std::string region = text.substr(0, static_cast<size_t>(floppy_region_size));
  region.resize(static_cast<size_t>(floppy_region_size), '\0');
  unsigned char raised = 1;
  std::fseek(image, floppy_guest_output, SEEK_SET);
  std::fwrite(region.data(), 1, region.size(), image);
  std::fseek(image, floppy_guest_control, SEEK_SET);
  std::fwrite(&raised, 1, 1, image);
  std::fclose(image);
  guest_log("floppy: sent " + std::to_string(std::min(text.size(), region.size())) + " bytes");
}

void VM_PROCESS::run_step(const GUEST_STEP& step) {
  const std::string& a = step.action;
  auto word = [&](size_t i) { return i < step.words.size() ? step.words[i] : std::string(); };
  bool ok = false;
  if (a == "guestlog") {
    guest_log(step.text);
  } else if (a == "vmlog") {
    log(step.text);
  } else if (a == "write" || a == "append") {
    std::string path = shared_path(word(0), ok);
    if (ok && !(a == "write" ? write_file_atomic(path, step.text) : append_file(path, step.text))) {
      guest_log("cannot write '" + word(0) + "': " + std::strerror(errno));
    }
  } else if (a == "touch") {
    touch(word(0));
  } else if (a == "remove") {
    std::string path = shared_path(word(0), ok);
    if (ok) ::unlink(path.c_str());
  } else if (a == "heartbeat") {
    heartbeat_file_ = word(0);
    heartbeat_period_ = std::strtod(word(1).c_str(), nullptr);
    if (heartbeat_period_ > 0) {
      touch(heartbeat_file_);
      next_heartbeat_ = step.time + heartbeat_period_;
    }
  } else if (a == "floppy_read") {
    // The guest looks again every quarter second for up to 20 s when the
    // host has not sent its message yet.
    if (!floppy_read(step, false)) {
      floppy_waiting_ = true;
      floppy_step_ = step;
      floppy_give_up_ = guest_clock() + 20;
      floppy_next_check_ = guest_clock() + 0.25;
    }
  } else if (a == "floppy_write") {
    floppy_write(step.text);
  } else if (a == "burn") {
    burn_until_ = std::max(burn_until_, step.time + std::strtod(word(0).c_str(), nullptr));
  } else if (a == "net") {
    double sent = std::strtod(word(0).c_str(), nullptr),
           received = std::strtod(word(1).c_str(), nullptr);
    double elapsed = step.time - net_time_;
    update_machine([&](MACHINE& m) {
      // Adapter 1 (the one the guest's traffic goes through) is capped by
      // its bandwidth group, if it is attached to one; a group it is not
      // attached to caps nothing.
      std::string group = m.config.setting("nicbandwidthgroup1", "none");
      for (const BANDWIDTH_GROUP& g : m.config.bandwidth_groups) {
        if (g.name != group || g.type != "Network" || g.limit <= 0) continue;
        double most = static_cast<double>(g.limit) * std::max(elapsed, 0.0);
        double capped_sent = std::min(sent, net_sent_ + most),
               capped_received = std::min(received, net_received_ + most);
        if (capped_sent < sent || capped_received < received) {
          log("NAT#0: bandwidth group '" + g.name + "' holds adapter 1 to " +
              std::to_string(g.limit) + " bytes/s");
        }
        sent = capped_sent;
        received = capped_received;
      }
      m.bytes_sent = sent;
      m.bytes_received = received;
    });
    net_time_ = step.time;
    net_sent_ = sent;
    net_received_ = received;
  } else if (a == "exit") {
    guest_log("the guest powers the machine off");
    log("Changing the VM state from 'RUNNING' to 'POWERING_OFF'");
    stop("poweroff", "PoweredOff", std::atoi(word(0).c_str()), true);
  } else if (a == "abort") {
    log("ERROR: the VM process ends abnormally");
    stop("aborted", "Aborted", 1, false);
  } else if (a == "gurumeditation") {
    std::string vrc = word(0).empty() ? "VERR_TRPM_DONT_PANIC" : word(0);
    std::string bar(58, '!');
    log(bar + "\n!!\n!!         VCPU0: Guru Meditation -2701 (" + vrc + ")\n!!\n" + bar);
    log("Changing the VM state from 'RUNNING' to 'GURU_MEDITATION'");
    base_clock_ = guest_clock();
    running_ = false;
    stuck_ = true;
    change_state("gurumeditation", "Stuck");
  } else if (std::string error; run_entry_step(step, shared_dir_, error)) {
    if (!error.empty()) guest_log(error);
  } else if (a == "startup_failure") {
    log("startup_failure at guest time " + std::to_string(step.time) +
        " ignored: it only acts as the first step");
  }
}

void VM_PROCESS::run_due_steps() {
  while (running_ && !finished_) {
    double clock = guest_clock();
    bool did = false;
    if (next_step_ < script_.steps.size() && script_.steps[next_step_].time <= clock) {
      run_step(script_.steps[next_step_++]);
      did = true;
    } else if (floppy_waiting_ && floppy_next_check_ <= clock) {
      floppy_waiting_ = !floppy_read(floppy_step_, clock >= floppy_give_up_);
      floppy_next_check_ = clock + 0.25;
      did = true;
    } else if (heartbeat_period_ > 0 && next_heartbeat_ <= clock) {
      touch(heartbeat_file_);
      next_heartbeat_ += heartbeat_period_;
      if (next_heartbeat_ <= clock) next_heartbeat_ = clock + heartbeat_period_;
      did = true;
    }
    if (!did) break;
  }
}

std::string VM_PROCESS::handle_request(const std::string& request) {
  if (finished_) return "error the machine is no longer running";
  if (request == "savestate") faults_.load(home_);  // the knob as the test set it by now
  if (qemu_) {
    double seconds = faults_.settings().savestate_seconds;
    if (request == "savestate" && seconds > 0)
      return qemu_->handle_request("savestate " + std::to_string(seconds));
    return qemu_->handle_request(request);
  }
  if (running_) run_due_steps();
  if (finished_) return "error the machine is no longer running";
  const char* state = stuck_ ? "Stuck" : running_ ? "Running" : "Paused";
  if (request == "pause") {
    if (!running_) return std::string("error Invalid machine state: ") + state;
    base_clock_ = guest_clock();
    running_ = false;
    log("Changing the VM state from 'RUNNING' to 'SUSPENDING'");
    log("Changing the VM state from 'SUSPENDING' to 'SUSPENDED'");
    change_state("paused", "Paused");
    return "ok";
  }
  if (request == "resume") {
    if (running_ || stuck_) {
      return std::string("error Cannot resume the machine as it is not paused (machine state: ") +
             state + ")";
    }
    run_start_ = mono_now();
    running_ = true;
    log("Changing the VM state from 'SUSPENDED' to 'RESUMING'");
    log("Changing the VM state from 'RESUMING' to 'RUNNING'");
    change_state("running", "Running");
    return "ok";
  }
  if (request == "poweroff") {
    log("Changing the VM state from '" +
        std::string(stuck_     ? "GURU_MEDITATION"
                    : running_ ? "RUNNING"
                               : "SUSPENDED") +
        "' to 'POWERING_OFF'");
    stop("poweroff", "PoweredOff", 0, true);
    return "ok";
  }
  if (std::string answer; save_.answers(request, answer)) return answer;
  if (request == "savestate") {
    if (stuck_) {
      return "error Cannot save the execution state as the machine is not running or paused "
             "(machine state: Stuck)";
    }
    log(std::string("Changing the VM state from '") + (running_ ? "RUNNING" : "SUSPENDED") +
        "' to 'SAVING'");
    double seconds = faults_.settings().savestate_seconds;
    if (seconds > 0) {
      // The guest stops; the state is written for as long as the test asked.
      base_clock_ = guest_clock();
      running_ = false;
      save_.begin(seconds);
      // The state being written replaces the one the machine started from.
      state_kept_ = false;
      update_machine([](MACHINE& m) { m.state_kept = false; });
      change_state("saving", "Saving");
      return "ok saving";
    }
    log("SSM: Successfully saved the VM state at guest time " + std::to_string(guest_clock()));
    stop("saved", "Saved", 0, true);
    return "ok";
  }
  if (request == "clock") {
    char text[64];
    std::snprintf(text, sizeof text, "ok %.6f", guest_clock());
    return text;
  }
  if (request == "reset" || request == "acpipowerbutton") {
    if (!running_) return std::string("error Invalid machine state: ") + state;
    if (request == "acpipowerbutton") {
      guest_log("power button pressed: the guest shuts down");
      stop("poweroff", "PoweredOff", 0, true);
      return "ok";
    }
    log("Console: VM reset");
    base_clock_ = 0;
    run_start_ = mono_now();
    next_step_ = 0;
    heartbeat_period_ = 0;
    burn_until_ = 0;
    floppy_waiting_ = false;
    return "ok";
  }
  if (request.compare(0, 5, "link ") == 0) {
    std::string nic = request.substr(5, request.find(' ', 5) - 5);
    bool up = request.size() >= 3 && request.compare(request.size() - 3, 3, " on") == 0;
    int instance = std::atoi(nic.c_str()) - 1;
    log("e1000#" + std::to_string(instance < 0 ? 0 : instance) + ": Link is " +
        (up ? "up" : "down"));
    return "ok";
  }
  if (request.compare(0, 4, "cap ") == 0) {
    cpu_cap_ = std::atoi(request.c_str() + 4);
    if (cpu_cap_ < 1) cpu_cap_ = 1;
    if (cpu_cap_ > 100) cpu_cap_ = 100;
    return "ok";
  }
  return "error unknown request '" + request + "'";
}

void VM_PROCESS::serve_connection() {
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::string request;
  double deadline = mono_now() + 5;
  char c;
  while (mono_now() < deadline) {
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0 || c == '\n') break;
    request += c;
  }
  std::string answer = handle_request(request) + "\n";
  write_all(fd, answer);
  ::close(fd);
}

bool VM_PROCESS::housekeeping() {
  if (!path_exists(settings_file_)) {  // the machine's folder is gone
    if (qemu_) qemu_->abort_machine("the machine's settings file is gone");
    return false;
  }
  if (mono_now() - process_start_ > faults_.settings().vm_lifetime) {
    log("VM process lifetime exceeded: the machine is aborted");
    if (qemu_) {
      qemu_->abort_machine("QEMU is stopped");
    } else {
      stop("aborted", "Aborted", 1, false);
    }
    return false;
  }
  return true;
}

void VM_PROCESS::open_log() {
  if (log_folder_.empty()) return;
  make_directories(log_folder_);
  std::string base = log_folder_ + "/VBox.log";
  ::unlink((base + ".3").c_str());
  for (int i = 2; i >= 1; --i)
    ::rename((base + "." + std::to_string(i)).c_str(),
             (base + "." + std::to_string(i + 1)).c_str());
  ::rename(base.c_str(), (base + ".1").c_str());
  log_ = std::fopen(base.c_str(), "we");
  const std::string& version_text = faults_.settings().version;
  size_t digits = version_text.find_first_not_of("0123456789.");
  std::string version = version_text.substr(0, digits);
  size_t r = version_text.rfind('r');
  std::string revision = r == std::string::npos ? "r0" : version_text.substr(r);
  struct utsname host;
  std::string release = ::uname(&host) == 0 ? host.release : "unknown";
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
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
        "}, guest script: " + (script_.source.empty() ? "built-in idle guest" : script_.source));
  }
}

void VM_PROCESS::report_status(const std::string& text) {
  if (status_fd_ < 0) return;
  write_all(status_fd_, text);
  ::close(status_fd_);
  status_fd_ = -1;
}

int VM_PROCESS::fail_start(const std::string& vrc, const std::string& rc_symbol) {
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
  name_ = machine->config.name;
  settings_file_ = machine->settings_file;
  log_folder_ = machine->log_folder();
  std::vector<SHARED_FOLDER> folders = machine->config.folders;
  folders.insert(folders.end(), machine->transient_folders.begin(),
                 machine->transient_folders.end());
  for (const SHARED_FOLDER& folder : folders) {
    if (folder.name == "shared" || shared_dir_.empty()) shared_dir_ = folder.host_path;
  }
  for (const ATTACHMENT& a : machine->config.attachments) {
    if (a.type != "fdd") continue;
    if (MEDIUM* medium = store_.find_medium_by_uuid(a.medium)) floppy_path_ = medium->location;
  }
  cpu_cap_ = std::atoi(machine->config.setting("cpuexecutioncap", "100").c_str());
  resuming_ = machine->state == "saved" || machine->state == "aborted-saved";
  base_clock_ = resuming_ ? machine->guest_clock : 0;
  if (qemu_engine_selected()) {
    QEMU_SETUP setup = qemu_setup_of(store_, *machine);
    store_.unlock();
    QEMU_PATHS paths;
    if (!qemu_paths_from_environment(paths, failure)) return false;
    qemu_ = std::make_unique<QEMU_ENGINE>(*this, std::move(setup), std::move(paths));
    return true;
  }
  store_.unlock();
  script_.source = find_guest_script(shared_dir_, home_);
  if (!script_.source.empty()) {
    std::string text;
    if (!read_file(script_.source, text)) {
      failure =
          "Cannot read the guest script '" + script_.source + "' (" + std::strerror(errno) + ")";
      return false;
    }
    if (!parse_guest_script(text, script_, error)) {
      failure = "Guest script '" + script_.source + "' " + error;
      return false;
    }
  }
  return true;
}

int VM_PROCESS::run() {
  ::signal(SIGPIPE, SIG_IGN);
  std::string failure;
  bool prepared = prepare(failure);
  open_log();
  if (!prepared) {
    log("ERROR: " + failure);
    report_status("fail\n" + failure);
    return 1;
  }
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address;
  socklen_t length = vm_socket_address(vm_socket_name(home_, uuid_), address);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    std::string why =
        "The machine '" + name_ + "' already has a VM process (" + std::strerror(errno) + ")";
    log("ERROR: " + why);
    report_status("fail\n" + why);
    return 1;
  }
  // Power-up failures: injected for every start, the host's hardware
  // virtualisation, or the script's first step.
  const FAULT_SETTINGS& settings = faults_.settings();
  if (settings.startup_failure.compare(0, 5, "crash") == 0) {
    if (settings.startup_failure.size() > 6) {
      for (const std::string& line : start_up_death_lines(settings.startup_failure.substr(6)))
        log(line);
    }
    log("ERROR: the VM process ends during its start-up");
    return 1;  // no report: startvm sees the process end
  }
  if (!settings.startup_failure.empty())
    return fail_start(settings.startup_failure, "NS_ERROR_FAILURE");
  if (settings.hwvirt != "ok") {
    bool amd = settings.cpu_vendor == "amd";
    const char* vrc = settings.hwvirt == "kvm"
                          ? (amd ? "VERR_SVM_IN_USE" : "VERR_VMX_IN_VMX_ROOT_MODE")
                      : settings.hwvirt == "disabled"
                          ? (amd ? "VERR_SVM_DISABLED" : "VERR_VMX_MSR_ALL_VMX_DISABLED")
                          : (amd ? "VERR_SVM_NO_SVM" : "VERR_VMX_NO_VMX");
    return fail_start(vrc, "NS_ERROR_FAILURE");
  }
  for (const std::string& warning : settings.warnings) {
    if (warning != "deps") return fail_start("VERR_VM_DRIVER_NOT_INSTALLED", "NS_ERROR_FAILURE");
  }
  if (qemu_) return run_qemu();
  if (!script_.steps.empty() && script_.steps[0].action == "startup_failure") {
    const GUEST_STEP& step = script_.steps[0];
    std::string vrc = step.words[0];
    std::string rc = step.words.size() > 1   ? step.words[1]
                     : vrc == "VINF_SUCCESS" ? "E_FAIL"
                                             : "NS_ERROR_FAILURE";
    return fail_start(vrc, rc);
  }
  // A restored guest goes on where it stopped: the steps it already made are
  // skipped, the lasting ones (heartbeat, CPU use) are taken up again.
  if (resuming_) {
    while (next_step_ < script_.steps.size() && script_.steps[next_step_].time <= base_clock_) {
      const GUEST_STEP& step = script_.steps[next_step_++];
      if (step.action == "heartbeat") {
        heartbeat_file_ = step.words[0];
        heartbeat_period_ = std::strtod(step.words[1].c_str(), nullptr);
        next_heartbeat_ = base_clock_;
      } else if (step.action == "burn") {
        burn_until_ =
            std::max(burn_until_, step.time + std::strtod(step.words[0].c_str(), nullptr));
      }
    }
    log("SSM: Restored the VM state; guest time " + std::to_string(base_clock_));
  }
  PROCESS_REF self = PROCESS_REF::self();
  state_kept_ = resuming_ && version_of(settings.version).at_least(7, 0, 0);
  if (!update_machine([&](MACHINE& m) {
        m.set_state("running");
        m.vm_process = self;
        m.guest_clock = state_kept_ ? base_clock_ : 0;
        m.state_kept = state_kept_;
      })) {
    report_status("fail\nThe machine {" + uuid_ + "} is not registered");
    return 1;
  }
  log("Changing the VM state from 'CREATED' to 'POWERING_ON'");
  log("Changing the VM state from 'POWERING_ON' to 'RUNNING'");
  log("Console: Machine state changed to 'Running'");
  store_.service_log("Machine '" + name_ + "' state changed to 'running' (VM process " +
                     std::to_string(self.pid) + ")");
  running_ = true;
  run_start_ = mono_now();
  report_status("up " + std::to_string(self.pid) + "\n");

  double last_housekeeping = mono_now();
  while (!finished_) {
    if (save_.due()) {
      save_.end();
      log("SSM: Successfully saved the VM state at guest time " + std::to_string(guest_clock()));
      stop("saved", "Saved", 0, true);
      break;
    }
    run_due_steps();
    if (finished_) break;
    double wait = 2.0;  // housekeeping interval
    if (save_.active()) wait = std::min(wait, 0.05);
    bool burning = false;
    if (running_) {
      double clock = guest_clock();
      if (next_step_ < script_.steps.size())
        wait = std::min(wait, script_.steps[next_step_].time - clock);
      if (heartbeat_period_ > 0) wait = std::min(wait, next_heartbeat_ - clock);
      if (floppy_waiting_) wait = std::min(wait, floppy_next_check_ - clock);
      burning = clock < burn_until_;
    }
    if (wait < 0) wait = 0;
    if (burning) {
      // Uses the CPU for cpu_cap_ percent of each 10 ms slice, and sleeps the rest.
      double slice_end = mono_now() + std::min(wait, 0.01 * cpu_cap_ / 100.0);
      while (mono_now() < slice_end) {
        // clock_gettime through the vDSO: cheap, and the loop is not optimised away.
      }
      wait = std::min(wait, 0.01 * (100 - cpu_cap_) / 100.0);
    }
    struct pollfd p = {listen_fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::ceil(wait * 1000)));
    if (ready > 0) serve_connection();
    if (mono_now() - last_housekeeping >= 2.0) {
      last_housekeeping = mono_now();
      if (!housekeeping()) break;
    }
  }
  return exit_code_;
}

int VM_PROCESS::run_qemu() {
  std::string failure;
  if (!qemu_->start(failure)) {
    log("ERROR: " + failure);
    log("Power up failed (vrc=VERR_GENERAL_FAILURE, rc=NS_ERROR_FAILURE (0X80004005))");
    report_status("fail\n" + failure);
    return 1;
  }
  const std::string qemu_pid = std::to_string(qemu_->pid());
  log("Process ID: " + qemu_pid);
  PROCESS_REF self = PROCESS_REF::self();
  if (!update_machine([&](MACHINE& m) {
        m.set_state("running");
        m.vm_process = self;
        m.guest_clock = 0;
      })) {
    qemu_->abort_machine("the machine is no longer registered");
    report_status("fail\nThe machine {" + uuid_ + "} is not registered");
    return 1;
  }
  log("Changing the VM state from 'CREATED' to 'POWERING_ON'");
  log("Changing the VM state from 'POWERING_ON' to 'RUNNING'");
  log("Console: Machine state changed to 'Running'");
  store_.service_log("Machine '" + name_ + "' state changed to 'running' (VM process " +
                     std::to_string(self.pid) + ", QEMU " + qemu_pid + ")");
  running_ = true;
  report_status("up " + qemu_pid + "\n");

  double last_housekeeping = mono_now();
  while (!finished_) {
    std::vector<struct pollfd> fds = {{listen_fd_, POLLIN, 0}};
    for (int fd : qemu_->poll_fds()) fds.push_back({fd, POLLIN, 0});
    int ready = ::poll(fds.data(), fds.size(), qemu_->saving() ? 50 : 1000);
    if (ready > 0) {
      bool engine_ready = false;
      for (size_t i = 1; i < fds.size(); ++i) engine_ready = engine_ready || fds[i].revents != 0;
      if (engine_ready) qemu_->on_readable();
      if (!finished_ && fds[0].revents & POLLIN) serve_connection();
    }
    if (!finished_) qemu_->check_exit();
    if (!finished_ && mono_now() - last_housekeeping >= 2.0) {
      last_housekeeping = mono_now();
      if (!housekeeping()) break;
    }
  }
  return exit_code_;
}

}  // namespace

bool is_vm_process_invocation(int argc, char** argv) {
  if (argc < 1 || !std::getenv(vm_status_fd_variable)) return false;
  const char* base = std::strrchr(argv[0], '/');
  return std::strcmp(base ? base + 1 : argv[0], vm_front_end_name) == 0;
}

int vm_process_main(int argc, char** argv) {
  std::string uuid;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--startvm") == 0) uuid = argv[i + 1];
  }
  int status_fd = std::atoi(std::getenv(vm_status_fd_variable));
  ::unsetenv(vm_status_fd_variable);
  if (uuid.empty()) {
    write_all(status_fd, "fail\nNo machine given to the VM process");
    return 1;
  }
  VM_PROCESS vm(user_home_directory(), uuid, status_fd);
  return vm.run();
}
