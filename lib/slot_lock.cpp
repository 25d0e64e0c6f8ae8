// SLOT_LOCK: an fcntl write lock on the slot's lock file.
#include "lib/slot_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include "lib/error_codes.h"
#include "lib/file_helpers.h"

// Holds an fcntl write lock that lives only as long as its descriptor, so acquire() keeps the file
// open and both release() and the destructor drop the lock by closing it.
SLOT_LOCK::~SLOT_LOCK() {
  if (fd >= 0) ::close(fd);
}

int SLOT_LOCK::acquire(const char* path) {
  if (fd < 0) {
    fd = open(path, O_CREAT | O_WRONLY | O_CLOEXEC, 0664);
    if (fd < 0) return ERR_OPEN;
  }
  struct flock64 lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  // Length 0 means up to the end of the file, however large it grows.
  lock.l_len = 0;
  if (fcntl(fd, F_SETLK64, &lock) == -1) return ERR_FCNTL;
  locked = true;
  return 0;
}

int SLOT_LOCK::release(const char* path) {
  if (fd >= 0) ::close(fd);
  fd = -1;
  delete_file(path);
  locked = false;
  return 0;
}
