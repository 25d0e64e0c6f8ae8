// VBOX_BASE: construction, the bring-up sequence, the clean-up, the floppy
// channel access, and the operations that do not need VBoxManage.
#include "hypervisor/vbox_base.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hypervisor/vboxmanage_runner.h"
#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "hypervisor/hypervisor_runtime.h"
#include "runtime/init_data.h"
#include "task/wrapper_log.h"

namespace {

// The runtime of a VM control object that no client runtime was given.
struct NO_CLIENT final : HYPERVISOR_RUNTIME {
  void copy_init_data(TASK_INIT_DATA& data) override { data = TASK_INIT_DATA(); }
  bool quit_requested() override { return false; }
};

HYPERVISOR_RUNTIME& no_client() {
  static NO_CLIENT none;
  return none;
}

}  // namespace

VBOX_BASE::VBOX_BASE(COMMAND_RUNNER* runner, CLOCK* clock, HYPERVISOR_RUNTIME* runtime)
    : runner_(runner ? runner : &real_command_runner()),
      clock_(clock ? clock : &real_clock()),
      runtime_(runtime ? runtime : &no_client()) {}

VBOX_BASE::~VBOX_BASE() = default;

int VBOX_BASE::run_vboxmanage(std::string& command, std::string& output, const char* purpose,
                              bool log_failure, bool retry_all, unsigned timeout, bool trace) {
  const int code = ::run_vboxmanage(command, output, purpose, log_failure, retry_all, timeout,
                                    trace, *runner_, *clock_);
  if (code) {
    last_failed_output_ = output;
  } else {
    last_failed_output_.clear();
  }
  return code;
}

int VBOX_BASE::run(bool restore_snapshot) {
  // Every command from here on, and the clean-up of a bring-up that stops
  // early, addresses this machine; registering or creating it sets the
  // same name again (after a stale registration took it for a moment).
  target_vm = machine_name;
  start_failure_output.clear();
  // What the failing step printed is the classification's evidence.
  auto failed = [this](int code) {
    start_failure_output = last_failed_output_;
    return code;
  };
  int retval = is_vm_registered();
  if (retval == ERR_NOT_FOUND) {
    if (has_settings_file()) {
      retval = register_vm_file();
      if (retval) return failed(retval);
    } else {
      if (is_disk_registered()) {
        retval = clean_stale_registrations();
        if (retval) return failed(retval);
      }
      retval = build_vm();
      if (retval) return failed(retval);
    }
  } else if (retval) {
    // A query that failed for another reason (the service unreachable, say)
    // says nothing about the machine: building or starting on it would fail
    // with a misleading "not found".
    return failed(retval);
  }
  if (register_only) return ERR_FOPEN;

  target_vm = machine_name;
  poll_state(false);
  // A machine left running by an earlier instance of the task.
  if (vm_active && power_off()) return ERR_NOT_EXITED;

  if (restore_snapshot) {
    retval = restore_current_snapshot();
    if (retval) return failed(retval);
  }

  if (runtime_->quit_requested()) return VM_RUN_QUIT_BEFORE_START;
  return start_vm();
}

void VBOX_BASE::cleanup() {
  power_off();
  keep_machine_logs();
  remove_vm(true);
  // VirtualBox lets go of the media files a moment after the machine is gone.
  clock_->sleep(5);
}

bool VBOX_BASE::has_settings_file() {
  std::string slot_directory;
  get_slot_directory(slot_directory);
  std::string path = slot_directory + "/" + machine_name + "/" + machine_name + ".vbox";
  return file_exists(path.c_str());
}

int VBOX_BASE::read_floppy(std::string& message) {
  if (!enable_floppyio || !floppy_channel) return 1;
  floppy_channel->receive(message);
  return 0;
}

int VBOX_BASE::write_floppy(const std::string& message) {
  if (!enable_floppyio || !floppy_channel) return 1;
  floppy_channel->send(message);
  return 0;
}

int VBOX_BASE::start_vbox_service() { return ERR_EXEC; }

int VBOX_BASE::launch_vm_process() {
  // The argument vector is made before the fork: the child of a
  // multi-threaded process may only make async-signal-safe calls.
  std::string front_end = headless ? "VboxHeadless.exe" : "VirtualBox.exe";
  std::string start_option = "--startvm";
  std::string target = target_vm;
  std::string option = headless ? "--vrde config" : "--no-startvm-errormsgbox";
  char* argv[] = {front_end.data(), start_option.data(), target.data(), option.data(), nullptr};
  std::string command = front_end + " " + start_option + " " + target + " " + option;

  int retval = 0;
  pid_t pid = fork();
  if (pid == 0) {
    // A clean start: default signal handling, nothing blocked, no
    // descriptors beyond the standard three, its own process group.
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
      signal(signal_number, SIG_DFL);
    }
    sigset_t empty_set;
    sigemptyset(&empty_set);
    sigprocmask(SIG_SETMASK, &empty_set, nullptr);
    close_range(3, ~0U, 0);
    setpgid(0, 0);
    execv(front_end.c_str(), argv);
    _exit(errno);
  }
  if (pid < 0) {
    int error = errno;
    wrapper_log("Status Report: Launching virtualbox/vboxheadless failed!.");
    wrapper_log("        Error: %s (%d)", strerror(error), error);
    retval = ERR_FORK;
  } else {
    vm_process_id = pid;
  }
  trace_vboxmanage(command, "", retval);
  return retval;
}
