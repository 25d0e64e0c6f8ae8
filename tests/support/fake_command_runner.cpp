// The fake VBoxManage runner for tests.
#include "tests/support/fake_command_runner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "hypervisor/vbox_result_codes.h"
#include "lib/error_codes.h"
#include "tests/support/fake_clock.h"

namespace {

// Answers VBoxManage command lines from rules set by the test, without starting a process. The
// shorthands for replies, failures, hangs and start errors all end in on, which stores a pattern,
// an action and a use count. run logs the line and its time limit, then lets the newest matching
// rule with uses left answer; a line no rule matches succeeds with empty output. The log queries
// search the full lines but return them without the common prefix.
const char* const kPrefix = "VBoxManage -q ";

// The symbol VBoxManage would print beside a code; the fake's own stand-in
// for the codes the table does not name.
const char* code_symbol(uint32_t code) {
  // The table's name comes first; codes without one share a general symbol, and the exact number
  // still appears beside it in the output.
  if (const char* name = vbox_result_name(code)) return name;
  if (code == static_cast<uint32_t>(VBOX_SERVICE_UNREACHABLE)) return "CO_E_SERVER_EXEC_FAILURE";
  return "NS_ERROR_UNEXPECTED";
}

COMMAND_RESULT printed(const std::string& output, int exit_status) {
  COMMAND_RESULT result;
  result.output = output;
  // Laid out as waitpid reports it, with the exit code in the second byte: exit status 1 is stored
  // as 256.
  result.wait_status = exit_status << 8;
  return result;
}

std::string without_prefix(const std::string& line) {
  if (line.compare(0, std::char_traits<char>::length(kPrefix), kPrefix) == 0) {
    return line.substr(std::char_traits<char>::length(kPrefix));
  }
  return line;
}

}  // namespace

std::string FAKE_COMMAND_RUNNER::error_output(uint32_t code, const std::string& message) {
  // The fixed text takes 110 characters, which leaves 49 for the symbol; a longer one would cut
  // off the end of the line, newline included.
  char details[160];
  snprintf(details, sizeof details,
           "VBoxManage: error: Details: code %s (0x%08x), component MachineWrap, "
           "interface IMachine, callee nsISupports\n",
           code_symbol(code), code);
  return "VBoxManage: error: " + message + "\n" + details +
         "VBoxManage: error: Context: \"LockMachine(a->session, LockType_Write)\" "
         "at line 529 of file VBoxManageModifyVM.cpp\n";
}

FAKE_COMMAND_RUNNER& FAKE_COMMAND_RUNNER::on(std::string pattern, ACTION action, int times) {
  // Zero or a negative count means no limit and is stored as -1, because 0 in a rule means used
  // up.
  rules_.push_back(RULE{std::move(pattern), std::move(action), times > 0 ? times : -1});
  return *this;
}

FAKE_COMMAND_RUNNER& FAKE_COMMAND_RUNNER::reply(std::string pattern, std::string output,
                                                int times) {
  return on(
      std::move(pattern), [output](const std::string&, unsigned) { return printed(output, 0); },
      times);
}

FAKE_COMMAND_RUNNER& FAKE_COMMAND_RUNNER::reply_sequence(std::string pattern,
                                                         std::vector<std::string> outputs) {
  // Held by shared pointer so that copies of the action advance one common position. With outputs
  // a and b the replies are a, b, b and so on.
  auto next = std::make_shared<size_t>(0);
  return on(std::move(pattern), [outputs, next](const std::string&, unsigned) {
    // An empty list has no last element to repeat, and size() - 1 would wrap.
    if (outputs.empty()) return printed("", 0);
    size_t index = *next < outputs.size() ? *next : outputs.size() - 1;
    ++*next;
    return printed(outputs[index], 0);
  });
}

FAKE_COMMAND_RUNNER& FAKE_COMMAND_RUNNER::fail(std::string pattern, uint32_t code, int times,
                                               std::string message) {
  return reply_with_status(std::move(pattern), error_output(code, message), 1, times);
}

FAKE_COMMAND_RUNNER& FAKE_COMMAND_RUNNER::reply_with_status(std::string pattern, std::string output,
                                                            int exit_status, int times) {
  return on(
      std::move(pattern),
      [output, exit_status](const std::string&, unsigned) { return printed(output, exit_status); },
      times);
}

FAKE_COMMAND_RUNNER& FAKE_COMMAND_RUNNER::hang(std::string pattern, int times,
                                               std::string partial_output) {
  // The clock is taken when the rule is made; a clock set on the runner later does not affect this
  // rule.
  FAKE_CLOCK* clock = clock_;
  return on(
      std::move(pattern),
      [this, clock, partial_output](const std::string& line, unsigned timeout) {
        COMMAND_RESULT result;
        result.output = partial_output;
        result.status = ERR_TIMEOUT;
        result.wait_status = 9;  // killed by SIGKILL
        // Checked before the time limit, so an interrupted command costs one check interval rather
        // than the full timeout, and may run without a limit.
        if (interrupted()) {
          // Ended at the next interruption check.
          result.interrupted = true;
          if (clock) clock->advance(INTERRUPTION_CHECK_SECONDS);
        } else if (timeout == 0) {
          // A real command would block for ever here; the fake reports a test failure and returns.
          ADD_FAILURE() << "command hung without a time limit: " << line;
        } else if (clock) {
          // The whole limit passes in fake time. advance is used, not sleep, so the clock's list
          // of sleeps stays free of it.
          clock->advance(timeout);
        }
        return result;
      },
      times);
}

FAKE_COMMAND_RUNNER& FAKE_COMMAND_RUNNER::cannot_start(std::string pattern, int error_number,
                                                       int times) {
  return on(
      std::move(pattern),
      [error_number](const std::string&, unsigned) {
        COMMAND_RESULT result;
        result.status = ERR_FOPEN;
        result.error_number = error_number;
        return result;
      },
      times);
}

COMMAND_RESULT FAKE_COMMAND_RUNNER::run(const std::string& command_line, unsigned timeout_seconds) {
  // Logged before any rule is tried, so failed and hung commands are counted too.
  lines_.push_back(command_line);
  timeouts_.push_back(timeout_seconds);
  // Newest first, so a test can override a general rule for a while: after a reply for "list" and
  // then a fail for "list" with times 1, the first call fails and the second gets the reply.
  for (auto rule = rules_.rbegin(); rule != rules_.rend(); ++rule) {
    if (rule->remaining == 0) continue;
    if (command_line.find(rule->pattern) == std::string::npos) continue;
    // Unlimited rules stay at -1 and never reach 0.
    if (rule->remaining > 0) --rule->remaining;
    return rule->action(command_line, timeout_seconds);
  }
  return printed("", 0);
}

std::vector<std::string> FAKE_COMMAND_RUNNER::commands() const {
  std::vector<std::string> result;
  for (const std::string& line : lines_) result.push_back(without_prefix(line));
  return result;
}

int FAKE_COMMAND_RUNNER::count(std::string_view pattern) const {
  int n = 0;
  for (const std::string& line : lines_) {
    // Matches anywhere in the full line, prefix included, and counts a line once however often the
    // pattern occurs in it.
    if (line.find(pattern) != std::string::npos) ++n;
  }
  return n;
}

std::vector<std::string> FAKE_COMMAND_RUNNER::commands_matching(std::string_view pattern) const {
  std::vector<std::string> result;
  for (const std::string& line : lines_) {
    if (line.find(pattern) != std::string::npos) result.push_back(without_prefix(line));
  }
  return result;
}

void FAKE_COMMAND_RUNNER::clear_log() {
  // Both lists are cleared together, as entries at the same index belong to one command. The rules
  // and their remaining uses are kept.
  lines_.clear();
  timeouts_.clear();
}
