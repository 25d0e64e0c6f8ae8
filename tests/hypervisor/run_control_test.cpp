// Run control and the bring-up sequence on a fake VBoxManage that keeps a
// tiny machine: state polling and its flags, start with the process id
// from VBox.log, the two stops with their 300-second wait and the kill,
// pause and resume, the VM process (reaping, CPU time, priority), the
// front-end launch, and run().
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <ctime>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "hypervisor/call_deadlines.h"
#include "hypervisor/failure_classes.h"
#include "lib/error_codes.h"
#include "lib/time_process.h"
#include "tests/hypervisor/fake_vm_fixture.h"

namespace {

using LINES = std::vector<std::string>;

// A child that sleeps until it is killed, standing in for the VM process.
class SLEEPING_CHILD {
 public:
  SLEEPING_CHILD() {
    // If fork fails, pid_ is -1. The destructor's test for a positive id then matters, because
    // kill with -1 would signal every process the user may signal.
    pid_ = fork();
    if (pid_ == 0) {
      // A signal handler that returns also ends pause(), so the loop keeps the child from running
      // on into the test's code.
      for (;;) pause();
    }
  }
  // After wait() the id is free and the system may give it to another process, so a child that was
  // reaped must not be signalled again.
  ~SLEEPING_CHILD() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would hold the same id, and both destructors would kill and wait for it.
  SLEEPING_CHILD(const SLEEPING_CHILD&) = delete;
  SLEEPING_CHILD& operator=(const SLEEPING_CHILD&) = delete;
  int pid() const { return pid_; }
  // Blocks until the child ends; its wait status.
  int wait() {
    // Call this once. The status stays 0 if something else has already reaped the child, and a
    // check for a killing signal then fails.
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

class RunControlTest : public FakeVmTest {
 protected:
  // The handlers work together through registered_ and state_: createvm and registervm make the
  // machine known, startvm and the stops change its state, and showvminfo reports both. A test can
  // therefore check a whole sequence without scripting each answer, and can replace one handler to
  // make one step fail.
  RunControlTest() {
    runtime_.init_data.slot = 2;
    // This variable outlives the test object, so it is set back here; otherwise the state logged
    // by one test would decide what the next one reports.
    vboxmanage::last_vm_state = "poweroff";
    // The machine: showvminfo reports it, the control commands change it.
    runner_.on("showvminfo", [this](const std::string&, unsigned) {
      COMMAND_RESULT result;
      if (!registered_) {
        result.output = FAKE_COMMAND_RUNNER::error_output(
            0x80BB0001u, "Could not find a registered machine named 'vm'");
      } else {
        result.output = "name=\"vm\"\nVMState=\"" + state_ + "\"\n";
        if (partial_answer_) {
          // A machine that changes state: the first lines, then a failure.
          result.output +=
              FAKE_COMMAND_RUNNER::error_output(0x80070005u, "The object is not ready");
          // A wait status keeps the exit code in its second byte, so this is a process that ended
          // with exit code 1.
          result.wait_status = 1 << 8;
        }
      }
      return result;
    });
    runner_.on("createvm", [this](const std::string&, unsigned) {
      registered_ = true;
      return COMMAND_RESULT();
    });
    runner_.on("registervm", [this](const std::string&, unsigned) {
      registered_ = true;
      return COMMAND_RESULT();
    });
    runner_.on("startvm", [this](const std::string&, unsigned) {
      state_ = "running";
      // The start reads the process id from this log, so a start handler that writes none leaves
      // start_vm waiting until it gives up.
      write_vm_log("00:00:01.440870 Process ID: " + std::to_string(started_pid_) + "\n");
      return COMMAND_RESULT();
    });
    runner_.on("poweroff", [this](const std::string&, unsigned) {
      // With stops_ false the command succeeds but the state stays, which is how a stuck machine
      // is made.
      if (stops_) state_ = "poweroff";
      return COMMAND_RESULT();
    });
    runner_.on("savestate", [this](const std::string&, unsigned) {
      if (stops_) state_ = "saved";
      return COMMAND_RESULT();
    });
  }
  // A VM process's log: as VirtualBox does, the log there is renamed to
  // VBox.log.1 first.
  void write_vm_log(const std::string& text) {
    // The directories may already be there and the first rename finds no file; those errors do not
    // matter. The rename must come before the write, so that a start leaves a new file and not a
    // changed old one, because a run reads just the log made by its own start.
    mkdir(slot_.file("vm").c_str(), 0755);
    mkdir(slot_.file("vm/Logs").c_str(), 0755);
    rename(slot_.file("vm/Logs/VBox.log").c_str(), slot_.file("vm/Logs/VBox.log.1").c_str());
    slot_.write("vm/Logs/VBox.log", text);
  }

  // Runs the action with stderr captured. The text in log_ is that of the latest call, so check it
  // before the next one.
  template <typename ACTION>
  int logged(ACTION action) {
    int result = 0;
    log_ = stderr_of([&] { result = action(); });
    return result;
  }

  bool registered_ = true;
  std::string state_ = "poweroff";
  bool stops_ = true;            // the stop commands take effect
  bool partial_answer_ = false;  // showvminfo fails after its state line
  // The startvm handler writes this number into the log, and the start test expects it back as
  // vm_process_id.
  int started_pid_ = 4242;
  std::string log_;
};

// Active covers the states in passing, such as starting, stopping and the snapshot states, so a
// stop or a poll treats them as a machine that is still up. The paused flag belongs to the exact
// state "paused": "deletingsnapshotlivepaused" is active but not paused. Crashed states are not
// active.
TEST_F(RunControlTest, PollSetsTheFlagsOfEachState) {
  struct CASE {
    const char* state;
    bool active, paused, saving, restoring, crashed;
  } cases[] = {
      {"running", true, false, false, false, false},
      {"paused", true, true, false, false, false},
      {"starting", true, false, false, false, false},
      {"stopping", true, false, false, false, false},
      {"saving", true, false, true, false, false},
      {"restoring", true, false, false, true, false},
      {"livesnapshotting", true, false, false, false, false},
      {"onlinesnapshotting", true, false, false, false, false},
      {"deletingsnapshotlive", true, false, false, false, false},
      {"deletingsnapshotlivepaused", true, false, false, false, false},
      {"aborted", false, false, false, false, true},
      {"gurumeditation", false, false, false, false, true},
      {"poweroff", false, false, false, false, false},
      {"saved", false, false, false, false, false},
      // 7.x: crashed, with a saved state.
      {"aborted-saved", false, false, false, false, true},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.state);
    // Every flag set the other way first: the poll writes all of them.
    vm_.vm_active = !c.active;
    vm_.paused = !c.paused;
    vm_.is_saving = !c.saving;
    vm_.is_restoring = !c.restoring;
    vm_.has_crashed = !c.crashed;
    state_ = c.state;
    EXPECT_EQ(vm_.poll_state(false), 0);
    EXPECT_EQ(vm_.vm_active, c.active);
    EXPECT_EQ(vm_.paused, c.paused);
    EXPECT_EQ(vm_.is_saving, c.saving);
    EXPECT_EQ(vm_.is_restoring, c.restoring);
    EXPECT_EQ(vm_.has_crashed, c.crashed);
  }
  EXPECT_EQ(runner_.commands()[0], "showvminfo 'vm' --machinereadable ");
}

// A machine that is stopping answered with its state and then failed: the
// answer was thrown away, and the machine taken for one in no state.
TEST_F(RunControlTest, PartialAnswerGivesTheStateItPrinted) {
  partial_answer_ = true;
  state_ = "stopping";
  vm_.vm_active = false;
  EXPECT_EQ(vm_.poll_state(true), 0);
  EXPECT_TRUE(vm_.vm_active);
  // The name line came before the failure, so the same half answer also counts as registered, and
  // a machine that is just changing state is not built a second time.
  EXPECT_EQ(vm_.is_vm_registered(), 0);
}

TEST_F(RunControlTest, FailedPollLeavesTheFlagsAlone) {
  struct CASE {
    const char* what;
    bool fails;
    std::string output;
  } cases[] = {
      {"command failed", true, ""},
      {"no VMState line", false, "name=\"vm\"\n"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fails) {
      // A single failure is scripted. If the poll asked again, the fixture would answer "poweroff"
      // and both flags would be cleared, so the unchanged flags also show that there was no second
      // try.
      runner_.fail("showvminfo", 0x80004005u, 1);
    } else {
      runner_.reply("showvminfo", c.output, 1);
    }
    vm_.vm_active = true;
    vm_.paused = true;
    EXPECT_EQ(vm_.poll_state(true), ERR_EXEC);
    EXPECT_TRUE(vm_.vm_active);
    EXPECT_TRUE(vm_.paused);
  }
  EXPECT_TRUE(clock_.sleeps().empty());  // not retried
}

// last_vm_state is written by the polls that log. The silent poll sees "running" but leaves
// "poweroff" stored, so the logging poll after it still reports the change. A repeat of the same
// state says nothing, and leaving "running" gives two messages.
TEST_F(RunControlTest, OnlyLoggingPollsReportAndRememberStateChanges) {
  state_ = "running";
  logged([&] { return vm_.poll_state(false); });
  EXPECT_EQ(log_, "");
  EXPECT_EQ(vboxmanage::last_vm_state, "poweroff");

  logged([&] { return vm_.poll_state(true); });
  EXPECT_TRUE(text_has(log_, "VM state change detected. (old = 'poweroff', new = 'running')"));
  EXPECT_EQ(vboxmanage::last_vm_state, "running");

  logged([&] { return vm_.poll_state(true); });
  EXPECT_FALSE(text_has(log_, "VM state change detected."));

  state_ = "saved";
  logged([&] { return vm_.poll_state(true); });
  EXPECT_TRUE(text_has(log_, "VM is no longer is a running state. It is in 'saved'."));
  EXPECT_TRUE(text_has(log_, "(old = 'running', new = 'saved')"));
}

TEST_F(RunControlTest, PollReadsTheLogTailAndIsNotTraced) {
  // This has to come before the log is written: it marks the point after which a log counts as
  // this run's own. Without it the tail would stay empty, as in the restart test below.
  vm_.begin_vm_log_of_start();
  write_vm_log("00:00:01.000000 VERR_VMX_NO_VMX\n");
  vm_.poll_state(false);
  EXPECT_TRUE(text_has(vm_.vm_log_tail, "VERR_VMX_NO_VMX"));
  // The poll was the one command run here, so a missing replay file shows that polls are not
  // recorded.
  EXPECT_FALSE(std::ifstream(slot_.file("vbox_replay.txt")).good());
}

TEST_F(RunControlTest, PollNoticesAVmProcessThatIsGone) {
  SLEEPING_CHILD child;
  kill(child.pid(), SIGKILL);
  // The wait is needed: a killed child that nobody has waited for is still in the process table
  // and its id would still answer.
  child.wait();
  vm_.vm_process_id = child.pid();
  logged([&] { return vm_.poll_state(false); });
  EXPECT_EQ(log_, "");  // not yet confirmed as started
  vm_.start_confirmed = true;
  logged([&] { return vm_.poll_state(false); });
  EXPECT_TRUE(text_has(log_, "Status Report: virtualbox/vboxheadless is no longer running."));
}

TEST_F(RunControlTest, StartFindsTheProcessIdInTheVmLog) {
  struct CASE {
    bool headless;
    const char* command;
  } cases[] = {{true, "startvm 'vm' --type headless"}, {false, "startvm 'vm'"}};
  for (const CASE& c : cases) {
    runner_.clear_log();
    vm_.headless = c.headless;
    // Cleared so that the second round must read the id from its own log and cannot pass on the
    // one left by the first.
    vm_.vm_process_id = 0;
    EXPECT_EQ(logged([&] { return vm_.start_vm(); }), 0);
    EXPECT_EQ(runner_.commands(), LINES{c.command});
    // There is one entry, so the whole start is a single command that runs under its own long
    // deadline.
    EXPECT_EQ(runner_.timeouts(), std::vector<unsigned>{START_DEADLINE});
    EXPECT_EQ(vm_.vm_process_id, 4242);
    EXPECT_TRUE(vm_.start_confirmed);
    EXPECT_TRUE(text_has(log_, "Starting VM. (vm, slot#2)"));
    EXPECT_TRUE(text_has(log_, "Successfully started VM. (PID = '4242')"));
  }
}

// A restarted task used to copy the guest lines of the machine's last run
// into its log again, before its own machine started, and to read that
// run's failure texts: a run reads only the log its own start made.
TEST_F(RunControlTest, RestartShowsOnlyItsOwnMachinesGuestLines) {
  // No start has happened yet, so this log belongs to an earlier run. Its VERR_SVM_IN_USE line
  // would otherwise make the new run give up on a host that may be free by now.
  write_vm_log(
      "00:40:00.000000 VMMDev: Guest Log: last run's end\n"
      "00:40:01.000000 Power up failed (vrc=VERR_SVM_IN_USE, rc=NS_ERROR_FAILURE (0X80004005))\n");
  logged([&] { return vm_.poll_state(false); });
  EXPECT_FALSE(text_has(log_, "last run's end")) << log_;
  EXPECT_EQ(vm_.vm_log_tail, "");
  EXPECT_FALSE(vm_.log_shows_hwvirt_in_use());

  // A start whose VM process never wrote a log: the old one is still not
  // this run's.
  runner_.fail("startvm", 0x80004005u, 1);
  logged([&] { return vm_.start_vm(); });
  EXPECT_EQ(vm_.vm_log_tail, "");
  logged([&] { return vm_.poll_state(false); });
  EXPECT_FALSE(text_has(log_, "last run's end")) << log_;

  // This handler replaces the fixture's, because the log needs a guest line besides the process
  // id. The old log is moved aside by write_vm_log, and from then on the file there is this run's.
  runner_.on("startvm", [this](const std::string&, unsigned) {
    state_ = "running";
    write_vm_log(
        "00:00:01.440870 Process ID: 4242\n00:00:03.000000 VMMDev: Guest Log: booted again\n");
    return COMMAND_RESULT();
  });
  ASSERT_EQ(logged([&] { return vm_.start_vm(); }), 0);
  logged([&] { return vm_.poll_state(false); });
  EXPECT_TRUE(text_has(log_, "Guest Log: booted again")) << log_;
  EXPECT_FALSE(text_has(log_, "last run's end"));
}

// startvm waits for the power-up: a host whose hardware virtualisation is
// taken fails in the command itself, and the recognisers must see it there
// and in the log of that start.
TEST_F(RunControlTest, FailedStartKeepsItsOutputAndItsOwnLogForTheRecognisers) {
  // The two rows put the reason in different places: the first prints it in the command's own
  // output and has no log, the second prints a general failure and has the reason in the VM's log.
  // The recognisers have to look at both, since the code 0x80004005 is the same in each.
  struct CASE {
    const char* output;
    const char* vm_log;  // written by the start's VM process, or none
    bool in_use, disabled;
  } cases[] = {
      {"Waiting for VM \"vm\" to power on...\n"
       "VBoxManage: error: VirtualBox can't enable the AMD-V extension. Please disable the KVM "
       "kernel extension, recompile your kernel and reboot (VERR_SVM_IN_USE)\n"
       "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component ConsoleWrap, "
       "interface IConsole\n",
       nullptr, true, false},
      {"VBoxManage: error: The virtual machine 'vm' has terminated unexpectedly during startup "
       "with exit code 1 (0x1)\n"
       "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component MachineWrap, "
       "interface IMachine\n",
       "00:00:00.267252 Power up failed (vrc=VERR_SVM_DISABLED, rc=NS_ERROR_FAILURE "
       "(0X80004005))\n",
       false, true},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.output);
    runner_.on(
        "startvm",
        [&](const std::string&, unsigned) {
          if (c.vm_log) write_vm_log(c.vm_log);
          COMMAND_RESULT result;
          result.output = c.output;
          result.wait_status = 1 << 8;
          return result;
        },
        1);
    // The result is the code from the "Details" line, not the exit code 1 of the command.
    EXPECT_EQ(logged([&] { return vm_.start_vm(); }), static_cast<int>(0x80004005u));
    EXPECT_EQ(vm_.start_failure_output, c.output);
    EXPECT_EQ(vm_.log_shows_hwvirt_in_use(), c.in_use);
    EXPECT_EQ(vm_.log_shows_hwvirt_disabled(), c.disabled);
    EXPECT_FALSE(vm_.start_confirmed);
  }
}

TEST_F(RunControlTest, StartWithoutAProcessIdGivesUpAfterFortySixLooks) {
  runner_.reply("startvm", "");  // starts, but no log appears
  EXPECT_EQ(logged([&] { return vm_.start_vm(); }), ERR_TIMEOUT);
  // One second between looks on the fake clock, so the test itself does not wait. The list also
  // shows that nothing else slept.
  EXPECT_EQ(clock_.sleeps(), std::vector<double>(46, 1.0));
  EXPECT_FALSE(vm_.start_confirmed);
  EXPECT_TRUE(text_has(log_, "VM failed to start."));
}

TEST_F(RunControlTest, FailedStartCommandIsReturnedAtOnce) {
  runner_.fail("startvm", 0x80004005u);
  EXPECT_EQ(logged([&] { return vm_.start_vm(); }), static_cast<int>(0x80004005u));
  // A start is not repeated, unlike pause further down, which is tried six times.
  EXPECT_EQ(runner_.count("startvm"), 1);
  EXPECT_TRUE(clock_.sleeps().empty());
  EXPECT_TRUE(text_has(log_, "VM failed to start."));
  EXPECT_FALSE(vm_.start_confirmed);
}

// The first label wins and blanks around the number are ignored: 77 is taken, not 99. The last
// line may lack its line feed. A label without a usable number is reported as not found, and
// vm_process_id stays 0.
TEST_F(RunControlTest, ProcessIdIsReadFromTheFirstLabel) {
  struct CASE {
    const char* log;
    int result;
    int pid;
  } cases[] = {
      {"00:00:01 Executable: /usr/lib/virtualbox/VBoxHeadless\n00:00:01 Process ID: 8384\n", 0,
       8384},
      {"Process ID:    77   \nProcess ID: 99\n", 0, 77},
      {"Process ID: 123", 0, 123},
      {"Process ID: \n", ERR_NOT_FOUND, 0},
      {"no such line\n", ERR_NOT_FOUND, 0},
      // Ids that would make a kill address a process group.
      {"Process ID: 0\n", ERR_NOT_FOUND, 0},
      {"Process ID: -1\n", ERR_NOT_FOUND, 0},
  };
  // Once is enough for all rows, since each log is written after this point and replaces the one
  // before it.
  vm_.begin_vm_log_of_start();
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.log);
    write_vm_log(c.log);
    vm_.vm_process_id = 0;
    EXPECT_EQ(vm_.find_vm_process_id(), c.result);
    EXPECT_EQ(vm_.vm_process_id, c.pid);
  }
}

// With nothing to stop, power_off announces itself and returns 0, but it does not claim a success
// and asks VirtualBox nothing.
TEST_F(RunControlTest, StopOfAMachineThatIsNotActiveRunsNothing) {
  vm_.vm_active = false;
  EXPECT_EQ(logged([&] { return vm_.power_off(); }), 0);
  EXPECT_TRUE(text_has(log_, "Powering off VM."));
  EXPECT_FALSE(text_has(log_, "Successfully stopped VM."));
  EXPECT_TRUE(commands().empty());
}

TEST_F(RunControlTest, StopsWaitUntilTheMachineIsDown) {
  struct CASE {
    // A lambda without captures converts to a plain function pointer, so the table can choose
    // between the two stops.
    int (*stop)(vboxmanage::VBOX_VM&);
    const char* first_line;
    const char* command;
    const char* end_state;
  } cases[] = {
      {[](vboxmanage::VBOX_VM& vm) { return vm.power_off(); }, "Powering off VM.",
       "controlvm 'vm' poweroff ", "poweroff"},
      {[](vboxmanage::VBOX_VM& vm) { return vm.save_and_stop(); }, "Stopping VM.",
       "controlvm 'vm' savestate ", "saved"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.command);
    runner_.clear_log();
    state_ = "running";
    vm_.vm_active = true;
    EXPECT_EQ(logged([&] { return c.stop(vm_); }), 0);
    // The first poll after the command already sees the end state, so the wait ends there. That
    // poll is also what clears vm_active.
    EXPECT_EQ(runner_.commands(), (LINES{c.command, "showvminfo 'vm' --machinereadable "}));
    EXPECT_EQ(state_, c.end_state);
    EXPECT_FALSE(vm_.vm_active);
    EXPECT_TRUE(text_has(log_, c.first_line));
    EXPECT_TRUE(text_has(log_, "Successfully stopped VM."));
  }
}

// A stop whose machine stays where it is gets 300 seconds without progress,
// then its VM process is killed; a save killed so is no save.
TEST_F(RunControlTest, MachineStuckSavingIsKilledAfterThreeHundredSeconds) {
  struct CASE {
    int (*stop)(vboxmanage::VBOX_VM&);
    const char* stays_up_line;
    // Both stops kill the process, but with different results: a machine that should be off is off
    // once its process is dead, while a save that was cut short has lost the guest's state.
    int result;
  } cases[] = {
      {[](vboxmanage::VBOX_VM& vm) { return vm.save_and_stop(); },
       "VM did not stop when requested.", ERR_TIMEOUT},
      {[](vboxmanage::VBOX_VM& vm) { return vm.power_off(); },
       "VM did not power off when requested.", 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.stays_up_line);
    SLEEPING_CHILD vm_process;
    runner_.clear_log();
    state_ = "saving";
    // The state stays "saving" and no state file grows, so no progress is seen and the full limit
    // applies.
    stops_ = false;
    vm_.vm_active = true;
    vm_.vm_process_id = vm_process.pid();
    double start = clock_.now();
    EXPECT_EQ(logged([&] { return c.stop(vm_); }), c.result);
    // The wait must exceed the limit, with less than two seconds on top for the last poll. The
    // fake clock supplies the time, so none of it really passes.
    EXPECT_GT(clock_.now() - start, 300);
    EXPECT_LT(clock_.now() - start, 302);
    // Polled once a second for the whole wait.
    EXPECT_GE(runner_.count("showvminfo"), 300);
    EXPECT_TRUE(text_has(log_, c.stays_up_line));
    EXPECT_TRUE(text_has(log_, "VM was successfully terminated."));
    EXPECT_FALSE(text_has(log_, "Successfully stopped VM."));
    // The status can be read only because the stop kills the process without reaping it; it also
    // proves that SIGKILL was used and not a milder signal.
    int status = vm_process.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
}

// savestate was run with a 45-second limit, and the VM process killed with
// it, in the middle of writing a large guest's memory; the stop then
// reported success.
TEST_F(RunControlTest, SlowSaveThatMakesProgressIsWaitedForAndEndsSaved) {
  SLEEPING_CHILD vm_process;
  vm_.vm_active = true;
  vm_.vm_process_id = vm_process.pid();
  state_ = "running";
  mkdir(slot_.file("vm").c_str(), 0755);
  mkdir(slot_.file("vm/Snapshots").c_str(), 0755);
  // The command returns at once (as after a client-side time-out) while
  // VirtualBox goes on saving: the state file grows for 20 minutes.
  runner_.on("savestate", [this](const std::string&, unsigned) {
    state_ = "saving";
    return COMMAND_RESULT();
  });
  int polls = 0;
  runner_.on("showvminfo", [&](const std::string&, unsigned) {
    ++polls;
    if (state_ == "saving") {
      // The file gets one byte longer with each poll, and that growth is the progress the wait
      // looks for. It lets the save run for 1200 polls at one a second, four times the 300 seconds
      // a stuck machine gets.
      slot_.write("vm/Snapshots/state.sav", std::string(polls, 'm'));
      if (polls > 1200) state_ = "saved";
    }
    COMMAND_RESULT result;
    result.output = "name=\"vm\"\nVMState=\"" + state_ + "\"\n";
    return result;
  });
  EXPECT_EQ(logged([&] { return vm_.save_and_stop(); }), 0);
  EXPECT_EQ(state_, "saved");
  EXPECT_TRUE(text_has(log_, "Successfully stopped VM."));
  EXPECT_FALSE(text_has(log_, "VM did not stop when requested."));
  // A kill would have cut off the save, so the process must still be there; its destructor ends it
  // after the test.
  EXPECT_TRUE(process_alive(vm_process.pid()));
  // The command's own deadline is the long one of a save.
  EXPECT_EQ(runner_.timeouts()[0], SAVE_DEADLINE);
}

// The machine is down, which would satisfy a power-off, but savestate promises the state "saved".
// Any success here would let the caller believe that the guest can be resumed.
TEST_F(RunControlTest, SaveThatEndsInAnotherStateIsNoSave) {
  runner_.on("savestate", [this](const std::string&, unsigned) {
    state_ = "poweroff";
    return COMMAND_RESULT();
  });
  state_ = "running";
  vm_.vm_active = true;
  EXPECT_NE(logged([&] { return vm_.save_and_stop(); }), 0);
  EXPECT_TRUE(text_has(log_, "its state was not saved"));
  EXPECT_FALSE(text_has(log_, "Successfully stopped VM."));
}

TEST_F(RunControlTest, FailedStopCommandKillsAfterOnePoll) {
  SLEEPING_CHILD vm_process;
  runner_.fail("poweroff", 0x80004005u);
  state_ = "running";
  vm_.vm_active = true;
  vm_.vm_process_id = vm_process.pid();
  EXPECT_EQ(logged([&] { return vm_.power_off(); }), 0);
  // A refused command gives no reason to wait, so one poll checks that the machine is still up and
  // the kill follows without the 300 seconds.
  EXPECT_EQ(runner_.count("showvminfo"), 1);
  EXPECT_TRUE(text_has(log_, "VM did not power off when requested."));
  int status = vm_process.wait();
  EXPECT_TRUE(WIFSIGNALED(status));
}

// A machine in guru meditation is not active, but its process holds the
// session: a power-off that failed used to be reported as a success with
// the process still there.
TEST_F(RunControlTest, FailedPowerOffInGuruMeditationKillsTheProcess) {
  SLEEPING_CHILD vm_process;
  runner_.fail("poweroff", 0x80bb0002u);
  state_ = "gurumeditation";
  // The crash flag and the known process set this apart from the machine that is merely off:
  // vm_active is false in both, and there power_off runs nothing.
  vm_.has_crashed = true;
  vm_.vm_active = false;
  vm_.vm_process_id = vm_process.pid();
  EXPECT_EQ(logged([&] { return vm_.power_off(); }), 0);
  EXPECT_FALSE(text_has(log_, "Successfully stopped VM."));
  EXPECT_TRUE(text_has(log_, "VM was successfully terminated."));
  int status = vm_process.wait();
  EXPECT_TRUE(WIFSIGNALED(status));
}

TEST_F(RunControlTest, StuckMachineWithoutAKnownProcessIsNotKilledBlindly) {
  // With no process id a kill would hit our own process group.
  runner_.fail("poweroff", 0x80004005u);
  state_ = "running";
  vm_.vm_active = true;
  vm_.vm_process_id = 0;
  EXPECT_EQ(logged([&] { return vm_.power_off(); }), ERR_NOT_EXITED);
  EXPECT_TRUE(text_has(log_, "VM was NOT successfully terminated."));
}

// The flag mirrors what VirtualBox accepted and not what was asked for. A refused pause leaves it
// false, and a refused resume leaves it true.
TEST_F(RunControlTest, PauseAndResumeChangeTheFlagOnlyOnSuccess) {
  EXPECT_EQ(vm_.pause_vm(), 0);
  EXPECT_TRUE(vm_.paused);
  EXPECT_EQ(vm_.resume_vm(), 0);
  EXPECT_FALSE(vm_.paused);
  EXPECT_EQ(commands(), (LINES{"controlvm 'vm' pause ", "controlvm 'vm' resume "}));

  runner_.clear_log();
  runner_.fail("controlvm", 0x80004005u);
  int result = logged([&] { return vm_.pause_vm(); });
  EXPECT_EQ(result, static_cast<int>(0x80004005u));
  EXPECT_FALSE(vm_.paused);
  EXPECT_EQ(runner_.count("pause"), 6);  // every failure retried
  EXPECT_TRUE(text_has(log_, "Error in pause VM for VM: "));
  vm_.paused = true;
  vm_.resume_vm();
  EXPECT_TRUE(vm_.paused);
}

TEST_F(RunControlTest, ResumeLowersTheVmPriority) {
  SLEEPING_CHILD vm_process;
  vm_.vm_process_id = vm_process.pid();
  // The process starts at this test's priority, normally 0, and has to end at nice value 10.
  EXPECT_EQ(vm_.lower_vm_priority(), 0);
  errno = 0;
  EXPECT_EQ(getpriority(PRIO_PROCESS, vm_process.pid()), 10);
  // To the system calls an id of 0 means the calling process. Without a VM process both methods
  // still return 0.
  vm_.vm_process_id = 0;
  EXPECT_EQ(vm_.lower_vm_priority(), 0);
  EXPECT_EQ(vm_.reset_vm_priority(), 0);
}

TEST_F(RunControlTest, ReapGivesTheExitStatusOfAnEndedChild) {
  // Starts at -1 to show that the method writes the status even when there is no process to ask
  // about.
  int status = -1;
  EXPECT_EQ(vm_.reap_vm_process(status), 0);  // no process yet
  EXPECT_EQ(status, 0);

  SLEEPING_CHILD running;
  vm_.vm_process_id = running.pid();
  EXPECT_EQ(vm_.reap_vm_process(status), 0);
  EXPECT_EQ(status, 0);

  pid_t ended = fork();
  // The child leaves with _exit, so it does not run the test program's exit handlers or flush its
  // buffered output twice. The code 7 gives a status other than 0, which the loop below needs to
  // tell an ended child from a running one.
  if (ended == 0) _exit(7);
  vm_.vm_process_id = ended;
  // The child may take a moment to end; the wait does not block.
  for (int i = 0; i < 500 && status == 0; ++i) {
    vm_.reap_vm_process(status);
    if (status == 0) usleep(2000);
  }
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST_F(RunControlTest, CpuTimeNeverGoesDown) {
  // This process's own tree has used some CPU; make sure of a little.
  volatile double sink = 0;
  // A twentieth of a second of CPU time, measured as CPU time and not by the wall clock. The
  // volatile variable keeps the loop from being optimised away.
  std::clock_t until = std::clock() + CLOCKS_PER_SEC / 20;
  while (std::clock() < until) sink = sink + 1;
  vm_.vm_process_id = getpid();
  double seen = vm_.read_vm_cpu_time();
  EXPECT_GT(seen, 0);
  EXPECT_EQ(vm_.cpu_time_seen, seen);

  SLEEPING_CHILD gone;
  kill(gone.pid(), SIGKILL);
  gone.wait();
  vm_.vm_process_id = gone.pid();
  // A process that is gone has no CPU time to read, so the highest value seen so far is returned
  // in its place.
  EXPECT_EQ(vm_.read_vm_cpu_time(), seen);
  // Far above what this process can have used: the real reading is lower and must not replace it.
  vm_.cpu_time_seen = 1e6;
  vm_.vm_process_id = getpid();
  EXPECT_EQ(vm_.read_vm_cpu_time(), 1e6);
}

TEST_F(RunControlTest, LaunchStartsTheFrontEndDirectly) {
  struct CASE {
    bool headless;
    const char* front_end;
    // "--vrde config" is one argument with a blank in it, which is why the expected count below is
    // 3 and not 4.
    LINES arguments;
  } cases[] = {
      {true, "VboxHeadless.exe", {"--startvm", "vm", "--vrde config"}},
      {false, "VirtualBox.exe", {"--startvm", "vm", "--no-startvm-errormsgbox"}},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.front_end);
    // The front end is executed by its plain name, here from the slot.
    std::string record = slot_.file(std::string(c.front_end) + ".record");
    // The child inherits the environment, so the record's name must be set before the launch. It
    // is separate for each front end.
    SCOPED_ENVIRONMENT_VARIABLE record_file("HW_RECORD_FILE", record.c_str());
    ASSERT_EQ(symlink(HW_ARGV_RECORDER, c.front_end), 0);
    vm_.headless = c.headless;
    vm_.vm_process_id = 0;
    ASSERT_EQ(vm_.launch_vm_process(), 0);
    ASSERT_GT(vm_.vm_process_id, 0);
    int status = 0;
    // The record is complete only after the child has ended, so the wait must come before the
    // read.
    waitpid(vm_.vm_process_id, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string recorded = slot_.read(std::string(c.front_end) + ".record");
    std::string expected = "3";
    // The NUL is added as a character, because a C string literal would end at it. The result is
    // the recorder's format: "3", then the three arguments, each closed by a NUL.
    expected += '\0';
    for (const std::string& argument : c.arguments) expected += argument + '\0';
    EXPECT_EQ(recorded, expected);
    std::string command = std::string(c.front_end) + " --startvm vm " + c.arguments[2];
    EXPECT_TRUE(text_has(slot_.read("vbox_trace.txt"),
                         "Command: " + command + "\nExit Code: 0\nOutput:\n\n"));
    EXPECT_TRUE(text_has(slot_.read("vbox_replay.txt"), command + "\n"));
  }
}

TEST_F(RunControlTest, LaunchOfAMissingFrontEndEndsTheChildWithTheErrorNumber) {
  // The launch itself succeeds because the child was created; that the program is missing comes
  // out later, as the child's exit code.
  ASSERT_EQ(vm_.launch_vm_process(), 0);
  int status = 0;
  waitpid(vm_.vm_process_id, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), ENOENT);
}

TEST_F(RunControlTest, ServiceStartAndStatusHookDoNothing) {
  EXPECT_EQ(vm_.start_vbox_service(), ERR_EXEC);
  vm_.report_hypervisor_status();
  EXPECT_TRUE(commands().empty());
}

// --- run(): the bring-up sequence.

class BringUpTest : public RunControlTest {
 protected:
  // The least a creation needs: a disk, a guest type, a CPU count and a host with hardware
  // virtualisation. target_vm starts empty, so a command addressed to 'vm' shows that run() filled
  // it in.
  BringUpTest() {
    vm_.disk_image_file = "vm_image.vdi";
    vm_.os_name = "Linux26";
    vm_.cpu_count_text = "2";
    vm_.target_vm = "";
    strcpy(runtime_.init_data.host_info.p_features, "vmx");
    runtime_.init_data.major_version = 8;
  }
  int run(bool restore_snapshot) {
    return logged([&] { return vm_.run(restore_snapshot); });
  }
};

TEST_F(BringUpTest, KnownMachineIsStartedWithoutRegistration) {
  EXPECT_EQ(run(false), 0);
  // The two equal queries differ in purpose: the first asks whether the machine is registered, the
  // second polls its state to see whether it must be stopped before the start.
  EXPECT_EQ(commands(),
            (LINES{"showvminfo 'vm' --machinereadable ", "showvminfo 'vm' --machinereadable ",
                   "startvm 'vm' --type headless"}));
  EXPECT_EQ(vm_.target_vm, "vm");
  EXPECT_TRUE(vm_.start_confirmed);
}

// The query finds no machine but the settings file is there, so registervm makes it known again
// and the rest goes on as for a known machine. Creating it anew would lose the settings in that
// file.
TEST_F(BringUpTest, LeftSettingsFileIsRegisteredNotCreated) {
  registered_ = false;
  slot_.make_subdir("vm");
  slot_.write("vm/vm.vbox", "<VirtualBox/>\n");
  EXPECT_EQ(run(false), 0);
  EXPECT_EQ(runner_.count("registervm"), 1);
  EXPECT_EQ(runner_.count("createvm"), 0);
  EXPECT_EQ(runner_.count("startvm"), 1);
}

TEST_F(BringUpTest, UnknownMachineIsCreated) {
  registered_ = false;
  // The disk is unknown too, so there is no stale registration to clean and creation follows at
  // once.
  runner_.reply("showhdinfo", "VBOX_E_OBJECT_NOT_FOUND");
  EXPECT_EQ(run(false), 0);
  EXPECT_EQ(runner_.count("createvm"), 1);
  EXPECT_EQ(runner_.count("unregistervm"), 0);
  EXPECT_EQ(runner_.count("startvm"), 1);
}

TEST_F(BringUpTest, StaleRegistrationIsCleanedBeforeTheCreation) {
  registered_ = false;
  runner_.reply("showhdinfo", "In use by VMs:  quarn_old (UUID: 0f1e2d3c-0000)\n");
  EXPECT_EQ(run(false), 0);
  LINES order;
  for (const std::string& command : commands()) {
    // rfind from position 0 tests just the start of the command. The three kinds are cut down to
    // their first word, so the order can be compared without the many build commands between them.
    if (command.rfind("unregistervm", 0) == 0 || command.rfind("createvm", 0) == 0 ||
        command.rfind("startvm", 0) == 0) {
      order.push_back(command.substr(0, command.find(' ')));
    }
  }
  EXPECT_EQ(order, (LINES{"unregistervm", "createvm", "startvm"}));
  EXPECT_EQ(runner_.commands_matching("unregistervm")[0], "unregistervm '0f1e2d3c-0000' --delete ");
  // The clean-up has pointed target_vm at the stale machine's UUID, so the start must show that it
  // was set back to our own name.
  EXPECT_EQ(runner_.commands_matching("startvm")[0], "startvm 'vm' --type headless");
}

// Started while it was still stopping, the machine's start failed.
TEST_F(BringUpTest, MachineStillStoppingIsPoweredOffBeforeTheStart) {
  // This stays on for the whole test, so the poll after the power-off is a half answer too, and
  // its "poweroff" line has to be enough to let the start go ahead.
  partial_answer_ = true;
  state_ = "stopping";
  EXPECT_EQ(run(false), 0);
  EXPECT_EQ(runner_.count("createvm"), 0);
  EXPECT_EQ(commands(),
            (LINES{"showvminfo 'vm' --machinereadable ", "showvminfo 'vm' --machinereadable ",
                   "controlvm 'vm' poweroff ", "showvminfo 'vm' --machinereadable ",
                   "startvm 'vm' --type headless"}));
}

// A registration query that failed for another reason than "not found"
// counted as "registered": nothing was built and startvm failed with
// VBOX_E_OBJECT_NOT_FOUND, a finish. It ends run() with what it printed.
TEST_F(BringUpTest, FailedRegistrationQueryEndsTheRunWithItsOutput) {
  runner_.fail("showvminfo", 0x80040154u, 0,
               "VBoxManage: error: Failed to create the VirtualBox object!\n"
               "VBoxManage: error: Details: code NS_ERROR_FACTORY_NOT_REGISTERED (0x80040154)");
  EXPECT_EQ(run(false), static_cast<int>(0x80040154u));
  EXPECT_EQ(runner_.count("createvm"), 0);
  EXPECT_EQ(runner_.count("startvm"), 0);
  // ASSERT and not EXPECT, since the next line reads through the pointer.
  ASSERT_NE(vm_.start_failure_class(), nullptr);
  EXPECT_EQ(vm_.start_failure_class()->id, FAILURE_ID::SERVICE_UNREACHABLE);
}

// The class reads what the failed build step printed.
TEST_F(BringUpTest, FailedBuildStepLeavesItsOutputForTheClass) {
  registered_ = false;
  runner_.reply("showhdinfo", "VBOX_E_OBJECT_NOT_FOUND");
  runner_.fail("storageattach", 0x80BB0004u, 0,
               "VBoxManage: error: Could not find file for the medium '/s/vm_image.vdi' "
               "(VERR_FILE_NOT_FOUND)");
  EXPECT_EQ(run(false), static_cast<int>(0x80BB0004u));
  ASSERT_NE(vm_.start_failure_class(), nullptr);
  EXPECT_EQ(vm_.start_failure_class()->id, FAILURE_ID::DISK_IMAGE);
}

TEST_F(BringUpTest, RefusedCreationIsReturned) {
  registered_ = false;
  // A 64-bit guest on a host whose features list "hypervisor", so one that is itself virtualised,
  // is refused before any start, and run() hands that code on.
  vm_.os_name = "Linux26_64";
  strcpy(runtime_.init_data.host_info.p_features, "vmx hypervisor");
  EXPECT_EQ(run(false), ERR_INVALID_PARAM);
  EXPECT_EQ(runner_.count("startvm"), 0);
}

TEST_F(BringUpTest, RegisterOnlyStopsAfterTheRegistration) {
  registered_ = false;
  vm_.register_only = true;
  runner_.reply("showhdinfo", "VBOX_E_OBJECT_NOT_FOUND");
  // For a register-only run this code is the ordinary end, also when everything before it went
  // well. The caller must not read it as a file that failed to open.
  EXPECT_EQ(run(false), ERR_FOPEN);
  EXPECT_EQ(runner_.count("createvm"), 1);
  EXPECT_EQ(runner_.count("startvm"), 0);
  EXPECT_EQ(runner_.count("showvminfo"), 1);  // the registration question only
}

// With an already registered machine the clean-up that follows ran every
// command against an empty name ("snapshot '' list", "unregistervm ''").
TEST_F(BringUpTest, RegisterOnlyWithAKnownMachineLeavesItAddressedForTheCleanUp) {
  vm_.register_only = true;
  vm_.target_vm = "";
  EXPECT_EQ(run(false), ERR_FOPEN);
  EXPECT_EQ(vm_.target_vm, "vm");
  runner_.clear_log();
  vm_.remove_vm(false);
  for (const std::string& command : commands()) {
    EXPECT_EQ(command.find("''"), std::string::npos) << command;
  }
  EXPECT_EQ(runner_.count("unregistervm 'vm'"), 1);
}

// The order matters: the poll finds "running", the power-off and a second poll bring the machine
// down, and only then is it started. A start of a machine that is already up would fail.
TEST_F(BringUpTest, MachineLeftRunningIsPoweredOffFirst) {
  state_ = "running";
  EXPECT_EQ(run(false), 0);
  EXPECT_EQ(runner_.count("poweroff"), 1);
  EXPECT_EQ(commands(),
            (LINES{"showvminfo 'vm' --machinereadable ", "showvminfo 'vm' --machinereadable ",
                   "controlvm 'vm' poweroff ", "showvminfo 'vm' --machinereadable ",
                   "startvm 'vm' --type headless"}));
}

TEST_F(BringUpTest, MachineThatWillNotPowerOffIsNotStarted) {
  state_ = "running";
  runner_.fail("poweroff", 0x80004005u);
  // The test sets no process id, so there is nothing to kill and power_off reports that the
  // machine is still up. run() returns that code instead of starting on top of it.
  EXPECT_EQ(run(false), ERR_NOT_EXITED);
  EXPECT_EQ(runner_.count("startvm"), 0);
}

TEST_F(BringUpTest, SnapshotIsRestoredOnlyWhenAsked) {
  EXPECT_EQ(run(false), 0);
  EXPECT_EQ(runner_.count("restorecurrent"), 0);
  runner_.clear_log();
  EXPECT_EQ(run(true), 0);
  ASSERT_EQ(runner_.count("restorecurrent"), 1);
  // Counted from the end because the first run left the machine "running", so the second one has a
  // power-off and a poll in front. What matters is that the restore comes directly before the
  // start, with the machine down.
  EXPECT_EQ(commands().end()[-2], "snapshot 'vm' restorecurrent ");
  EXPECT_EQ(commands().back(), "startvm 'vm' --type headless");
}

TEST_F(BringUpTest, FailedRestoreIsReturnedWithoutAStart) {
  runner_.fail("restorecurrent", 0x800706BAu, 0, "RPC_S_SERVER_UNAVAILABLE");
  EXPECT_EQ(run(true), static_cast<int>(0x800706BAu));
  EXPECT_EQ(runner_.count("startvm"), 0);
}

// The flag is looked at before startvm, so a quit that arrives during a long build does not leave
// a machine running that nobody watches. The result is a code of its own and not an error from
// VirtualBox.
TEST_F(BringUpTest, QuitOrLostClientStopsBeforeTheStart) {
  runtime_.quit = true;
  EXPECT_EQ(run(false), VM_RUN_QUIT_BEFORE_START);
  EXPECT_EQ(runner_.count("startvm"), 0);
}

TEST_F(BringUpTest, CleanupPowersOffRemovesAndWaits) {
  state_ = "running";
  vm_.vm_active = true;
  vm_.target_vm = "vm";
  logged([&] {
    vm_.cleanup();
    return 0;
  });
  // The power-off has to be first, since a running machine can be neither unregistered nor have
  // its disk deleted. The disk file goes last, after the machine that held it.
  EXPECT_EQ(commands().front(), "controlvm 'vm' poweroff ");
  char cwd[PATH_MAX];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  EXPECT_EQ(commands().back(),
            "closemedium disk '" + std::string(cwd) + "/vm_image.vdi' --delete ");
  // The closing wait of five seconds runs on the fake clock.
  EXPECT_EQ(clock_.sleeps().back(), 5);
}

}  // namespace
