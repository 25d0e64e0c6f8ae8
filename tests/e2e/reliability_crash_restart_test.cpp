// Crash and restart: hyperwarden is killed with SIGKILL at seeded random
// moments of its run (the bring-up, the supervision loop, a snapshot, the
// clean-up of the finish) and started again in the same slot, as the client
// would, until the task ends. The task ends, by the seed, in one of the
// three ways that finish it: the guest's completion file, the machine
// shutting itself down, or the job's duration. Whatever the moments, the
// task must end with that end's status, the checkpoint file must stay
// readable, its elapsed time must never go back and no restart may lose
// more than one checkpoint interval, and in the end no machine, medium or
// VM process may be left. A third of the kills are a fatal signal the crash
// handler catches instead, which must leave the machine powered off.
//
// CrashRestart/Trial.* are the twenty trials of the test command (each its
// own test, so they run side by side; five in the sanitizer build); CrashRestartSoak.DISABLED_Seed runs
// the one trial named by HW_CRASH_SEED and is what crash_restart_soak.sh
// runs by the hundred.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <sstream>
#include <thread>

#include "tests/e2e/e2e_task.h"
#include "tests/e2e/reliability_support.h"

namespace {

enum class PHASE { BRING_UP, LOOP, SNAPSHOT, CLEAN_UP };
// How the task finishes.
enum class ENDING { COMPLETION, SHUTDOWN, DURATION };

// The guest's exit status, so that a wrong end cannot pass for the right one.
constexpr int GUEST_STATUS = 7;
// Seconds: the minimum between checkpoints (the client asks as often).
constexpr int CHECKPOINT_INTERVAL = 2;
// A snapshot takes this long, so that a kill can land inside one.
constexpr double SNAPSHOT_SECONDS = 0.5;
// Guest seconds until the guest writes its completion file.
constexpr double GUEST_WORK_SECONDS = 6;

struct KILL {
  PHASE phase;
  double delay;  // seconds after the phase's log line
  // SIGSEGV instead of SIGKILL: the crash handler's path, which must power
  // the machine off before it exits.
  bool crash = false;
};

const char* phase_name(PHASE phase) {
  switch (phase) {
    case PHASE::BRING_UP:
      return "bring-up";
    case PHASE::LOOP:
      return "loop";
    case PHASE::SNAPSHOT:
      return "snapshot";
    case PHASE::CLEAN_UP:
      return "clean-up";
  }
  return "?";
}

// Four seeds in a row share their ending, so that each ending meets every
// phase: seeds 1 to 3 complete, 4 to 7 shut down, 8 to 11 reach the
// duration, and so on.
ENDING ending_of(unsigned seed) { return static_cast<ENDING>((seed / 4) % 3); }

const char* ending_name(ENDING ending) {
  switch (ending) {
    case ENDING::COMPLETION:
      return "completion file";
    case ENDING::SHUTDOWN:
      return "machine shut down";
    case ENDING::DURATION:
      return "job duration";
  }
  return "?";
}

// The status the task must finish with.
int ending_status(ENDING ending) { return ending == ENDING::COMPLETION ? GUEST_STATUS : 0; }

// The log line that opens each phase, and how long after it the kill may come.
const char* phase_marker(PHASE phase, ENDING ending) {
  switch (phase) {
    case PHASE::BRING_UP:
      return "hyperwarden (7.7.26193): starting";
    case PHASE::LOOP:
      return "Setting checkpoint interval";
    case PHASE::SNAPSHOT:
      return "Creating new snapshot for VM.";
    case PHASE::CLEAN_UP:
      switch (ending) {
        case ENDING::COMPLETION:
          return "VM Completion File Detected.";
        case ENDING::SHUTDOWN:
          return "Virtual machine exited.";
        case ENDING::DURATION:
          return "VM Job Duration Reached.";
      }
  }
  return "";
}

double phase_length(PHASE phase) {
  switch (phase) {
    case PHASE::BRING_UP:
      return 1.5;
    case PHASE::LOOP:
      return 4;
    case PHASE::SNAPSHOT:
      return SNAPSHOT_SECONDS + 0.2;
    // Power-off and removal, the 5-second wait, the 2 seconds of the finish.
    case PHASE::CLEAN_UP:
      return 7.5;
  }
  return 0;
}

// One to three kills; the first one's phase cycles with the seed, so that
// any four consecutive seeds cover every phase.
std::vector<KILL> plan_kills(unsigned seed) {
  std::mt19937 random(seed);
  std::vector<KILL> kills;
  int count = 1 + static_cast<int>(random() % 3);
  for (int i = 0; i < count; ++i) {
    PHASE phase = static_cast<PHASE>(i == 0 ? seed % 4 : random() % 4);
    double delay = std::uniform_real_distribution<double>(0, phase_length(phase))(random);
    kills.push_back({phase, delay, random() % 3 == 0});
  }
  return kills;
}

std::string describe(const std::vector<KILL>& kills) {
  std::ostringstream text;
  for (const KILL& kill : kills) {
    text << phase_name(kill.phase) << "+" << kill.delay << "s" << (kill.crash ? " (crash) " : " ");
  }
  return text.str();
}

class CRASH_TRIAL {
 public:
  explicit CRASH_TRIAL(unsigned seed)
      : seed_(seed), ending_(ending_of(seed)), task_("crash_restart_" + std::to_string(seed)) {
    // A job that names a completion file fails when the machine stops
    // without it: the shutting-down guest's job names none.
    std::string job =
        std::string(ending_ == ENDING::SHUTDOWN
                        ? ""
                        : "<completion_trigger_file>finished</completion_trigger_file>") +
        "<minimum_checkpoint_interval>" + std::to_string(CHECKPOINT_INTERVAL) +
        "</minimum_checkpoint_interval>";
    if (ending_ == ENDING::DURATION) {
      job += "<job_duration>" + std::to_string(static_cast<int>(GUEST_WORK_SECONDS)) +
             "</job_duration>";
    }
    task_.job(job);
    std::ostringstream script;
    script << "0 guestlog booting\n0.2 burn 0.3\n";
    if (ending_ == ENDING::COMPLETION) {
      script << GUEST_WORK_SECONDS << " write finished \"" << GUEST_STATUS << "\\n\"\n";
    } else if (ending_ == ENDING::SHUTDOWN) {
      script << GUEST_WORK_SECONDS << " exit\n";
    }
    task_.guest(script.str());
    std::ostringstream faults;
    faults << "slow snapshot:take * " << SNAPSHOT_SECONDS << "\n";
    task_.faults(faults.str());
    task_.client_options = {"--checkpoint-period", std::to_string(CHECKPOINT_INTERVAL)};
    // The elapsed-time trickle tells the test how far each run got.
    task_.task_args = {"--trickle", "1"};
  }

  void run() {
    NO_LEAK_CHECK_IN_CHILDREN no_leak_check;
    std::vector<KILL> kills = plan_kills(seed_);
    SCOPED_TRACE("seed " + std::to_string(seed_) + " (" + ending_name(ending_) + "): kills " +
                 describe(kills));
    for (const KILL& kill : kills) {
      if (!run_and_kill(kill)) break;  // the task ended before the moment came
      if (::testing::Test::HasFatalFailure()) return;
    }
    if (!ended_) {
      start_run();
      finish_run(task_.finish(), false);
    }
    ASSERT_TRUE(ended_);
    EXPECT_EQ(final_.exit_status, ending_status(ending_)) << final_.summary();
    EXPECT_EQ(final_.finish_file, std::to_string(ending_status(ending_)) + "\n");
    EXPECT_FALSE(final_.temporary_exit_file);
    EXPECT_TRUE(read_checkpoint_file(task_));
    task_.expect_nothing_left();
    ::testing::Test::RecordProperty("runs", runs_);
    ::testing::Test::RecordProperty("largest_loss", std::to_string(largest_loss_));
  }

 private:
  void start_run() {
    log_offset_ = task_log_size(task_);
    make_checkpoint_offset_short(task_);
    ++runs_;
    task_.start(90);
  }

  // One run killed at the planned moment; false when it ended first.
  bool run_and_kill(const KILL& kill) {
    // A SIGKILL leaves the machine's process (and a VBoxManage run) behind;
    // a run that ended before the kill must leave nothing.
    task_.expect_left_behind(-1);
    start_run();
    bool killed = false;
    if (wait_for_log_since(task_, log_offset_, phase_marker(kill.phase, ending_), 60)) {
      std::this_thread::sleep_for(std::chrono::duration<double>(kill.delay));
      killed = kill_task_process(task_, kill.crash ? SIGSEGV : SIGKILL);
    }
    const TASK_RESULT result = task_.finish();
    task_.expect_left_behind(0);
    // A crash inside the finish ends with the finish's status.
    if (killed && kill.crash && result.finish_file) killed = false;
    if (!killed || kill.crash) {
      // The crash handler powers the machine off: nothing is left running.
      EXPECT_EQ(result.left_behind, 0) << result.summary();
      EXPECT_TRUE(result.running_at_exit.empty()) << result.summary();
    }
    if (killed && kill.crash) {
      EXPECT_EQ(result.exit_status, 193) << result.summary();
      finish_run(result, false, true);
      return true;
    }
    finish_run(result, killed);
    return killed;
  }

  // The checks after every run, killed (SIGKILL), crashed (SIGSEGV) or
  // neither.
  void finish_run(const TASK_RESULT& result, bool killed, bool crashed = false) {
    SCOPED_TRACE("run " + std::to_string(runs_));
    std::optional<CHECKPOINT_VALUES> checkpoint = read_checkpoint_file(task_);
    if (had_checkpoint_) {
      // Once written, the file is always whole.
      ASSERT_TRUE(checkpoint) << task_.read("vbox_checkpoint.xml") << result.summary();
    }
    if (checkpoint) {
      EXPECT_GE(checkpoint->elapsed_time, last_elapsed_) << result.summary();
      last_elapsed_ = checkpoint->elapsed_time;
      had_checkpoint_ = true;
    }
    if (!killed && !crashed) {
      ended_ = result.sim_exit != SIM_KILLED_BY_SIGNAL_OUTCOME;
      final_ = result;
      return;
    }
    EXPECT_EQ(result.sim_exit, crashed ? SIM_EXIT_WITHOUT_FILE : SIM_KILLED_BY_SIGNAL_OUTCOME)
        << result.summary();
    // How much of the run's elapsed time the next start will not know of.
    double reached = largest_trickled_elapsed(result);
    if (reached >= 0 && checkpoint) {
      std::string log = task_log_since(task_, log_offset_);
      int offset = logged_checkpoint_offset(log);
      // Before a run's first checkpoint its random offset adds to the wait;
      // one pass for the request to be seen and one for the snapshot.
      double allowed = CHECKPOINT_INTERVAL + 2 +
                       (log.find("Checkpoint completed.") == std::string::npos ? offset : 0);
      double lost = reached - checkpoint->elapsed_time;
      if (lost > largest_loss_) largest_loss_ = lost;
      EXPECT_LE(lost, allowed) << "reached " << reached << ", checkpoint "
                               << checkpoint->elapsed_time << "\n"
                               << result.summary();
    }
  }

  // The simulator's outcome when the task was ended by a signal.
  static constexpr int SIM_KILLED_BY_SIGNAL_OUTCOME = 5;

  unsigned seed_;
  ENDING ending_;
  E2E_TASK task_;
  size_t log_offset_ = 0;
  int runs_ = 0;
  bool had_checkpoint_ = false;
  bool ended_ = false;
  double last_elapsed_ = 0;
  double largest_loss_ = 0;
  TASK_RESULT final_;
};

class CrashRestart : public ::testing::TestWithParam<unsigned> {};

TEST_P(CrashRestart, Trial) { CRASH_TRIAL(GetParam()).run(); }

// Twenty trials; under AddressSanitizer, which slows every process down,
// the first five (one of each phase first, and one more): the normal build
// runs them all, and the soak script runs any number in either build.
#if defined(__SANITIZE_ADDRESS__)
constexpr unsigned TRIALS = 5;
#else
constexpr unsigned TRIALS = 20;
#endif
INSTANTIATE_TEST_SUITE_P(Seed, CrashRestart, ::testing::Range(1u, TRIALS + 1));

// One trial of any seed, for the soak script: HW_CRASH_SEED=N.
TEST(CrashRestartSoak, DISABLED_Seed) {
  const char* seed = std::getenv("HW_CRASH_SEED");
  if (!seed) GTEST_SKIP() << "set HW_CRASH_SEED to run one trial (crash_restart_soak.sh)";
  CRASH_TRIAL(static_cast<unsigned>(std::strtoul(seed, nullptr, 10))).run();
}

}  // namespace

namespace {

// Killed in the clean-up after the guest had completed, when the disk image
// was already deleted: the restart used to rebuild the machine, fail to
// attach the missing disk and finish with VirtualBox's file error.
TEST(CrashRestartRegression, KilledInTheCleanUpAfterCompletionFinishesWithTheGuestsStatus) {
  NO_LEAK_CHECK_IN_CHILDREN no_leak_check;
  E2E_TASK task("killed_in_clean_up");
  task.job("<completion_trigger_file>finished</completion_trigger_file>");
  task.guest("0.5 write finished \"7\\n\"\n");
  task.start();
  ASSERT_TRUE(task.wait_for_log("Removing virtual disk drive from VirtualBox."));
  // In the wait that follows the removal.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(kill_task_process(task));
  TASK_RESULT killed = task.finish();
  ASSERT_FALSE(killed.finish_file) << killed.summary();
  ASSERT_FALSE(task.exists("vm_image.vdi"));

  TASK_RESULT result = task.run();
  EXPECT_EQ(result.exit_status, 7) << result.summary();
  EXPECT_EQ(result.finish_file, "7\n");
  EXPECT_FALSE(result.ran({"createvm"}));
  EXPECT_FALSE(result.ran({"startvm"}));
  task.expect_nothing_left();
}

// The same for the ends that finish without a completion file: the
// machine's disk image was gone, and the restart finished with VirtualBox's
// file error (or, past the duration, exited with 197). The outcome is on
// disk before the clean-up, and the restart finishes with it.
TEST(CrashRestartRegression, KilledInTheCleanUpOfAFinishWithoutCompletionFileFinishesWithZero) {
  struct {
    const char* name;
    const char* job;
    const char* guest;
    const char* end_line;
  } cases[] = {
      {"killed_after_shutdown", "", "3 exit\n", "Virtual machine exited."},
      {"killed_after_duration", "<job_duration>2</job_duration>", "", "VM Job Duration Reached."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NO_LEAK_CHECK_IN_CHILDREN no_leak_check;
    E2E_TASK task(c.name);
    task.job(c.job);
    task.guest(c.guest);
    task.start();
    ASSERT_TRUE(task.wait_for_log(c.end_line));
    ASSERT_TRUE(task.wait_for_log("Removing virtual disk drive from VirtualBox."));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(kill_task_process(task));
    TASK_RESULT killed = task.finish();
    ASSERT_FALSE(killed.finish_file) << killed.summary();
    ASSERT_FALSE(task.exists("vm_image.vdi"));

    TASK_RESULT result = task.run();
    EXPECT_EQ(result.exit_status, 0) << result.summary();
    EXPECT_EQ(result.finish_file, "0\n");
    EXPECT_TRUE(result.logged("ended it with status 0 and was stopped during the clean-up"));
    EXPECT_FALSE(result.ran({"createvm"}));
    EXPECT_FALSE(result.ran({"startvm"}));
    task.expect_nothing_left();
  }
}

// Killed while it created the machine: the restart used to take the
// registered, half-configured machine as it was (no disk, no shared
// folder), and the guest never came to its work.
TEST(CrashRestartRegression, KilledWhileCreatingTheMachineRebuildsItWhole) {
  NO_LEAK_CHECK_IN_CHILDREN no_leak_check;
  E2E_TASK task("killed_in_creation");
  task.job("<completion_trigger_file>finished</completion_trigger_file>");
  task.guest("0.5 write finished \"7\\n\"\n");
  task.faults("slow modifyvm 1 5\n");
  task.start();
  ASSERT_TRUE(task.wait_for_log("Setting Memory Size for VM."));
  ASSERT_TRUE(kill_task_process(task));
  TASK_RESULT killed = task.finish();
  ASSERT_FALSE(killed.finish_file) << killed.summary();

  TASK_RESULT result = task.run();
  EXPECT_EQ(result.exit_status, 7) << result.summary();
  EXPECT_TRUE(result.logged("NOTE: Removing the machine left unfinished by an interrupted start."));
  EXPECT_TRUE(result.ran({"createvm"}));
  task.expect_nothing_left();
}

}  // namespace
