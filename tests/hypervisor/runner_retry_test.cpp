// run_vboxmanage and vbm_popen on the fake runner: result codes read from
// the output, the retry rules in fake time, the error line with its notes,
// time-outs and the trace files.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "hypervisor/vboxmanage_runner.h"
#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "tests/hypervisor/fake_vm_fixture.h"

namespace {

// Drives run_vboxmanage and vbm_popen against a scripted runner and a fake clock, so retries,
// pauses and deadlines are checked without a real VBoxManage or real waiting. Most tests script
// the replies first, then make one call through run(), which keeps the code, output, rewritten
// command and captured stderr for the assertions that follow. Table tests build a new runner and
// clock for each row, so that attempt counts and recorded sleeps start from nothing. Where a test
// sets both a lasting reply and a counted failure, the failures are served first and the reply
// answers afterwards.
class RunnerTest : public FakeVmTest {
 protected:
  // One run_vboxmanage of "showvminfo 'vm' " with the given switches; its
  // code, and its output and log in the out-parameters.
  int run(bool log_failure, bool retry_all, unsigned timeout = 45, bool trace = false) {
    // A local copy is needed because run_vboxmanage rewrites its argument, putting "VBoxManage -q
    // " in front. The rewritten text is saved below for tests that check the prefix.
    std::string command = "showvminfo 'vm' ";
    log_ = stderr_of([&] {
      code_ = run_vboxmanage(command, output_, "state check", log_failure, retry_all, timeout,
                             trace, runner_, clock_);
    });
    command_ = command;
    return code_;
  }

  // Steps one character past each hit, so overlapping matches would count too. Tests use it where
  // a text must appear exactly once, which text_has cannot show.
  int count_in_log(const std::string& part) const {
    int n = 0;
    for (size_t at = log_.find(part); at != std::string::npos; at = log_.find(part, at + 1)) ++n;
    return n;
  }

  // Results of the latest run(); a second call in the same test overwrites them.
  int code_ = 0;
  std::string output_;
  std::string log_;
  std::string command_;
};

// The code is the one of a "code SYMBOL (0x...)" line; a non-zero exit
// status without one is a failure too (many real failures print no code).
TEST(VbmPopen, ReadsTheResultCodeFromTheOutputAndTheExitStatus) {
  // The rows pin down what counts as a result code. A hex number in parentheses needs the "code
  // SYMBOL" in front, so "first (0x80bb0001)" gives 0, and "exit code 1 (0x1)" is passed over for
  // the NS_ERROR_FAILURE further on. "Code" with a capital is accepted as well. The casts are
  // there because codes such as 0x80bb0007 have the top bit set and come back as negative ints.
  struct CASE {
    const char* output;
    int exit_status;
    int expected;
  } cases[] = {
      {"", 0, 0},
      {"Virtual machine 'vm' is created and registered.\n", 0, 0},
      {"VBoxManage: error: Machine 'vm' is not currently running\n", 1,
       VBOXMANAGE_FAILED_WITHOUT_CODE},
      {"This machine does not have any snapshots\n", 1, VBOXMANAGE_FAILED_WITHOUT_CODE},
      {"VBoxManage: error: Unknown option: --clipboard\n", 2, VBOXMANAGE_FAILED_WITHOUT_CODE},
      {"sh: 1: VBoxManage: not found\n", 127, VBOXMANAGE_FAILED_WITHOUT_CODE},
      {"Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component MachineWrap\n", 1,
       static_cast<int>(0x80BB0007u)},
      // bandwidthctl on a running machine prints its error and exits 0.
      {"VBoxManage: error: Details: code VBOX_E_INVALID_VM_STATE (0x80bb0002)\n", 0,
       static_cast<int>(0x80BB0002u)},
      // A number in parentheses that is no result code.
      {"first (0x80bb0001) then (0x80bb0007)\n", 0, 0},
      {"VBoxManage: error: The virtual machine 'vm' has terminated unexpectedly during startup "
       "with exit code 1 (0x1)\n"
       "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component MachineWrap, "
       "interface IMachine\n",
       1, static_cast<int>(0x80004005u)},
      // No closing parenthesis: the digits that follow still count.
      {"Details: code VBOX_E_FILE_ERROR (0x80bb0004", 1, static_cast<int>(0x80BB0004u)},
      {"Code E_FAIL (0x80004005) - Unspecified error\n", 1, static_cast<int>(0x80004005u)},
      // The lost service wins over any code in parentheses.
      {"Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)\nRPC_S_SERVER_UNAVAILABLE\n", 1,
       VBOX_SERVICE_UNAVAILABLE},
      {"RPC_S_SERVER_UNAVAILABLE", 0, VBOX_SERVICE_UNAVAILABLE},
  };
  for (const CASE& c : cases) {
    FAKE_COMMAND_RUNNER runner;
    // The empty pattern matches whatever command is run.
    runner.reply_with_status("", c.output, c.exit_status);
    // Both out-parameters start with values that no row expects, so a call that left either one
    // untouched would fail, even in the row with empty output and status 0.
    std::string output = "stale";
    int exit_status = -5;
    EXPECT_EQ(vbm_popen("VBoxManage -q list vms ", output, 45, runner, &exit_status), c.expected)
        << c.output;
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(exit_status, c.exit_status);
  }
}

// The Linux service codes are retried as the Windows one is.
TEST_F(RunnerTest, LinuxServiceCodesAreRetriedLikeTheWindowsOne) {
  struct CASE {
    const char* output;
  } cases[] = {
      {"VBoxManage: error: Failed to create the VirtualBox object!\n"
       "VBoxManage: error: Code NS_ERROR_FACTORY_NOT_REGISTERED (0x80040154) - Class not "
       "registered (extended info not available)\n"
       "VBoxManage: error: Most likely, the VirtualBox COM server is not running or failed to "
       "start.\n"},
      {"VBoxManage: error: Failed to create the VirtualBox object!\n"
       "VBoxManage: error: Code NS_ERROR_ABORT (0x80004004) - Operation aborted (extended info "
       "not available)\n"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.output);
    FAKE_CLOCK clock;
    FAKE_COMMAND_RUNNER runner(&clock);
    // The two failures are used up first, then this reply ends the loop: three runs, with pauses
    // of 1 and 2 seconds between them.
    runner.reply("showvminfo", "name=\"vm\"\n");
    runner.reply_with_status("showvminfo", c.output, 1, 2);
    std::string command = "showvminfo 'vm' ";
    std::string output;
    // retry_all off: retried for what it is.
    EXPECT_EQ(run_vboxmanage(command, output, "x", true, false, 45, false, runner, clock), 0);
    EXPECT_EQ(runner.count("showvminfo"), 3);
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{1, 2}));
  }
}

TEST_F(RunnerTest, PrefixesTheCommandAndPassesTheTimeLimit) {
  EXPECT_EQ(run(true, true, 45), 0);
  EXPECT_EQ(command_, "VBoxManage -q showvminfo 'vm' ");
  ASSERT_EQ(runner_.command_lines(), std::vector<std::string>{"VBoxManage -q showvminfo 'vm' "});
  EXPECT_EQ(runner_.timeouts(), std::vector<unsigned>{45});
  EXPECT_TRUE(clock_.sleeps().empty());
  EXPECT_EQ(log_, "");
}

TEST_F(RunnerTest, SessionLockRetriedWithDoublingPausesUntilItClears) {
  runner_.reply("showvminfo", "name=\"vm\"\n");
  runner_.fail("showvminfo", 0x80BB0007u, 3);
  EXPECT_EQ(run(true, false), 0);
  EXPECT_EQ(runner_.count("showvminfo"), 4);
  // One pause before each repeat, doubling each time: three failures give 1, 2 and 4 seconds, and
  // the fourth run succeeds.
  EXPECT_EQ(clock_.sleeps(), (std::vector<double>{1, 2, 4}));
  // The command succeeded in the end: no error line, no notes.
  EXPECT_EQ(log_, "");
  EXPECT_EQ(output_, "name=\"vm\"\n");
}

TEST_F(RunnerTest, UnreachableServiceTriedSixTimesWithTheNotesOnce) {
  // Without a count the failure never clears, so the attempt limit ends the loop. Six attempts
  // have five pauses between them, 31 seconds of fake time in all, and none after the last.
  runner_.fail("showvminfo", 0x80080005u);
  EXPECT_EQ(run(true, false), VBOX_SERVICE_UNREACHABLE);
  EXPECT_EQ(runner_.count("showvminfo"), 6);
  EXPECT_EQ(clock_.sleeps(), (std::vector<double>{1, 2, 4, 8, 16}));
  const std::string notes =
      "\nNotes:\n\nUnable to communicate with VirtualBox.  VirtualBox may need to\n"
      "be reinstalled.\n\n";
  // Must be an ASSERT: with a shorter output the unsigned subtraction below would wrap round and
  // substr would throw.
  ASSERT_GE(output_.size(), notes.size());
  EXPECT_EQ(output_.substr(output_.size() - notes.size()), notes);
  // The log prints the code as a signed decimal: 0x80080005 is 2148007941, and less 2^32 that is
  // -2146959355.
  EXPECT_EQ(count_in_log("Error in state check for VM: -2146959355\nCommand:\n"
                         "VBoxManage -q showvminfo 'vm' \nOutput:\n"),
            1);
  // The notes are part of the output, and the log prints the output. A count of one shows that
  // they are not added for each attempt or printed a second time.
  EXPECT_EQ(count_in_log("Unable to communicate with VirtualBox"), 1);
}

TEST_F(RunnerTest, SessionLockThatNeverClearsEndsWithItsOwnNotes) {
  runner_.fail("showvminfo", 0x80BB0007u);
  EXPECT_EQ(run(true, false), VBOX_SESSION_LOCKED);
  EXPECT_EQ(runner_.count("showvminfo"), 6);
  EXPECT_EQ(count_in_log("Another VirtualBox management application has locked the session for\n"
                         "this VM. QUARN cannot properly monitor this VM\n"
                         "and so this job will be aborted.\n"),
            1);
}

TEST_F(RunnerTest, OtherFailuresAreRetriedOnlyWhenAsked) {
  // With retry_all, an ordinary failure gets the same six attempts as a session code, but with a
  // flat one-second pause instead of a doubling one.
  struct CASE {
    bool retry_all;
    int attempts;
    std::vector<double> sleeps;
  } cases[] = {
      {false, 1, {}},
      {true, 6, {1, 1, 1, 1, 1}},
  };
  for (const CASE& c : cases) {
    FAKE_CLOCK clock;
    FAKE_COMMAND_RUNNER runner(&clock);
    // 0x80BB0001 is neither a session code nor a service code, so only retry_all decides whether
    // it is repeated.
    runner.fail("", 0x80BB0001u);
    std::string command = "showvminfo 'vm' ";
    std::string output;
    std::string log = stderr_of([&] {
      EXPECT_EQ(run_vboxmanage(command, output, "x", true, c.retry_all, 45, false, runner, clock),
                static_cast<int>(0x80BB0001u));
    });
    EXPECT_EQ(runner.count("showvminfo"), c.attempts) << c.retry_all;
    EXPECT_EQ(clock.sleeps(), c.sleeps) << c.retry_all;
    // No notes for codes other than the two session codes.
    EXPECT_FALSE(text_has(output, "Notes:"));
    EXPECT_TRUE(text_has(log, "Error in x for VM: -2135228415\n"));
  }
}

TEST_F(RunnerTest, NothingIsLoggedWithoutLogFailure) {
  runner_.fail("showvminfo", 0x80080005u);
  EXPECT_EQ(run(false, false), VBOX_SERVICE_UNREACHABLE);
  EXPECT_EQ(log_, "");
  // With log_failure off the notes are left out of the output too, not just out of the log.
  EXPECT_FALSE(text_has(output_, "Notes:"));
}

TEST_F(RunnerTest, AHungCommandIsAFailedAttemptWithTheTimeoutCode) {
  runner_.hang("showvminfo", 0, "Name: vm\n");
  EXPECT_EQ(run(true, false, 45), ERR_TIMEOUT);
  EXPECT_EQ(runner_.count("showvminfo"), 1);
  EXPECT_TRUE(text_has(log_, "no end of output after 45 seconds; command killed."));
  EXPECT_TRUE(text_has(log_, "Error in state check for VM: -182\n"));
  // What the command printed before it was killed is still handed back, with no notes added.
  EXPECT_EQ(output_, "Name: vm\n");
}

// A call that reached its deadline is not tried again: a hung snapshot
// retried six times held the task for six deadlines.
TEST_F(RunnerTest, AHungCommandIsNotRetried) {
  runner_.reply("showvminfo", "name=\"vm\"\n");
  // Two hangs are followed by a good reply, so a wrong retry would show up as a higher count, more
  // elapsed time or even a 0 result. retry_all is on to show that even then a time-out is final.
  runner_.hang("showvminfo", 2);
  double start = clock_.now();
  EXPECT_EQ(run(true, true, 45), ERR_TIMEOUT);
  EXPECT_EQ(runner_.count("showvminfo"), 1);
  EXPECT_TRUE(clock_.sleeps().empty());
  // Exactly one deadline of fake time has passed, with no pause added.
  EXPECT_DOUBLE_EQ(clock_.now() - start, 45);
}

// The client's quit ends a hanging call at the next check, whatever its
// deadline.
TEST_F(RunnerTest, AnInterruptionEndsAHangingCommandAtTheNextCheck) {
  runner_.hang("showvminfo");
  // The lambda refers to this local, so the runner must not run a command after the test body has
  // ended.
  bool quit = false;
  runner_.interruption = [&quit] { return quit; };
  quit = true;
  double start = clock_.now();
  EXPECT_EQ(run(true, true, 1800), ERR_TIMEOUT);
  EXPECT_EQ(runner_.count("showvminfo"), 1);
  // One check interval has passed, not the 1800 seconds allowed. The code is the same as for a
  // time-out; only the log line tells the two apart.
  EXPECT_DOUBLE_EQ(clock_.now() - start, INTERRUPTION_CHECK_SECONDS);
  EXPECT_TRUE(text_has(log_, "vbm_popen: ended for the client's request; command killed.")) << log_;
}

TEST_F(RunnerTest, AShellThatCannotStartGivesTheOpenCode) {
  // The 11 given here comes back in parentheses in the log line, while the caller gets ERR_FOPEN,
  // logged as -108.
  runner_.cannot_start("showvminfo", 11);
  EXPECT_EQ(run(true, false), ERR_FOPEN);
  EXPECT_TRUE(text_has(log_, "vbm_popen popen failed! (11)."));
  EXPECT_TRUE(text_has(log_, "Error in state check for VM: -108\n"));
}

TEST_F(RunnerTest, EveryAttemptIsTraced) {
  runner_.reply("showvminfo", "name=\"vm\"\n");
  // Two failures and then the reply make three attempts, so the replay file holds three command
  // lines and the trace three records.
  runner_.fail("showvminfo", 0x80BB0007u, 2);
  EXPECT_EQ(run(true, false, 45, true), 0);
  EXPECT_EQ(slot_.read("vbox_replay.txt"),
            "VBoxManage -q showvminfo 'vm' \n"
            "VBoxManage -q showvminfo 'vm' \n"
            "VBoxManage -q showvminfo 'vm' \n");
  std::string trace = slot_.read("vbox_trace.txt");
  // The time and the number in parentheses change from run to run, so they are matched by shape
  // only. Group 1 takes the result code, which may be negative, and group 2 the exit status.
  const std::regex record(
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\(\\d+\\): \n"
      "Command: VBoxManage -q showvminfo 'vm' \n"
      "Exit Code: (-?\\d+) \\(exit status (\\d+)\\)\n"
      "Output:\n");
  std::vector<std::string> codes;
  // The iterator points into the trace string and the regex, so both must be named objects that
  // outlive the loop. The default-built end marks the end of the matches.
  for (std::sregex_iterator it(trace.begin(), trace.end(), record), end; it != end; ++it) {
    codes.push_back(std::string((*it)[1]) + "/" + std::string((*it)[2]));
  }
  // 0x80BB0007 reads as -2135228409, and a scripted fail() exits with status 1. The order shows
  // that records are appended attempt by attempt.
  EXPECT_EQ(codes, (std::vector<std::string>{"-2135228409/1", "-2135228409/1", "0/0"}));
  EXPECT_TRUE(text_has(trace, "Output:\nname=\"vm\"\n\n"));
}

// "sh: 1: VBoxManage: not found" was traced as "Exit Code: 0".
TEST_F(RunnerTest, TraceShowsTheExitStatusOfAToolThatWasNotFound) {
  runner_.reply_with_status("showvminfo", "sh: 1: VBoxManage: not found\n", 127);
  // Tracing does not depend on log_failure, which is off here.
  EXPECT_EQ(run(false, false, 45, true), VBOXMANAGE_FAILED_WITHOUT_CODE);
  EXPECT_TRUE(text_has(slot_.read("vbox_trace.txt"),
                       "Exit Code: " + std::to_string(VBOXMANAGE_FAILED_WITHOUT_CODE) +
                           " (exit status 127)\nOutput:\nsh: 1: VBoxManage: not found\n"));
}

TEST_F(RunnerTest, NoTraceFilesWithoutTrace) {
  // The result is ignored on purpose: only the absence of the two files matters.
  run(true, false, 45, false);
  EXPECT_FALSE(file_exists("vbox_replay.txt"));
  EXPECT_FALSE(file_exists("vbox_trace.txt"));
}

}  // namespace
