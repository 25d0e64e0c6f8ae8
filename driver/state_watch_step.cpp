// The machine's state for one pass; see state_watch_step.h.
#include "driver/state_watch_step.h"

#include <string>
#include <vector>

#include "driver/run_state.h"
#include "hypervisor/vbox_base.h"
#include "hypervisor/vm_watch.h"
#include "lib/clock.h"
#include "lib/untrusted_text.h"
#include "task/wrapper_log.h"

namespace {

// A pass comes about a second after the one before; an ask falls due in the
// pass nearest to its time.
constexpr double PASS_SLACK = 0.5;

int ask(TASK_CONTEXT& context) {
  VBOX_BASE& vm = context.vm;
  STATE_WATCH_STATE& watch = context.run.state_watch;
  const std::string before = vm.polled_state;
  int retval = vm.poll_state(true);
  watch.last_ask = context.clock.now();
  // A failed ask is asked again on the next pass, as every pass asks by
  // default, until VirtualBox answers or the loop gives up on it.
  watch.ask_again = retval != 0 || vm.polled_state != before;
  watch.paused_at_ask = vm.paused;
  watch.checkpoint_at_ask = context.run.last_checkpoint_elapsed_time;
  return retval;
}

// The first pass: an ask, then the watch begins.
int start_watch(TASK_CONTEXT& context) {
  VBOX_BASE& vm = context.vm;
  STATE_WATCH_STATE& watch = context.run.state_watch;
  watch.started = true;
  int retval = ask(context);
  // The first ask is where the watch starts from, not a change.
  watch.ask_again = retval != 0;
  if (!watch.watch) watch.watch = make_vm_watch();
  std::vector<std::string> notes;
  std::string why = watch.watch->start(vm.machine_name + "/Logs", vm.vm_process_id, notes);
  if (!why.empty()) {
    wrapper_log("State watch: %s; the state is asked for every second.",
                escape_untrusted(why).c_str());
    watch.every_pass = true;
    return retval;
  }
  for (const std::string& note : notes) {
    wrapper_log("State watch: %s.", escape_untrusted(note).c_str());
  }
  wrapper_log(
      "State watch: the state is asked for every %g seconds; the VM log and the VM process "
      "(PID = '%d') tell of changes in between.",
      vm.state_poll_interval, vm.vm_process_id);
  return retval;
}

}  // namespace

int refresh_machine_state(TASK_CONTEXT& context) {
  VBOX_BASE& vm = context.vm;
  STATE_WATCH_STATE& watch = context.run.state_watch;
  if (vm.state_poll_interval <= 1 || watch.every_pass) return vm.poll_state(true);
  if (!watch.started) return start_watch(context);

  VM_WATCH_NEWS news = watch.watch->take_news();
  if (news.process_ended) watch.process_ended = true;
  bool own_action = vm.paused != watch.paused_at_ask ||
                    context.run.last_checkpoint_elapsed_time != watch.checkpoint_at_ask;
  bool due = context.clock.now() - watch.last_ask >= vm.state_poll_interval - PASS_SLACK;
  if (news.state_lines || news.log_replaced || news.log_skipped || watch.process_ended ||
      watch.ask_again || own_action || due) {
    return ask(context);
  }
  vm.refresh_vm_log_tail();
  return 0;
}
