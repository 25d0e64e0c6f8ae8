// A TASK_END for tests of the task driver: records each end of the task
// instead of ending the process, so that the driver's code returns and the
// test examines the end.
//
//   FAKE_TASK_END end;
//   ... run the driver ...
//   ASSERT_EQ(end.endings.size(), 1u);
//   EXPECT_EQ(end.last().kind, FAKE_TASK_END::TEMPORARY_EXIT);
//
// Threads: the test's thread only.
#pragma once

#include <string>
#include <vector>

#include "driver/task_end.h"

class FAKE_TASK_END : public TASK_END {
 public:
  enum KIND { FINISH, FINISH_WITH_NOTICE, TEMPORARY_EXIT };

  struct ENDING {
    KIND kind;
    int value;         // the status, or the delay of a temporary exit
    bool has_text;     // a message or reason was given
    std::string text;  // the message or reason
    bool notice;
  };

  void finish(int status) override { endings.push_back({FINISH, status, false, "", false}); }
  void finish_with_notice(int status, const std::string& message, bool notice) override {
    endings.push_back({FINISH_WITH_NOTICE, status, true, message, notice});
  }
  void exit_temporarily(int delay, const char* reason, bool notice) override {
    endings.push_back({TEMPORARY_EXIT, delay, reason != nullptr, reason ? reason : "", notice});
  }

  bool ended() const { return !endings.empty(); }
  // The last end; only valid when ended().
  const ENDING& last() const { return endings.back(); }

  std::vector<ENDING> endings;
};
