// Writes the time (seconds since the epoch, nanosecond digits) into FILE,
// then becomes PROGRAM: the moment just before a process's exec, taken
// without tracing it.
//
//   stamp_exec FILE PROGRAM [ARG...]
//
// Threads: one.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: stamp_exec FILE PROGRAM [ARG...]\n");
    return 2;
  }
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  char text[64];
  int length =
      snprintf(text, sizeof text, "%lld.%09ld\n", static_cast<long long>(now.tv_sec), now.tv_nsec);
  int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, text, static_cast<size_t>(length)) != length) {
    perror("stamp_exec");
    return 1;
  }
  close(fd);
  execv(argv[2], argv + 2);
  perror("stamp_exec: exec");
  return 127;
}
