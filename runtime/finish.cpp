// The ends of a task: finish (with an optional message or notice),
// temporary exit, and the one exit path they share.
//
// Threads: main thread (runtime_exit also from alarm_handler on the main
// thread).
#include <cstdio>
#include <cstdlib>

#include "lib/error_codes.h"
#include "lib/time_process.h"
#include "runtime/diagnostics.h"
#include "runtime/process_table.h"
#include "runtime/runtime.h"
#include "runtime/runtime_state.h"

namespace {
const char FINISH_FILE[] = "quarn_finish_called";
const char TEMPORARY_EXIT_FILE[] = "quarn_temporary_exit";
const char LOCK_FILE[] = "quarn_lockfile";
}  // namespace

namespace {

// Closes a client file just written; when anything of it could not be
// written (a full disk shows only here), removes it: the client must not
// read a cut or empty file as the task's word. True when the file is whole.
bool close_client_file(FILE* file, const char* name) {
  bool whole = !ferror(file);
  if (fclose(file) != 0) whole = false;
  if (!whole) remove(name);
  return whole;
}

}  // namespace

bool write_finish_file(int status, const char* message, bool is_notice) {
  FILE* file = fopen(FINISH_FILE, "w");
  if (!file) return false;
  fprintf(file, "%d\n", status);
  if (message) fprintf(file, "%s\n%s\n", message, is_notice ? "notice" : "");
  return close_client_file(file, FINISH_FILE);
}

int write_temporary_exit_file(int delay, const char* reason, bool is_notice) {
  FILE* file = fopen(TEMPORARY_EXIT_FILE, "w");
  if (!file) return ERR_FOPEN;
  fprintf(file, "%d\n", delay);
  if (reason) {
    fprintf(file, "%s\n", reason);
    if (is_notice) fprintf(file, "notice\n");
  }
  return close_client_file(file, TEMPORARY_EXIT_FILE) ? 0 : ERR_FWRITE;
}

void runtime_exit(int status) {
  RUNTIME_STATE& state = runtime_state();
  // The timer thread touches nothing more while the process winds down.
  state.timer_idle = true;
  if (state.options.is_main_program && state.slot_lock.locked) state.slot_lock.release(LOCK_FILE);
  if (state.options.stop_descendants) terminate_descendants();
  diagnostics_exit_begins(status);
  fflush(nullptr);
  exit(status);
}

void quarn_finish_with_notice(int status, const char* message, bool is_notice) {
  RUNTIME_STATE& state = runtime_state();
  state.fraction_done = 1;
  char prefix[256];
  fprintf(stderr, "%s called quarn_finish(%d)\n", time_pid_prefix(prefix, sizeof prefix), status);
  // The timer thread sends its last status message (when it sends any)
  // and goes idle.
  state.finishing = true;
  sleep_seconds(2);
  state.timer_idle = true;
  if (state.options.is_main_program) write_finish_file(status, message, is_notice);
  runtime_exit(status);
}

void quarn_finish(int status) { quarn_finish_with_notice(status, nullptr, false); }

int quarn_exit_temporarily(int delay, const char* reason, bool is_notice) {
  int retval = write_temporary_exit_file(delay, reason, is_notice);
  if (retval) return retval;
  runtime_exit(0);
}
