// SHARED_WORD: one value shared between the main thread and the timer thread.
//
// The runtime's flags and counters are single words, each written whole by
// one thread and read by the other, with no lock around them. A plain int
// used that way is a data race in C++; SHARED_WORD makes each access atomic
// while reading and writing like the plain value (`if (status.suspended)`,
// `status.reread_app_info = 0`). A record of SHARED_WORDs copies field by
// field, each field read once.
//
// Threads: any thread, and signal handlers (the atomics used are lock-free).
#pragma once

#include <atomic>

template <typename T>
class SHARED_WORD {
 public:
  SHARED_WORD(T value = T()) : value_(value) {}
  SHARED_WORD(const SHARED_WORD& other) : value_(other.load()) {}
  SHARED_WORD& operator=(const SHARED_WORD& other) {
    store(other.load());
    return *this;
  }
  SHARED_WORD& operator=(T value) {
    store(value);
    return *this;
  }
  operator T() const { return load(); }

  T load() const { return value_.load(); }
  void store(T value) { value_.store(value); }
  // Stores the value and returns the one it replaced.
  T exchange(T value) { return value_.exchange(value); }

 private:
  static_assert(std::atomic<T>::is_always_lock_free);
  std::atomic<T> value_;
};
