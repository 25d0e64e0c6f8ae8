// The wrapper's log line: prefix, message, newline, on standard error.
#include "task/wrapper_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace {

// Captures what wrapper_log writes, in a time zone five hours behind UTC so
// that local time and UTC differ.
class WrapperLog : public testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("TZ");
    if (old) old_tz_ = old;
    had_tz_ = old != nullptr;
    setenv("TZ", "XST+5", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // Runs log with stderr captured; returns its result.
  int log_captured(const std::function<int()>& log) {
    testing::internal::CaptureStderr();
    before_ = time(nullptr);
    int result = log();
    after_ = time(nullptr);
    out_ = testing::internal::GetCapturedStderr();
    return result;
  }

  // The whole output is one line with the message (the second may have
  // turned between the clock reads).
  void expect_line(const std::string& message) {
    EXPECT_TRUE(out_ == prefix_at(before_) + message + "\n" ||
                out_ == prefix_at(after_) + message + "\n")
        << "got      " << out_ << "expected " << prefix_at(before_) + message;
  }

  std::string out_;

 private:
  static std::string prefix_at(time_t t) {
    struct tm local;
    localtime_r(&t, &local);
    char when[64];
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(when) + " (" + std::to_string(getpid()) + "): ";
  }

  bool had_tz_ = false;
  std::string old_tz_;
  time_t before_ = 0, after_ = 0;
};

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#pragma GCC diagnostic ignored "-Wformat-security"

TEST_F(WrapperLog, LineHasLocalTimePidAndMessage) {
  int result = log_captured(
      [] { return wrapper_log("Detected: Minimum checkpoint interval (%f seconds).", 600.0); });
  std::string message = "Detected: Minimum checkpoint interval (600.000000 seconds).";
  EXPECT_EQ(result, static_cast<int>(message.size()));
  expect_line(message);
}

TEST_F(WrapperLog, MultiLineMessageGetsOnePrefix) {
  int result = log_captured([] { return wrapper_log("NOTE: first\nsecond\nthird"); });
  EXPECT_EQ(result, 24);
  expect_line("NOTE: first\nsecond\nthird");
}

TEST_F(WrapperLog, NullFormatWritesNothing) {
  EXPECT_EQ(log_captured([] { return wrapper_log(nullptr); }), 0);
  EXPECT_EQ(out_, "");
}

TEST_F(WrapperLog, EmptyFormatWritesPrefixAndNewline) {
  EXPECT_EQ(log_captured([] { return wrapper_log(""); }), 0);
  expect_line("");
}

#pragma GCC diagnostic pop
