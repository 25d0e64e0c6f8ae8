// The VBoxManage substitute's host conditions and refusals, against what
// real hosts print: start-up failures that come back from startvm itself,
// a savestate that takes its time, the states a crash or a snapshot in
// progress leaves, the bandwidth cap of an adapter in a group, and what
// VirtualBox refuses (no memory, a file that is no disk image, a floppy
// attached without its type).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "tests/tools/vboxmanage_fixture.h"

namespace {

using HostFaults = VBoxManageTest;

// The test that uses this appends it to the first error line and compares stderr as a whole, so
// the spacing and the closing line break count.
const char* const console_details =
    "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component ConsoleWrap, "
    "interface IConsole\n";

// One machine serves all six cases. Each case sets the knobs, tries a start and looks for the same
// failure in stderr, in the VM log and in the machine state. A start that left anything but
// poweroff behind would disturb the next case.
TEST_F(HostFaults, HardwareVirtualisationFailuresComeBackFromStartvm) {
  create_machine();
  struct CASE {
    const char* hwvirt;
    const char* vendor;
    const char* vrc;
    const char* message;
    // Both kvm cases and the disabled case on intel leave this null, which skips the longer log
    // check below.
    const char* detail = nullptr;  // aResultDetail in VBox.log, where the number is known
  } cases[] = {
      {"kvm", "amd", "VERR_SVM_IN_USE",
       "VirtualBox can't enable the AMD-V extension. Please disable the KVM kernel extension, "
       "recompile your kernel and "
       "reboot (VERR_SVM_IN_USE)"},
      {"kvm", "intel", "VERR_VMX_IN_VMX_ROOT_MODE",
       "VirtualBox can't operate in VMX root mode. Please disable the KVM kernel extension, "
       "recompile your kernel and "
       "reboot (VERR_VMX_IN_VMX_ROOT_MODE)"},
      {"disabled", "amd", "VERR_SVM_DISABLED",
       "AMD-V is disabled in the BIOS (or by the host OS) (VERR_SVM_DISABLED)",
       "aResultDetail=-4053"},
      {"disabled", "intel", "VERR_VMX_MSR_ALL_VMX_DISABLED",
       "VT-x is disabled in the BIOS for all CPU modes (VERR_VMX_MSR_ALL_VMX_DISABLED)"},
      {"missing", "intel", "VERR_VMX_NO_VMX", "VT-x is not available (VERR_VMX_NO_VMX)",
       "aResultDetail=-4009"},
      {"missing", "amd", "VERR_SVM_NO_SVM", "AMD-V is not available (VERR_SVM_NO_SVM)",
       "aResultDetail=-4052"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(std::string(c.hwvirt) + " " + c.vendor);
    // Both knobs go in together because the message depends on the pair: kvm with amd gives
    // VERR_SVM_IN_USE, kvm with intel gives VERR_VMX_IN_VMX_ROOT_MODE.
    write(home + "/vboxmanage_faults.txt",
          std::string("hwvirt ") + c.hwvirt + "\ncpu_vendor " + c.vendor + "\n");
    SUBSTITUTE_RUN start = vbm({"startvm", "vm", "--type", "headless"});
    EXPECT_EQ(start.status, 1);
    // The waiting line is expected on stdout even though the start fails, and the failure itself
    // goes to stderr alone.
    EXPECT_EQ(start.out, "Waiting for VM \"vm\" to power on...\n");
    EXPECT_EQ(start.err, std::string("VBoxManage: error: ") + c.message + "\n" + console_details);
    // The log writes the code with a capital X, 0X80004005, where stderr has 0x80004005. The
    // search is case-sensitive, so the two spellings must stay different.
    EXPECT_NE(vm_log().find(std::string("Power up failed (vrc=") + c.vrc +
                            ", rc=NS_ERROR_FAILURE (0X80004005))"),
              std::string::npos);
    if (c.detail) {
      EXPECT_NE(vm_log().find(std::string("aText={") + c.message + "}, preserve=false " + c.detail),
                std::string::npos)
          << vm_log();
    }
    EXPECT_EQ(state(), "poweroff");
    bool held_by_kvm = std::string(c.hwvirt) == "kvm";
    // Comparing two truth values checks both directions: the yes line must be there when KVM
    // merely holds the extension, and must be absent when it is disabled or missing.
    EXPECT_EQ(vbm({"list", "hostinfo"}).out.find("Processor supports HW virtualization: yes\n") !=
                  std::string::npos,
              held_by_kvm);
  }
}

// The fault file is not touched between the starts, so the count of 2 has to survive from one
// VBoxManage process to the next: starts one and two fail, the third succeeds. The amd vendor
// selects the SVM wording.
TEST_F(HostFaults, CountedStartFailuresPassThenTheMachineStarts) {
  create_machine();
  fault("cpu_vendor amd");
  fault("startfail startvm 2 kvm");
  for (int attempt = 0; attempt < 2; ++attempt) {
    SUBSTITUTE_RUN start = vbm({"startvm", "vm", "--type", "headless"});
    EXPECT_EQ(start.status, 1);
    EXPECT_NE(start.err.find("(VERR_SVM_IN_USE)\n"), std::string::npos) << start.err;
  }
  EXPECT_EQ(vbm({"startvm", "vm", "--type", "headless"}).status, 0);
  EXPECT_EQ(state(), "running");
}

// Here the details name MachineWrap and IMachine, not the console as in console_details, because
// the VM process itself is gone. Stderr is compared whole, so an extra line fails the test too.
TEST_F(HostFaults, VmProcessDyingAtStartIsTheMachinesFailure) {
  create_machine();
  fault("startup_failure crash");
  SUBSTITUTE_RUN start = vbm({"startvm", "vm", "--type", "headless"});
  EXPECT_EQ(start.status, 1);
  EXPECT_EQ(start.err,
            "VBoxManage: error: The virtual machine 'vm' has terminated unexpectedly during "
            "startup with exit code 1 (0x1)\n"
            "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component "
            "MachineWrap, interface IMachine\n");
}

TEST_F(HostFaults, LongSavestateShowsSavingAndEndsSaved) {
  create_machine();
  fault("savestate_seconds 1.5");
  ASSERT_EQ(vbm({"startvm", "vm", "--type", "headless"}).status, 0);
  // The clock starts before the thread does, so the measured time covers the whole command and
  // cannot come out shorter than the save.
  auto begin = std::chrono::steady_clock::now();
  // The thread writes this result, so it is read only after join().
  SUBSTITUTE_RUN save;
  std::thread saver([&] { save = vbm({"controlvm", "vm", "savestate"}); });
  // The outcome is kept and checked after the join. An ASSERT here would return while the thread
  // is still joinable, and destroying such a std::thread ends the whole test program.
  bool saving = wait_for([&] { return state() == "saving"; });
  // This has to come before the join, since it must fall within the 1.5 seconds in which the state
  // is being written.
  SUBSTITUTE_RUN pause = vbm({"controlvm", "vm", "pause"});
  saver.join();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_TRUE(saving);
  EXPECT_EQ(pause.status, 1) << "nothing else while the state is written";
  EXPECT_EQ(save.status, 0) << save.err;
  // Progress goes to stderr on success as well, so an empty stderr is no sign of a good save; the
  // exit status is.
  EXPECT_EQ(save.err, "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n");
  EXPECT_GE(took, 1.5);
  EXPECT_EQ(state(), "saved");
}

// Two saves of one machine: in the first the command that asked for it is killed, in the second
// the VM process. Only the first may end in saved.
TEST_F(HostFaults, SaveGoesOnWithoutItsCallerButNotWithoutItsVmProcess) {
  create_machine();
  fault("savestate_seconds 1");
  ASSERT_EQ(vbm({"startvm", "vm", "--type", "headless"}).status, 0);
  // spawn() hands back the process id at once, which vbm() does not, and the test needs it to kill
  // the command in the middle of the save.
  pid_t caller = spawn({"controlvm", "vm", "savestate"});
  ASSERT_TRUE(wait_for([&] { return state() == "saving"; }));
  kill(caller, SIGKILL);
  int status = 0;
  // Collects the killed child, which would otherwise stay behind as a zombie.
  waitpid(caller, &status, 0);
  EXPECT_TRUE(wait_for([&] { return state() == "saved"; }, 4)) << state();

  // The machine is in the saved state here, so this start resumes it and gives the second half a
  // running VM.
  ASSERT_EQ(vbm({"startvm", "vm", "--type", "headless"}).status, 0);
  SUBSTITUTE_RUN save;
  std::thread saver([&] { save = vbm({"controlvm", "vm", "savestate"}); });
  ASSERT_TRUE(wait_for([&] { return state() == "saving"; }));
  // This time the savestate command stays alive and has to notice the loss of the VM process and
  // report it with status 1.
  kill(vm_pid(), SIGKILL);
  saver.join();
  EXPECT_EQ(save.status, 1);
  EXPECT_NE(save.err.find("The VM process ended before the state was saved"), std::string::npos)
      << save.err;
  EXPECT_EQ(state(), "aborted") << "a half-written state is no state";
}

TEST_F(HostFaults, CrashAfterARestoreLeavesAbortedSavedOn7) {
  struct CASE {
    const char* personality;
    const char* after_crash;
  } cases[] = {{"7.0", "aborted-saved"}, {"6.1", "aborted"}};
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.personality);
    // The first character of the personality makes the names vm7 and vm6, so each case has its own
    // machine. The steps after the loop rely on the name vm7.
    std::string name = std::string("vm") + c.personality[0];
    create_machine(name);
    write(home + "/vboxmanage_faults.txt", std::string("personality ") + c.personality + "\n");
    guest_script("0 guestlog up\n");
    ASSERT_EQ(vbm({"startvm", name, "--type", "headless"}).status, 0);
    ASSERT_EQ(vbm({"controlvm", name, "savestate"}).status, 0);
    // This second start restores the state saved just before. A crash after it is where the
    // releases differ: 7.0 still has the saved state to fall back on, 6.1 reports a plain abort.
    ASSERT_EQ(vbm({"startvm", name, "--type", "headless"}).status, 0);
    // SIGKILL cannot be caught, so the process has no chance to record its own end. The new state
    // is therefore polled for, not read once.
    kill(vm_pid(name), SIGKILL);
    EXPECT_TRUE(wait_for([&] { return state(name) == c.after_crash; })) << state(name);
  }
  // The kept state is restored again, or discarded.
  ASSERT_EQ(vbm({"startvm", "vm7", "--type", "headless"}).status, 0);
  // The log line tells a restore from a fresh boot; a successful start alone would not show which
  // of them happened.
  EXPECT_NE(vm_log("vm7").find("SSM: Restored the VM state"), std::string::npos);
  ASSERT_EQ(vbm({"controlvm", "vm7", "poweroff"}).status, 0);
  // After the restore a power-off ends in plain poweroff, neither saved nor aborted-saved, so the
  // kept state is used up.
  EXPECT_EQ(state("vm7"), "poweroff");
}

TEST_F(HostFaults, SnapshotInProgressShowsItsState) {
  create_machine();
  fault("snapshot_seconds 1");
  struct CASE {
    // The state the machine must be in before the snapshot is taken; the loop brings it there.
    bool running;
    std::vector<std::string> take;
    const char* during;
    const char* after;
  } cases[] = {
      {true, {"snapshot", "vm", "take", "online"}, "onlinesnapshotting", "running"},
      {true, {"snapshot", "vm", "take", "live", "--live"}, "livesnapshotting", "running"},
      {false, {"snapshot", "vm", "take", "offline"}, "snapshotting", "poweroff"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.during);
    // Only the needed change is made: the first case starts the machine, the second finds it
    // running, and the third powers it off below.
    if (c.running && state() != "running") {
      ASSERT_EQ(vbm({"startvm", "vm", "--type", "headless"}).status, 0);
    }
    if (!c.running && state() == "running") {
      ASSERT_EQ(vbm({"controlvm", "vm", "poweroff"}).status, 0);
    }
    SUBSTITUTE_RUN take;
    std::thread taker([&] { take = vbm(c.take); });
    // As with the long savestate, the result is held back until the thread is joined.
    bool seen = wait_for([&] { return state() == c.during; });
    taker.join();
    EXPECT_TRUE(seen);
    EXPECT_EQ(take.status, 0) << take.err;
    // The machine must return to the state it had before the snapshot, running or powered off.
    EXPECT_EQ(state(), c.after);
  }
}

TEST_F(HostFaults, BandwidthGroupCapsOnlyTheAdapterAttachedToIt) {
  struct CASE {
    const char* attach;  // the group adapter 1 joins, "" for none
    bool capped;
  } cases[] = {{"", false}, {"net", true}, {"none", false}};
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.attach);
    // Every pass builds the machine and deletes it at the end, so neither the group nor the byte
    // counters carry over.
    create_machine();
    ASSERT_EQ(
        vbm({"bandwidthctl", "vm", "add", "net", "--type", "network", "--limit", "1M"}).status, 0);
    // The "none" case first joins the group and then leaves it, so it shows that the cap goes away
    // again, which the case that never joined cannot show.
    if (*c.attach) {
      ASSERT_EQ(vbm({"modifyvm", "vm", "--nicbandwidthgroup1", "net"}).status, 0);
      if (std::string(c.attach) == "none") {
        ASSERT_EQ(vbm({"modifyvm", "vm", "--nicbandwidthgroup1", "none"}).status, 0);
      }
    }
    // 100 MB in half a second, against a cap of 1 MiB/s.
    guest_script("0 net 0 0\n0.5 net 100000000 100000000\n0.6 guestlog counted\n");
    ASSERT_EQ(vbm({"startvm", "vm", "--type", "headless"}).status, 0);
    // The script logs this word at 0.6, after the traffic at 0.5, so once it appears the counters
    // hold the full amount.
    ASSERT_TRUE(wait_for([&] { return vm_log().find("counted") != std::string::npos; }));
    std::string stats =
        vbm({"debugvm", "vm", "statistics", "--pattern", "/Devices/*/TransmitBytes"}).out;
    size_t at = stats.find("c=\"");
    ASSERT_NE(at, std::string::npos) << stats;
    // Skips the three characters c=" to reach the first digit; strtod stops by itself at the
    // closing quote.
    double sent = std::strtod(stats.c_str() + at + 3, nullptr);
    if (c.capped) {
      // Half a second at 1048576 bytes per second allows 524288 bytes, plus one for rounding. The
      // check after it rules out a cap that blocks everything.
      EXPECT_LE(sent, 0.5 * 1048576 + 1) << stats;
      EXPECT_GT(sent, 0);
    } else {
      EXPECT_EQ(sent, 100000000) << stats;
    }
    vbm({"controlvm", "vm", "poweroff"});
    ASSERT_EQ(vbm({"unregistervm", "vm", "--delete"}).status, 0);
  }
  // The last pass deleted the machine, so a new one is needed. It has no group at all, and the
  // name lookup must fail.
  create_machine();
  SUBSTITUTE_RUN unknown = vbm({"modifyvm", "vm", "--nicbandwidthgroup1", "nosuch"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"), std::string::npos)
      << unknown.err;
}

TEST_F(HostFaults, RefusesWhatVirtualBoxRefuses) {
  create_machine();
  ASSERT_EQ(vbm({"storagectl", "vm", "--name", "Hard Disk Controller", "--add", "sata"}).status, 0);
  ASSERT_EQ(vbm({"storagectl", "vm", "--name", "Floppy Controller", "--add", "floppy"}).status, 0);
  write(slot + "/vm_image.vdi", "hyperwarden text that is no disk image\n");
  write(slot + "/text.vdi", "another text that is no disk image\n");
  ASSERT_TRUE(write_substitute_vdi(slot + "/real.vdi"));
  write(slot + "/floppy.img", std::string(1474560 / 512, '\0'));
  // The port is a parameter so that each case has a place of its own and an image accepted earlier
  // does not get in the way of a later one.
  auto hdd = [&](const std::string& file, const std::string& port) {
    return std::vector<std::string>{"storageattach", "vm",  "--storagectl", "Hard Disk Controller",
                                    "--port",        port,  "--device",     "0",
                                    "--type",        "hdd", "--medium",     slot + "/" + file};
  };
  // Leaves out --type on purpose: strict mode refuses exactly this command line, lenient mode
  // takes it.
  const std::vector<std::string> floppy = {
      "storageattach", "vm", "--storagectl", "Floppy Controller", "--port", "0",
      "--device",      "0",  "--medium",     slot + "/floppy.img"};
  struct CASE {
    const char* strict;  // the knob; strict is the default of a chosen personality
    std::vector<std::string> args;
    int status;
    // Each of these must occur somewhere in stderr. The list is empty for the commands that
    // succeed, where stderr must be empty altogether.
    std::vector<std::string> texts;
  } cases[] = {
      {"strict on",
       {"modifyvm", "vm", "--memory", "0"},
       1,
       {"VBoxManage: error: Invalid RAM size: 0 MB (must be in range [4, 2097152] MB)\n",
        "Details: code NS_ERROR_INVALID_ARG (0x80070057), component MachineWrap, interface "
        "IMachine"}},
      {"strict off", {"modifyvm", "vm", "--memory", "0"}, 1, {"Invalid RAM size: 0 MB"}},
      {"strict off", {"modifyvm", "vm", "--memory", "4"}, 0, {}},
      {"strict on",
       hdd("vm_image.vdi", "0"),
       1,
       {"VBoxManage: error: Could not get the storage format of the medium '" + slot +
            "/vm_image.vdi' (VERR_NOT_SUPPORTED)\n",
        "Details: code VBOX_E_IPRT_ERROR (0x80bb0005), component MediumWrap, interface IMedium",
        "VBoxManage: error: Invalid UUID or filename \"" + slot + "/vm_image.vdi\"\n"}},
      {"strict on", {"showhdinfo", slot + "/vm_image.vdi"}, 1, {"(VERR_NOT_SUPPORTED)"}},
      {"strict on", hdd("real.vdi", "1"), 0, {}},
      {"strict off", hdd("vm_image.vdi", "2"), 0, {}},
      // Without the knob the disk check is on, as VirtualBox has it.
      {"", hdd("text.vdi", "3"), 1, {"(VERR_NOT_SUPPORTED)", "Invalid UUID or filename"}},
      {"strict on", floppy, 1, {"VBoxManage: error: Argument --type must be specified\n"}},
      {"strict off", floppy, 0, {}},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(std::string(c.strict) + ": " + c.args[0] + " " + c.args.back());
    // For the case with an empty knob this writes only a line break, which leaves the substitute
    // at its defaults.
    write(home + "/vboxmanage_faults.txt", std::string(c.strict) + "\n");
    SUBSTITUTE_RUN run = vbm(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    for (const std::string& text : c.texts)
      EXPECT_NE(run.err.find(text), std::string::npos) << run.err;
    if (c.status == 0) {
      EXPECT_EQ(run.err, "");
    }
  }
  // Only port 0 is looked at, because the lenient case did attach the same file at port 2.
  EXPECT_NE(info("vm", "Hard Disk Controller-0-0"), slot + "/vm_image.vdi")
      << "a refused image is not attached";
  // A personality chosen is strict, the default host lenient.
  std::vector<std::string> floppy_fdd = floppy;
  write(home + "/vboxmanage_faults.txt", "personality 7.0\n");
  // The last case of the table left the floppy attached, so the drive is emptied first. Removing a
  // medium works without --type even under a strict personality.
  EXPECT_EQ(vbm({"storageattach", "vm", "--storagectl", "Floppy Controller", "--port", "0",
                 "--device", "0", "--medium", "none"})
                .status,
            0);
  // The fault file holds no strict line now, so this refusal comes from the personality alone;
  // adding --type fdd below is enough to be accepted.
  EXPECT_EQ(vbm(floppy).status, 1);
  floppy_fdd.insert(floppy_fdd.end(), {"--type", "fdd"});
  EXPECT_EQ(vbm(floppy_fdd).status, 0);
}

}  // namespace
