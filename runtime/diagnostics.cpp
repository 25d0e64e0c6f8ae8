// Diagnostics: redirection of the standard streams into the slot
// directory and the crash handler.
//
// The crash handler uses only async-signal-safe calls apart from the
// system's back-trace symbolizer, which writes straight to the descriptor.
#include "runtime/diagnostics.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/crash_stop.h"
#include "lib/error_codes.h"
#include "lib/file_helpers.h"

namespace {

constexpr int CRASH_EXIT_STATUS = 193;

// State shared by setup(), the exit hooks and the crash handler. The handler may run on whichever
// thread was hit, so the status it reads is atomic.
struct DIAGNOSTICS {
  std::atomic<bool> set_up{false};
  int flags = 0;
  char stdout_path[4096] = "";
  char stdout_old_path[4096] = "";
  char stderr_path[4096] = "";
  char stderr_old_path[4096] = "";
  double stdout_size_at_open = 0;
  double stderr_size_at_open = 0;
  // Passed to _exit by the crash handler. diagnostics_exit_begins replaces it, so a crash while
  // runtime_exit(0) is winding down ends the process with 0 instead of 193.
  std::atomic<int> crash_exit_status{CRASH_EXIT_STATUS};
  std::atomic<bool> aborted_by_client{false};
};

// Constant-initialised and trivially destroyed, so usable at any time.
DIAGNOSTICS diagnostics;

// Bypasses stdio, because the signal may have interrupted code that holds the stderr lock. A
// failed or short write is dropped, as there is nowhere left to report it.
void write_text(const char* text) {
  ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
  (void)ignored;
}

// Both buffers must hold 4096 bytes. Directory "/h/.QUARN" and name "stderr" give
// "/h/.QUARN/stderr.txt" and "/h/.QUARN/stderr.old"; a null directory gives plain "stderr.txt",
// relative to the working directory.
void build_paths(const char* directory, const char* name, char* text_path, char* old_path) {
  if (directory) {
    snprintf(text_path, 4096, "%s/%s.txt", directory, name);
    snprintf(old_path, 4096, "%s/%s.old", directory, name);
  } else {
    snprintf(text_path, 4096, "%s.txt", name);
    snprintf(old_path, 4096, "%s.old", name);
  }
}

void install_crash_handler(int signal_number) {
  struct sigaction action;
  if (sigaction(signal_number, nullptr, &action) != 0) return;
  // A signal the parent set to be ignored stays ignored.
  if (!(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN) return;
  // The action read above is reused, so its signal mask and other flags carry over. SA_SIGINFO has
  // to go, since with it the system would call the three-argument form of handler.
  action.sa_flags &= ~SA_SIGINFO;
  action.sa_handler = quarn_catch_signal;
  sigaction(signal_number, &action, nullptr);
}

int setup(int flags, const char* stdout_name, const char* stderr_name) {
  DIAGNOSTICS& d = diagnostics;
  if (d.set_up) return ERR_INVALID_PARAM;
  // Marked before the flags are checked, so a call that fails below also makes the next one return
  // ERR_INVALID_PARAM.
  d.set_up = true;
  d.flags = flags;
  d.stdout_path[0] = d.stdout_old_path[0] = d.stderr_path[0] = d.stderr_old_path[0] = 0;
  if ((flags & DIAG_APPEND_STDERR && flags & DIAG_TRUNCATE_STDERR) ||
      (flags & DIAG_APPEND_STDOUT && flags & DIAG_TRUNCATE_STDOUT)) {
    return ERR_INVALID_PARAM;
  }
  char home_directory[4096];
  const char* directory = nullptr;
  const char* home = getenv("HOME");
  // Without HOME the files stay in the working directory.
  if (flags & DIAG_HOME_DIRECTORY && home) {
    snprintf(home_directory, sizeof home_directory, "%s/.QUARN", home);
    if (!is_directory(home_directory)) make_directory(home_directory);
    directory = home_directory;
  }
  build_paths(directory, stdout_name, d.stdout_path, d.stdout_old_path);
  build_paths(directory, stderr_name, d.stderr_path, d.stderr_old_path);
  // The copies come before freopen, because mode "w" empties the file. Their results are ignored,
  // so a missing old file does not stop the set-up.
  if (flags & DIAG_SAVE_STDERR) copy_file(d.stderr_path, d.stderr_old_path);
  if (flags & DIAG_SAVE_STDOUT) copy_file(d.stdout_path, d.stdout_old_path);
  if (flags & DIAG_APPEND_STDERR) {
    file_size(d.stderr_path, d.stderr_size_at_open);
    if (!freopen(d.stderr_path, "a", stderr)) return ERR_FOPEN;
    setbuf(stderr, nullptr);
  }
  if (flags & DIAG_TRUNCATE_STDERR) {
    if (!freopen(d.stderr_path, "w", stderr)) return ERR_FOPEN;
    setbuf(stderr, nullptr);
  }
  // stdout keeps its buffer: runtime_exit flushes it, while the _exit in the crash handler loses
  // what is still there.
  if (flags & DIAG_APPEND_STDOUT) {
    file_size(d.stdout_path, d.stdout_size_at_open);
    if (!freopen(d.stdout_path, "a", stdout)) return ERR_FOPEN;
  }
  if (flags & DIAG_TRUNCATE_STDOUT) {
    if (!freopen(d.stdout_path, "w", stdout)) return ERR_FOPEN;
  }
  // The first backtrace() loads the unwinder, which allocates; do it now,
  // not inside the crash handler.
  void* frame;
  backtrace(&frame, 1);
  // SIGPIPE is caught although its handler returns: a write to a closed pipe then fails with an
  // error instead of ending the process.
  for (int signal_number : {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE}) {
    install_crash_handler(signal_number);
  }
  return 0;
}

}  // namespace

int quarn_setup_diagnostics(int flags) {
  return setup(flags | DIAG_ALWAYS_SET, "stdout", "stderr");
}

bool diagnostics_set_up() { return diagnostics.set_up; }

void diagnostics_exit_begins(int status) {
  diagnostics.set_up = false;
  diagnostics.crash_exit_status = status;
}

void diagnostics_note_aborted_by_client() { diagnostics.aborted_by_client = true; }

extern "C" void quarn_catch_signal(int signal_number) {
  switch (signal_number) {
    case SIGHUP:
      write_text("SIGHUP: terminal line hangup\n");
      return;
    case SIGINT:
      write_text("SIGINT: interrupt program\n");
      break;
    case SIGILL:
      write_text("SIGILL: illegal instruction\n");
      break;
    case SIGABRT:
      write_text("SIGABRT: abort called\n");
      break;
    case SIGBUS:
      write_text("SIGBUS: bus error\n");
      break;
    case SIGSEGV:
      write_text("SIGSEGV: segmentation violation\n");
      break;
    case SIGPIPE:
      write_text("SIGPIPE: write on a pipe with no reader\n");
      return;
    case SIGSYS:
      write_text("SIGSYS: system call given invalid argument\n");
      break;
    default: {
      char line[64] = "unknown signal ";
      char digits[16];
      int n = 0;
      // Formats by hand because snprintf is not async-signal-safe. Digits come out lowest first
      // and are copied back in reverse: 15 gives '5', '1', then "15". The n == 0 test makes 0
      // yield one digit.
      for (unsigned value = static_cast<unsigned>(signal_number); value || n == 0; value /= 10) {
        digits[n++] = static_cast<char>('0' + value % 10);
      }
      size_t length = strlen(line);
      while (n) line[length++] = digits[--n];
      line[length++] = '\n';
      line[length] = 0;
      write_text(line);
    }
  }
  void* frames[64];
  int count = backtrace(frames, 64);
  char digits[16];
  int n = 0;
  for (int value = count; value > 0; value /= 10) digits[n++] = static_cast<char>('0' + value % 10);
  char count_text[16];
  int length = 0;
  while (n) count_text[length++] = digits[--n];
  count_text[length] = 0;
  write_text("Stack trace (");
  write_text(count_text);
  write_text(" frames):\n");
  backtrace_symbols_fd(frames, count, STDERR_FILENO);
  // The machine is not left running unsupervised.
  run_crash_stop();
  write_text("\nExiting...\n");
  // _exit runs no exit handlers and flushes no stdio buffers, which may be in a broken state.
  // Returning instead would re-run the faulting instruction after a SIGSEGV.
  _exit(diagnostics.crash_exit_status);
}
