// The real ends of the task: the client runtime's exit calls.
#include "driver/task_end.h"

#include "hypervisor/vbox_result_codes.h"
#include "lib/error_codes.h"
#include "runtime/runtime.h"
#include "task/wrapper_log.h"

void log_finish_status(int status) {
  std::string code = describe_vbox_result(status);
  if (code.empty()) return;
  wrapper_log("NOTE: Finish status %d is VirtualBox's result code %s.", status, code.c_str());
}

void RUNTIME_TASK_END::finish(int status) {
  log_finish_status(status);
  quarn_finish(status);
}

void RUNTIME_TASK_END::finish_with_notice(int status, const std::string& message, bool notice) {
  log_finish_status(status);
  quarn_finish_with_notice(status, message.c_str(), notice);
}

void RUNTIME_TASK_END::exit_temporarily(int delay, const char* reason, bool notice) {
  int retval = quarn_exit_temporarily(delay, reason, notice);
  // Only reached when the client's file could not be written. Carrying on
  // would run a task the driver has already stopped; ending with status 0
  // and no file would look like a task that vanished.
  wrapper_log(
      "ERROR: Cannot write the temporary exit file (%s, %d); ending the task with "
      "exit status %d instead of a temporary exit.",
      error_text(retval), retval, TEMPORARY_EXIT_FAILED_STATUS);
  runtime_exit(TEMPORARY_EXIT_FAILED_STATUS);
}
