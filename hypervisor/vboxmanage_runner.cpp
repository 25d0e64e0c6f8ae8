// VBoxManage runs: the prefix, result codes, retries, error lines, trace
// files and the quoting of inserted values.
#include "hypervisor/vboxmanage_runner.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/untrusted_text.h"
#include "task/wrapper_log.h"

namespace {

// Runs VBoxManage command lines through a COMMAND_RUNNER and reduces each run to one integer, 0
// for success. run_vboxmanage adds the prefix and loops over vbm_popen, which combines the printed
// text and the wait status into that code; the code then decides between stopping, pausing for
// another attempt and logging. The command reaches a shell, so inserted values have to pass
// through the quoting functions before the call. Between calls nothing is kept in memory; the
// trace files are what remains.
const char* const kSessionLockedNote =
    "Another VirtualBox management application has locked the session for\n"
    "this VM. QUARN cannot properly monitor this VM\n"
    "and so this job will be aborted.\n\n";
const char* const kServiceUnreachableNote =
    "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
    "be reinstalled.\n\n";

bool is_symbol_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether the "(0x" at `open` is the code of a failure: written as
// "code SYMBOL (0x...)" (the Details line) or "Code SYMBOL (0x...)" (the
// short form without extended information). Other numbers in parentheses,
// such as a VM process's "exit code 1 (0x1)", are not.
bool follows_code_symbol(const std::string& output, size_t open) {
  // At least two characters must precede the parenthesis, which also keeps the index before it in
  // range.
  if (open < 2 || output[open - 1] != ' ') return false;
  // Walks back over the symbol from the blank before the parenthesis. In "code E_FAIL
  // (0x80004005)" open is 12 and the walk goes from 11 to 5, the E; the word then starts at 0.
  size_t symbol_start = open - 1;
  while (symbol_start > 0 && is_symbol_character(output[symbol_start - 1])) --symbol_start;
  // A symbol starts with a letter: "exit code 1 (0x1)" has none.
  if (symbol_start == open - 1 || output[symbol_start] < 'A' || output[symbol_start] > 'Z') {
    return false;
  }
  static const char kCode[] = "ode ";
  // Fewer than five characters cannot hold "code ", and the unsigned subtraction below would wrap
  // around.
  if (symbol_start < 5) return false;
  const size_t word = symbol_start - 5;
  return (output[word] == 'c' || output[word] == 'C') && output.compare(word + 1, 4, kCode) == 0;
}

uint32_t hexadecimal_after(const std::string& output, size_t open) {
  const size_t start = open + 1;
  const size_t close = output.find(')', start);
  const std::string digits =
      output.substr(start, close == std::string::npos ? std::string::npos : close - start);
  // Base 16 accepts the "0x" in front, and reading stops at the first character that is no
  // hexadecimal digit. The cast keeps the low 32 bits.
  return static_cast<uint32_t>(strtoull(digits.c_str(), nullptr, 16));
}

// The marker is a phrase from the note itself, so repeated attempts with the same failure add the
// note once, while two different failures can each leave theirs.
void append_note_once(std::string& notes, const char* note, const char* marker) {
  if (notes.find(marker) == std::string::npos) notes += note;
}

}  // namespace

std::string quote_value(std::string_view value) {
  std::string word = "'";
  for (char c : value) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped
      // quote added and the word reopened: it's becomes 'it'\''s'. An empty value becomes '',
      // which still counts as an argument.
      word += "'\\''";
    } else {
      word += c;
    }
  }
  word += '\'';
  return word;
}

std::string quote_path(std::string_view path) {
  // For example, -disk.vdi becomes './-disk.vdi', which names the same file.
  if (!path.empty() && path.front() == '-') {
    std::string safe = "./";
    safe += path;
    return quote_value(safe);
  }
  return quote_value(path);
}

bool find_result_code(const std::string& output, uint32_t& code) {
  for (size_t open = output.find("(0"); open != std::string::npos;
       open = output.find("(0", open + 1)) {
    // The length is tested first because "(0" may be the last thing in the output. A rejected
    // parenthesis does not end the search, so a real code further on is still found.
    if (open + 2 >= output.size() || (output[open + 2] != 'x' && output[open + 2] != 'X')) continue;
    if (!follows_code_symbol(output, open)) continue;
    code = hexadecimal_after(output, open);
    return true;
  }
  return false;
}

int exit_status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  // A process ended by signal 9 gives 137. A status that is neither an exit nor a signal falls
  // through to 0.
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 0;
}

int result_code_of(const std::string& output, int exit_status) {
  if (output.find("RPC_S_SERVER_UNAVAILABLE") != std::string::npos) return VBOX_SERVICE_UNAVAILABLE;
  uint32_t code = 0;
  // A printed code outweighs the exit status, even an exit status of 0, while a printed zero is
  // ignored and leaves the decision to the exit status. Codes with the top bit set, such as
  // 0x80BB0007, turn into negative integers, so failure has to be tested as != 0, not > 0.
  if (find_result_code(output, code) && code != 0) return static_cast<int>(code);
  return exit_status == 0 ? 0 : VBOXMANAGE_FAILED_WITHOUT_CODE;
}

bool is_service_unreachable(int code, const std::string& output) {
  return code == VBOX_SERVICE_UNREACHABLE || code == VBOX_SERVICE_NOT_REGISTERED ||
         (code != 0 && output.find("Failed to create the VirtualBox object") != std::string::npos);
}

int vbm_popen(const std::string& command, std::string& output, unsigned timeout,
              COMMAND_RUNNER& runner, int* exit_status) {
  output.clear();
  COMMAND_RESULT run = runner.run(command, timeout);
  output = std::move(run.output);
  // Set before the first return, so that a shell that never started leaves -1, which
  // trace_vboxmanage takes as "no exit status".
  if (exit_status) *exit_status = -1;
  if (run.status == ERR_FOPEN) {
    wrapper_log("vbm_popen popen failed! (%d).", run.error_number);
    return ERR_FOPEN;
  }
  if (run.status == ERR_TIMEOUT) {
    // Whatever it printed before it hung is no verdict.
    if (run.interrupted) {
      wrapper_log("vbm_popen: ended for the client's request; command killed.");
    } else {
      wrapper_log("vbm_popen: no end of output after %u seconds; command killed.", timeout);
    }
    if (exit_status) *exit_status = exit_status_of(run.wait_status);
    // An interruption and an expired limit return the same code; just the log lines above tell
    // them apart.
    return ERR_TIMEOUT;
  }
  const int status = exit_status_of(run.wait_status);
  if (exit_status) *exit_status = status;
  return result_code_of(output, status);
}

int run_vboxmanage(std::string& command, std::string& output, const char* purpose, bool log_failure,
                   bool retry_all, unsigned timeout, bool trace, COMMAND_RUNNER& runner,
                   CLOCK& clock) {
  // The prefix goes into the caller's string once, before the loop, so every attempt runs the same
  // line. Passing that string in again would prefix it twice.
  command = "VBoxManage -q " + command;
  std::string notes;
  double retry_delay = 1.0;
  int retries = 0;
  int code = 0;
  for (;;) {
    int exit_status = -1;
    code = vbm_popen(command, output, timeout, runner, &exit_status);
    if (trace) trace_vboxmanage(command, output, code, exit_status);
    // A time-out ends the loop even with retry_all, since each further attempt could block for the
    // whole limit again.
    if (code == 0 || code == ERR_TIMEOUT) break;
    const bool unreachable = is_service_unreachable(code, output);
    const bool session_code = code == VBOX_SESSION_LOCKED || unreachable;
    if (code == VBOX_SESSION_LOCKED) {
      append_note_once(notes, kSessionLockedNote, "Another VirtualBox management");
    } else if (unreachable) {
      append_note_once(notes, kServiceUnreachableNote, "Unable to communicate with VirtualBox");
    }
    // The first retry keeps the pause of 1 second and later session failures double it, so five of
    // them wait 1 + 2 + 4 + 8 + 16 = 31 seconds in all. Other failures pause for the length
    // reached so far.
    if (session_code && retries > 0) retry_delay *= 2;
    if (!retry_all && !session_code) break;
    // Five retries after the first run make six attempts; testing before the sleep avoids a pause
    // that no attempt would follow.
    if (retries == 5) break;
    ++retries;
    clock.sleep(retry_delay);
  }
  if (code != 0 && log_failure) {
    // Copied before the notes are appended, because log_command_failure prints the notes
    // separately and would otherwise show them twice.
    const std::string printed = output;
    if (!notes.empty()) output += "\nNotes:\n\n" + notes;
    log_command_failure(purpose, code, command, printed, notes);
  }
  return code;
}

// The texts are arguments to a fixed format, so a percent sign in them has no effect. The notes
// are not escaped, so callers should pass only wording of their own.
void log_command_failure(const char* purpose, int code, const std::string& command,
                         const std::string& output, const std::string& notes) {
  // The command carries values of the job file, the output is VirtualBox's:
  // both are shown, never obeyed, by the terminal. The notes are our own.
  wrapper_log("Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s%s%s%s", purpose, code,
              escape_untrusted(command).c_str(), UNTRUSTED_INDENT.data(),
              escape_untrusted(output, NEWLINES::INDENTED, VBOXMANAGE_OUTPUT_LOG_LIMIT).c_str(),
              notes.empty() ? "" : "\nNotes:\n\n", notes.c_str());
}

void trace_vboxmanage(const std::string& command, const std::string& output, int code,
                      int exit_status) {
  // Mode "a" keeps earlier attempts and "e" closes the descriptor on exec, so a started program
  // does not inherit it. Failing to open this file does not prevent the trace below.
  if (FILE* replay = fopen("vbox_replay.txt", "ae")) {
    fprintf(replay, "%s\n", command.c_str());
    fclose(replay);
  }
  time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  char stamp[64];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  FILE* trace = fopen("vbox_trace.txt", "ae");
  if (!trace) return;
  fprintf(trace, "%s (%d): ", stamp, static_cast<int>(getpid()));
  // The result code, and beside it what the shell said: a tool that was
  // never found ("sh: 1: VBoxManage: not found") exits 127.
  fprintf(trace, "\nCommand: %s\nExit Code: %d", command.c_str(), code);
  // A negative value means that the tool did not run, and the parenthesis is then left out.
  if (exit_status >= 0) fprintf(trace, " (exit status %d)", exit_status);
  fprintf(trace, "\nOutput:\n%s\n", output.c_str());
  fclose(trace);
}
