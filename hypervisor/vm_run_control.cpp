// Run control: the machine state poll of the supervision loop, start, the
// two stops (which wait for VirtualBox and fall back to killing the VM
// process), pause and resume, and the VM process itself: its id, its exit,
// its CPU time and its scheduling priority.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "hypervisor/call_deadlines.h"
#include "hypervisor/vbox_vm.h"
#include "hypervisor/vboxmanage_output.h"
#include "hypervisor/vboxmanage_runner.h"
#include "lib/crash_stop.h"
#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/untrusted_text.h"
#include "lib/time_process.h"
#include "runtime/init_data.h"
#include "runtime/process_table.h"
#include "hypervisor/hypervisor_runtime.h"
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
    {"onlinesnapshotting", true, false, false, false, false},
    {"deletingsnapshotlive", true, false, false, false, false},
    {"deletingsnapshotlivepaused", true, false, false, false, false},
    {"aborted", false, false, false, false, true},
    {"gurumeditation", false, false, false, false, true},
    // 7.x: a machine that crashed while it had a saved state.
    {"aborted-saved", false, false, false, false, true},
};

// Checks of the VM process id before it is used on a process: 0 and the
// negative values would address process groups (our own among them).
bool usable_pid(int pid) { return pid > 0; }

// Tries made for the VM process id after a start, one a second.
constexpr int kProcessIdLooks = 46;
// How long a stop may go without progress before the VM process is killed.
constexpr double kStopDeadline = 300;

// Bytes of the files in the machine's folder and its Snapshots folder,
// where a saved state is written as it grows.
double machine_folder_bytes(const std::string& machine_name) {
  double total = 0;
  for (const std::string& folder : {machine_name, machine_name + "/Snapshots"}) {
    DIR* directory = opendir(folder.c_str());
    if (!directory) continue;
    while (const dirent* entry = readdir(directory)) {
      struct stat status;
      const std::string path = folder + "/" + entry->d_name;
      if (lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) total += status.st_size;
    }
    closedir(directory);
  }
  return total;
}

}  // namespace

VBOX_VM::VBOX_VM(COMMAND_RUNNER* runner, CLOCK* clock, HYPERVISOR_RUNTIME* runtime)
    : VBOX_BASE(runner, clock, runtime) {}

VBOX_VM::~VBOX_VM() = default;

int VBOX_VM::slot_number() {
  TASK_INIT_DATA init_data;
  runtime().copy_init_data(init_data);
  return init_data.slot;
}

void VBOX_VM::report_hypervisor_status() {}

int VBOX_VM::poll_state(bool log_changes) {
  if (start_confirmed && vm_process_id && !process_alive(vm_process_id)) {
    wrapper_log("Status Report: virtualbox/vboxheadless is no longer running.");
  }

  // Every second: traced only when it fails.
  std::string command = "showvminfo " + quote_value(target_vm) + " --machinereadable ";
  std::string output;
  int retval =
      run_vboxmanage(command, output, "VM state", false, false, QUICK_CALL_DEADLINE, false);
  std::string state;
  // A machine that changes state may answer with its state and then fail:
  // the state it gave is its state.
  if (parse_vm_state_answer(retval, output, state)) {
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
      wrapper_log("VM is no longer is a running state. It is in '%s'.",
                  escape_untrusted(state).c_str());
    }
    polled_state_ = state;
    polled_state = state;
    if (log_changes && state != last_vm_state) {
      wrapper_log("VM state change detected. (old = '%s', new = '%s')",
                  escape_untrusted(last_vm_state).c_str(), escape_untrusted(state).c_str());
      last_vm_state = state;
    }
    retval = 0;
  } else {
    // Only the failures are traced, with what VBoxManage said.
    trace_vboxmanage(command, output, retval ? retval : ERR_EXEC);
    retval = ERR_EXEC;
  }

  refresh_vm_log_tail();
  return retval;
}

namespace {

// The power-off the crash handler runs (lib/crash_stop.h): five tries a
// second apart, for a machine whose start has not finished yet.
std::string crash_stop_command(const std::string& machine) {
  // Its output stays out of the log, which the crash handler writes raw.
  return "for try in 1 2 3 4 5; do VBoxManage -q controlvm " + quote_value(machine) +
         " poweroff >/dev/null 2>&1 && exit 0; sleep 1; done; exit 1";
}

}  // namespace

int VBOX_VM::start_vm() {
  wrapper_log("Starting VM. (%s, slot#%d)", target_vm.c_str(), slot_number());
  // From here on the VM log to read is the one this start's VM process
  // writes.
  begin_vm_log_of_start();
  start_failure_output.clear();
  // From here on a crash powers the machine off: a start still under way
  // holds the machine's session until it is up, so the command tries again.
  prepare_crash_stop(crash_stop_command(target_vm), 0);
  std::string command = "startvm " + quote_value(target_vm);
  if (headless) command += " --type headless";
  std::string output;
  int retval = run_vboxmanage(command, output, "start VM", true, false, START_DEADLINE, true);
  if (!retval) {
    // The new VM process begins a fresh VM log whose time stamps count from
    // its own start.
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
  } else {
    // startvm waits for the power-up: a machine that could not come up
    // (hardware virtualisation taken, disabled or missing, no memory)
    // fails here, and its reasons are in this output and in the log the
    // start's VM process wrote, as for a machine that started and stopped.
    start_failure_output = output;
    read_vm_log(vm_log_tail, true, VM_LOG_TAIL);
  }
  if (!retval) {
    wrapper_log("Successfully started VM. (PID = '%d')", vm_process_id);
    start_confirmed = true;
    prepare_crash_stop(crash_stop_command(target_vm), vm_process_id);
  } else {
    wrapper_log("VM failed to start.");
  }
  return retval;
}

bool VBOX_VM::machine_is_down() const {
  // A machine in guru meditation counts as not active, but its process
  // lives on and holds the machine's session until it is powered off.
  if (has_crashed && usable_pid(vm_process_id) && process_alive(vm_process_id)) return false;
  return !vm_active && !is_saving;
}

int VBOX_VM::stop_machine(const STOP& stop) {
  wrapper_log("%s", stop.first_line);
  if (machine_is_down()) return 0;

  // A save writes the whole memory of the guest: its deadline is long, and
  // the wait below lasts as long as it makes progress.
  std::string command = "controlvm " + quote_value(target_vm) + " " + stop.command_tail;
  std::string output;
  const int command_code = run_vboxmanage(command, output, stop.purpose, true, false,
                                          stop.saves ? SAVE_DEADLINE : QUICK_CALL_DEADLINE, true);

  // The machine's state decides, whatever the command answered: the
  // command may fail for a machine that stopped meanwhile, or return while
  // VirtualBox is still writing the state.
  double last_progress = clock().now();
  double cpu_seen = -1, bytes_seen = -1;
  std::string state_seen;
  for (;;) {
    poll_state(false);
    if (machine_is_down()) break;
    // A failed command on a machine that is in no transition: nothing is
    // going to happen.
    if (command_code && !is_saving && polled_state_ != "stopping") break;
    // Progress: a change of state, or while saving the VM process working
    // or the saved state growing. A running guest's own work is none.
    const double cpu = usable_pid(vm_process_id) ? process_tree_cpu_time(vm_process_id) : 0;
    const double bytes = machine_folder_bytes(machine_name);
    const bool saving_on = is_saving && cpu_seen >= 0 && (cpu != cpu_seen || bytes != bytes_seen);
    if (saving_on || (!state_seen.empty() && polled_state_ != state_seen)) {
      last_progress = clock().now();
    }
    cpu_seen = cpu;
    bytes_seen = bytes;
    state_seen = polled_state_;
    if (clock().now() - last_progress > kStopDeadline) break;
    clock().sleep(1);
  }
  if (machine_is_down()) {
    if (stop.saves && polled_state_ != "saved") {
      wrapper_log("VM stopped, but its state was not saved. (state '%s')",
                  escape_untrusted(polled_state_).c_str());
      return command_code ? command_code : ERR_EXEC;
    }
    wrapper_log("Successfully stopped VM.");
    prepare_crash_stop("", 0);
    return 0;
  }

  wrapper_log("%s", stop.stays_up_line);
  // Without a known VM process there is nothing that may be killed.
  int retval = usable_pid(vm_process_id) ? kill_process(vm_process_id) : ERR_NOT_EXITED;
  if (retval) {
    wrapper_log("VM was NOT successfully terminated.");
    return retval;
  }
  wrapper_log("VM was successfully terminated.");
  // A killed machine is down, but a state that was to be saved is lost.
  if (stop.saves) return command_code ? command_code : ERR_TIMEOUT;
  return 0;
}

int VBOX_VM::save_and_stop() {
  return stop_machine(
      STOP{"Stopping VM.", "savestate ", "stop VM", "VM did not stop when requested.", true});
}

int VBOX_VM::power_off() {
  return stop_machine(STOP{"Powering off VM.", "poweroff ", "poweroff VM",
                           "VM did not power off when requested.", false});
}

int VBOX_VM::pause_vm() {
  reset_vm_priority();
  std::string command = "controlvm " + quote_value(target_vm) + " pause ";
  std::string output;
  int retval = run_vboxmanage(command, output, "pause VM", true, true, QUICK_CALL_DEADLINE, true);
  if (!retval) paused = true;
  return retval;
}

int VBOX_VM::resume_vm() {
  lower_vm_priority();
  std::string command = "controlvm " + quote_value(target_vm) + " resume ";
  std::string output;
  int retval = run_vboxmanage(command, output, "resume VM", true, true, QUICK_CALL_DEADLINE, true);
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
