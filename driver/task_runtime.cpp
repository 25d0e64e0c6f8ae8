// The real client runtime behind TASK_RUNTIME.
#include "driver/task_runtime.h"

#include "runtime/diagnostics.h"
#include "runtime/init_data.h"
#include "runtime/runtime.h"

bool TASK_RUNTIME::quit_requested() {
  const RUNTIME_STATUS& requests = status();
  return requests.no_heartbeat || requests.quit_request;
}

void QUARN_RUNTIME::start() {
  quarn_setup_diagnostics(DIAG_DEFAULT_FLAGS);
  // The runtime records the client's requests and the supervision loop acts
  // on them; it neither sends status by itself nor exits on its own.
  RUNTIME_OPTIONS options{};
  options.is_main_program = 1;
  options.watch_heartbeat = 1;
  options.accept_control = 1;
  // A failure leaves the runtime standalone or without its timer; the task
  // goes on either way.
  quarn_init_runtime(options);
}

bool QUARN_RUNTIME::running_standalone() { return quarn_running_standalone(); }

void QUARN_RUNTIME::reload_init_data(TASK_INIT_DATA& data) {
  quarn_load_init_data();
  quarn_copy_init_data(data);
}

void QUARN_RUNTIME::copy_init_data(TASK_INIT_DATA& data) { quarn_copy_init_data(data); }

RUNTIME_STATUS& QUARN_RUNTIME::status() { return runtime_status(); }

int QUARN_RUNTIME::report_progress(double cpu_time, double checkpoint_cpu_time,
                                   double fraction_done, int vm_process_id, double bytes_sent,
                                   double bytes_received) {
  return quarn_report_progress(cpu_time, checkpoint_cpu_time, fraction_done, vm_process_id,
                               bytes_sent, bytes_received);
}

bool QUARN_RUNTIME::checkpoint_due() { return quarn_checkpoint_due() != 0; }

void QUARN_RUNTIME::checkpoint_done() { quarn_checkpoint_done(); }

void QUARN_RUNTIME::publish_graphics_status(double cpu_time, double elapsed_time,
                                            double fraction_done) {
  quarn_publish_graphics_status(cpu_time, elapsed_time, fraction_done);
}
