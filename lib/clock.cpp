// The real clock behind the CLOCK seam.
#include "lib/clock.h"

#include <cerrno>
#include <ctime>
#include <sys/time.h>

namespace {

struct REAL_CLOCK final : CLOCK {
  double now() override {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
  }

  void sleep(double seconds) override {
    if (!(seconds > 0)) return;
    timespec wanted;
    wanted.tv_sec = static_cast<time_t>(seconds);
    wanted.tv_nsec = static_cast<long>((seconds - wanted.tv_sec) * 1e9);
    timespec remaining;
    // The 0.1-second SIGALRM of the runtime interrupts sleeps constantly;
    // carry on with what is left.
    while (nanosleep(&wanted, &remaining) == -1 && errno == EINTR) {
      wanted = remaining;
    }
  }
};

}  // namespace

CLOCK& real_clock() {
  static REAL_CLOCK clock;
  return clock;
}
