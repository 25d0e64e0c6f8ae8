// Run control: the machine state poll of the supervision loop, start, the
// two stops (which wait for VirtualBox and fall back to killing the VM
// process), pause and resume, and the VM process itself: its id, its exit,
// its CPU time and its scheduling priority.
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "hypervisor/vbox_vm.h"
#include "hypervisor/vboxmanage_output.h"
#include "hypervisor/vboxmanage_runner.h"
#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/time_process.h"
#include "runtime/init_data.h"
#include "runtime/process_table.h"
#include "runtime/runtime.h"
#include "task/wrapper_log.h"

namespace vboxmanage {

std::string last_vm_state = "poweroff";

namespace {

// The flags a successful poll writes for each machine state.
struct STATE_FLAGS {
  const char* state;
  bool active, paused, saving, restoring, crashed;
};

const STATE_FLAGS kStateFlags[] = {
    {"running", true, false, false, false, false},
    {"paused", true, true, false, false, false},
    {"starting", true, false, false, false, false},
    {"stopping", true, false, false, false, false},
    {"saving", true, false, true, false, false},
    {"restoring", true, false, false, true, false},
    {"livesnapshotting", true, false, false, false, false},
    {"deletingsnapshotlive", true, false, false, false, false},
    {"deletingsnapshotlivepaused", true, false, false, false, false},
    {"aborted", false, false, false, false, true},
    {"gurumeditation", false, false, false, false, true},
};

// Checks of the VM process id before it is used on a process: 0 and the
// negative values would address process groups (our own among them).
bool usable_pid(int pid) { return pid > 0; }

// Tries made for the VM process id after a start, one a second.
constexpr int kProcessIdLooks = 46;
// How long a stop may take before the VM process is killed.
constexpr double kStopDeadline = 300;

}  // namespace

VBOX_VM::VBOX_VM(COMMAND_RUNNER* runner, CLOCK* clock) : VBOX_BASE(runner, clock) {}

VBOX_VM::~VBOX_VM() = default;

int VBOX_VM::slot_number() {
  TASK_INIT_DATA init_data;
  quarn_copy_init_data(init_data);
  return init_data.slot;
}

void VBOX_VM::report_hypervisor_status() {}

int VBOX_VM::poll_state(bool log_changes) {
  if (start_confirmed && vm_process_id && !process_alive(vm_process_id)) {
    wrapper_log("Status Report: virtualbox/vboxheadless is no longer running.");
  }

  // Every second: not traced.
  std::string command = "showvminfo " + quote_value(target_vm) + " --machinereadable ";
  std::string output;
  int retval = run_vboxmanage(command, output, "VM state", false, false, 45, false);
  std::string state;
  if (retval == 0 && parse_vm_state(output, state)) {
    const STATE_FLAGS* flags = nullptr;
    for (const STATE_FLAGS& row : kStateFlags) {
      if (state == row.state) flags = &row;
    }
    vm_active = flags && flags->active;
    paused = flags && flags->paused;
    is_saving = flags && flags->saving;
    is_restoring = flags && flags->restoring;
    has_crashed = flags && flags->crashed;
    if (!flags && log_changes) {
      wrapper_log("VM is no longer is a running state. It is in '%s'.", state.c_str());
    }
    if (log_changes && state != last_vm_state) {
      wrapper_log("VM state change detected. (old = '%s', new = '%s')", last_vm_state.c_str(),
                  state.c_str());
      last_vm_state = state;
    }
    retval = 0;
  } else {
    retval = ERR_EXEC;
  }

  read_vm_log(vm_log_tail, true, 8192);
  print_guest_log_entries();
  return retval;
}

int VBOX_VM::start_vm() {
  wrapper_log("Starting VM. (%s, slot#%d)", target_vm.c_str(), slot_number());
  std::string command = "startvm " + quote_value(target_vm);
  if (headless) command += " --type headless";
  std::string output;
  int retval = run_vboxmanage(command, output, "start VM", true, false, 0, true);
  if (!retval) {
    // The new VM process begins a fresh VM log whose time stamps count from
    // its own start; the mark left by an earlier run's log would hide its
    // guest lines until they passed that run's length.
    guest_log_mark = GUEST_LOG_TIME{};
    // The VM process writes its id into its log as it comes up.
    retval = ERR_TIMEOUT;
    for (int look = 0; look < kProcessIdLooks; ++look) {
      clock().sleep(1);
      find_vm_process_id();
      if (vm_process_id) {
        retval = 0;
        break;
      }
    }
  }
  if (!retval) {
    wrapper_log("Successfully started VM. (PID = '%d')", vm_process_id);
    start_confirmed = true;
  } else {
    wrapper_log("VM failed to start.");
  }
  return retval;
}

int VBOX_VM::stop_machine(const char* first_line, const char* command_tail, const char* purpose,
                          const char* stays_up_line) {
  wrapper_log("%s", first_line);
  // A machine in guru meditation counts as down, but its process lives on
  // and holds the machine's session (so that it could not be removed) until
  // it is powered off.
  const bool stuck = has_crashed && usable_pid(vm_process_id) && process_alive(vm_process_id);
  if (!vm_active && !stuck) return 0;

  std::string command = "controlvm " + quote_value(target_vm) + " " + command_tail;
  std::string output;
  if (run_vboxmanage(command, output, purpose, true, false, 45, true) == 0) {
    double deadline = clock().now() + kStopDeadline;
    for (;;) {
      poll_state(false);
      if (!vm_active && !is_saving) break;
      clock().sleep(1);
      if (clock().now() > deadline) break;
    }
  }
  if (!vm_active) {
    wrapper_log("Successfully stopped VM.");
    return 0;
  }

  wrapper_log("%s", stays_up_line);
  // Without a known VM process there is nothing that may be killed.
  int retval = usable_pid(vm_process_id) ? kill_process(vm_process_id) : ERR_NOT_EXITED;
  if (retval) {
    wrapper_log("VM was NOT successfully terminated.");
  } else {
    wrapper_log("VM was successfully terminated.");
  }
  return retval;
}

int VBOX_VM::save_and_stop() {
  return stop_machine("Stopping VM.", "savestate ", "stop VM", "VM did not stop when requested.");
}

int VBOX_VM::power_off() {
  return stop_machine("Powering off VM.", "poweroff ", "poweroff VM",
                      "VM did not power off when requested.");
}

int VBOX_VM::pause_vm() {
  reset_vm_priority();
  std::string command = "controlvm " + quote_value(target_vm) + " pause ";
  std::string output;
  int retval = run_vboxmanage(command, output, "pause VM", true, true, 45, true);
  if (!retval) paused = true;
  return retval;
}

int VBOX_VM::resume_vm() {
  lower_vm_priority();
  std::string command = "controlvm " + quote_value(target_vm) + " resume ";
  std::string output;
  int retval = run_vboxmanage(command, output, "resume VM", true, true, 45, true);
  if (!retval) paused = false;
  return retval;
}

int VBOX_VM::find_vm_process_id() {
  std::string log;
  read_vm_log(log, false, 0);
  int pid;
  if (!parse_vm_process_id(log, pid)) return ERR_NOT_FOUND;
  vm_process_id = pid;
  return 0;
}

int VBOX_VM::reap_vm_process(int& status) {
  status = 0;
  // waitpid on 0 or less would reap any child of ours.
  if (!usable_pid(vm_process_id)) return 0;
  int wait_status = 0;
  if (waitpid(vm_process_id, &wait_status, WNOHANG) == vm_process_id) status = wait_status;
  return 0;
}

double VBOX_VM::read_vm_cpu_time() {
  double seconds = process_tree_cpu_time(vm_process_id);
  if (seconds > cpu_time_seen) cpu_time_seen = seconds;
  return cpu_time_seen;
}

int VBOX_VM::lower_vm_priority() {
  if (!usable_pid(vm_process_id)) return 0;
  return setpriority(PRIO_PROCESS, vm_process_id, 10);
}

int VBOX_VM::reset_vm_priority() {
  if (!usable_pid(vm_process_id)) return 0;
  return setpriority(PRIO_PROCESS, vm_process_id, 0);
}

}  // namespace vboxmanage
