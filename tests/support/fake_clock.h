// A clock for tests that only moves when something sleeps on it or the test
// advances it, so that code with long waits runs in fake time: a simulated
// day passes in milliseconds.
//
// Every sleep is recorded, in order, for the test to inspect.
//
// Threads: the test's thread only.
#pragma once

#include <vector>

#include "lib/clock.h"

class FAKE_CLOCK : public CLOCK {
 public:
  // A clock that starts at start_time (seconds since the epoch).
  explicit FAKE_CLOCK(double start_time = 1.6e9) : time_(start_time) {}

  // The fake time.
  double now() override { return time_; }
  // Records the request and moves the time on by it (a request of zero or
  // less is recorded but does not move the time).
  void sleep(double seconds) override {
    sleeps_.push_back(seconds);
    if (seconds > 0) time_ += seconds;
  }

  // Moves the time on by seconds without recording a sleep.
  void advance(double seconds) { time_ += seconds; }
  // Sets the time.
  void set_time(double t) { time_ = t; }

  // Every sleep requested so far, in order.
  const std::vector<double>& sleeps() const { return sleeps_; }
  // The sum of the sleeps requested so far (positive ones).
  double total_slept() const {
    double sum = 0;
    for (double s : sleeps_) {
      if (s > 0) sum += s;
    }
    return sum;
  }

 private:
  double time_;
  std::vector<double> sleeps_;
};
