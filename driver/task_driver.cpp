// The task driver's entry: start-up, bring-up, supervision.
#include "driver/task_driver.h"

#include "hypervisor/vbox_base.h"
#include "driver/bring_up.h"
#include "guest/guest_services.h"
#include "driver/loop_stops.h"
#include "driver/run_state.h"
#include "driver/startup.h"
#include "driver/supervision_loop.h"
#include "driver/task_runtime.h"

namespace {

// The guest had written its completion file when an earlier start of this
// task ended without finishing (killed during the clean-up, for instance,
// after its disk image was already deleted). The work is done: finish with
// the guest's status and clear what is left, rather than bring a machine
// up that may be gone.
bool finish_completed_guest(TASK_CONTEXT& context) {
  VBOX_BASE& vm = context.vm;
  // An empty file may still be being written: the loop waits for it.
  int empty_passes = 0;
  if (!completion_file_due(vm, empty_passes)) return false;
  vm.target_vm = vm.machine_name;
  // A machine still up is then powered off by the clean-up.
  vm.poll_state(false);
  stop_on_completion(context);
  return true;
}

}  // namespace

int run_task(int argc, const char* const* argv, VBOX_BASE& vm, TASK_RUNTIME& runtime, CLOCK& clock,
             TASK_END& end) {
  RUN_STATE run;
  runtime.start();
  TASK_CONTEXT context{vm, run, runtime, runtime.status(), clock, end};
  switch (start_up(context, argc, argv)) {
    case STARTUP_OUTCOME::JOB_DURATION_USED_UP:
      return JOB_DURATION_USED_UP_STATUS;
    case STARTUP_OUTCOME::TASK_ENDED:
      return 0;
    case STARTUP_OUTCOME::FINISHED_BEFORE:
      finish_recorded_outcome(context);
      return 0;
    case STARTUP_OUTCOME::READY:
      break;
  }
  if (finish_completed_guest(context)) return 0;
  if (!bring_up(context)) return 0;
  run_supervision_loop(context);
  return 0;
}
