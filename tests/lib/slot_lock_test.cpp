// SLOT_LOCK between two processes.
#include "lib/slot_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "tests/support/temp_dir.h"

namespace {

// The result of SLOT_LOCK::acquire(path) in a fresh process, as seen by
// that process.
int acquire_in_other_process(const std::string& path) {
  // The fork gives a real second process, which has to build its own SLOT_LOCK and open the path
  // itself.
  pid_t pid = fork();
  if (pid == 0) {
    SLOT_LOCK lock;
    // An exit status carries only 8 bits and no sign, so the negative error code is negated here
    // and negated back by the parent; a code below -255 would not survive the trip.
    _exit(-lock.acquire(path.c_str()));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  return -WEXITSTATUS(status);
}

}  // namespace

TEST(SlotLock, SecondProcessIsRefusedUntilRelease) {
  TEMP_DIR dir;
  std::string path = dir.file("quarn_lockfile");
  SLOT_LOCK lock;
  ASSERT_EQ(lock.acquire(path.c_str()), 0);
  EXPECT_TRUE(lock.locked);
  EXPECT_GE(lock.fd, 0);
  EXPECT_EQ(acquire_in_other_process(path), ERR_FCNTL);

  EXPECT_EQ(lock.release(path.c_str()), 0);
  EXPECT_FALSE(lock.locked);
  EXPECT_EQ(lock.fd, -1);
  EXPECT_FALSE(file_exists(path.c_str()));
  // The release removed the file, so the other process has to create it again before it can lock
  // it.
  EXPECT_EQ(acquire_in_other_process(path), 0);
}

TEST(SlotLock, RefusedAcquireKeepsDescriptorAndRetriesTheLock) {
  TEMP_DIR dir;
  std::string path = dir.file("quarn_lockfile");
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  // Two pipes fix the order: ready brings back the holder's result once it has tried the lock, and
  // done keeps it alive until the refusal has been checked.
  pid_t holder = fork();
  if (holder == 0) {
    SLOT_LOCK lock;
    char c = lock.acquire(path.c_str()) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);  // hold until told
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  SLOT_LOCK lock;
  EXPECT_EQ(lock.acquire(path.c_str()), ERR_FCNTL);
  EXPECT_FALSE(lock.locked);
  int fd = lock.fd;
  EXPECT_GE(fd, 0);

  (void)!write(done[1], "x", 1);
  // The holder never calls release, so its lock goes only when the process ends; without this wait
  // the retry could run too early.
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(lock.acquire(path.c_str()), 0);
  EXPECT_TRUE(lock.locked);
  // The same number shows that the retry used the descriptor still open from the refused call; a
  // second open would have returned another one.
  EXPECT_EQ(lock.fd, fd);
  for (int p : {ready[0], ready[1], done[0], done[1]}) close(p);
}

TEST(SlotLock, UnopenableFileIsOpenError) {
  TEMP_DIR dir;
  SLOT_LOCK lock;
  EXPECT_EQ(lock.acquire(dir.file("no/such/dir/lock").c_str()), ERR_OPEN);
  EXPECT_EQ(lock.fd, -1);
  EXPECT_FALSE(lock.locked);
}
