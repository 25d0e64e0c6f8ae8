// A file descriptor closed when its owner goes, on every path.
//
// Threads: one owner at a time.
#pragma once

#include <unistd.h>

class OWNED_FD {
 public:
  explicit OWNED_FD(int fd = -1) : fd_(fd) {}
  ~OWNED_FD() { reset(); }
  OWNED_FD(const OWNED_FD&) = delete;
  OWNED_FD& operator=(const OWNED_FD&) = delete;

  // The descriptor, -1 when none is owned.
  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor owned (if any) and owns fd instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};
