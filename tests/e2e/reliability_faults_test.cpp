// Faults from outside, each with the end the task must come to: a
// VBoxManage that hangs, a storm of session-lock codes, the VM process
// killed from outside, a guest in guru meditation, a slot directory that
// runs full, and the client killed under the task. (The service lost during
// a snapshot restore, a guest that aborts, the host out of memory and a
// client already gone at the start are scenarios of their own elsewhere.)
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/e2e/e2e_task.h"
#include "tests/e2e/reliability_support.h"
#include "tests/support/vboxmanage_substitute.h"

namespace {

constexpr const char* COMPLETION = "<completion_trigger_file>finished</completion_trigger_file>";
constexpr const char* UNMANAGEABLE = "86400\nVM job unmanageable, restarting later.\n";

using std::chrono::steady_clock;

double seconds_since(steady_clock::time_point start) {
  return std::chrono::duration<double>(steady_clock::now() - start).count();
}

// No VBoxManage run of this task may outlive it (a hung one must have been
// killed with its process group).
void expect_no_vboxmanage_left(const E2E_TASK& task) {
  EXPECT_EQ(task.vboxmanage({"list", "runningvms"}), "");
  std::string marker = "VBOX_USER_HOME=" + task.vbox_home();
  int left = 0;
  for (int pid = 1; pid < 1 << 22; ++pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
    FILE* f = std::fopen(path, "r");
    if (!f) continue;
    char name[64] = "";
    size_t n = std::fread(name, 1, sizeof name - 1, f);
    std::fclose(f);
    name[n] = '\0';
    if (std::string(name).find("VBoxManage") == std::string::npos) continue;
    std::snprintf(path, sizeof path, "/proc/%d/environ", pid);
    f = std::fopen(path, "r");
    if (!f) continue;
    std::string environment;
    char block[4096];
    while ((n = std::fread(block, 1, sizeof block, f)) > 0) environment.append(block, n);
    std::fclose(f);
    if (environment.find(marker + '\0') != std::string::npos) ++left;
  }
  EXPECT_EQ(left, 0) << "VBoxManage runs of this task still alive";
}

// --- VBoxManage hangs ---

TEST(FaultsE2E, HungPauseIsKilledAtItsTimeLimitAndTheTaskGoesOn) {
  NO_LEAK_CHECK_IN_CHILDREN no_leak_check;  // a process is killed
  E2E_TASK task("hung_pause");
  task.job(COMPLETION);
  task.faults("hang controlvm:pause 1\n");
  task.guest("52 write finished \"7\\n\"\n");
  task.client_options = {"--schedule", "3:suspend,5:resume"};
  TASK_RESULT result = task.run(150);
  EXPECT_EQ(result.exit_status, 7) << result.summary();
  EXPECT_TRUE(result.logged("no end of output after 45 seconds; command killed."));
  // A call that reached its deadline is not retried; the client had asked
  // to resume meanwhile, so the machine, never paused, needs no resume.
  EXPECT_EQ(count_action(result, "controlvm", "pause"), 1) << result.summary();
  EXPECT_EQ(count_action(result, "controlvm", "resume"), 0);
  EXPECT_FALSE(result.logged("failed to pause"));
  expect_no_vboxmanage_left(task);
  task.expect_nothing_left();
}

// One hung state poll is killed at its deadline and counts as one failed
// poll: the task waits it out and goes on (it used to end the task).
TEST(FaultsE2E, HungStatePollIsKilledAtItsTimeLimitAndTheTaskGoesOn) {
  NO_LEAK_CHECK_IN_CHILDREN no_leak_check;  // a process is killed
  E2E_TASK task("hung_poll");
  task.job(COMPLETION);
  task.guest("55 write finished \"7\\n\"\n");
  task.start(150);
  ASSERT_TRUE(task.wait_for_log("Setting checkpoint interval"));
  task.faults("hang showvminfo 1\n");
  TASK_RESULT result = task.finish();
  EXPECT_EQ(result.exit_status, 7) << result.summary();
  EXPECT_TRUE(result.logged("no end of output after 45 seconds; command killed."));
  EXPECT_TRUE(result.logged("WARNING: VirtualBox did not answer the state poll (1 in a row"));
  EXPECT_TRUE(result.logged("VirtualBox answered the state poll again after 1 failed polls."));
  EXPECT_FALSE(result.logged("lost communication with VirtualBox"));
  expect_no_vboxmanage_left(task);
  task.expect_nothing_left();
}

// --- session-lock storm ---

TEST(FaultsE2E, StormOfSessionLockCodesThatPassesIsWaitedOut) {
  E2E_TASK task("lock_storm");
  task.job(std::string(COMPLETION) +
           "<minimum_checkpoint_interval>1</minimum_checkpoint_interval>");
  // Long enough to see the pause through its storm and the resume after it.
  task.guest("26 write finished \"7\\n\"\n");
  make_checkpoint_offset_short(task);
  // Late enough for the storm in the loop to have passed, on a slow host too.
  task.client_options = {"--checkpoint-period", "1", "--schedule", "14:suspend,15:resume"};
  task.start();
  ASSERT_TRUE(task.wait_for_log("Setting checkpoint interval"));
  // Every kind of run the loop makes meets the lock a few times.
  task.faults(
      "fail showvminfo 2 0x80BB0007\n"
      "fail snapshot:take 2 0x80BB0007\n"
      "fail controlvm:pause 3 0x80BB0007\n"
      "fail controlvm:resume 2 0x80BB0007\n");
  TASK_RESULT result = task.finish();
  EXPECT_EQ(result.exit_status, 7) << result.summary();
  EXPECT_TRUE(result.logged("Checkpoint completed."));
  EXPECT_FALSE(result.logged("rescheduling task for a later time"));
  // Each refused run was repeated until it went through.
  EXPECT_GE(count_action(result, "snapshot", "take"), 3);
  EXPECT_GE(count_action(result, "controlvm", "pause"), 4);
  EXPECT_GE(count_action(result, "controlvm", "resume"), 3);
  EXPECT_FALSE(result.temporary_exit_file);
  task.expect_nothing_left();
}

// --- the VM process and the guest ---

TEST(FaultsE2E, VmProcessKilledFromOutsideIsAPrematureShutdown) {
  NO_LEAK_CHECK_IN_CHILDREN no_leak_check;  // a process is killed
  E2E_TASK task("vm_killed");
  task.job(COMPLETION);
  task.start();
  ASSERT_TRUE(task.wait_for_log("Setting checkpoint interval"));
  std::vector<pid_t> vms = task.vm_processes();
  ASSERT_EQ(vms.size(), 1u);
  kill(vms[0], SIGKILL);
  TASK_RESULT result = task.finish();
  EXPECT_EQ(result.exit_status, 194) << result.summary();
  EXPECT_EQ(result.finish_file, "194\n");
  EXPECT_TRUE(result.logged("VM Premature Shutdown Detected."));
  task.expect_nothing_left();
}

TEST(FaultsE2E, GuruMeditationIsACrashAndTheMachineIsRemoved) {
  E2E_TASK task("guru_meditation");
  task.job(COMPLETION);
  task.guest("3 gurumeditation VERR_TRPM_DONT_PANIC\n");
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.exit_status, 194) << result.summary();
  EXPECT_EQ(result.finish_file, "194\n");
  EXPECT_TRUE(result.logged("VM Premature Shutdown Detected."));
  // The process that stays in guru meditation is stopped too.
  task.expect_nothing_left();
}

// --- the slot directory runs full ---

// Puts the task's slot directory on a small file system of its own: the
// files the task starts with are made again there.
bool slot_on_small_filesystem(E2E_TASK& task, SMALL_FILESYSTEM& filesystem) {
  if (!filesystem.mounted()) return false;
  if (mkdir(task.slot_file("shared").c_str(), 0755) != 0) ADD_FAILURE() << "mkdir shared";
  write_substitute_vdi(task.slot_file("vm_image.vdi"), std::string(64 * 1024, '\0'));
  return true;
}

// Waits for seconds while the slot stays full.
void hold_full(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

TEST(FaultsE2E, FullSlotKeepsTheLastCheckpointWholeAndTheTaskGoesOnWhenSpaceReturns) {
  E2E_TASK task("full_checkpoint");
  SMALL_FILESYSTEM filesystem(task.slot(), 4096);
  if (!slot_on_small_filesystem(task, filesystem)) GTEST_SKIP() << filesystem.why();
  // Checkpoints without snapshots: each one is just the file.
  task.job(std::string(COMPLETION) + "<disable_automatic_checkpoints/>");
  task.guest("9 write finished \"7\\n\"\n");
  task.client_options = {"--checkpoint-period", "1"};
  task.start();
  ASSERT_TRUE(task.wait_for_log("Setting checkpoint interval"));
  hold_full(1.5);
  filesystem.fill("filler");
  std::optional<CHECKPOINT_VALUES> before = read_checkpoint_file(task);
  ASSERT_TRUE(before);
  hold_full(3);
  // Every write in between failed: the file is the one from before, whole.
  std::optional<CHECKPOINT_VALUES> during = read_checkpoint_file(task);
  ASSERT_TRUE(during) << task.read("vbox_checkpoint.xml");
  EXPECT_EQ(during->elapsed_time, before->elapsed_time);
  EXPECT_FALSE(task.exists("vbox_checkpoint.xml.tmp"));
  std::remove(task.slot_file("filler").c_str());
  TASK_RESULT result = task.finish();
  EXPECT_EQ(result.exit_status, 7) << result.summary();
  std::optional<CHECKPOINT_VALUES> after = read_checkpoint_file(task);
  ASSERT_TRUE(after);
  EXPECT_GT(after->elapsed_time, during->elapsed_time);
  task.expect_nothing_left();
}

// The next trickle the task writes meets a full disk: trickle_up.xml is
// made a link to /dev/full between two trickles (the client took the last
// one). A file system that stays full cannot be had here, since the client
// frees the space of every trickle it takes.
TEST(FaultsE2E, TrickleWrittenOnAFullDiskIsNotAnnouncedHalfWritten) {
  E2E_TASK task("full_trickle");
  task.job(COMPLETION);
  // The planted file stands where the client's trickle stood: the task
  // gives a client that read the notice a few seconds to move it away
  // before it writes the next trickle over it.
  task.guest("12 write finished \"7\\n\"\n");
  task.task_args = {"--trickle", "1"};  // an elapsed-time trickle every second
  task.start();
  ASSERT_TRUE(task.wait_for_log("Setting checkpoint interval"));
  steady_clock::time_point start = steady_clock::now();
  bool planted = false;
  while (!planted && seconds_since(start) < 5) {
    planted = symlink("/dev/full", task.slot_file("trickle_up.xml").c_str()) == 0;
    if (!planted) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(planted);
  ASSERT_TRUE(task.wait_for_log("Sending Trickle-Up Event failed"));
  TASK_RESULT result = task.finish();
  EXPECT_EQ(result.exit_status, 7) << result.summary();
  std::vector<std::string> trickles = result.events("trickle_up");
  ASSERT_FALSE(trickles.empty());
  for (const std::string& trickle : trickles) {
    // A notice can reach the client after it already took that trickle's
    // file (it looks for the file on every notice); such a notice carries
    // no content, so nothing cut or empty reaches the client through it.
    if (trickle.find("\"missing\":true") != std::string::npos) continue;
    EXPECT_NE(trickle.find("\"variety\":\"cpu_time\""), std::string::npos) << trickle;
    EXPECT_NE(trickle.find("</cpu_time>"), std::string::npos) << trickle;
  }
  task.expect_nothing_left();
}

TEST(FaultsE2E, FullSlotAtTheFinishLeavesNoEmptyFinishFile) {
  E2E_TASK task("full_finish");
  SMALL_FILESYSTEM filesystem(task.slot(), 4096);
  if (!slot_on_small_filesystem(task, filesystem)) GTEST_SKIP() << filesystem.why();
  task.job(COMPLETION);
  task.guest("2 write finished \"7\\n1\\nall done\\n\"\n");
  task.start();
  // The finish waits two seconds before it writes its file.
  ASSERT_TRUE(task.wait_for_log("called quarn_finish(7)"));
  filesystem.fill("filler");
  TASK_RESULT result = task.finish();
  EXPECT_EQ(result.exit_status, 7) << result.summary();
  // No file rather than a cut one: the status still reaches the client.
  EXPECT_FALSE(result.finish_file) << *result.finish_file;
  task.expect_nothing_left();
}

// --- the client killed under the task ---

// A process that stands for the client, until it is killed.
class CLIENT_STAND_IN {
 public:
  CLIENT_STAND_IN() {
    pid_ = fork();
    if (pid_ == 0) {
      for (;;) pause();
    }
  }
  ~CLIENT_STAND_IN() { kill_now(); }
  CLIENT_STAND_IN(const CLIENT_STAND_IN&) = delete;
  CLIENT_STAND_IN& operator=(const CLIENT_STAND_IN&) = delete;
  pid_t pid() const { return pid_; }
  void kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST(FaultsE2E, KilledClientIsNoticedWithinTenSecondsAndTheMachineSaved) {
  CLIENT_STAND_IN client;
  ASSERT_GT(client.pid(), 0);
  E2E_TASK task("client_killed");
  task.job(std::string(COMPLETION) + "<enable_vm_savestate_usage/>");
  task.client_options = {"--client-pid", std::to_string(client.pid())};
  task.start();
  ASSERT_TRUE(task.wait_for_log("Setting checkpoint interval"));
  client.kill_now();
  steady_clock::time_point killed = steady_clock::now();
  ASSERT_TRUE(task.wait_for_log("QUARN client no longer exists", 15));
  EXPECT_LE(seconds_since(killed), 10.5);
  TASK_RESULT result = task.finish();
  EXPECT_EQ(result.sim_exit, SIM_TEMPORARY_EXIT) << result.summary();
  EXPECT_EQ(result.temporary_exit_file, "86400\n");
  EXPECT_GE(result.index_of_action("controlvm", "savestate"), 0) << result.summary();
  task.expect_machine_left_stopped();
  std::vector<std::string> machines = task.machines();
  ASSERT_EQ(machines.size(), 1u);
  // "list vms" gives "NAME" {UUID}.
  std::string name = machines[0].substr(1, machines[0].find('"', 1) - 1);
  EXPECT_NE(task.vboxmanage({"showvminfo", name, "--machinereadable"}).find("VMState=\"saved\""),
            std::string::npos);
}

}  // namespace
