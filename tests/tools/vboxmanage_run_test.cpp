// The VBoxManage substitute's VM process and run control, through its
// command line: startvm, the guest script, pause and resume, savestate,
// snapshots, poweroff, the guest's own endings, the lock rules while a
// machine runs, the floppy image and the traffic counters. Guest script
// times are fractions of a second.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "tests/tools/vboxmanage_fixture.h"

namespace {

// Each vbm() call is a separate command, while the machine goes on in a process of its own. Tests
// therefore poll with wait_for() for what that process does, and look it up in /proc by its pid.
class RunControl : public VBoxManageTest {
 protected:
  // Returns once startvm has reported success; the guest script may still be playing, so callers
  // have to wait for its effects.
  void start(const std::string& machine = "vm") {
    SUBSTITUTE_RUN run = vbm({"startvm", machine, "--type", "headless"});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_NE(run.out.find("VM \"" + machine + "\" has been successfully started."),
              std::string::npos);
  }
  // Signal 0 delivers nothing and only tests whether the process exists. The pid > 0 check is
  // needed because kill() takes zero and negative numbers as process groups. A zombie still
  // answers kill(), so it is ruled out separately.
  static bool alive(int pid) { return pid > 0 && kill(pid, 0) == 0 && !zombie(pid); }
  // The process name stands in parentheses and may itself contain blanks or ")", so the search is
  // for the last ")". In "42 (a b) Z 1" that is index 7, and the state letter is at 9. Text
  // without a ")" counts as a process already gone.
  static bool zombie(int pid) {
    std::string stat = read("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close == std::string::npos || stat[close + 2] == 'Z';
  }
  static long parent_of(int pid) {
    std::string stat = read("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    // The parent's number follows the state letter: ")" at index 7 puts it at 11 in "42 (a b) Z
    // 1". atol() stops at the blank after it.
    return close == std::string::npos ? -1 : std::atol(stat.c_str() + close + 4);
  }
  bool shared_file(const std::string& name) { return exists(shared + "/" + name); }
};

// Follows one machine from start to poweroff through its process, its files in the shared folder,
// its log and its reported state.
TEST_F(RunControl, StartLaunchesADetachedVmProcessThatPlaysTheGuestScript) {
  create_machine();
  // The "%s" in the log text must reach the log unchanged, which would fail if the text were used
  // as a format string.
  guest_script(
      "0    guestlog booting 100%s\n"
      "0    heartbeat hb 0.05\n"
      "0.05 append fraction \"0.25\\n\"\n"
      "+0.05 append fraction \"0.5\\n\"\n"
      "0.1  write completed \"3\\ndone\"\n");
  start();
  EXPECT_EQ(state(), "running");
  EXPECT_EQ(info("vm", "SessionName"), "headless");
  int pid = vm_pid();
  ASSERT_TRUE(alive(pid));
  EXPECT_NE(parent_of(pid), static_cast<long>(getpid()))
      << "the VM process is not the caller's child";
  // A session of its own is what detaches the VM process from the caller's terminal.
  EXPECT_NE(getsid(pid), getsid(0));

  // "completed" is the script's last step, so once it exists the other files can be read without a
  // further wait.
  ASSERT_TRUE(wait_for([&] { return shared_file("completed"); }));
  EXPECT_EQ(read(shared + "/completed"), "3\ndone");
  EXPECT_EQ(read(shared + "/fraction"), "0.25\n0.5\n");
  ASSERT_TRUE(shared_file("hb"));
  struct stat before;
  stat((shared + "/hb").c_str(), &before);
  // Compares seconds and nanoseconds, since a later touch may differ in only one of them.
  EXPECT_TRUE(wait_for([&] {
    struct stat now;
    stat((shared + "/hb").c_str(), &now);
    return now.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
           now.st_mtim.tv_sec != before.st_mtim.tv_sec;
  })) << "the heartbeat file is touched again";

  std::string log = vm_log();
  EXPECT_TRUE(std::regex_search(
      log, std::regex("\\n\\d\\d:\\d\\d:\\d\\d\\.\\d{6} VMMDev: Guest Log: booting 100%s\\n")))
      << log;
  EXPECT_TRUE(std::regex_search(
      log, std::regex("\\d\\d:\\d\\d:\\d\\d\\.\\d{6} Process ID: " + std::to_string(pid) + "\\n")));

  SUBSTITUTE_RUN off = vbm({"controlvm", "vm", "poweroff"});
  EXPECT_EQ(off.status, 0) << off.err;
  // The progress display goes to standard error, even when the command succeeds.
  EXPECT_NE(off.err.find("100%"), std::string::npos);
  EXPECT_EQ(state(), "poweroff");
  // The state may already read "poweroff" while the process is still ending, so its end is waited
  // for.
  EXPECT_TRUE(wait_for([&] { return !alive(pid); }));
  SUBSTITUTE_RUN again = vbm({"controlvm", "vm", "poweroff"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("Machine 'vm' is not currently running."), std::string::npos);
}

// Checks the lock in three conditions: running, paused and powered off. Pausing must not release
// it.
TEST_F(RunControl, WriteLockedCommandsAreRefusedWhileTheMachineRunsOrIsPaused) {
  create_machine();
  start();
  // Uses EXPECT checks only, so one command that is let through does not hide the results of the
  // others.
  auto refused = [&](const std::vector<std::string>& args) {
    SUBSTITUTE_RUN run = vbm(args);
    EXPECT_EQ(run.status, 1) << args[0];
    EXPECT_NE(run.err.find("is already locked"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)"), std::string::npos)
        << run.err;
  };
  refused({"modifyvm", "vm", "--cableconnected1", "off"});
  refused({"modifyvm", "vm", "--no-such-option"});  // the lock comes before the options
  refused({"storagectl", "vm", "--name", "c", "--add", "ide"});
  refused({"startvm", "vm"});
  // unregistervm is refused with a sentence of its own, so it cannot go through refused().
  SUBSTITUTE_RUN unregister = vbm({"unregistervm", "vm", "--delete"});
  EXPECT_NE(unregister.err.find("Cannot unregister the machine 'vm' while it is locked"),
            std::string::npos);
  ASSERT_EQ(vbm({"controlvm", "vm", "pause"}).status, 0);
  EXPECT_EQ(state(), "paused");
  refused({"modifyvm", "vm", "--cableconnected1", "off"});
  SUBSTITUTE_RUN pause_again = vbm({"controlvm", "vm", "pause"});
  // A second pause is an error of state (0x80bb0002), not of locking (0x80bb0007).
  EXPECT_NE(pause_again.err.find("Invalid machine state: Paused"), std::string::npos);
  EXPECT_NE(pause_again.err.find("(0x80bb0002)"), std::string::npos);
  ASSERT_EQ(vbm({"controlvm", "vm", "resume"}).status, 0);

  // The link switch of a running machine goes through controlvm.
  ASSERT_EQ(vbm({"controlvm", "vm", "setlinkstate1", "off"}).status, 0);
  // controlvm changes the same setting that modifyvm was refused, and the change shows at once in
  // the machine's information.
  EXPECT_EQ(info("vm", "cableconnected1"), "off");
  EXPECT_NE(vm_log().find("Link is down"), std::string::npos);
  ASSERT_EQ(vbm({"controlvm", "vm", "poweroff"}).status, 0);
  // After poweroff the two swap roles: modifyvm is accepted again, and setlinkstate1 fails because
  // nothing is running.
  EXPECT_EQ(vbm({"modifyvm", "vm", "--cableconnected1", "on"}).status, 0);
  EXPECT_EQ(vbm({"controlvm", "vm", "setlinkstate1", "on"}).status, 1);
}

// The file is due after 1.0 s of guest time, so both the start and the pause have to finish within
// that second.
TEST_F(RunControl, PauseStopsTheGuestClock) {
  create_machine();
  guest_script("1.0 write late \"x\"\n");
  start();
  ASSERT_EQ(vbm({"controlvm", "vm", "pause"}).status, 0);
  // The 1.2 s sleep is longer than the script's 1.0 s. If guest time ran on during the pause, the
  // file would exist by the next line.
  usleep(1200 * 1000);
  EXPECT_FALSE(shared_file("late"));
  ASSERT_EQ(vbm({"controlvm", "vm", "resume"}).status, 0);
  EXPECT_TRUE(wait_for([&] { return shared_file("late"); }));
}

// Saves between two script steps, removes what the first part made, and starts again. Only the
// later step and the heartbeat may bring files back.
TEST_F(RunControl, SavedMachineGoesOnWhereItStopped) {
  create_machine();
  guest_script(
      "0   write first \"1\"\n"
      "0   heartbeat hb 10\n"
      "0.4 write second \"2\"\n");
  start();
  // Makes sure the first step lies before the save; otherwise it could rightly be played after the
  // restart.
  ASSERT_TRUE(wait_for([&] { return shared_file("first"); }));
  int pid = vm_pid();
  ASSERT_EQ(vbm({"controlvm", "vm", "savestate"}).status, 0);
  EXPECT_EQ(state(), "saved");
  // The old process has to be gone before the files are removed, or it might still write to them.
  EXPECT_TRUE(wait_for([&] { return !alive(pid); }));
  unlink((shared + "/first").c_str());
  unlink((shared + "/hb").c_str());
  start();
  ASSERT_TRUE(wait_for([&] { return shared_file("second"); }));
  EXPECT_FALSE(shared_file("first")) << "a step made before the save is not made again";
  EXPECT_TRUE(shared_file("hb")) << "the heartbeat in force is taken up again";
  EXPECT_NE(vm_log().find("Restored the VM state"), std::string::npos);
}

// Takes a snapshot after step a and before step b, then lets the machine run past b. A restore
// must go back to the snapshot's time: b is played again and a is not.
TEST_F(RunControl, RestoredSnapshotGoesOnAtTheSnapshotsGuestTime) {
  create_machine();
  guest_script(
      "0   write a \"1\"\n"
      "1.0 write b \"1\"\n");
  start();
  SUBSTITUTE_RUN take = vbm({"snapshot", "vm", "take", "quarn_0"});
  ASSERT_EQ(take.status, 0) << take.err;
  ASSERT_NE(take.out.find("Snapshot taken. UUID: "), std::string::npos);
  // Skips the six characters of "UUID: " and takes 36, the length of a UUID in text form.
  std::string uuid = take.out.substr(take.out.find("UUID: ") + 6, 36);
  ASSERT_TRUE(wait_for([&] { return shared_file("b"); }));

  SUBSTITUTE_RUN while_running = vbm({"snapshot", "vm", "restorecurrent"});
  // Restoring is refused while the machine runs, so the poweroff below is a needed step.
  EXPECT_EQ(while_running.status, 1);
  EXPECT_NE(while_running.err.find("(0x80bb0002)"), std::string::npos);

  ASSERT_EQ(vbm({"controlvm", "vm", "poweroff"}).status, 0);
  unlink((shared + "/a").c_str());
  unlink((shared + "/b").c_str());
  SUBSTITUTE_RUN restore = vbm({"snapshot", "vm", "restorecurrent"});
  ASSERT_EQ(restore.status, 0) << restore.err;
  EXPECT_NE(restore.out.find("Restoring snapshot 'quarn_0' (" + uuid + ")"), std::string::npos);
  // The snapshot was taken of a running machine, so restoring it gives "saved", ready to go on,
  // and not "poweroff".
  EXPECT_EQ(state(), "saved");
  start();
  ASSERT_TRUE(wait_for([&] { return shared_file("b"); }));
  EXPECT_FALSE(shared_file("a"));
}

// Builds a chain of three snapshots on a machine that never runs, moves the current mark to the
// middle one, and then takes the chain apart.
TEST_F(RunControl, SnapshotListMarksTheCurrentOneAndDeleteGoesByUuid) {
  create_machine();
  SUBSTITUTE_RUN none = vbm({"snapshot", "vm", "list"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "This machine does not have any snapshots\n");
  std::vector<std::string> uuids;
  for (const char* name : {"quarn_1", "quarn_2", "quarn_3"}) {
    SUBSTITUTE_RUN take = vbm({"snapshot", "vm", "take", name});
    ASSERT_EQ(take.status, 0);
    uuids.push_back(take.out.substr(take.out.find("UUID: ") + 6, 36));
  }
  // Restoring quarn_2 moves only the mark; its child quarn_3 stays in the list.
  ASSERT_EQ(vbm({"snapshot", "vm", "restore", uuids[1]}).status, 0);
  SUBSTITUTE_RUN list = vbm({"snapshot", "vm", "list"});
  // Each level is indented by three more blanks (3, 6, 9), and the asterisk follows the current
  // snapshot alone.
  EXPECT_EQ(list.out, "   Name: quarn_1 (UUID: " + uuids[0] +
                          ")\n"
                          "      Name: quarn_2 (UUID: " +
                          uuids[1] +
                          ") *\n"
                          "         Name: quarn_3 (UUID: " +
                          uuids[2] + ")\n");
  EXPECT_EQ(info("vm", "CurrentSnapshotUUID"), uuids[1]);
  // The key gains one "-1" for each step down the chain, so "-1-1" is the third snapshot.
  EXPECT_EQ(info("vm", "SnapshotName-1-1"), "quarn_3");
  // Goes from the last child up to the root, so no snapshot is deleted while it still has a child.
  // The counter is signed because an unsigned one would never fall below 0 and the loop would not
  // end.
  for (int i = 2; i >= 0; --i) {
    SUBSTITUTE_RUN deleted = vbm({"snapshot", "vm", "delete", uuids[static_cast<size_t>(i)]});
    EXPECT_EQ(deleted.status, 0) << deleted.err;
  }
  EXPECT_EQ(vbm({"snapshot", "vm", "list"}).status, 1);
  SUBSTITUTE_RUN unknown = vbm({"snapshot", "vm", "delete", uuids[0]});
  EXPECT_NE(unknown.err.find("VBOX_E_OBJECT_NOT_FOUND"), std::string::npos);
}

// Covers the endings a guest brings about itself. After an exit or an abort the process is gone,
// but after a guru meditation it stays and keeps the machine locked.
TEST_F(RunControl, GuestEndingsLeaveTheMachineInTheirState) {
  struct CASE {
    const char* script;
    const char* state;
    bool process_stays;
  } cases[] = {
      {"0.05 exit 3\n", "poweroff", false},
      {"0.05 abort\n", "aborted", false},
      {"0.05 gurumeditation\n", "gurumeditation", true},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.script);
    // Each round creates a machine again, so the unregistervm at the end of the loop is needed to
    // clear the way for the next.
    create_machine();
    guest_script(c.script);
    start();
    int pid = vm_pid();
    EXPECT_TRUE(wait_for([&] { return state() == c.state; })) << state();
    // This is checked once, without waiting, so the new state may show only when the process has
    // already ended.
    EXPECT_EQ(alive(pid), c.process_stays);
    if (c.process_stays) {
      EXPECT_NE(vbm({"modifyvm", "vm", "--memory", "64"}).err.find("(0x80bb0007)"),
                std::string::npos);
      EXPECT_NE(vm_log().find("Guru Meditation"), std::string::npos);
      // Only the poweroff ends the process that stayed, and with it the lock that refused modifyvm
      // above.
      EXPECT_EQ(vbm({"controlvm", "vm", "poweroff"}).status, 0);
      EXPECT_TRUE(wait_for([&] { return !alive(pid); }));
    }
    EXPECT_EQ(vbm({"unregistervm", "vm", "--delete"}).status, 0);
  }
}

// SIGKILL cannot be caught, so the process has no chance to record its own end; later commands
// have to work out "aborted" without its help. The lock must go with it, as the modifyvm and the
// new start show.
TEST_F(RunControl, KilledVmProcessLeavesTheMachineAborted) {
  create_machine();
  start();
  int pid = vm_pid();
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_TRUE(wait_for([&] { return state() == "aborted"; }));
  EXPECT_EQ(vbm({"modifyvm", "vm", "--memory", "64"}).status, 0);
  start();
  EXPECT_NE(vm_pid(), pid);
}

// Each failure is checked in three places: the command's error text, the VM log and the machine's
// state. With VINF_SUCCESS the log says E_FAIL, while the command still reports NS_ERROR_FAILURE.
TEST_F(RunControl, PowerUpFailuresShowTheirTextsOnStartAndInTheLog) {
  struct CASE {
    const char* script;
    const char* message;
    const char* log_line;
  } cases[] = {
      {"0 startup_failure VERR_VMX_NO_VMX\n", "VT-x is not available (VERR_VMX_NO_VMX)",
       "Power up failed (vrc=VERR_VMX_NO_VMX, rc=NS_ERROR_FAILURE (0X80004005))"},
      {"0 startup_failure VINF_SUCCESS\n", "The virtual machine failed to power up (VINF_SUCCESS)",
       "Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))"},
      {"0 startup_failure VERR_SVM_DISABLED\n",
       "AMD-V is disabled in the BIOS (or by the host OS) (VERR_SVM_DISABLED)",
       "vrc=VERR_SVM_DISABLED"},
  };
  // One machine serves all cases, which works only because a failed start leaves it powered off
  // and free to start again.
  create_machine();
  for (const CASE& c : cases) {
    guest_script(c.script);
    SUBSTITUTE_RUN run = vbm({"startvm", "vm", "--type", "headless"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("Waiting for VM \"vm\" to power on..."), std::string::npos);
    EXPECT_NE(run.err.find(std::string("VBoxManage: error: ") + c.message), std::string::npos)
        << run.err;
    EXPECT_NE(
        run.err.find("NS_ERROR_FAILURE (0x80004005), component ConsoleWrap, interface IConsole\n"),
        std::string::npos)
        << run.err;
    EXPECT_NE(vm_log().find(c.log_line), std::string::npos) << vm_log();
    EXPECT_EQ(state(), "poweroff");
  }
}

// The bad line is due only at 0.1 s, yet startvm itself fails: the script is checked as a whole
// before the machine counts as started.
TEST_F(RunControl, BadGuestScriptFailsTheStartWithItsLine) {
  create_machine();
  guest_script("0 guestlog fine\n0.1 dance\n");
  SUBSTITUTE_RUN run = vbm({"startvm", "vm"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("line 2: unknown action 'dance'"), std::string::npos) << run.err;
}

// A hostile guest's entries: a link to a host file, a hard link to one, a
// FIFO and a file of arbitrary bytes, each replacing what was there.
TEST_F(RunControl, HostileGuestMakesLinksFifosAndArbitraryBytes) {
  create_machine();
  std::string host_file = slot + "/host_secret";
  write(host_file, "secret\n");
  // An ordinary file already has this name, so the hard link has to replace it.
  write(shared + "/hard", "was here\n");
  // The doubled backslashes leave \x1b, \x00 and \xff as escapes in the script, to be decoded when
  // it is played. "done" comes later than the rest, so waiting for it covers all the entries.
  guest_script("0 symlink link " + host_file + "\n0 hardlink hard " + host_file +
               "\n0 fifo pipe\n0 write bytes \"\\x1b[2J\\x00\\xff\"\n0 symlink climbing ../../x\n"
               "0.05 write done \"1\"\n");
  start();
  ASSERT_TRUE(wait_for([&] { return shared_file("done"); }));
  struct stat status;
  char target[4096] = {};
  // lstat() looks at the link itself; stat() would follow it and report the host file.
  ASSERT_EQ(lstat((shared + "/link").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  // readlink() adds no terminating zero. The buffer starts zeroed and one byte is held back, so
  // the result always ends properly.
  ASSERT_GT(readlink((shared + "/link").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), host_file);
  ASSERT_EQ(lstat((shared + "/climbing").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  ASSERT_EQ(lstat((shared + "/hard").c_str(), &status), 0);
  // Two names for one file give a link count of 2; a copy would have the same content but a count
  // of 1.
  EXPECT_EQ(status.st_nlink, 2u);
  EXPECT_EQ(read(shared + "/hard"), "secret\n");
  ASSERT_EQ(lstat((shared + "/pipe").c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  // The length is given because the bytes include a zero, at which a plain string literal would
  // end. The six are 1b, "[", "2", "J", 00 and ff.
  EXPECT_EQ(read(shared + "/bytes"), std::string("\x1b[2J\0\xff", 6));
}

// Both scripts exist. The name in the environment is relative and is found in slot, and the script
// in its usual place must then not be played at all.
TEST_F(RunControl, GuestScriptNamedInTheEnvironmentWins) {
  create_machine();
  guest_script("0 write from_shared \"1\"\n");
  write(slot + "/other_script", "0 write from_env \"1\"\n");
  ASSERT_EQ(vbm({"startvm", "vm"}, {"VBOXSIM_GUEST_SCRIPT=other_script"}).status, 0);
  EXPECT_TRUE(wait_for([&] { return shared_file("from_env"); }));
  EXPECT_FALSE(shared_file("from_shared"));
}

// Passes one message each way through the image. The last two bytes are flags: 28670 for the
// host's message and 28671 for the guest's. The space before them splits into two areas of 14335
// bytes, with the host's at 0 and the guest's at 14335.
TEST_F(RunControl, FloppyMessagesPassBetweenHostAndGuest) {
  create_machine();
  std::string image = slot + "/floppy.img";
  write(image, std::string(28672, '\0'));
  ASSERT_EQ(vbm({"storagectl", "vm", "--name", "Floppy Controller", "--add", "floppy"}).status, 0);
  ASSERT_EQ(vbm({"storageattach", "vm", "--storagectl", "Floppy Controller", "--port", "0",
                 "--device", "0", "--medium", image})
                .status,
            0);
  guest_script("0 floppy_read received.xml\n+0.01 floppy_write \"from guest\"\n");
  start();
  // The host's message comes after the machine is up; the guest waits for it.
  usleep(100 * 1000);
  const std::string message = "<app_init_data>\n<slot>3</slot>\n</app_init_data>\n";
  {
    // Opening for both reading and writing keeps the image's content and size; writing alone would
    // truncate it.
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.write(message.data(), static_cast<std::streamsize>(message.size()));
    // The flag is set after the text. Closing the stream at the end of this block flushes both, so
    // the wait must stay outside it.
    f.seekp(28670);
    f.put('\x01');
  }
  ASSERT_TRUE(wait_for([&] { return shared_file("received.xml"); }));
  EXPECT_EQ(read(shared + "/received.xml"), message);
  // The three lines of the message are 16, 15 and 17 bytes long with their newlines, which makes
  // 48.
  EXPECT_NE(
      vm_log().find("VMMDev: Guest Log: floppy: received 48 bytes, first line: <app_init_data>"),
      std::string::npos);
  ASSERT_TRUE(wait_for([&] { return read(image)[28671] == '\x01'; }));
  std::string content = read(image);
  EXPECT_EQ(content[28670], '\0') << "the guest took the message";
  // "from guest" is ten characters, and the eleventh byte is the zero that ends it.
  EXPECT_EQ(content.substr(14335, 11), std::string("from guest\0", 11));
}

// Asks for counters before the start, where it fails, and then while the machine runs. The net
// step's first number is what the guest sent and its second what it received.
TEST_F(RunControl, TrafficCountersAddUpInDebugvmStatistics) {
  create_machine();
  SUBSTITUTE_RUN stopped =
      vbm({"debugvm", "vm", "statistics", "--pattern", "/Devices/*/TransmitBytes"});
  EXPECT_EQ(stopped.status, 1);
  EXPECT_NE(stopped.err.find("is not currently running."), std::string::npos);
  guest_script("0 net 100 250\n");
  start();
  // startvm may return before the script has played its step, so the counter is polled until it
  // reads 100.
  ASSERT_TRUE(wait_for([&] {
    return vbm({"debugvm", "vm", "statistics", "--pattern", "/Devices/*/TransmitBytes"})
               .out.find("c=\"100\"") != std::string::npos;
  }));
  SUBSTITUTE_RUN sent =
      vbm({"debugvm", "vm", "statistics", "--pattern", "/Devices/*/TransmitBytes"});
  EXPECT_EQ(sent.out,
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n"
            "<Counter c=\"100\" unit=\"bytes\" "
            "name=\"/Devices/e1000#0/TransmitBytes\"/>\n</Statistics>\n\n");
  SUBSTITUTE_RUN received =
      vbm({"debugvm", "vm", "statistics", "--pattern", "/Devices/*/ReceiveBytes"});
  EXPECT_NE(received.out.find(
                "<Counter c=\"250\" unit=\"bytes\" name=\"/Devices/e1000#0/ReceiveBytes\"/>"),
            std::string::npos);
}

TEST_F(RunControl, BurningGuestUsesCpuTimeOfTheVmProcess) {
  create_machine();
  guest_script("0 burn 3\n");
  start();
  int pid = vm_pid();
  // What follows ") " starts with field 3, hence the loop's first index. Fields 14 and 15 are user
  // and system time in clock ticks. At 100 ticks a second, 10 ticks give 10 * 1000 / 100 = 100 ms,
  // the least the test accepts.
  auto cpu_ms = [&] {
    std::string stat = read("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::atol(field.c_str());
    }
    return ticks * 1000 / sysconf(_SC_CLK_TCK);
  };
  EXPECT_TRUE(wait_for([&] { return cpu_ms() >= 100; }, 4)) << cpu_ms() << " ms of CPU";
}

TEST_F(RunControl, ScreenshotWritesAPngFile) {
  create_machine();
  start();
  ASSERT_EQ(vbm({"controlvm", "vm", "screenshotpng", slot + "/vbox_screenshot.png"}).status, 0);
  // The eight bytes are the fixed signature that opens a PNG file; the picture itself is not
  // checked.
  EXPECT_EQ(read(slot + "/vbox_screenshot.png").substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace
