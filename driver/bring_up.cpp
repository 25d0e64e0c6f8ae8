// The bring-up and the classification of every start failure.
#include "driver/bring_up.h"

#include <cstdint>

#include "hypervisor/failure_classes.h"
#include "hypervisor/vbox_base.h"
#include "hypervisor/vbox_result_codes.h"
#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "lib/untrusted_text.h"
#include "runtime/runtime.h"
#include "task/checkpoint.h"
#include "guest/guest_services.h"
#include "driver/loop_stops.h"
#include "driver/run_state.h"
#include "driver/task_end.h"
#include "driver/task_runtime.h"
#include "task/wrapper_log.h"

namespace {

constexpr const char* CLEAN_UP_REASON = "VM environment needed to be cleaned up.";

constexpr const char* QUIT_EXPLANATION =
    "    QUARN will be notified that it needs to clean up the environment.\n"
    "    This is a temporary problem and so this job will be rescheduled for another time.\n";
constexpr const char* ALREADY_RUNNING_EXPLANATION =
    "   NOTE: VM was already running.\n"
    "    QUARN will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another "
    "time.\n";
constexpr const char* ACCELERATION_REQUIRED_EXPLANATION =
    "   NOTE: VirtualBox has reported an improperly configured virtual machine. It was "
    "configured to require\n"
    "    hardware acceleration for virtual machines, but your processor does not support the "
    "required feature.\n"
    "    Please report this issue to the project so that it can be addresssed.\n"
    "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";
constexpr const char* SERVICE_CRASHED_EXPLANATION =
    "    VboxSvc crashed while attempting to restore the current snapshot.  This is a "
    "critical\n"
    "    operation and this job cannot be recovered.\n";
constexpr const char* SESSION_LOCK_EXPLANATION =
    "   NOTE: VM session lock error encountered.\n"
    "    QUARN will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another "
    "time.\n";

constexpr const char* DEADLINE_REASON = "VirtualBox did not answer in time.";
constexpr const char* DEADLINE_EXPLANATION =
    "   NOTE: A VirtualBox command of the start did not end within its deadline.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another "
    "time.\n";
constexpr const char* ONLINE_TIMEOUT_EXPLANATION =
    "   NOTE: VM failed to enter an online state within the timeout period.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another "
    "time.\n";

START_FAILURE temporary(const char* reason, const char* explanation) {
  START_FAILURE failure;
  failure.temporary = true;
  failure.reason = reason;
  failure.explanation = explanation;
  return failure;
}

START_FAILURE unrecoverable(int status, const char* explanation) {
  START_FAILURE failure;
  failure.status = status;
  failure.explanation = explanation;
  return failure;
}

// A failure of no known class: counted, then a temporary exit until the
// budget is spent (end_start_failure).
START_FAILURE unknown(int status) {
  START_FAILURE failure = unrecoverable(status, "");
  failure.dump_logs = true;
  failure.counted = true;
  return failure;
}

// The end a class of the table gives.
START_FAILURE of_class(const FAILURE_CLASS& row, int status) {
  START_FAILURE failure;
  if (row.kind == FAILURE_KIND::HOST_CONDITION) {
    failure = temporary(row.reason, row.explanation);
  } else {
    failure = unrecoverable(status, row.explanation);
    failure.dump_logs = true;
  }
  failure.advice = row.advice;
  failure.class_name = row.name;
  return failure;
}

void report_vm_process(TASK_CONTEXT& context) {
  const RUN_STATE& run = context.run;
  context.runtime.report_progress(run.current_cpu_time, run.last_checkpoint_cpu_time,
                                  run.fraction_done, context.vm.vm_process_id, run.bytes_sent,
                                  run.bytes_received);
}

// Waits until the machine is up and done restoring, or the time is out.
// Returns the deadline.
double wait_for_machine(TASK_CONTEXT& context) {
  VBOX_BASE& vm = context.vm;
  double deadline = context.clock.now() + VM_ONLINE_TIMEOUT;
  do {
    vm.poll_state(false);
    if (vm.vm_active && !vm.is_restoring) break;
    context.clock.sleep(1);
  } while (context.clock.now() <= deadline);
  return deadline;
}

// The checkpoint records a bring-up that had the machine running (a start
// that failed before it may have written the file, with its count).
// Without that record, a machine settings file in the slot is what a start
// that ended while it was creating the machine left behind, registered or
// not, and the machine may lack part of its configuration (its disk, its
// shared folder) that run() would never add: take it away, keeping the
// disk images, so that run() creates it whole.
void discard_unfinished_machine(VBOX_BASE& vm, const VBOX_CHECKPOINT& checkpoint) {
  const std::string settings = vm.machine_name + "/" + vm.machine_name + ".vbox";
  if (checkpoint.brought_up || !file_exists(settings.c_str())) return;
  wrapper_log("NOTE: Removing the machine left unfinished by an interrupted start.");
  if (vm.is_vm_registered() == 0) {
    vm.target_vm = vm.machine_name;
    vm.poll_state(false);
    vm.power_off();
    vm.remove_vm(false);
  }
  delete_file(settings.c_str());
}

// A temporary end leaves the machine for the next start, but never active:
// a machine still coming up when the wait ran out (restoring its saved
// state, say) would otherwise go on by itself for a day, with no CPU cap,
// no bandwidth limit, no suspension and no client that knows of it. It is
// powered off (power_off kills its process when it will not go down); a
// machine that is down already is left as it is, saved state and all.
void leave_machine_stopped(VBOX_BASE& vm) {
  vm.poll_state(false);
  if (vm.vm_active) vm.power_off();
}

void announce_guest_services(TASK_CONTEXT& context) {
  send_init_data_to_floppy(context.vm, context.run.init_data);
  report_web_application(context.vm);
  report_remote_desktop(context.vm);
}

}  // namespace

START_FAILURE classify_run_failure(int status) {
  if (status == VM_RUN_QUIT_BEFORE_START) return temporary(CLEAN_UP_REASON, QUIT_EXPLANATION);
  if (status == ERR_NOT_EXITED) return temporary(CLEAN_UP_REASON, ALREADY_RUNNING_EXPLANATION);
  if (status == ERR_INVALID_PARAM) {
    START_FAILURE failure = unrecoverable(ERR_EXEC, ACCELERATION_REQUIRED_EXPLANATION);
    failure.skip_cleanup = true;
    return failure;
  }
  if (status == VBOX_SERVICE_UNAVAILABLE) {
    START_FAILURE failure = unrecoverable(ERR_EXEC, SERVICE_CRASHED_EXPLANATION);
    failure.skip_cleanup = true;
    return failure;
  }
  if (status == VBOX_SESSION_LOCKED) return temporary(CLEAN_UP_REASON, SESSION_LOCK_EXPLANATION);
  // A start or a restore that reached its deadline: as when VirtualBox is
  // lost, the machine is stopped and the task tried again later.
  if (status == ERR_TIMEOUT) return temporary(DEADLINE_REASON, DEADLINE_EXPLANATION);
  return unknown(status);
}

bool classify_by_class(const VBOX_BASE& vm, int status, START_FAILURE& failure) {
  const FAILURE_CLASS* row = vm.start_failure_class();
  if (!row) return false;
  failure = of_class(*row, status);
  failure.evidence = vm.start_failure_evidence(*row);
  return true;
}

START_FAILURE classify_not_running(VBOX_BASE& vm, bool deadline_passed) {
  START_FAILURE failure;
  if (classify_by_class(vm, ERR_EXEC, failure)) return failure;
  if (deadline_passed) {
    failure = temporary("VM Hypervisor failed to enter an online state in a timely fashion.",
                        ONLINE_TIMEOUT_EXPLANATION);
    failure.dump_logs = true;
    return failure;
  }
  return unknown(ERR_EXEC);
}

namespace {

constexpr const char* UNKNOWN_FAILURE_REASON =
    "VirtualBox failed to bring the machine up for a reason of no known class.";

// The count of the starts in a row that failed the same unknown way, kept
// in the checkpoint file: within the budget the failure becomes a
// temporary exit with a growing delay, after it the finish it was. Any
// other end of a start breaks the row.
START_FAILURE apply_failure_budget(TASK_CONTEXT& context, START_FAILURE failure) {
  VBOX_CHECKPOINT& checkpoint = context.run.checkpoint;
  const bool counts = failure.counted && !context.vm.register_only;
  const int in_a_row =
      checkpoint.failed_starts > 0 && checkpoint.failed_start_status == failure.status
          ? checkpoint.failed_starts + 1
          : 1;
  const std::string code = describe_vbox_result(failure.status);
  const std::string shown = code.empty() ? std::to_string(failure.status) : code;
  if (counts && in_a_row > UNKNOWN_FAILURE_BUDGET) {
    wrapper_log(
        "NOTE: The same failure (%s) of no known class ended the last %d starts of this task; "
        "the task finishes with it.",
        shown.c_str(), UNKNOWN_FAILURE_BUDGET);
    return failure;
  }
  if (counts) {
    wrapper_log(
        "NOTE: The start failed (%s) for a reason of no known class: temporary exit %d of %d in "
        "a row for it; a start that fails the same way after the last one finishes the task.",
        shown.c_str(), in_a_row, UNKNOWN_FAILURE_BUDGET);
    failure.temporary = true;
    failure.reason = UNKNOWN_FAILURE_REASON;
    failure.delay = unknown_failure_delay(in_a_row);
    checkpoint.failed_starts = in_a_row;
    checkpoint.failed_start_status = failure.status;
    checkpoint.write_before_bring_up();
  } else if (failure.temporary && checkpoint.failed_starts > 0) {
    checkpoint.failed_starts = 0;
    checkpoint.write_before_bring_up();
  }
  return failure;
}

}  // namespace

void end_start_failure(TASK_CONTEXT& context, const START_FAILURE& classified) {
  VBOX_BASE& vm = context.vm;
  RUN_STATE& run = context.run;
  const START_FAILURE failure = apply_failure_budget(context, classified);
  if (failure.class_name) {
    // VirtualBox's line, as VirtualBox wrote it: shown, never obeyed.
    wrapper_log("Start failure class: %s. VirtualBox said: %s", failure.class_name,
                escape_untrusted(failure.evidence).c_str());
  }
  if (failure.temporary) {
    if (vm.vm_process_id != 0) report_vm_process(context);
    leave_machine_stopped(vm);
    context.clock.sleep(5);
  } else {
    if (vm.vm_active) vm.take_screenshot();
    // The outcome goes on disk before the clean-up, as at every end that
    // finishes (record_outcome). A register-only run is a preparation, not
    // the task's end: the slot's next run must not finish with its -108.
    run.checkpoint.elapsed_time = run.elapsed_time;
    run.checkpoint.cpu_time = run.current_cpu_time;
    if (vm.register_only) {
      run.checkpoint.write();
    } else {
      record_outcome(context, failure.status);
    }
    if (!failure.skip_cleanup) vm.cleanup();
  }
  if (failure.explanation[0] != '\0') wrapper_log("\n%s%s", failure.explanation, failure.advice);
  if (failure.dump_logs) vm.write_hypervisor_logs(true);
  if (failure.temporary) {
    // The machine is left registered and stopped: the next start's run()
    // deals with it.
    context.end.exit_temporarily(failure.delay ? failure.delay : run.temporary_exit_delay,
                                 failure.reason, false);
  } else {
    context.end.finish(failure.status);
  }
}

bool bring_up(TASK_CONTEXT& context) {
  VBOX_BASE& vm = context.vm;
  RUN_STATE& run = context.run;
  discard_unfinished_machine(vm, run.checkpoint);
  // Whether an earlier run took a snapshot decides, not the CPU time it
  // recorded: a temporary exit in the first seconds takes a snapshot while
  // the CPU time is still 0.
  const bool restore = run.checkpoint.snapshot_taken;
  if (restore) {
    wrapper_log("Restoring the machine from the snapshot an earlier run took.");
  } else {
    wrapper_log("Starting the machine from its disk: no earlier run took a snapshot.");
  }
  int status = vm.run(restore);
  if (status) {
    // startvm waits for the power-up, so a machine that cannot come up
    // fails in run() itself: its reasons count as for a machine that
    // started and stopped.
    START_FAILURE failure;
    if (!classify_by_class(vm, status, failure)) failure = classify_run_failure(status);
    end_start_failure(context, failure);
    return false;
  }
  wrapper_log("Reporting VM Process ID to QUARN.");
  report_vm_process(context);

  double deadline = wait_for_machine(context);
  vm.lower_vm_priority();
  vm.poll_state(true);
  // A machine still restoring its saved state when the wait is over has not
  // come up either.
  if (!vm.vm_active || vm.is_restoring) {
    end_start_failure(context, classify_not_running(vm, context.clock.now() >= deadline));
    return false;
  }

  announce_guest_services(context);
  run.checkpoint.brought_up = true;
  run.checkpoint.failed_starts = 0;
  run.checkpoint.webapi_port = vm.pf_host_port;
  run.checkpoint.remote_desktop_port = vm.remote_desktop_port;
  run.checkpoint.update(run.elapsed_time, run.current_cpu_time);
  // The first pass of the loop applies the client's preferences.
  context.status.reread_app_info = 1;
  return true;
}
