// The substitute's VM log at each state change: the lines and their order
// as the release it plays writes them.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/vboxmanage_fixture.h"

namespace {

// Tests cut the log by line number: log_lines() gives the position before a step, and
// state_lines() given that number returns only what the step added.
class VmLogStates : public VBoxManageTest {
 protected:
  // ASSERT_EQ needs a function that returns void. A failure leaves only this function, and the
  // calling test goes on.
  void start() {
    SUBSTITUTE_RUN run = vbm({"startvm", "vm", "--type", "headless"});
    ASSERT_EQ(run.status, 0) << run.err;
  }
  // The state-change lines of the VM log from the line after `skip` on,
  // without their time stamps.
  std::vector<std::string> state_lines(size_t skip = 0) {
    std::istringstream in(vm_log());
    std::vector<std::string> lines;
    std::string line;
    // Every line is counted, not just the matching ones, so that skip means the same as the number
    // from log_lines().
    for (size_t n = 0; std::getline(in, line); ++n) {
      if (n < skip) continue;
      bool state = line.find("Changing the VM state") != std::string::npos ||
                   line.find("Console: Machine state") != std::string::npos ||
                   line.find("S5 power state") != std::string::npos ||
                   line.find("powerDown") != std::string::npos;
      // Cuts through the first space, which ends the time stamp. In a line without a space, find()
      // gives npos, and adding one wraps to 0, so the line stays whole.
      if (state) lines.push_back(line.substr(line.find(' ') + 1));
    }
    return lines;
  }
  // Counts line breaks, so a last line still without one is not included and would show up again
  // after the mark.
  size_t log_lines() {
    std::string text = vm_log();
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  // A guru meditation counts as stopped although the machine still has to be powered off before it
  // can be removed.
  bool stopped() {
    std::string s = state();
    return s == "poweroff" || s == "saved" || s == "aborted" || s == "gurumeditation";
  }
};

std::string vmm(const char* from, const char* to) {
  return std::string("Changing the VM state from '") + from + "' to '" + to + "'";
}
std::string console(const char* state) {
  return std::string("Console: Machine state changed to '") + state + "'";
}

TEST_F(VmLogStates, StartPauseResumeSaveAndRestoreWriteTheirSequences) {
  create_machine();
  start();
  EXPECT_EQ(state_lines(),
            (std::vector<std::string>{console("Starting"), vmm("CREATING", "CREATED"),
                                      vmm("CREATED", "POWERING_ON"), vmm("POWERING_ON", "RUNNING"),
                                      console("Running")}));
  // Taken after startvm has returned, so the start's five lines stay out of the next comparison.
  size_t mark = log_lines();
  ASSERT_EQ(vbm({"controlvm", "vm", "pause"}).status, 0);
  ASSERT_EQ(vbm({"controlvm", "vm", "resume"}).status, 0);
  ASSERT_EQ(vbm({"controlvm", "vm", "savestate"}).status, 0);
  ASSERT_TRUE(wait_for([&] { return state() == "saved"; }));
  // A save suspends the running VM first and passes through SUSPENDED again after SAVING, before
  // the power-down. The console announces Saving ahead of all that and Saved only after
  // TERMINATED.
  EXPECT_EQ(state_lines(mark),
            (std::vector<std::string>{
                vmm("RUNNING", "SUSPENDING"), vmm("SUSPENDING", "SUSPENDED"), console("Paused"),
                vmm("SUSPENDED", "RESUMING"), vmm("RESUMING", "RUNNING"), console("Running"),
                console("Saving"), vmm("RUNNING", "SUSPENDING"), vmm("SUSPENDING", "SUSPENDED"),
                vmm("SUSPENDED", "SAVING"), vmm("SAVING", "SUSPENDED"),
                "Console::powerDown(): A request to power off the VM has been issued "
                "(mMachineState=Saving, InUninit=0)",
                vmm("SUSPENDED", "POWERING_OFF"), vmm("POWERING_OFF", "OFF"),
                vmm("OFF", "DESTROYING"), vmm("DESTROYING", "TERMINATED"), console("Saved")}));
  // The full log is compared after this start, with no mark, so the log must begin anew with each
  // start. LOADING stands where a cold start has POWERING_ON, and the VM passes through SUSPENDED
  // before it runs.
  start();
  EXPECT_EQ(state_lines(),
            (std::vector<std::string>{console("Restoring"), vmm("CREATING", "CREATED"),
                                      vmm("CREATED", "LOADING"), vmm("LOADING", "SUSPENDED"),
                                      vmm("SUSPENDED", "RESUMING"), vmm("RESUMING", "RUNNING"),
                                      console("Running")}));
  // The earlier mark counted lines of the previous log and means nothing in this one.
  mark = log_lines();
  ASSERT_EQ(vbm({"controlvm", "vm", "poweroff"}).status, 0);
  ASSERT_TRUE(wait_for([&] { return state() == "poweroff"; }));
  EXPECT_EQ(state_lines(mark),
            (std::vector<std::string>{console("Stopping"), vmm("RUNNING", "POWERING_OFF"),
                                      vmm("POWERING_OFF", "OFF"), vmm("OFF", "DESTROYING"),
                                      vmm("DESTROYING", "TERMINATED"), console("PoweredOff")}));
}

TEST_F(VmLogStates, GuestEndingsByRelease) {
  // When the guest ends itself, Stopping comes after OFF. In the power-off by command in the test
  // above it comes first.
  const std::vector<std::string> guest_shutdown = {"ACPI: Entering S5 power state (power down)",
                                                   vmm("RUNNING", "POWERING_OFF"),
                                                   vmm("POWERING_OFF", "OFF"),
                                                   console("Stopping"),
                                                   vmm("OFF", "DESTROYING"),
                                                   vmm("DESTROYING", "TERMINATED"),
                                                   console("PoweredOff")};
  struct {
    const char* personality;
    const char* script;
    std::vector<std::string> lines;  // after the start's
  } cases[] = {
      {"7.2", "0.05 exit 0\n", guest_shutdown},
      {"7.0", "0.05 gurumeditation\n", {vmm("RUNNING", "GURU_MEDITATION"), console("Stuck")}},
      {"6.1",
       "0.05 gurumeditation\n",
       {vmm("RUNNING", "GURU_MEDITATION"), console("GuruMeditation")}},
      // A crash writes no last line.
      {"7.0", "0.05 abort\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.personality) + " " + c.script);
    // Written before the machine is created and started, so the whole run follows the release
    // under test.
    write(home + "/vboxmanage_faults.txt", std::string("personality ") + c.personality + "\n");
    create_machine();
    guest_script(c.script);
    start();
    ASSERT_TRUE(wait_for([&] { return stopped(); })) << state();
    std::vector<std::string> lines = state_lines();
    // A start writes five state lines, from Starting to Running. Without this check, begin() + 5
    // could point past the end of a shorter list.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 5, lines.end()), c.lines);
    // The status is not checked, because only the guru meditation cases still have something to
    // power off; the other machines have already ended.
    vbm({"controlvm", "vm", "poweroff"});
    ASSERT_TRUE(wait_for([&] { return state() != "gurumeditation"; }));
    EXPECT_EQ(vbm({"unregistervm", "vm", "--delete"}).status, 0);
  }
}

TEST_F(VmLogStates, AKilledProcessWritesNothingAndTheGlueKnobGluesTheFirstLine) {
  fault("glue_state_line on");
  create_machine();
  start();
  int pid = vm_pid();
  std::string log = vm_log();
  // The number runs straight into the state text, with no line break or time stamp between them,
  // and the line break comes only after it.
  EXPECT_NE(log.find(" NAT: fallback virtual nameserver: 50462730" + console("Starting") + "\n"),
            std::string::npos)
      << log;
  size_t mark = log_lines();
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(wait_for([&] { return state() == "aborted"; }));
  // The aborted state is visible through the command line while the log gains no state line,
  // because the killed process could not write one.
  EXPECT_TRUE(state_lines(mark).empty());
}

}  // namespace
