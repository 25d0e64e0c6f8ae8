// Load: many tasks at once on one host, each in its own slot under its own
// client simulator, all against one VirtualBox (one substitute state, one
// VBOX_USER_HOME) whose lock they contend for with every command, taking
// checkpoint snapshots as they go. Every task must finish with its own
// guest's status and leave no machine, medium or VM process behind.
//
// The test command runs 16 tasks; HW_LOAD_TASKS=N (load.sh N) runs N.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_task.h"
#include "tests/e2e/reliability_support.h"
#include "tests/support/temp_dir.h"

namespace {

int task_count() {
  const char* count = std::getenv("HW_LOAD_TASKS");
  int n = count ? std::atoi(count) : 16;
  return n > 0 ? n : 16;
}

// The status task i's guest ends with: each its own, so that no task can
// pass with another's result.
int guest_status(int i) { return 10 + i % 200; }

TEST(LoadE2E, ManyTasksShareOneVirtualBox) {
  const int count = task_count();
  TEMP_DIR shared_home("hw_load_vbox_");
  std::vector<std::unique_ptr<E2E_TASK>> tasks;
  for (int i = 0; i < count; ++i) {
    auto task = std::make_unique<E2E_TASK>("load_" + std::to_string(i));
    // The task's own VirtualBox home becomes a link to the shared one.
    ASSERT_EQ(rmdir(task->vbox_home().c_str()), 0);
    ASSERT_EQ(symlink(shared_home.path().c_str(), task->vbox_home().c_str()), 0);
    task->job(
        "<completion_trigger_file>finished</completion_trigger_file>"
        "<minimum_checkpoint_interval>1</minimum_checkpoint_interval>");
    std::ostringstream script;
    script << "0 guestlog booting\n0.2 burn 0.2\n6 write finished \"" << guest_status(i)
           << "\\n\"\n";
    task->guest(script.str());
    task->client_options = {"--checkpoint-period", "1"};
    tasks.push_back(std::move(task));
  }

  auto start = std::chrono::steady_clock::now();
  for (auto& task : tasks) {
    make_checkpoint_offset_short(*task);
    task->start(300);
  }
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    TASK_RESULT result = tasks[i]->finish();
    bool right = result.exit_status == guest_status(i) &&
                 result.finish_file == std::to_string(guest_status(i)) + "\n";
    if (!right) ++failures;
    EXPECT_TRUE(right) << "task " << i << ": " << result.summary();
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Every task's commands went into the one command log.
  std::istringstream log(shared_home.read("vboxmanage_commands.log"));
  int commands = 0;
  int snapshots = 0;
  for (std::string line; std::getline(log, line);) {
    ++commands;
    if (line.find("\"snapshot\"") != std::string::npos &&
        line.find("\"take\"") != std::string::npos) {
      ++snapshots;
    }
  }
  std::printf(
      "load: %d tasks on one VirtualBox, %.1f s wall, %d failed, %d VBoxManage runs, "
      "%d snapshots\n",
      count, wall, failures, commands, snapshots);
  RecordProperty("tasks", count);
  RecordProperty("wall_seconds", std::to_string(wall));
  RecordProperty("failures", failures);
  // The shared state has nothing left of any of them.
  tasks[0]->expect_nothing_left();
  for (auto& task : tasks) EXPECT_TRUE(task->vm_processes().empty());
}

}  // namespace
