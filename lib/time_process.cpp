// Wall clock, sleeping, processes and whole-file reads.
#include "lib/time_process.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/time.h>
#include <unistd.h>

#include "lib/error_codes.h"
#include "lib/file_helpers.h"

double now_seconds() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec + tv.tv_usec / 1000000.0;
}

void sleep_seconds(double x) {
  // The deadline is a little short of the full time so that the last pass
  // does not sleep again for a few microseconds of scheduling noise.
  double deadline = now_seconds() + x - 0.01;
  double remaining = x;
  do {
    if (remaining >= 1) {
      sleep(static_cast<unsigned>(remaining));
    } else {
      // Under a second: no remainder to take, and no call into libm (the
      // release build then links no libm, whose pages cost ~380 KiB of
      // resident memory).
      usleep(static_cast<useconds_t>(remaining > 0 ? remaining * 1000000 : 0));
    }
    remaining = deadline - now_seconds();
  } while (remaining > 0);
}

bool process_alive(int pid) {
  // 0 and negative ids name process groups (or every process), not one
  // process; kill() would answer for the group.
  if (pid <= 0) return false;
  if (kill(pid, 0) == 0) return true;
  return errno != ESRCH;
}

int kill_process(int pid) {
  // An unknown id (0) must not become kill(0, SIGKILL), which would kill our
  // own process group, nor -1, which kills every process we may signal.
  if (pid <= 0) return ERR_KILL;
  if (kill(pid, SIGKILL) == 0 || errno == ESRCH) return 0;
  return ERR_KILL;
}

int read_whole_file(const char* path, std::string& text, size_t max_bytes, bool take_tail) {
  text.clear();
  double size_in_bytes;
  int retval = file_size(path, size_in_bytes);
  if (retval) return retval;
  FILE* f = fopen(path, "rb");
  if (!f) return ERR_FOPEN;
  size_t size = static_cast<size_t>(size_in_bytes);
  if (max_bytes && size > max_bytes) {
    if (take_tail) fseeko(f, static_cast<off_t>(size - max_bytes), SEEK_SET);
    size = max_bytes;
  }
  char* block = static_cast<char*>(malloc(size + 1));
  if (!block) {
    fclose(f);
    return ERR_MALLOC;
  }
  size_t n = fread(block, 1, size, f);
  block[n] = '\0';
  fclose(f);
  text = block;
  free(block);
  return 0;
}

bool is_finite_number(double x) { return std::isfinite(x); }
