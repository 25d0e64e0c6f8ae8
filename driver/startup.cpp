// Start-up, as a list of steps in the order the task needs them: the
// runtime's init data, VirtualBox's presence, the command line, the job
// file, the directories, the machine's settings and the checkpoint.
#include "driver/startup.h"

#include <string>

#include "hypervisor/host_discovery.h"
#include "hypervisor/vbox_base.h"
#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "lib/untrusted_text.h"
#include "driver/command_line.h"
#include "driver/run_state.h"
#include "driver/shared_directories.h"
#include "driver/task_end.h"
#include "driver/task_runtime.h"
#include "driver/vm_settings.h"
#include "task/guest_log_budget.h"
#include "task/job_file.h"
#include "task/wrapper_log.h"
#include "driver/program_version.h"

namespace {

constexpr int RETRY_LATER_DELAY = 86400;

void take_command_line(RUN_STATE& run, VBOX_BASE& vm, int argc, const char* const* argv) {
  COMMAND_LINE options = parse_command_line(argc, argv);
  run.trickle_interval = options.trickle_interval;
  run.requested_cpus = options.requested_cpus;
  run.requested_memory_mb = options.requested_memory_mb;
  run.vm_image_index = options.vm_image_index;
  if (options.register_only) vm.register_only = true;
}

void log_detected_features(TASK_CONTEXT& context) {
  RUN_STATE& run = context.run;
  wrapper_log("Feature: Checkpoint interval offset (%d seconds)",
              static_cast<int>(run.checkpoint_offset));
  if (run.trickle_interval > 0) {
    wrapper_log("Feature: Enabling trickle-ups (Interval: %f)", run.trickle_interval);
  }
  if (!context.vm.vbox_version_banner.empty()) {
    wrapper_log("Detected: %s", context.vm.vbox_version_banner.c_str());
  }
  std::string app_info = std::string(run.init_data.project_dir) + "/app_info.xml";
  if (file_exists(app_info.c_str())) wrapper_log("Detected: Anonymous Platform Enabled");
  if (run.init_data.using_sandbox) wrapper_log("Detected: Sandbox Configuration Enabled");
}

// Every end of the start-up first leaves no machine of this slot active:
// one that an earlier start, killed, left running would otherwise run on
// unsupervised, with no CPU cap, until the slot's next start. (The job
// file may not be read yet: the machine is powered off; its last snapshot
// stays for the next start.)
void stop_left_machine(TASK_CONTEXT& context) {
  VBOX_BASE& vm = context.vm;
  const std::string target = vm.target_vm;
  vm.target_vm =
      machine_name_for(context.runtime.running_standalone(), context.run.init_data.result_name);
  if (vm.poll_state(false) == 0 && (vm.vm_active || vm.paused)) {
    wrapper_log(
        "NOTE: The machine of this slot still runs from an earlier start; powering it off "
        "before exiting.");
    vm.power_off();
  }
  vm.target_vm = target;
}

// The checks of the client's configuration and of the VirtualBox version;
// false when the task was ended.
bool check_configuration(TASK_CONTEXT& context) {
  const TASK_INIT_DATA& init_data = context.run.init_data;
  VBOX_BASE& vm = context.vm;
  if (init_data.vbox_window || context.runtime.running_standalone()) {
    wrapper_log("Detected: Headless Mode Disabled");
    vm.headless = false;
  }
  if (init_data.using_sandbox && init_data.vbox_window) {
    wrapper_log("Invalid configuration detected.");
    wrapper_log(
        "NOTE: QUARN cannot be installed as a service and run VirtualBox in headfull "
        "mode at the same time.");
    stop_left_machine(context);
    context.end.exit_temporarily(RETRY_LATER_DELAY, "Incompatible configuration detected.", false);
    return false;
  }
  if (vm.release().is_refused()) {
    wrapper_log(
        "Incompatible version of VirtualBox detected. Please upgrade to a later "
        "version.");
    stop_left_machine(context);
    context.end.exit_temporarily(
        RETRY_LATER_DELAY, "Incompatible version of VirtualBox detected; please upgrade.", true);
    return false;
  }
  std::string message;
  if (!vm.check_host_ready(message)) {
    wrapper_log(
        "Could not communicate with VM Hypervisor. Rescheduling execution for a later "
        "date.");
    stop_left_machine(context);
    context.end.exit_temporarily(RETRY_LATER_DELAY, message.c_str(), false);
    return false;
  }
  return true;
}

// A task with network access behind NAT runs only where VirtualBox can
// keep its guest from the host's loopback interface: before that switch
// came, the guest reached the client's local services and other tasks'
// ports through the NAT gateway. False when the task was ended, asking the
// volunteer to update VirtualBox.
bool check_network_isolation(TASK_CONTEXT& context) {
  const VBOX_BASE& vm = context.vm;
  if (!vm.enable_network || vm.network_bridged_mode || vm.release().nat_loopback_switch()[0]) {
    return true;
  }
  wrapper_log(
      "ERROR: VirtualBox %s cannot keep the guest from the host's loopback services (%s and "
      "later can), and this task uses the network; it waits for VirtualBox to be updated.",
      escape_untrusted(vm.vbox_version).c_str(), NAT_LOOPBACK_SWITCH_RELEASE);
  const std::string notice = std::string("Please update VirtualBox to ") +
                             NAT_LOOPBACK_SWITCH_RELEASE +
                             " or later: this task uses the network, and earlier releases let it "
                             "reach this computer's own services.";
  stop_left_machine(context);
  context.end.exit_temporarily(RETRY_LATER_DELAY, notice.c_str(), true);
  return false;
}

// The job file into vm; false when the task was ended: a job file that
// cannot be read, one the parser refuses, or one whose machine would get no
// memory (the client's --memory_size_mb counted).
bool read_job_file(TASK_CONTEXT& context) {
  VBOX_BASE& vm = context.vm;
  int retval = vm.parse();
  if (retval == 0) {
    std::string refusal =
        memory_refusal(memory_size_mb(vm.memory_size_mb, context.run.requested_memory_mb));
    if (!refusal.empty()) {
      JOB_PROBLEM problem{refusal, true, element_line(vm, "memory_size_mb")};
      wrapper_log("%s", job_problem_line(problem).c_str());
      retval = ERR_INVALID_PARAM;
    }
  }
  if (retval == ERR_INVALID_PARAM) {
    wrapper_log("ERROR: Job file refused: %d", retval);
    stop_left_machine(context);
    context.end.finish(retval);
    return false;
  }
  if (retval) {
    wrapper_log("ERROR: Cannot parse job file: %d", retval);
    stop_left_machine(context);
    context.end.finish(retval);
    return false;
  }
  if (!vm.problems.empty()) {
    wrapper_log(
        "NOTE: The job file has %zu problem(s), listed above; hyperwarden_jobcheck "
        "lists a job file's problems before it is shipped.",
        vm.problems.size());
  }
  wrapper_log("Detected: Minimum checkpoint interval (%f seconds)", vm.minimum_checkpoint_interval);
  if (!vm.heartbeat_filename.empty()) {
    wrapper_log("Detected: Heartbeat check (file: '%s' every %f seconds)",
                escape_untrusted(vm.heartbeat_filename).c_str(), vm.minimum_heartbeat_interval);
  }
  return true;
}

void prepare_directories(TASK_CONTEXT& context) {
  if (!context.vm.enable_shared_directory && !context.vm.enable_scratch_directory) return;
  // A fresh copy: the scratch directory follows the init data as the
  // runtime has it now.
  TASK_INIT_DATA fresh;
  context.runtime.copy_init_data(fresh);
  std::string scratch_path;
  scratch_directory_of(fresh, scratch_path);
  prepare_shared_directories(context.vm, scratch_path);
}

void fill_vm_settings(TASK_CONTEXT& context) {
  RUN_STATE& run = context.run;
  VBOX_BASE& vm = context.vm;
  set_machine_names(vm, context.runtime.running_standalone(), run.init_data, run.vm_image_index);
  vm.cpu_count_text = cpu_count_text(run.init_data.ncpus, run.requested_cpus);
  vm.memory_size_mb = memory_size_mb(vm.memory_size_mb, run.requested_memory_mb);
}

// The times and ports carried over from an earlier run; a missing or
// damaged checkpoint file leaves zeros (or what was read before the damage).
void restore_checkpoint(RUN_STATE& run, VBOX_BASE& vm) {
  run.checkpoint.parse();
  // What earlier runs let the guest write into the task log counts.
  guest_log_budget().keep_in(run.checkpoint);
  vm.pf_host_port = run.checkpoint.webapi_port;
  vm.remote_desktop_port = run.checkpoint.remote_desktop_port;
  run.elapsed_time = run.checkpoint.elapsed_time;
  run.last_checkpoint_elapsed_time = run.checkpoint.elapsed_time;
  run.last_heartbeat_elapsed_time = run.checkpoint.elapsed_time;
  run.starting_cpu_time = run.checkpoint.cpu_time;
  run.current_cpu_time = run.checkpoint.cpu_time;
  run.last_checkpoint_cpu_time = run.checkpoint.cpu_time;
}

}  // namespace

STARTUP_OUTCOME start_up(TASK_CONTEXT& context, int argc, const char* const* argv) {
  RUN_STATE& run = context.run;
  VBOX_BASE& vm = context.vm;
  wrapper_log("hyperwarden (%d.%d.%d): starting", VERSION_MAJOR, VERSION_MINOR, VERSION_RELEASE);
  context.runtime.reload_init_data(run.init_data);

  if (vm.prepare_host_environment()) {
    wrapper_log("Could not detect VM Hypervisor. Rescheduling execution for a later date.");
    vm.write_hypervisor_logs(true);
    context.end.exit_temporarily(RETRY_LATER_DELAY, "Detection of VM Hypervisor failed.", false);
    return STARTUP_OUTCOME::TASK_ENDED;
  }
  take_command_line(run, vm, argc, argv);
  seed_random_generator(context.clock.now());
  run.checkpoint_offset = draw_checkpoint_offset();
  log_detected_features(context);
  if (!check_configuration(context)) return STARTUP_OUTCOME::TASK_ENDED;
  if (!read_job_file(context)) return STARTUP_OUTCOME::TASK_ENDED;
  if (!check_network_isolation(context)) return STARTUP_OUTCOME::TASK_ENDED;
  prepare_directories(context);
  fill_vm_settings(context);
  restore_checkpoint(run, vm);
  if (run.checkpoint.finished) return STARTUP_OUTCOME::FINISHED_BEFORE;
  if (vm.job_duration != 0 && run.elapsed_time > vm.job_duration) {
    wrapper_log(
        "ERROR: The checkpoint's elapsed time (%f s) is past the job's duration (%f s), and no "
        "end of the task was recorded; exiting with status %d.",
        run.elapsed_time, vm.job_duration, JOB_DURATION_USED_UP_STATUS);
    stop_left_machine(context);
    return STARTUP_OUTCOME::JOB_DURATION_USED_UP;
  }
  return STARTUP_OUTCOME::READY;
}
