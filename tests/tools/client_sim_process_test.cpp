// The simulator binary end to end with small shell tasks: how it starts
// the task, what its exit status says, and that nothing outlives it
// (processes, the segment, the mapped file), whatever the task does.
#include <fcntl.h>
#include <signal.h>
#include <sys/shm.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "lib/file_helpers.h"
#include "lib/time_process.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/client_sim_support.h"

namespace {

class SimProcessTest : public ::testing::Test {
 protected:
  std::string slot() const { return work_.path() + "/slot"; }
  std::string transcript_path() const { return work_.path() + "/transcript.jsonl"; }

  // The simulator's arguments for a shell task running script.
  std::vector<std::string> args(const std::string& script,
                                std::vector<std::string> extra = {}) const {
    std::vector<std::string> all = {"--slot",          slot(),   "--transcript",
                                    transcript_path(), "--task", "/bin/sh"};
    all.insert(all.end(), extra.begin(), extra.end());
    all.insert(all.end(), {"--", "-c", script});
    return all;
  }

  int run(const std::string& script, std::vector<std::string> extra = {}) {
    return run_simulator(args(script, extra), work_.path(), 60);
  }

  std::vector<TRANSCRIPT_ENTRY> transcript() const { return read_transcript(transcript_path()); }

  // The one entry of that event; fails the test when there is not exactly one.
  TRANSCRIPT_ENTRY only(const std::string& event) const {
    const auto found = entries_of(transcript(), event);
    EXPECT_EQ(found.size(), 1u) << event;
    return found.empty() ? TRANSCRIPT_ENTRY() : found[0];
  }

  int pid_in(const std::string& name) const { return atoi(file_text(slot() + "/" + name).c_str()); }

  TEMP_DIR work_;
};

TEST_F(SimProcessTest, ExitStatusTellsTheTasksOutcome) {
  struct {
    const char* script;
    int code;
    const char* outcome;
    int status;  // -1: ended by a signal
  } cases[] = {
      {"echo 0 > quarn_finish_called; exit 0", 0, "finished", 0},
      {"printf '3\\nbad input\\nnotice\\n' > quarn_finish_called; exit 3", 1, "finished_with_error",
       3},
      {"printf '600\\nlater\\n' > quarn_temporary_exit; exit 0", 3, "temporary_exit", 0},
      {"exit 0", 4, "exit_without_file", 0},
      {"exit 193", 4, "exit_without_file", 193},
      {"kill -SEGV $$", 5, "killed_by_signal", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(run(c.script, {"--no-heartbeat"}), c.code);
    const TRANSCRIPT_ENTRY end = only("end");
    EXPECT_EQ(end.text("outcome"), c.outcome);
    EXPECT_EQ(end.number("exit_code"), c.code);
    const TRANSCRIPT_ENTRY exit = only("exit");
    if (c.status >= 0) {
      EXPECT_EQ(exit.number("status"), c.status);
    } else {
      EXPECT_EQ(exit.number("signal"), SIGSEGV);
    }
  }
  // The end files are in the transcript as the task wrote them, and the
  // next run starts without them.
  EXPECT_EQ(run("printf '3\\nbad input\\nnotice\\n' > quarn_finish_called; exit 3"), 1);
  EXPECT_EQ(only("finish_file").text("content"), "3\nbad input\nnotice\n");
  EXPECT_EQ(run("printf '600\\nlater\\n' > quarn_temporary_exit; exit 0"), 3);
  EXPECT_EQ(only("temporary_exit_file").text("content"), "600\nlater\n");
  EXPECT_TRUE(entries_of(transcript(), "finish_file").empty()) << "removed before the second run";
  EXPECT_EQ(only("start").items("removed"), (std::vector<std::string>{"quarn_finish_called"}));
}

TEST_F(SimProcessTest, TaskStartsCleanInItsSlot) {
  // Inherited state the task must not see: a blocked and an ignored signal
  // and an open descriptor without close-on-exec.
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigprocmask(SIG_BLOCK, &blocked, &old_mask);
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ignore, &old_action);
  const int stray_fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray_fd, 3);

  // The signal state as the task's program finds it at exec (grep changes
  // nothing of it, unlike a shell).
  std::vector<std::string> words = {"--slot", slot(), "--no-heartbeat", "--task",           "grep",
                                    "--",     "-E",   "^Sig(Blk|Ign)",  "/proc/self/status"};
  const int signals_code = run_simulator(words, work_.path());
  const std::string signals = file_text(work_.file("sim.stdout"));
  unlink(work_.file("sim.stdout").c_str());
  const int code = run(
      // First, before a redirection of the shell's own makes it save a
      // descriptor: the listing goes to the simulator's standard output.
      "ls /proc/$$/fd; cat /proc/$$/stat > stat.txt; pwd > pwd.txt; read line; echo \"[$line]\" > "
      "stdin.txt;"
      " echo \"$QUARN_TEST_VALUE\" > env.txt; echo 0 > quarn_finish_called",
      {"--env", "QUARN_TEST_VALUE=x y"});

  close(stray_fd);
  sigaction(SIGUSR2, &old_action, nullptr);
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  EXPECT_EQ(signals_code, 4) << "grep exits 0 without writing an end file";
  EXPECT_EQ(signals, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  ASSERT_EQ(code, 0);

  std::istringstream stat(file_text(slot() + "/stat.txt"));
  std::string pid, name, state, ppid, group;
  stat >> pid >> name >> state >> ppid >> group;
  EXPECT_EQ(group, pid) << "the task leads its own process group";
  EXPECT_EQ(pid, std::to_string(static_cast<int>(only("task_started").number("pid"))));
  EXPECT_EQ(file_text(work_.file("sim.stdout")), "0\n1\n2\n");
  EXPECT_EQ(file_text(slot() + "/pwd.txt"), slot() + "\n");
  EXPECT_EQ(file_text(slot() + "/stdin.txt"), "[]\n");
  EXPECT_EQ(file_text(slot() + "/env.txt"), "x y\n");
}

TEST_F(SimProcessTest, ProcessesTheTaskLeavesAreEnded) {
  // One in the task's group, one in a session of its own, one that ignores
  // SIGTERM, and one that ends by itself soon after the task; the task
  // itself finishes normally. The at-exit check sees the world as the task
  // left it, before anything is killed.
  ASSERT_EQ(run("sleep 100 & echo $! > group.pid; setsid sleep 100 & echo $! > session.pid;"
                " (trap '' TERM; exec sleep 100) & echo $! > stubborn.pid;"
                " sleep 0.5 & sleep 0.2; echo 0 > quarn_finish_called",
                {"--at-exit", "kill -0 $(cat session.pid) && echo session alive; exit 3"}),
            0);
  for (const char* name : {"group.pid", "session.pid", "stubborn.pid"}) {
    const int pid = pid_in(name);
    ASSERT_GT(pid, 0) << name;
    EXPECT_FALSE(process_exists(pid)) << name;
  }
  const TRANSCRIPT_ENTRY check = only("at_exit");
  EXPECT_EQ(check.text("output"), "session alive\n");
  EXPECT_EQ(check.number("status"), 3);
  const TRANSCRIPT_ENTRY cleanup = only("cleanup");
  EXPECT_EQ(cleanup.number("left_behind_processes"), 3);
  const std::vector<std::string> killed = cleanup.items("left_behind");
  ASSERT_EQ(killed.size(), 3u);
  EXPECT_EQ(killed[0].substr(killed[0].find(' ')), " sleep");
}

TEST_F(SimProcessTest, HangingTaskIsEndedAtTheTimeLimit) {
  struct {
    const char* script;
    int signal;
    bool killed;  // SIGTERM was not enough
  } cases[] = {
      {"echo $$ > task.pid; sleep 100", SIGTERM, false},
      {"trap '' TERM; echo $$ > task.pid; while :; do sleep 1; done", SIGKILL, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const double start = now_seconds();
    EXPECT_EQ(run(c.script, {"--time-limit", "1", "--kill-grace", "0.5"}), 6);
    EXPECT_LT(now_seconds() - start, 5);
    EXPECT_EQ(only("exit").number("signal"), c.signal);
    EXPECT_EQ(entries_of(transcript(), "kill").size(), c.killed ? 1u : 0u);
    EXPECT_EQ(only("end").text("outcome"), "time_limit");
    // The task's own log says why it stopped, as the transcript does.
    const std::string why =
        "the simulator's time limit of 1 s was reached (--time-limit): the task is ended";
    EXPECT_EQ(only("time_limit").text("why"), why);
    EXPECT_NE(file_text(slot() + "/stderr.txt").find("quarn_client_sim: " + why + ".\n"),
              std::string::npos);
    EXPECT_FALSE(process_exists(pid_in("task.pid")));
    EXPECT_FALSE(segment_exists(static_cast<int>(only("start").number("shm_key"))));
  }
}

TEST_F(SimProcessTest, InterruptedSimulatorEndsTheTask) {
  SIM_PROCESS sim(args("echo $$ > task.pid; sleep 100"), work_.path());
  ASSERT_GE(wait_for_text(slot() + "/task.pid", "\n", 10), 0);
  kill(sim.pid(), SIGTERM);
  ASSERT_TRUE(sim.wait(10));
  EXPECT_EQ(sim.exit_code(), 7);
  EXPECT_FALSE(process_exists(pid_in("task.pid")));
  EXPECT_EQ(only("interrupted").number("signal"), SIGTERM);
  EXPECT_NE(file_text(slot() + "/stderr.txt")
                .find("quarn_client_sim: the simulator was interrupted (" +
                      std::string(strsignal(SIGTERM)) + "): the task is ended.\n"),
            std::string::npos);
  EXPECT_FALSE(segment_exists(static_cast<int>(only("start").number("shm_key"))));
}

TEST_F(SimProcessTest, MissingDirectoriesOfTheTranscriptAndTheProjectAreMade) {
  const std::string transcript = work_.path() + "/reports/today/transcript.jsonl";
  const std::string project = work_.path() + "/projects/example.org";
  EXPECT_EQ(run_simulator({"--slot", slot(), "--transcript", transcript, "--project-dir", project,
                           "--task", "/bin/sh", "--", "-c", "echo 0 > quarn_finish_called"},
                          work_.path(), 60),
            0);
  EXPECT_EQ(entries_of(read_transcript(transcript), "end").size(), 1u);
  EXPECT_TRUE(is_directory(project.c_str()));
}

TEST_F(SimProcessTest, TaskDiesWithAKilledSimulator) {
  SIM_PROCESS sim(args("echo $$ > task.pid; exec sleep 100"), work_.path());
  ASSERT_GE(wait_for_text(slot() + "/task.pid", "\n", 10), 0);
  const int task = pid_in("task.pid");
  kill(sim.pid(), SIGKILL);
  ASSERT_TRUE(sim.wait(10));
  // Only init reaps the task now, whenever it gets round to it: a zombie
  // counts as ended.
  double waited = 0;
  while (process_running(task) && waited < 5) {
    usleep(20000);
    waited += 0.02;
  }
  EXPECT_FALSE(process_running(task));
  if (process_running(task)) kill(task, SIGKILL);
  // The killed simulator could not remove its segment.
  const int key = static_cast<int>(only("start").number("shm_key"));
  shmctl(shmget(key, 0, 0), IPC_RMID, nullptr);
}

TEST_F(SimProcessTest, TaskThatCannotStartIsASetupFailure) {
  for (const char* task : {"/no/such/program", "no_such_program_in_path"}) {
    SCOPED_TRACE(task);
    std::vector<std::string> words = {"--slot",          slot(),   "--transcript",
                                      transcript_path(), "--task", task};
    EXPECT_EQ(run_simulator(words, work_.path()), 8);
    EXPECT_NE(only("setup_failed").text("error").find("no"), std::string::npos);
    EXPECT_EQ(only("end").text("outcome"), "setup_failed");
    EXPECT_FALSE(segment_exists(static_cast<int>(only("start").number("shm_key"))));
  }
  // A file that cannot be placed fails before anything is created.
  std::vector<std::string> words = {
      "--slot", slot(),      "--transcript", transcript_path(),
      "--task", "/bin/true", "--file",       work_.file("missing.xml")};
  EXPECT_EQ(run_simulator(words, work_.path()), 8);
  EXPECT_TRUE(entries_of(transcript(), "start").empty());
}

TEST_F(SimProcessTest, BadCommandLineStartsNothing) {
  EXPECT_EQ(
      run_simulator({"--slot", slot(), "--schedule", "1:fly", "--task", "/bin/true"}, work_.path()),
      2);
  EXPECT_NE(file_text(work_.file("sim.stderr")).find("unknown action"), std::string::npos);
  EXPECT_NE(access(slot().c_str(), F_OK), 0);
  EXPECT_EQ(run_simulator({"--help"}, work_.path()), 0);
  EXPECT_NE(file_text(work_.file("sim.stdout")).find("Usage: quarn_client_sim"), std::string::npos);
}

TEST_F(SimProcessTest, SegmentCanBeTheMappedFile) {
  ASSERT_EQ(run("wc -c < quarn_mmap_file > size.txt; grep shm_key init_data.xml > key.txt;"
                " echo 0 > quarn_finish_called",
                {"--shm-key", "-1"}),
            0);
  EXPECT_EQ(atoi(file_text(slot() + "/size.txt").c_str()), 8192);
  EXPECT_EQ(file_text(slot() + "/key.txt"), "<shm_key>-1</shm_key>\n");
  EXPECT_NE(access((slot() + "/quarn_mmap_file").c_str(), F_OK), 0) << "removed at the end";
}

TEST_F(SimProcessTest, TranscriptCanGoToStandardOutput) {
  std::vector<std::string> words = {
      "--slot", slot(),    "--transcript", "-",  "--no-heartbeat",
      "--task", "/bin/sh", "--",           "-c", "echo task-output; echo 0 > quarn_finish_called"};
  ASSERT_EQ(run_simulator(words, work_.path()), 0);
  const std::vector<TRANSCRIPT_ENTRY> entries = read_transcript(work_.file("sim.stdout"));
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().event(), "end");
  EXPECT_NE(file_text(work_.file("sim.stderr")).find("task-output"), std::string::npos);
}

}  // namespace
