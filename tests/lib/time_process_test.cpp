// Clock, sleeping, process liveness and kill, whole-file reads.
#include "lib/time_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <limits>

#include "lib/error_codes.h"
#include "tests/support/temp_dir.h"

namespace {

// A child that has exited and been reaped: its id is, for the moment, not
// in use.
int id_of_a_finished_process() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

void ignore_alarm(int) {}

}  // namespace

TEST(NowSeconds, FollowsTheSystemClockWithFractions) {
  double before = static_cast<double>(time(nullptr));
  double now = now_seconds();
  EXPECT_GE(now, before);
  EXPECT_LT(now, before + 2);
  double later = now_seconds();
  EXPECT_GE(later, now);
}

TEST(SleepSeconds, ServesTheTimeDespiteSignals) {
  // A 20 ms interval timer interrupts every usleep; the sleep must resume
  // for what is left instead of returning early.
  struct sigaction action = {};
  action.sa_handler = ignore_alarm;
  struct sigaction old_action;
  ASSERT_EQ(sigaction(SIGALRM, &action, &old_action), 0);
  itimerval timer = {{0, 20000}, {0, 20000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
  double start = now_seconds();
  sleep_seconds(0.2);
  double elapsed = now_seconds() - start;
  itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old_action, nullptr);
  EXPECT_GE(elapsed, 0.185);
  EXPECT_LT(elapsed, 1.0);
}

TEST(SleepSeconds, ZeroReturnsAtOnce) {
  double start = now_seconds();
  sleep_seconds(0);
  EXPECT_LT(now_seconds() - start, 0.1);
}

TEST(ProcessAlive, OwnIdIsAliveAFinishedOneIsNot) {
  EXPECT_TRUE(process_alive(getpid()));
  EXPECT_FALSE(process_alive(id_of_a_finished_process()));
}

TEST(ProcessAlive, IdsOfGroupsAreNoProcess) {
  EXPECT_FALSE(process_alive(0));
  EXPECT_FALSE(process_alive(-1));
}

TEST(KillProcess, KillsAndTreatsAGoneProcessAsKilled) {
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_EQ(kill_process(child), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(kill_process(id_of_a_finished_process()), 0);
}

TEST(KillProcess, RegressionUnknownIdDoesNotKillOwnGroup) {
  // A VM whose process id was never found has id 0; kill(0, SIGKILL) would
  // take this process (and its group) down. Run the call in a child that
  // leads a group of its own, so a regression cannot hurt the test runner.
  pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    _exit(kill_process(0) == ERR_KILL ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was killed";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ReadWholeFile, WholeHeadAndTail) {
  TEMP_DIR dir;
  std::string content;
  for (int i = 0; i < 10000; i++) content += static_cast<char>('a' + i % 26);
  std::string path = dir.write("log.txt", content);
  std::string text = "old";
  EXPECT_EQ(read_whole_file(path.c_str(), text), 0);
  EXPECT_EQ(text, content);
  EXPECT_EQ(read_whole_file(path.c_str(), text, 4096, true), 0);
  EXPECT_EQ(text, content.substr(10000 - 4096));
  EXPECT_EQ(read_whole_file(path.c_str(), text, 4096, false), 0);
  EXPECT_EQ(text, content.substr(0, 4096));
  EXPECT_EQ(read_whole_file(path.c_str(), text, 20000, true), 0);
  EXPECT_EQ(text, content);
}

TEST(ReadWholeFile, StopsAtNulAndReportsMissingFileAsNotFound) {
  TEMP_DIR dir;
  std::string path = dir.write("nul.txt", std::string("ab\0cd", 5));
  std::string text;
  EXPECT_EQ(read_whole_file(path.c_str(), text), 0);
  EXPECT_EQ(text, "ab");
  std::string empty_path = dir.write("empty.txt", "");
  EXPECT_EQ(read_whole_file(empty_path.c_str(), text), 0);
  EXPECT_EQ(text, "");
  text = "stale";
  EXPECT_EQ(read_whole_file(dir.file("missing").c_str(), text), ERR_NOT_FOUND);
  EXPECT_EQ(text, "");
}

TEST(IsFiniteNumber, InfinitiesAndNanAreNot) {
  EXPECT_TRUE(is_finite_number(0.0));
  EXPECT_TRUE(is_finite_number(-1e308));
  EXPECT_TRUE(is_finite_number(std::numeric_limits<double>::denorm_min()));
  EXPECT_FALSE(is_finite_number(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(is_finite_number(-std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(is_finite_number(std::nan("")));
}
