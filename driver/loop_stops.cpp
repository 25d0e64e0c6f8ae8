// The ends of the task inside the supervision loop.
#include "driver/loop_stops.h"

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "hypervisor/vbox_base.h"
#include "hypervisor/vboxmanage_runner.h"
#include "lib/file_helpers.h"
#include "guest/guest_services.h"
#include "driver/run_state.h"
#include "driver/task_end.h"
#include "driver/task_runtime.h"
#include "lib/untrusted_text.h"
#include "task/wrapper_log.h"

namespace {

// Every end's first step: its own calls (the save, the power-off, the
// clean-up) run to their deadlines, whatever the client asks meanwhile.
void end_begins(TASK_CONTEXT& context) { context.vm.command_runner().interruption = nullptr; }

// The guest's last messages, before an end that the guest or its machine
// caused: trickle and upload files written just before the completion file
// (or just before the machine stopped) used to stay in shared/, never sent,
// since they are read only every tenth pass. The client takes one trickle
// at a time: it is given LAST_MESSAGES_SECONDS to take them; a trickle
// still there then is logged by name.
void send_last_guest_messages(TASK_CONTEXT& context) {
  VBOX_BASE& vm = context.vm;
  report_intermediate_uploads(vm);
  for (double waited = 0;; waited += LAST_MESSAGE_PAUSE) {
    report_trickles(vm);
    if (process_trickle_queue().waiting() == 0 || waited >= LAST_MESSAGES_SECONDS) break;
    context.clock.sleep(LAST_MESSAGE_PAUSE);
  }
  for (const std::string& name : vm.trickle_trigger_files) {
    if (shared_file_exists(name)) {
      wrapper_log("WARNING: The guest's trickle file '%s' was not sent before the end.",
                  escape_untrusted(name).c_str());
    }
  }
}

}  // namespace

int record_checkpoint(TASK_CONTEXT& context) {
  RUN_STATE& run = context.run;
  int retval = context.vm.take_snapshot(run.elapsed_time);
  if (retval) return retval;
  // A job that records checkpoints without snapshots has none to restore.
  if (!context.vm.disable_automatic_checkpoints) run.checkpoint.snapshot_taken = true;
  run.checkpoint.update(run.elapsed_time, run.current_cpu_time);
  context.runtime.checkpoint_done();
  // Each snapshot keeps a saved memory state and a differencing disk: only
  // the new one, the current snapshot, is worth keeping. The older ones go
  // once the checkpoint file names the new one; those that stay after a
  // failure go after the next snapshot.
  if (!context.vm.disable_automatic_checkpoints) {
    const int pruned = context.vm.prune_snapshots(false);
    if (pruned) {
      wrapper_log(
          "WARNING: Older snapshots could not be deleted (%d); the task goes on and they are "
          "deleted after the next snapshot.",
          pruned);
    }
  }
  return 0;
}

void record_outcome(TASK_CONTEXT& context, int status) {
  wrapper_log("Recording the end of the task (status %d) before the clean-up.", status);
  context.run.checkpoint.record_finish(status);
}

void finish_recorded_outcome(TASK_CONTEXT& context) {
  VBOX_BASE& vm = context.vm;
  const int status = context.run.checkpoint.finish_status;
  wrapper_log(
      "NOTE: An earlier start of this task ended it with status %d and was stopped during "
      "the clean-up; clearing what is left and finishing with that status.",
      status);
  vm.target_vm = vm.machine_name;
  // A machine still up is then powered off by the clean-up.
  vm.poll_state(false);
  vm.cleanup();
  context.end.finish(status);
}

void stop_unmanageable(TASK_CONTEXT& context) {
  end_begins(context);
  context.vm.power_off();
  context.end.exit_temporarily(RETRY_LATER_DELAY, "VM job unmanageable, restarting later.", false);
}

void stop_lost_virtualbox(TASK_CONTEXT& context) {
  end_begins(context);
  wrapper_log(
      "ERROR: Hyperwarden lost communication with VirtualBox, rescheduling task for a "
      "later time.");
  context.vm.reset_vm_priority();
  stop_unmanageable(context);
}

void stop_on_quit(TASK_CONTEXT& context) {
  end_begins(context);
  VBOX_BASE& vm = context.vm;
  vm.reset_vm_priority();
  if (vm.enable_vm_savestate_usage) {
    // The state is saved whatever the snapshot gave: the restart resumes
    // from the saved state, the checkpoint only moves on with a snapshot.
    record_checkpoint(context);
    vm.save_and_stop();
  } else {
    vm.power_off();
  }
  context.end.exit_temporarily(RETRY_LATER_DELAY, nullptr, false);
}

void stop_aborted(TASK_CONTEXT& context) {
  end_begins(context);
  VBOX_BASE& vm = context.vm;
  vm.reset_vm_priority();
  vm.take_screenshot();
  record_outcome(context, ABORTED_STATUS);
  vm.cleanup();
  vm.write_hypervisor_logs(true);
  context.end.finish(ABORTED_STATUS);
}

void stop_on_completion(TASK_CONTEXT& context) {
  end_begins(context);
  send_last_guest_messages(context);
  VBOX_BASE& vm = context.vm;
  RUN_STATE& run = context.run;
  wrapper_log("VM Completion File Detected.");
  int status = 0;
  bool notice = false;
  TRIGGER_FILE found = read_completion_file(vm, status, notice, run.message);
  if (found != TRIGGER_FILE::READ) {
    // Whatever the guest meant, it did not say it succeeded.
    if (found != TRIGGER_FILE::REFUSED) {
      wrapper_log("ERROR: VM completion file '%s' is %s; the task ends as failed.",
                  escape_untrusted(vm.completion_trigger_file).c_str(),
                  found == TRIGGER_FILE::EMPTY ? "still empty" : "unreadable");
    }
    status = UNREADABLE_COMPLETION_STATUS;
    notice = false;
  }
  log_guest_message("VM Completion Message", run.message);
  vm.reset_vm_priority();
  vm.cleanup();
  // The guest's message goes to the client whatever the notice flag: the
  // flag only says whether the user is shown it too.
  if (!run.message.empty() || notice) {
    context.end.finish_with_notice(status, client_message(run.message), notice);
  } else {
    context.end.finish(status);
  }
}

void stop_on_temporary_exit(TASK_CONTEXT& context) {
  end_begins(context);
  send_last_guest_messages(context);
  VBOX_BASE& vm = context.vm;
  RUN_STATE& run = context.run;
  wrapper_log("VM Temporary Exit File Detected.");
  bool notice = false;
  read_temporary_exit_file(vm, run.temporary_exit_delay, notice, run.message);
  log_guest_message("VM Temporary Exit Message", run.message);
  delete_shared_file(vm.temporary_exit_trigger_file);
  vm.reset_vm_priority();
  record_checkpoint(context);
  vm.power_off();
  if (!run.message.empty() || notice) {
    context.end.exit_temporarily(run.temporary_exit_delay, client_message(run.message).c_str(),
                                 notice);
  } else {
    context.end.exit_temporarily(run.temporary_exit_delay, nullptr, false);
  }
}

void stop_host_out_of_memory(TASK_CONTEXT& context) {
  end_begins(context);
  wrapper_log("NOTE: VirtualBox has failed to allocate enough memory to continue.");
  wrapper_log(
      "  This might be a temporary problem and so this job will be rescheduled for "
      "another time.");
  context.vm.reset_vm_priority();
  context.vm.power_off();
  context.end.exit_temporarily(RETRY_LATER_DELAY,
                               "VM Hypervisor was unable to allocate enough memory.", false);
}

int premature_shutdown_status(int wait_status) {
  // Handing the raw wait status on would make an exit code of 1 (wait
  // status 256) reach the client as a process exit status of 0, a success.
  if (wait_status != 0 && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) != 0) {
    return WEXITSTATUS(wait_status);
  }
  return ABORTED_STATUS;
}

void stop_machine_down(TASK_CONTEXT& context) {
  end_begins(context);
  send_last_guest_messages(context);
  VBOX_BASE& vm = context.vm;
  // Taken before the clean-up, whose power-off of a machine stuck in guru
  // meditation leaves it looking powered off.
  const bool crashed = vm.has_crashed;
  if (crashed || vm.job_duration > context.run.elapsed_time) {
    wrapper_log("VM Premature Shutdown Detected.");
    // The VM process has usually ended by now; when it has not, its exit
    // status is collected once more after the clean-up.
    int wait_status = 0;
    vm.reap_vm_process(wait_status);
    record_outcome(context, premature_shutdown_status(wait_status));
    vm.cleanup();
    vm.write_hypervisor_logs(true);
    if (wait_status == 0) {
      vm.reap_vm_process(wait_status);
      if (wait_status != 0) {
        context.run.checkpoint.record_finish(premature_shutdown_status(wait_status));
      }
    }
    context.end.finish(premature_shutdown_status(wait_status));
  } else if (!vm.completion_trigger_file.empty()) {
    // The job says how the guest tells its success: a guest may write the
    // file and power off at once, so it is looked for once more; without
    // it the machine stopped without the guest saying it succeeded (a
    // guest that failed to boot and powered off).
    if (shared_file_exists(vm.completion_trigger_file)) {
      stop_on_completion(context);
      return;
    }
    wrapper_log(
        "ERROR: The machine stopped without writing its completion file '%s'; the task "
        "ends as failed.",
        escape_untrusted(vm.completion_trigger_file).c_str());
    record_outcome(context, UNREADABLE_COMPLETION_STATUS);
    vm.cleanup();
    vm.write_hypervisor_logs(true);
    context.end.finish(UNREADABLE_COMPLETION_STATUS);
  } else {
    // Without a job duration or a completion file, a machine that shut
    // itself down without crashing has done its work.
    wrapper_log("Virtual machine exited.");
    record_outcome(context, 0);
    vm.cleanup();
    vm.write_hypervisor_logs(false);
    context.end.finish(0);
  }
}

void stop_guest_out_of_memory(TASK_CONTEXT& context) {
  end_begins(context);
  VBOX_BASE& vm = context.vm;
  wrapper_log("ERROR: VM reports there is not enough memory to finish the task.");
  vm.reset_vm_priority();
  vm.write_hypervisor_logs(true);
  record_outcome(context, GUEST_OUT_OF_MEMORY_STATUS);
  // As every finish: the machine and its disk are removed, so that the
  // host's next task does not find them registered.
  vm.cleanup();
  context.end.finish(GUEST_OUT_OF_MEMORY_STATUS);
}

void stop_job_done(TASK_CONTEXT& context) {
  end_begins(context);
  VBOX_BASE& vm = context.vm;
  wrapper_log("VM Job Duration Reached.");
  if (vm.enable_vesk_dataformat) {
    // Projects using this format look for the file to know the unit ended.
    // Written before the outcome is recorded, so that a finish after a
    // restart has it too.
    if (FILE* output = fopen_retry("output", "w", context.clock)) {
      std::fputs("Work Unit completed!\n", output);
      std::fclose(output);
    }
  }
  record_outcome(context, 0);
  vm.cleanup();
  context.end.finish(0);
}
