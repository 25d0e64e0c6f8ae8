// The task driver's world for one test: a fresh slot directory as the
// current directory, a fake clock, a fake VM control object, a fake
// runtime and fake ends of the task, wired into one TASK_CONTEXT. Verbs
// let a test say what happens (the guest writes a file, the client
// suspends, time passes) and run passes of the supervision loop.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_clock.h"
#include "tests/support/fake_task_end.h"
#include "tests/support/fake_task_runtime.h"
#include "tests/support/fake_vbox.h"
#include "tests/support/slot_directory.h"
#include "driver/run_state.h"
#include "driver/supervision_loop.h"

// Members are public so that tables of cases can set the world up through
// plain functions.
class DriverTest : public SlotDirectoryTest {
 public:
  DriverTest() { vm.reports("running"); }

  // The guest writes shared/name.
  void guest_writes(const std::string& name, const std::string& content) {
    if (!exists("shared")) slot_.make_subdir("shared");
    write_file("shared/" + name, content);
  }
  // Sets the modification time of shared/name (seconds since the epoch).
  void guest_touches(const std::string& name, time_t mtime) {
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, slot_.file("shared/" + name).c_str(), times, 0), 0);
  }

  // Runs passes until one ends the task or count passes have run; returns
  // the number of passes run.
  int run_passes(int count) {
    for (int i = 1; i <= count; ++i) {
      if (supervision_pass(context) == PASS_RESULT::TASK_ENDED) return i;
    }
    return count;
  }
  // Runs passes until the task ends (at most limit); the pass that ended it.
  int run_until_end(int limit = 100000) {
    int passes = run_passes(limit);
    EXPECT_TRUE(end.ended()) << "the task did not end within " << limit << " passes";
    return passes;
  }

  RUNTIME_STATUS& status() { return runtime.status(); }

  // The last count things the driver asked of the machine (poll_state left
  // out), in order.
  std::vector<std::string> last_actions(size_t count) const {
    std::vector<std::string> all = vm.actions();
    if (all.size() > count) all.erase(all.begin(), all.end() - count);
    return all;
  }

  // The single end of the task; fails the test when there is not exactly one.
  const FAKE_TASK_END::ENDING& the_end() {
    EXPECT_EQ(end.endings.size(), 1u);
    static const FAKE_TASK_END::ENDING none{FAKE_TASK_END::FINISH, -99999, false, "", false};
    return end.endings.empty() ? none : end.endings.front();
  }

  // Expects exactly one end of the task, of this kind, value (status or
  // delay), text (message or reason; nullopt: none given) and notice flag.
  void expect_end(FAKE_TASK_END::KIND kind, int value, const std::optional<std::string>& text,
                  bool notice) {
    const FAKE_TASK_END::ENDING& ending = the_end();
    EXPECT_EQ(ending.kind, kind);
    EXPECT_EQ(ending.value, value);
    EXPECT_EQ(ending.has_text, text.has_value());
    if (text) {
      EXPECT_EQ(ending.text, *text);
    }
    EXPECT_EQ(ending.notice, notice);
  }

  FAKE_CLOCK clock;
  FAKE_VBOX vm{&clock};
  FAKE_TASK_RUNTIME runtime;
  FAKE_TASK_END end;
  RUN_STATE run;
  TASK_CONTEXT context{vm, run, runtime, runtime.status(), clock, end};
};

// Collects what the code under test writes to standard error (the task's
// log) from its construction until its text is first asked for.
class CAPTURED_LOG {
 public:
  CAPTURED_LOG() { testing::internal::CaptureStderr(); }
  ~CAPTURED_LOG() {
    if (!taken_) testing::internal::GetCapturedStderr();
  }
  CAPTURED_LOG(const CAPTURED_LOG&) = delete;
  CAPTURED_LOG& operator=(const CAPTURED_LOG&) = delete;
  // Ends the capture and returns the text (once).
  const std::string& text() {
    if (!taken_) {
      text_ = testing::internal::GetCapturedStderr();
      taken_ = true;
    }
    return text_;
  }
  bool has(const std::string& line_part) { return text().find(line_part) != std::string::npos; }
  int count(const std::string& line_part) {
    int n = 0;
    for (size_t at = text().find(line_part); at != std::string::npos;
         at = text().find(line_part, at + 1)) {
      ++n;
    }
    return n;
  }

 private:
  bool taken_ = false;
  std::string text_;
};
