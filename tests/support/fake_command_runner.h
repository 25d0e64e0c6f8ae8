// A COMMAND_RUNNER for tests: canned VBoxManage output chosen by pattern,
// a log of every command line it was given, failures, start failures and
// hangs on request. Nothing is run.
//
//   FAKE_COMMAND_RUNNER runner(&clock);
//   runner.reply("showvminfo", "name=\"vm\"\nVMState=\"running\"\n");
//   runner.fail("controlvm", 0x80BB0007, 3);   // the next three fail
//   VBOX_VM vm(&runner, &clock);
//   ... runner.commands() == {"controlvm 'vm' pause ", ...}
//
// Rules are tried newest first; a rule with a count stops matching once it
// has answered that many commands, and the older rules below it show
// through again. A command that no rule takes succeeds with empty output.
//
// Threads: the test's thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "hypervisor/vboxmanage_runner.h"

class FAKE_CLOCK;

class FAKE_COMMAND_RUNNER : public COMMAND_RUNNER {
 public:
  // A rule's answer to one command line (without the " 2>&1" the real
  // runner appends) and its time limit.
  using ACTION = std::function<COMMAND_RESULT(const std::string& command_line, unsigned timeout)>;

  // clock, when given, moves on by the time limit of every simulated hang.
  explicit FAKE_COMMAND_RUNNER(FAKE_CLOCK* clock = nullptr) : clock_(clock) {}

  // Commands whose line contains pattern print output (exit status 0).
  // times 0 means every time from now on.
  FAKE_COMMAND_RUNNER& reply(std::string pattern, std::string output, int times = 0);
  // The same with a chosen exit status of the tool.
  FAKE_COMMAND_RUNNER& reply_with_status(std::string pattern, std::string output, int exit_status,
                                         int times = 0);
  // The outputs in turn, one per command; the last one is repeated.
  FAKE_COMMAND_RUNNER& reply_sequence(std::string pattern, std::vector<std::string> outputs);
  // The command fails the way VBoxManage reports an API error: message, a
  // "Details: code SYMBOL (0x........)" line, a Context line; exit status 1.
  FAKE_COMMAND_RUNNER& fail(std::string pattern, uint32_t code, int times = 0,
                            std::string message = "The operation failed");
  // The command never closes its output: with a time limit the result is
  // ERR_TIMEOUT with partial_output (and the clock moves on by the limit);
  // without one the test fails, since the real program would hang for ever.
  FAKE_COMMAND_RUNNER& hang(std::string pattern, int times = 0, std::string partial_output = "");
  // The shell cannot be started: ERR_FOPEN with error_number.
  FAKE_COMMAND_RUNNER& cannot_start(std::string pattern, int error_number, int times = 0);
  // Any answer, computed when the command comes (e.g. to change what the
  // next showvminfo says).
  FAKE_COMMAND_RUNNER& on(std::string pattern, ACTION action, int times = 0);

  // The text VBoxManage prints for a failed API call with this code.
  static std::string error_output(uint32_t code,
                                  const std::string& message = "The operation failed");

  COMMAND_RESULT run(const std::string& command_line, unsigned timeout_seconds) override;

  // Every command line received, in order, exactly as received.
  const std::vector<std::string>& command_lines() const { return lines_; }
  // The time limit each of them was given.
  const std::vector<unsigned>& timeouts() const { return timeouts_; }
  // The same lines without the "VBoxManage -q " prefix.
  std::vector<std::string> commands() const;
  // How many lines contained pattern.
  int count(std::string_view pattern) const;
  // The lines that contained pattern, without the prefix.
  std::vector<std::string> commands_matching(std::string_view pattern) const;
  // Forgets the lines received so far (the rules stay).
  void clear_log();

 private:
  struct RULE {
    std::string pattern;
    ACTION action;
    int remaining;  // answers left; -1 = unlimited
  };
  FAKE_CLOCK* clock_;
  std::vector<RULE> rules_;
  std::vector<std::string> lines_;
  std::vector<unsigned> timeouts_;
};
