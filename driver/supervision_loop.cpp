// One pass of the supervision loop, as a list of named steps in the order
// the task needs them: VirtualBox's answer, the client's requests, the
// guest's files, the machine's state, suspension, the work done while
// running, the network, the traffic and the pacing.
#include "driver/supervision_loop.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "hypervisor/vbox_base.h"
#include "hypervisor/vboxmanage_runner.h"
#include "hypervisor/vbox_result_codes.h"
#include "lib/clock.h"
#include "runtime/runtime.h"
#include "guest/guest_services.h"
#include "driver/loop_stops.h"
#include "driver/preferences_pass.h"
#include "driver/run_state.h"
#include "driver/state_watch_step.h"
#include "driver/task_runtime.h"
#include "task/wrapper_log.h"

namespace {

// The client's requests as seen at the start of one pass.
struct REQUESTS {
  bool quit;  // quit request or heartbeat lost
  bool abort;
  bool suspended;
  bool network_suspended;
};

REQUESTS read_requests(const RUNTIME_STATUS& status) {
  REQUESTS requests;
  requests.quit = status.no_heartbeat || status.quit_request;
  requests.abort = status.abort_request;
  requests.suspended = status.suspended;
  requests.network_suspended = status.network_suspended;
  return requests;
}

// The heartbeat check, when one is due; false when it failed and the task
// was ended.
bool check_heartbeat(TASK_CONTEXT& context) {
  VBOX_BASE& vm = context.vm;
  RUN_STATE& run = context.run;
  if (vm.heartbeat_filename.empty()) return true;
  double period = run.first_heartbeat_check ? FIRST_HEARTBEAT_CHECK : vm.minimum_heartbeat_interval;
  if (run.elapsed_time < run.last_heartbeat_elapsed_time + period) return true;

  bool failed = false;
  struct stat heartbeat_status;
  if (!shared_file_exists(vm.heartbeat_filename)) {
    wrapper_log("VM Heartbeat file specified, but missing.");
    failed = true;
  } else if (stat_shared_file(vm.heartbeat_filename, heartbeat_status)) {
    wrapper_log("VM Heartbeat file specified, but missing file system status. (errno = '%d')",
                errno);
    failed = true;
  } else {
    int mtime = static_cast<int>(heartbeat_status.st_mtime);
    // A heartbeat file that is already there at the first check passes it.
    if (run.first_heartbeat_check) run.last_heartbeat_mtime = mtime - 1;
    if (mtime > run.last_heartbeat_mtime) {
      run.last_heartbeat_mtime = mtime;
      run.last_heartbeat_elapsed_time = run.elapsed_time;
    } else {
      wrapper_log("VM Heartbeat file specified, but missing heartbeat.");
      failed = true;
    }
  }
  if (failed) {
    stop_aborted(context);
    return false;
  }
  run.first_heartbeat_check = false;
  return true;
}

// The machine's own state; false when the task was ended.
bool check_machine_state(TASK_CONTEXT& context) {
  VBOX_BASE& vm = context.vm;
  if (!vm.vm_active) {
    if (vm.log_shows_host_out_of_memory()) {
      stop_host_out_of_memory(context);
    } else {
      stop_machine_down(context);
    }
    return false;
  }
  if (vm.log_shows_guest_out_of_memory()) {
    stop_guest_out_of_memory(context);
    return false;
  }
  return true;
}

// Pauses or resumes the machine to follow the client; false when the
// machine refused with the session lock and the task was ended. Other
// errors are tried again on the next pass.
bool follow_suspension(TASK_CONTEXT& context, bool suspended) {
  VBOX_BASE& vm = context.vm;
  int retval = 0;
  const char* failure_line = nullptr;
  if (suspended && !vm.paused) {
    retval = vm.pause_vm();
    failure_line = "ERROR: VM task failed to pause, rescheduling task for a later time.";
  } else if (!suspended && vm.paused) {
    retval = vm.resume_vm();
    failure_line = "ERROR: VM task failed to resume, rescheduling task for a later time.";
  }
  // Another management application holds the machine's session lock: the
  // machine cannot be managed from here.
  if (retval != VBOX_SESSION_LOCKED) return true;
  wrapper_log("%s", failure_line);
  stop_unmanageable(context);
  return false;
}

void update_fraction_done(TASK_CONTEXT& context) {
  VBOX_BASE& vm = context.vm;
  RUN_STATE& run = context.run;
  if (vm.job_duration != 0) {
    run.fraction_done = run.elapsed_time / vm.job_duration;
  } else if (!vm.fraction_done_filename.empty()) {
    if (!read_fraction_done_file(vm, run.fraction_done)) run.fraction_done = 0.001;
  }
  if (run.fraction_done > 1) run.fraction_done = 1;
}

void status_report(TASK_CONTEXT& context) {
  VBOX_BASE& vm = context.vm;
  RUN_STATE& run = context.run;
  if (run.elapsed_time - run.last_status_report < STATUS_REPORT_INTERVAL) return;
  run.last_status_report = run.elapsed_time;
  if (vm.job_duration != 0) wrapper_log("Status Report: Job Duration: '%f'", vm.job_duration);
  if (run.elapsed_time != 0) wrapper_log("Status Report: Elapsed Time: '%f'", run.elapsed_time);
  wrapper_log("Status Report: CPU Time: '%f'", run.current_cpu_time);
  if (run.init_data.global_prefs.daily_xfer_limit_mb != 0) {
    wrapper_log("Status Report: Network Bytes Sent (Total): '%f'", run.bytes_sent);
    wrapper_log("Status Report: Network Bytes Received (Total): '%f'", run.bytes_received);
  }
  vm.report_hypervisor_status();
}

// A checkpoint when the runtime asks for one and the interval has passed
// (at once when the job records checkpoints without snapshots); false when
// the snapshot failed and the task was ended.
bool maybe_checkpoint(TASK_CONTEXT& context) {
  VBOX_BASE& vm = context.vm;
  RUN_STATE& run = context.run;
  if (!context.runtime.checkpoint_due()) return true;
  // A job whose duration ends in this pass takes no snapshot first: a
  // checkpoint past the duration, with the finish not yet recorded, would
  // make a start after a kill in between exit with 197 instead of
  // finishing.
  if (vm.job_duration != 0 && run.elapsed_time > vm.job_duration) return true;
  bool interval_passed = run.elapsed_time >= run.last_checkpoint_elapsed_time +
                                                 run.checkpoint_interval + run.checkpoint_offset;
  if (!interval_passed && !vm.disable_automatic_checkpoints) return true;
  // The offset spreads only the first checkpoint of the run.
  if (run.checkpoint_offset > 0) run.checkpoint_offset = 0;
  int retval = record_checkpoint(context);
  // A snapshot ended by the client's request: the next pass acts on it.
  if (retval && vm.command_runner().interrupted()) return true;
  if (retval) {
    wrapper_log("ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (%d)",
                retval);
    stop_unmanageable(context);
    return false;
  }
  run.last_checkpoint_elapsed_time = run.elapsed_time;
  run.last_checkpoint_cpu_time = run.current_cpu_time;
  return true;
}

// What a pass does while the machine is allowed to run; false when the
// task was ended.
bool work_while_running(TASK_CONTEXT& context) {
  VBOX_BASE& vm = context.vm;
  RUN_STATE& run = context.run;
  if (run.loop_count % SLOW_WORK_PASSES == 0) {
    run.current_cpu_time = vm.read_vm_cpu_time() + run.starting_cpu_time;
    report_trickles(vm);
    report_intermediate_uploads(vm);
  } else if (process_trickle_queue().waiting() != 0) {
    // Trickles that wait for the client go as soon as it has taken the
    // last one, not ten passes later.
    report_trickles(vm);
  }
  update_fraction_done(context);
  context.runtime.report_progress(run.current_cpu_time, run.last_checkpoint_cpu_time,
                                  run.fraction_done);
  status_report(context);
  if (!maybe_checkpoint(context)) return false;
  if (run.trickle_interval != 0) send_cpu_time_trickle(run.elapsed_time, run.trickle_interval);
  // Test and clear in one step, so that a change announced meanwhile is
  // not lost.
  if (context.status.reread_app_info.exchange(0)) preference_pass(context);
  return true;
}

void follow_network_suspension(TASK_CONTEXT& context, bool network_suspended) {
  VBOX_BASE& vm = context.vm;
  if (!vm.enable_network) return;
  if (network_suspended && !vm.network_disabled) {
    vm.set_network_access(false);
  } else if (!network_suspended && vm.network_disabled) {
    vm.set_network_access(true);
  }
}

void poll_traffic(TASK_CONTEXT& context) {
  VBOX_BASE& vm = context.vm;
  RUN_STATE& run = context.run;
  if (run.init_data.global_prefs.daily_xfer_limit_mb == 0 || !vm.enable_network || vm.paused) {
    return;
  }
  if (--run.traffic_poll_countdown > 0) return;
  run.traffic_poll_countdown = TRAFFIC_POLL_PASSES;
  double total = 0;
  if (vm.read_bytes_sent(total) == 0 && total != run.bytes_sent) {
    run.bytes_sent = total;
    run.traffic_changed = true;
  }
  total = 0;
  if (vm.read_bytes_received(total) == 0 && total != run.bytes_received) {
    run.bytes_received = total;
    run.traffic_changed = true;
  }
}

void report_traffic(TASK_CONTEXT& context) {
  RUN_STATE& run = context.run;
  if (!run.traffic_changed) return;
  // Repeated on the next pass when the client has not taken the last report.
  if (context.runtime.report_progress(run.current_cpu_time, run.last_checkpoint_cpu_time,
                                      run.fraction_done, context.vm.vm_process_id, run.bytes_sent,
                                      run.bytes_received) == 0) {
    run.traffic_changed = false;
  }
}

// Sleeps out the rest of the second and counts the pass into the elapsed
// time unless the machine is held.
void pace_and_count(TASK_CONTEXT& context, double pass_start, bool suspended) {
  RUN_STATE& run = context.run;
  double dt = context.clock.now() - pass_start;
  // A clock set back, or a pass that took more than a minute (the host
  // slept), counts as one second.
  if (dt < 0 || dt > LONGEST_PASS) dt = 0;
  if (1 - dt > 0) context.clock.sleep(1 - dt);
  if (suspended || context.vm.paused) return;
  run.elapsed_time += dt < 1 ? 1 : dt;
}

// A quit, an abort or the client's loss ends whatever VBoxManage call of
// the pass is hanging, so that the next step acts on it; every end clears
// this before its own calls (end_begins).
void arm_interruption(TASK_CONTEXT& context) {
  const RUNTIME_STATUS& status = context.status;
  context.vm.command_runner().interruption = [&status] {
    return status.no_heartbeat || status.quit_request || status.abort_request;
  };
}

// Counts a failed state poll; true when VirtualBox now counts as lost. An
// interrupted poll is no failure of VirtualBox's.
bool poll_failure_is_loss(TASK_CONTEXT& context) {
  RUN_STATE& run = context.run;
  if (context.vm.command_runner().interrupted()) return false;
  const double now = context.clock.now();
  if (run.failed_polls++ == 0) run.first_failed_poll = now;
  const bool lost =
      run.failed_polls >= FAILED_POLL_LIMIT && now - run.first_failed_poll >= FAILED_POLL_SECONDS;
  wrapper_log(
      "WARNING: VirtualBox did not answer the state poll (%d in a row over %.0f s; lost "
      "after %d over %.0f s).",
      run.failed_polls, now - run.first_failed_poll, FAILED_POLL_LIMIT, FAILED_POLL_SECONDS);
  return lost;
}

void note_poll_answered(RUN_STATE& run) {
  if (run.failed_polls == 0) return;
  wrapper_log("VirtualBox answered the state poll again after %d failed polls.", run.failed_polls);
  run.failed_polls = 0;
}

}  // namespace

PASS_RESULT supervision_pass(TASK_CONTEXT& context) {
  VBOX_BASE& vm = context.vm;
  RUN_STATE& run = context.run;
  double pass_start = context.clock.now();
  run.loop_count++;
  arm_interruption(context);

  const bool polled = refresh_machine_state(context) == 0;
  if (polled) note_poll_answered(run);
  REQUESTS requests = read_requests(context.status);
  if (!polled && !requests.quit && !requests.abort) {
    if (poll_failure_is_loss(context)) {
      stop_lost_virtualbox(context);
      return PASS_RESULT::TASK_ENDED;
    }
    // The machine's state is unknown: nothing else this pass, and no
    // elapsed time counted.
    pace_and_count(context, pass_start, true);
    return PASS_RESULT::CONTINUE;
  }
  if (vm.enable_graphics_support) {
    context.runtime.publish_graphics_status(run.current_cpu_time, run.elapsed_time,
                                            run.fraction_done);
  }
  // A duration passed at the end of the last pass ends the task before a
  // request or a guest's file could save a checkpoint past it.
  if (vm.job_duration != 0 && run.elapsed_time > vm.job_duration) {
    stop_job_done(context);
    return PASS_RESULT::TASK_ENDED;
  }
  if (requests.quit) {
    stop_on_quit(context);
    return PASS_RESULT::TASK_ENDED;
  }
  if (requests.abort) {
    stop_aborted(context);
    return PASS_RESULT::TASK_ENDED;
  }
  if (!check_heartbeat(context)) return PASS_RESULT::TASK_ENDED;
  if (completion_file_due(vm, run.completion_empty_passes)) {
    stop_on_completion(context);
    return PASS_RESULT::TASK_ENDED;
  }
  if (temporary_exit_file_due(vm)) {
    stop_on_temporary_exit(context);
    return PASS_RESULT::TASK_ENDED;
  }
  if (!check_machine_state(context)) return PASS_RESULT::TASK_ENDED;
  if (!follow_suspension(context, requests.suspended)) return PASS_RESULT::TASK_ENDED;
  if (!requests.suspended && !work_while_running(context)) return PASS_RESULT::TASK_ENDED;
  follow_network_suspension(context, requests.network_suspended);
  poll_traffic(context);
  report_traffic(context);
  pace_and_count(context, pass_start, requests.suspended);
  return PASS_RESULT::CONTINUE;
}

void run_supervision_loop(TASK_CONTEXT& context) {
  while (supervision_pass(context) == PASS_RESULT::CONTINUE) {
  }
}
