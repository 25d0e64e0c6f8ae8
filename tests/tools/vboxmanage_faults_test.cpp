// The VBoxManage substitute's fault file and host personality: failing,
// hanging, slowing or silencing the next runs of a kind, the version,
// extension pack and launcher warnings it reports, the session held by a
// waiting command, the lock after a stop, and forcing translation.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "tests/tools/vboxmanage_fixture.h"

namespace {

using FaultFile = VBoxManageTest;

// Each case sets a code, or a code with its own message, and lists fragments that the error output
// must contain. A symbolic name and a number are both accepted, and a number without a known name
// is printed bare in parentheses.
TEST_F(FaultFile, FailRuleHitsTheNextRunsOfItsKindThenStops) {
  struct CASE {
    const char* code;
    std::vector<const char*> texts;
  } cases[] = {
      {"0x80BB0007",
       {"The machine 'vm' is already locked for a session",
        "VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)"}},
      {"CO_E_SERVER_EXEC_FAILURE",
       {"VBoxManage: error: Failed to create the VirtualBox object!",
        "CO_E_SERVER_EXEC_FAILURE (0x80080005)"}},
      {"RPC_S_SERVER_UNAVAILABLE", {"RPC_S_SERVER_UNAVAILABLE (0x800706ba)"}},
      {"0x80004005 Something broke\\ttoday",
       {"VBoxManage: error: Something broke\ttoday", "NS_ERROR_FAILURE (0x80004005)"}},
      {"0x8123ABCD", {"(0x8123abcd)"}},
  };
  create_machine();
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.code);
    // Replaces the whole file, so no rule is left from the previous case. The controlvm:pause rule
    // stands first to show that a modifyvm run passes over a rule of another kind.
    write(home + "/vboxmanage_faults.txt",
          std::string("fail controlvm:pause 1 0x80004005\nfail modifyvm 2 ") + c.code + "\n");
    // Two attempts use up the count of 2 in the rule; the third run, after the loop, must go
    // through.
    for (int attempt = 0; attempt < 2; ++attempt) {
      SUBSTITUTE_RUN run = vbm({"modifyvm", "vm", "--memory", "300"});
      EXPECT_EQ(run.status, 1);
      for (const char* text : c.texts) EXPECT_NE(run.err.find(text), std::string::npos) << run.err;
    }
    EXPECT_EQ(info("vm", "memory"), "128") << "a failed run changes nothing";
    EXPECT_EQ(vbm({"modifyvm", "vm", "--memory", "300"}).status, 0);
    EXPECT_EQ(info("vm", "memory"), "300");
    // The remaining count is written back to the file, so the rule counts down from 2 to 0 across
    // separate processes and stays in the file once used up.
    EXPECT_NE(read(home + "/vboxmanage_faults.txt").find("fail modifyvm 0 "), std::string::npos);
    // Puts back the 128 that the next case expects to find after its failed runs.
    vbm({"modifyvm", "vm", "--memory", "128"});
  }
}

TEST_F(FaultFile, KindWithAnActionMatchesOnlyThatAction) {
  create_machine();
  vbm({"startvm", "vm"});
  fault("fail controlvm:resume * 0x80BB0007");
  EXPECT_EQ(vbm({"controlvm", "vm", "pause"}).status, 0);
  // The count * does not run down, so all three runs fail.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(vbm({"controlvm", "vm", "resume"}).status, 1);
  EXPECT_EQ(state(), "paused");
  fault("fail * * 0x80004005");  // comes after the first rule, which still matches resume
  // The first matching rule decides: resume still gets 0x80bb0007, while list matches only the
  // wildcard rule and gets 0x80004005.
  EXPECT_NE(vbm({"controlvm", "vm", "resume"}).err.find("(0x80bb0007)"), std::string::npos);
  EXPECT_NE(vbm({"list", "vms"}).err.find("(0x80004005)"), std::string::npos);
}

TEST_F(FaultFile, SlowCommandHoldsTheMachineSoAConflictingOneFails) {
  create_machine();
  // The 1.5 seconds are the window in which both conflicting commands below have to run.
  fault("slow modifyvm 1 1.5");
  SUBSTITUTE_RUN slow;
  // The thread writes slow, so the test may read it only after the join.
  std::thread first([&] { slow = vbm({"modifyvm", "vm", "--memory", "256"}); });
  // The slowed run claims its session before it waits.
  bool claimed =
      wait_for([&] { return read(slot + "/vm/vm.vbox").find("\nsession ") != std::string::npos; });
  SUBSTITUTE_RUN second = vbm({"modifyvm", "vm", "--cpus", "2"});
  SUBSTITUTE_RUN shared_lock = vbm({"snapshot", "vm", "take", "s"});
  // Joined before the ASSERT, because a failed ASSERT returns from the test at once and destroying
  // a thread that is still joinable ends the whole program.
  first.join();
  ASSERT_TRUE(claimed);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)"), std::string::npos)
      << second.err;
  EXPECT_NE(shared_lock.err.find("(0x80bb0007)"), std::string::npos)
      << "a shared lock on a stopped machine is a write session";
  EXPECT_EQ(vbm({"showvminfo", "vm"}).status, 0) << "showvminfo never fails for a lock";
  EXPECT_EQ(slow.status, 0) << slow.err;
  EXPECT_EQ(info("vm", "memory"), "256");
  EXPECT_EQ(vbm({"modifyvm", "vm", "--cpus", "2"}).status, 0);
}

TEST_F(FaultFile, HungCommandStaysUntilKilledAndItsSessionDiesWithIt) {
  create_machine();
  fault("hang modifyvm 1");
  // Started as a child process and not through vbm, which would wait for it; the pid is needed for
  // the kill.
  pid_t hung = spawn({"modifyvm", "vm", "--memory", "256"});
  ASSERT_TRUE(
      wait_for([&] { return read(slot + "/vm/vm.vbox").find("\nsession ") != std::string::npos; }));
  // Time for a run that does not really hang to finish, so that the next check would notice it.
  usleep(200 * 1000);
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child is still running and its pid once it has
  // ended.
  EXPECT_EQ(waitpid(hung, &status, WNOHANG), 0) << "still running";
  EXPECT_EQ(vbm({"modifyvm", "vm", "--cpus", "2"}).status, 1);
  // SIGKILL cannot be caught, so the command has no chance to release its session. The waitpid
  // that follows makes sure it is gone before the next run, which must then get past the session
  // left behind.
  kill(hung, SIGKILL);
  waitpid(hung, &status, 0);
  EXPECT_EQ(vbm({"modifyvm", "vm", "--cpus", "2"}).status, 0);
  EXPECT_EQ(info("vm", "memory"), "128");
}

TEST_F(FaultFile, EmptyAndOutputReplaceWhatARunPrints) {
  fault("empty list:hostinfo 1");
  // The rule holds a backslash and an n, which the substitute prints as a line break.
  fault("output --version 1 5.2.6r120293\\n");
  SUBSTITUTE_RUN empty = vbm({"list", "hostinfo"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out + empty.err, "");
  EXPECT_NE(vbm({"list", "hostinfo"}).out.find("\nProcessor count: "), std::string::npos);
  EXPECT_EQ(vbm({"--version"}).out, "5.2.6r120293\n");
  EXPECT_EQ(vbm({"--version"}).out, "7.0.14r161095\n");
}

TEST_F(FaultFile, HostPersonalityKnobs) {
  EXPECT_NE(
      vbm({"list", "extpacks"}).out.find("Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"),
      std::string::npos);
  EXPECT_NE(vbm({"list", "extpacks"}).out.find("VRDE Module:    VBoxVRDP\n"), std::string::npos);
  EXPECT_NE(vbm({"list", "bridgedifs"}).out.find("Name:            eth0\n"), std::string::npos);
  // The checks above saw the defaults of a host without any settings; this file changes four of
  // them at once.
  write(home + "/vboxmanage_faults.txt",
        "version 4.3.0r93012\nextpack novrde\nbridgedifs none\nguest_additions /opt/ga.iso\n");
  EXPECT_EQ(vbm({"-q", "--version"}).out, "4.3.0r93012\n");
  SUBSTITUTE_RUN packs = vbm({"list", "extpacks"});
  EXPECT_NE(packs.out.find("Oracle VM VirtualBox Extension Pack"), std::string::npos);
  // With novrde the pack is still listed but names no VRDE module, unlike extpack absent below,
  // which lists no pack at all.
  EXPECT_EQ(packs.out.find("VBoxVRDP"), std::string::npos);
  EXPECT_EQ(vbm({"list", "bridgedifs"}).out, "");
  EXPECT_NE(
      vbm({"list", "systemproperties"}).out.find("Default Guest Additions ISO:     /opt/ga.iso\n"),
      std::string::npos);
  write(home + "/vboxmanage_faults.txt", "extpack absent\n");
  EXPECT_EQ(vbm({"list", "extpacks"}).out, "Extension Packs: 0\n");
}

TEST_F(FaultFile, LauncherWarningsComeFirstAndStopEveryStart) {
  create_machine();
  fault("warn kernel");
  SUBSTITUTE_RUN info_run = vbm({"list", "hostinfo"});
  // rfind with position 0 tests for a prefix: the warning comes on standard output, ahead of the
  // normal answer, where a reader of that output meets it first.
  EXPECT_EQ(info_run.out.rfind("WARNING: The vboxdrv kernel module is not loaded.", 0), 0u)
      << info_run.out;
  EXPECT_NE(info_run.out.find("Processor count:"), std::string::npos);
  SUBSTITUTE_RUN start = vbm({"startvm", "vm"});
  EXPECT_EQ(start.status, 1);
  EXPECT_NE(start.err.find("(VERR_VM_DRIVER_NOT_INSTALLED)"), std::string::npos) << start.err;

  write(home + "/vboxmanage_faults.txt", "warn deps\nwarn kernel-short\n");
  SUBSTITUTE_RUN version = vbm({"--version"});
  EXPECT_NE(version.out.find("Warning: program compiled against libxml2 20914 using older 20910\n"),
            std::string::npos);
  EXPECT_NE(version.out.find("WARNING: The VirtualBox kernel modules are not loaded.\n"),
            std::string::npos);
  EXPECT_NE(version.out.find("7.0.14r161095\n"), std::string::npos);
}

TEST_F(FaultFile, UnlockDelayKeepsTheMachineLockedAfterAStop) {
  create_machine();
  fault("unlock_delay 1.5");
  ASSERT_EQ(vbm({"startvm", "vm"}).status, 0);
  ASSERT_EQ(vbm({"controlvm", "vm", "poweroff"}).status, 0);
  // The poweroff has already returned, yet the machine stays locked for the delay of 1.5 seconds.
  SUBSTITUTE_RUN early = vbm({"unregistervm", "vm", "--delete"});
  EXPECT_EQ(early.status, 1);
  EXPECT_NE(early.err.find("Cannot unregister the machine 'vm' while it is locked"),
            std::string::npos);
  // Retries the command itself until the lock is gone. The limit of 4 seconds leaves room beyond
  // the delay, and the first success ends the polling, as the machine is then unregistered.
  EXPECT_TRUE(wait_for([&] { return vbm({"unregistervm", "vm", "--delete"}).status == 0; }, 4));
}

TEST_F(FaultFile, TranslationCanBeForcedOnOrOff) {
  create_machine();
  std::vector<std::string> russian = {"LC_ALL", "LC_MESSAGES", "LC_CTYPE", "LANGUAGE",
                                      "LANG=ru_RU.UTF-8"};
  fault("personality 6.1");
  EXPECT_NE(vbm({"list", "hostinfo"}, russian).out.find("\nProcessor count: "), std::string::npos)
      << "6.1 has no translations";
  // Added to the file beside personality 6.1, so it overrides what that release would do by
  // itself.
  fault("translate on");
  EXPECT_NE(vbm({"list", "hostinfo"}, russian).out.find("\nЧисло процессоров: "),
            std::string::npos);
  // Replaces the file and so drops the 6.1 personality too; the English answer now comes from the
  // translate off rule alone.
  write(home + "/vboxmanage_faults.txt", "translate off\n");
  EXPECT_NE(vbm({"snapshot", "vm", "list"}, russian).out.find("does not have any snapshots"),
            std::string::npos);
}

// A rule with a count that is not a number and one with an unknown verb are each reported on
// standard error by line number, and the command still succeeds.
TEST_F(FaultFile, UnreadableRulesAreReportedAndIgnored) {
  fault("fail showvminfo two 0x80BB0007");
  fault("explode now");
  SUBSTITUTE_RUN run = vbm({"list", "vms"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.err.find("VBoxManage: warning: vboxmanage_faults.txt line 1: bad count"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("line 2: unknown fault"), std::string::npos);
}

}  // namespace
