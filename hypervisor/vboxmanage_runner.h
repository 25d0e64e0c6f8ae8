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

#include <string>
#include <string_view>
#include <vector>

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
};

// Runs one shell command line with its standard error joined to its
// standard output (" 2>&1" appended).
struct COMMAND_RUNNER {
  virtual ~COMMAND_RUNNER() = default;
  // timeout_seconds 0 means no limit.
  virtual COMMAND_RESULT run(const std::string& command_line, unsigned timeout_seconds) = 0;
};

// The real runner: /bin/sh -c through fork and exec, output through a pipe.
// The child gets its own process group, an empty signal mask, default
// signal dispositions, /dev/null as input, the pipe as standard output and
// standard error, and no other descriptor; its environment is this process's with the messages in
// English: LC_MESSAGES=C, LANGUAGE removed, and LC_ALL (which would override
// both) moved to LC_CTYPE so that file names keep their encoding.
COMMAND_RUNNER& real_command_runner();

// The child environment the real runner uses, built from `environment`
// (a null-terminated "NAME=value" array such as environ), in its order,
// with LC_CTYPE (when LC_ALL was set) and LC_MESSAGES=C at the end.
std::vector<std::string> child_environment(char** environment);

// A value as one shell word: between single quotes, each single quote
// written as '\''. Nothing inside can end the word or be expanded.
std::string quote_value(std::string_view value);

// A file path as one shell word; a relative path that begins with '-' gets
// "./" in front so that the tool cannot take it for an option.
std::string quote_path(std::string_view path);

// Runs one command line (already prefixed) and returns its result code:
// the first "(0x...)" number in the output, 0 without one; 0x800706BA when
// the output contains "RPC_S_SERVER_UNAVAILABLE"; ERR_FOPEN when the shell
// could not be started; ERR_TIMEOUT when the time limit killed it. output
// holds what the tool printed. Only run_vboxmanage calls it.
int vbm_popen(const std::string& command, std::string& output, unsigned timeout,
              COMMAND_RUNNER& runner);

// Runs "VBoxManage -q " + command (command receives the prefix) and returns
// the result code of the last attempt. The session-lock code 0x80BB0007
// and 0x80080005 are always retried, with pauses of 1, 2, 4, 8 and 16
// seconds on clock; other failures only with retry_all, pausing 1 second;
// at most six attempts. output holds the last attempt's output, followed by
// the notes on those two codes when the final result is a failure and
// log_failure is set. purpose names the step in the error line; timeout
// (seconds, 0 = none) limits each attempt; trace records each attempt.
int run_vboxmanage(std::string& command, std::string& output, const char* purpose,
                   bool log_failure, bool retry_all, unsigned timeout, bool trace,
                   COMMAND_RUNNER& runner, CLOCK& clock);

// Appends one attempt to "vbox_replay.txt" (the command line) and
// "vbox_trace.txt" (time, pid, command, code, output) in the working
// directory. A file that cannot be opened is skipped silently.
void trace_vboxmanage(const std::string& command, const std::string& output, int code);

// VirtualBox result codes this system gives a meaning.
inline constexpr int VBOX_SESSION_LOCKED = static_cast<int>(0x80BB0007u);
inline constexpr int VBOX_SERVICE_UNREACHABLE = static_cast<int>(0x80080005u);
inline constexpr int VBOX_SERVICE_UNAVAILABLE = static_cast<int>(0x800706BAu);
