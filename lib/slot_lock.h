// The exclusive lock file that keeps a second copy of the task out of the
// same slot directory: an advisory fcntl write lock on the whole file, held
// for as long as the descriptor is open. A lock between processes, not
// between threads; one instance per process.
#pragma once

struct SLOT_LOCK {
  int fd = -1;          // the lock file's descriptor, -1 while none is open
  bool locked = false;  // the write lock is held

  SLOT_LOCK() = default;
  // Closes the descriptor if one is open (which drops the lock); the lock
  // file itself stays.
  ~SLOT_LOCK();
  SLOT_LOCK(const SLOT_LOCK&) = delete;
  SLOT_LOCK& operator=(const SLOT_LOCK&) = delete;

  // Opens (creating, mode 0664 under the umask) path if no descriptor is open
  // yet, then takes the write lock without waiting. Returns 0; ERR_OPEN when
  // the file cannot be opened (fd stays -1); ERR_FCNTL when another process
  // holds the lock (the descriptor stays open, so a later call only retries
  // the lock).
  int acquire(const char* path);

  // Closes the descriptor, deletes the lock file at path (result ignored) and
  // marks the lock released. Returns 0.
  int release(const char* path);
};
