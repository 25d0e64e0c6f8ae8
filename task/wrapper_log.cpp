// wrapper_log: the timestamped log line of the task driver and the
// hypervisor control, on standard error.
#include "task/wrapper_log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <unistd.h>

int wrapper_log(const char* format, ...) {
  if (!format) return 0;
  time_t now = time(nullptr);
  char when[256];
  struct tm local;
  if (localtime_r(&now, &local) == nullptr ||
      strftime(when, 255, "%Y-%m-%d %H:%M:%S", &local) == 0) {
    when[0] = '\0';
  }
  fprintf(stderr, "%s (%d): ", when, static_cast<int>(getpid()));
  va_list args;
  va_start(args, format);
  int n = vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
  return n;
}
