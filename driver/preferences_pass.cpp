// The preference pass of the supervision loop.
#include "driver/preferences_pass.h"

#include <climits>

#include "hypervisor/vbox_base.h"
#include "runtime/host_prefs.h"
#include "driver/run_state.h"
#include "driver/task_runtime.h"
#include "task/wrapper_log.h"

namespace {

// value truncated towards zero, held within the range of an int (values
// from the client's files are not trusted to fit one).
int whole_int(double value) {
  if (!(value < INT_MAX)) return value > 0 ? INT_MAX : 0;
  if (!(value > INT_MIN)) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

int cpu_cap_percent(const GLOBAL_PREFS& prefs) {
  double limit = prefs.cpu_usage_limit;
  if (limit == 0) limit = 100;
  if (limit < 1) limit = 1;
  return whole_int(limit);
}

int network_limit_kilobytes(const GLOBAL_PREFS& prefs) {
  double limit = prefs.max_bytes_sec_up;
  double down = prefs.max_bytes_sec_down;
  if (down != 0 && (limit == 0 || limit > down)) limit = down;
  return whole_int(limit / 1024);
}

void apply_preferences(VBOX_BASE& vm, const GLOBAL_PREFS& prefs) {
  vm.set_cpu_cap(cpu_cap_percent(prefs));
  int kilobytes = network_limit_kilobytes(prefs);
  // Set when the preferences ask for a limit, lifted when they go back to
  // none.
  if (kilobytes == 0 && !vm.network_limited) return;
  if (vm.set_network_limit(kilobytes) == 0) vm.network_limited = kilobytes != 0;
}

void preference_pass(TASK_CONTEXT& context) {
  RUN_STATE& run = context.run;
  VBOX_BASE& vm = context.vm;
  wrapper_log("Preference change detected");
  context.runtime.reload_init_data(run.init_data);
  apply_preferences(vm, run.init_data.global_prefs);
  double period = run.init_data.checkpoint_period;
  run.checkpoint_interval =
      vm.minimum_checkpoint_interval > period ? vm.minimum_checkpoint_interval : period;
  wrapper_log(
      "Setting checkpoint interval to %d seconds. (Higher value of (Preference: %d "
      "seconds) or (Vbox_job.xml: %d seconds))",
      whole_int(run.checkpoint_interval), whole_int(period),
      whole_int(vm.minimum_checkpoint_interval));
}
