// The clock and sleeping, behind one narrow seam.
//
// Code with long waits (the supervision loop, retries, the 300-second waits)
// takes a CLOCK* at construction or as an argument instead of calling the
// system directly, so that tests can drive it in fake time: a fake clock
// only moves when something sleeps, and a simulated day runs in
// milliseconds. The program itself uses real_clock().
//
// Threads: real_clock() may be used from any thread. Fakes are used from the
// test's thread only.
#pragma once

struct CLOCK {
  virtual ~CLOCK() = default;
  // Seconds since the epoch, with sub-second resolution.
  virtual double now() = 0;
  // Sleeps for the given number of seconds; zero or less returns at once.
  virtual void sleep(double seconds) = 0;
};

// The process's real clock: gettimeofday and nanosleep (resumed after a
// signal until the whole time has passed).
CLOCK& real_clock();
