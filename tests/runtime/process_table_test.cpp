// The /proc process table: stat lines, trees on a made-up /proc, and the
// real one.
#include "runtime/process_table.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <ctime>

#include "tests/support/temp_dir.h"

namespace {

// A stat line in the kernel's layout with the fields the table uses.
std::string stat_line(int pid, const std::string& name, int ppid, unsigned long user_ticks,
                      unsigned long kernel_ticks, int priority = 20) {
  return std::to_string(pid) + " (" + name + ") S " + std::to_string(ppid) +
         " 1 1 0 -1 4194560 100 0 7 0 " + std::to_string(user_ticks) + " " +
         std::to_string(kernel_ticks) + " 0 0 " + std::to_string(priority) +
         " 0 1 0 12345 1048576 50 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
}

TEST(ProcessTableTest, StatLines) {
  PROC_ENTRY entry;
  ASSERT_TRUE(parse_proc_stat_line(stat_line(42, "VBox Headless", 7, 250, 50, 39).c_str(), entry));
  EXPECT_EQ(42, entry.pid);
  EXPECT_EQ(7, entry.ppid);
  EXPECT_STREQ("VBox Headless", entry.command_name);
  EXPECT_DOUBLE_EQ(2.5, entry.user_seconds);
  EXPECT_DOUBLE_EQ(0.5, entry.kernel_seconds);
  EXPECT_EQ(107u, entry.fault_count);
  EXPECT_DOUBLE_EQ(1048576, entry.virtual_size);
  EXPECT_DOUBLE_EQ(50.0 * sysconf(_SC_PAGESIZE), entry.resident_size);
  EXPECT_TRUE(entry.low_priority);
  EXPECT_FALSE(entry.task_process);

  ASSERT_TRUE(parse_proc_stat_line(stat_line(43, "Quarn_Client", 1, 0, 0).c_str(), entry));
  EXPECT_TRUE(entry.task_process);
  EXPECT_FALSE(entry.low_priority);

  EXPECT_FALSE(parse_proc_stat_line("43 (short) S 1 1 1", entry));
  EXPECT_FALSE(parse_proc_stat_line("", entry));
}

class FakeProcTest : public testing::Test {
 protected:
  void add(int pid, const std::string& name, int ppid, unsigned long user, unsigned long kernel) {
    dir_.make_subdir(std::to_string(pid));
    dir_.write(std::to_string(pid) + "/stat", stat_line(pid, name, ppid, user, kernel));
  }
  void SetUp() override {
    // VM process 100 (1 s) with children 101 (10 s) and 102 (5 s, with
    // grandchild 103 of 2 s); 200 is unrelated.
    add(100, "VBoxHeadless", 1, 60, 40);
    add(101, "VBoxSVC", 100, 900, 100);
    add(102, "helper", 100, 500, 0);
    add(103, "grandchild", 102, 150, 50);
    add(200, "other", 1, 700, 0);
    dir_.make_subdir("self");
    dir_.write("uptime", "1 2\n");
    dir_.make_subdir("300");  // a process that ended during the scan
  }
  TEMP_DIR dir_;
  PROC_TABLE table_;
};

TEST_F(FakeProcTest, TreeCpuTimeAddsEveryDescendant) {
  ASSERT_EQ(0, procinfo_setup(table_, dir_.path().c_str()));
  EXPECT_EQ(5u, table_.size());
  EXPECT_DOUBLE_EQ(18, tree_cpu_time(table_, 100));
  EXPECT_TRUE(table_[103].task_process);
  EXPECT_FALSE(table_[200].task_process);
  ASSERT_EQ(0, procinfo_setup(table_, dir_.path().c_str()));
  EXPECT_DOUBLE_EQ(7, tree_cpu_time(table_, 102));
  EXPECT_DOUBLE_EQ(0, tree_cpu_time(table_, 999));
}

TEST_F(FakeProcTest, DescendantsDepthFirst) {
  ASSERT_EQ(0, procinfo_setup(table_, dir_.path().c_str()));
  std::vector<int> pids = {1, 2, 3};
  collect_descendants(table_, 100, pids);
  EXPECT_EQ((std::vector<int>{101, 102, 103}), pids);
  collect_descendants(table_, 999, pids);
  EXPECT_TRUE(pids.empty());
}

TEST(ProcessTableTest, UnreadableDirectoryGivesEmptyTable) {
  PROC_TABLE table;
  table[1] = PROC_ENTRY();
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, procinfo_setup(table, "/nonexistent/proc"));
  EXPECT_EQ("procinfo_setup(): can't open /proc\n", testing::internal::GetCapturedStderr());
  EXPECT_TRUE(table.empty());
}

TEST(ProcessTableTest, RealChildrenAreDescendants) {
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  std::vector<int> pids;
  // The child may take a moment to show up.
  for (int i = 0; i < 100 && std::find(pids.begin(), pids.end(), child) == pids.end(); i++) {
    descendant_pids(getpid(), pids);
    if (std::find(pids.begin(), pids.end(), child) == pids.end()) usleep(10000);
  }
  EXPECT_NE(pids.end(), std::find(pids.begin(), pids.end(), child));
  EXPECT_GE(process_tree_cpu_time(getpid()), 0.0);
  EXPECT_DOUBLE_EQ(0, process_tree_cpu_time(-5));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// A child and its grandchild that each burn some CPU and then wait, so
// that their times stand still while both readings are made.
TEST(ProcessTableTest, TreeWalkAgreesWithTheWholeTable) {
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  auto burn_then_wait = [&ready] {
    timespec start, now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
    do {
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    } while ((now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9 < 0.1);
    char byte = 1;
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    for (;;) pause();
  };
  pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);  // a group of their own, killed as one at the end
    if (fork() == 0) burn_then_wait();
    burn_then_wait();
  }
  setpgid(child, child);
  struct GROUP_KILLER {
    pid_t group;
    ~GROUP_KILLER() {
      kill(-group, SIGKILL);
      waitpid(group, nullptr, 0);
    }
  } killer{child};
  char bytes[2];
  ASSERT_EQ(2, read(ready[0], bytes, 1) + read(ready[0], bytes + 1, 1));
  usleep(20000);  // both are in pause() by now

  double walked = process_tree_cpu_time(child);
  PROC_TABLE table;
  procinfo_setup(table);
  double whole = tree_cpu_time(table, child);
  EXPECT_DOUBLE_EQ(whole, walked);
  EXPECT_GE(walked, 0.15);  // both processes counted
  EXPECT_DOUBLE_EQ(0, process_tree_cpu_time(-5));
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
