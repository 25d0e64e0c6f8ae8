// The task driver's entry: start-up, bring-up, supervision.
#include "wrapper/task_driver.h"

#include "wrapper/bring_up.h"
#include "wrapper/run_state.h"
#include "wrapper/startup.h"
#include "wrapper/supervision_loop.h"
#include "wrapper/task_runtime.h"

// Starts the runtime before asking it for its status, then takes the task through start-up,
// bring-up and supervision over one shared context, returning 0 on every path except a used-up job
// duration, which has its own status constant.
int run_task(int argc, const char* const* argv, VBOX_BASE& vm, TASK_RUNTIME& runtime,
             CLOCK& clock, TASK_END& end) {
  RUN_STATE run;
  runtime.start();
  TASK_CONTEXT context{vm, run, runtime, runtime.status(), clock, end};
  switch (start_up(context, argc, argv)) {
    case STARTUP_OUTCOME::JOB_DURATION_USED_UP:
      return JOB_DURATION_USED_UP_STATUS;
    case STARTUP_OUTCOME::TASK_ENDED:
      return 0;
    case STARTUP_OUTCOME::READY:
      break;
  }
  if (!bring_up(context)) return 0;
  run_supervision_loop(context);
  return 0;
}
