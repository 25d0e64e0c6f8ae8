// The single road to VirtualBox: one run of the VBoxManage tool per request.
//
// run_vboxmanage puts "VBoxManage -q " in front of a command, retries what
// VirtualBox reports while it is busy or restarting, records every attempt
// in "vbox_trace.txt" and "vbox_replay.txt" in the slot directory (the
// working directory), and logs one error line when the command finally
// fails. vbm_popen runs one command line and turns its output into a result
// code. The shell itself sits behind COMMAND_RUNNER, which tests replace
// with a fake (tests/support/fake_command_runner.h).
//
// Commands are built by concatenation; every inserted value (a name, path,
// UUID or configuration value) goes through quote_value or quote_path, so
// that it reaches VBoxManage as exactly one argument with exactly its own
// characters.
//
// Threads: main thread only; each call blocks until the tool has closed its
// output (or its time limit killed it), and the retry pauses block too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "hypervisor/vbox_result_codes.h"
#include "lib/error_codes.h"

struct CLOCK;

// What one run of a shell command line gave.
struct COMMAND_RESULT {
  // 0: the command ran and closed its output; ERR_TIMEOUT: it had not closed
  // its output when the time limit ran out and was killed with its whole
  // process group; ERR_FOPEN: the shell could not be started.
  int status = 0;
  // Everything the command wrote to its standard output and standard error
  // (also the part written before a time-out).
  std::string output;
  // waitpid() status of the shell when status is 0 (or after the kill).
  int wait_status = 0;
  // errno of the failure when status is ERR_FOPEN.
  int error_number = 0;
  // status is ERR_TIMEOUT because the runner's interruption asked for it,
  // not because the time limit ran out.
  bool interrupted = false;
};

// Runs one shell command line with its standard error joined to its
// standard output (" 2>&1" appended).
struct COMMAND_RUNNER {
  virtual ~COMMAND_RUNNER() = default;
  // timeout_seconds 0 means no limit.
  virtual COMMAND_RESULT run(const std::string& command_line, unsigned timeout_seconds) = 0;

  // When set, a run is ended as at its time limit (ERR_TIMEOUT, the group
  // killed) as soon as this returns true; it is asked at least every
  // INTERRUPTION_CHECK_SECONDS. The supervision loop sets it so that the
  // client's quit or abort is acted on whatever call is hanging, and clears
  // it before an end's own calls.
  std::function<bool()> interruption;
  bool interrupted() const { return interruption && interruption(); }
};

inline constexpr double INTERRUPTION_CHECK_SECONDS = 0.25;

// The real runner: /bin/sh -c through fork and exec, output through a pipe.
// The child gets its own process group, an empty signal mask, default
// signal dispositions, /dev/null as input, the pipe as standard output and
// standard error, and no other descriptor; its environment is this
// process's with every language and locale variable (LANG, LANGUAGE,
// LC_*) replaced by LANG and LC_ALL set to vboxmanage_locale(), so that
// VirtualBox answers in English on every host. Arguments are passed as
// their bytes.
COMMAND_RUNNER& real_command_runner();

// The child environment the real runner uses, built from `environment`
// (a null-terminated "NAME=value" array such as environ), in its order,
// without its language and locale variables, with "LANG=" and "LC_ALL="
// `locale` at the end.
std::vector<std::string> child_environment(char** environment, const std::string& locale);

// The locale VBoxManage runs under: the first of C.UTF-8, C.utf8,
// en_US.UTF-8, en_US.utf8, en_GB.UTF-8, en_GB.utf8 that `available` says
// the host has, else "C".
std::string choose_vboxmanage_locale(const std::function<bool(const char*)>& available);

// choose_vboxmanage_locale on this host (newlocale), chosen once.
const std::string& vboxmanage_locale();

// A value as one shell word: between single quotes, each single quote
// written as '\''. Nothing inside can end the word or be expanded.
std::string quote_value(std::string_view value);

// A file path as one shell word; a relative path that begins with '-' gets
// "./" in front so that the tool cannot take it for an option.
std::string quote_path(std::string_view path);

// The result code VirtualBox printed: the number of the first
// "code SYMBOL (0x...)" (a Details line) or "Code SYMBOL (0x...)" (the form
// without extended information). Any other number in parentheses (such as
// a VM process's "exit code 1 (0x1)") is no result code. False, code
// unchanged, when there is none.
bool find_result_code(const std::string& output, uint32_t& code);

// A waitpid() status as the shell reports it: the exit status, or 128 plus
// the signal that ended the process.
int exit_status_of(int wait_status);

// The result code of one finished run: 0x800706BA when the output says
// "RPC_S_SERVER_UNAVAILABLE"; else the printed code (find_result_code);
// else, when the tool's exit status is not 0 (many failures print no code:
// "Machine 'X' is not currently running", a syntax error, the shell's
// "VBoxManage: not found"), VBOXMANAGE_FAILED_WITHOUT_CODE; else 0.
int result_code_of(const std::string& output, int exit_status);

// Whether a failure says that VirtualBox's service could not be reached or
// started: 0x80080005 (Windows), 0x80040154 (the Linux XPCOM form), or
// any failure that prints "Failed to create the VirtualBox object".
bool is_service_unreachable(int code, const std::string& output);

// Runs one command line (already prefixed) and returns its result code
// (result_code_of); ERR_FOPEN when the shell could not be started;
// ERR_TIMEOUT when the time limit killed it. output holds what the tool
// printed; exit_status, when given, the tool's exit status (-1 when it did
// not run). Only run_vboxmanage calls it.
int vbm_popen(const std::string& command, std::string& output, unsigned timeout,
              COMMAND_RUNNER& runner, int* exit_status = nullptr);

// Runs "VBoxManage -q " + command (command receives the prefix) and returns
// the result code of the last attempt. The session-lock code 0x80BB0007
// and the unreachable service (is_service_unreachable) are always retried,
// with pauses of 1, 2, 4, 8 and 16 seconds on clock; other failures only
// with retry_all, pausing 1 second; at most six attempts. A run that
// reached its time limit (or was interrupted) is not tried again. output holds the
// last attempt's output, followed by the notes on those codes when the
// final result is a failure and log_failure is set. purpose names the step
// in the error line; timeout (seconds, 0 = none) limits each attempt; trace
// records each attempt. The error line shows the command and the output
// through escape_untrusted.
int run_vboxmanage(std::string& command, std::string& output, const char* purpose, bool log_failure,
                   bool retry_all, unsigned timeout, bool trace, COMMAND_RUNNER& runner,
                   CLOCK& clock);

// The error line of a failed command: "Error in PURPOSE for VM: CODE", the
// command and the output, both through escape_untrusted (the output's
// lines indented), then "Notes:" and our own notes when there are any. For
// callers that decide themselves whether a result is a failure.
void log_command_failure(const char* purpose, int code, const std::string& command,
                         const std::string& output, const std::string& notes = "");

// Appends one attempt to "vbox_replay.txt" (the command line) and
// "vbox_trace.txt" (time, pid, command, result code with the tool's exit
// status beside it when it ran, output) in the working directory. A file
// that cannot be opened is skipped silently.
void trace_vboxmanage(const std::string& command, const std::string& output, int code,
                      int exit_status = -1);

// The result of a run that failed (exit status not 0) without printing a
// code.
inline constexpr int VBOXMANAGE_FAILED_WITHOUT_CODE = ERR_EXEC;
// How much of a failed command's output its error line shows.
inline constexpr size_t VBOXMANAGE_OUTPUT_LOG_LIMIT = 16384;
