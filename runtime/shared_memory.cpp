// The client segment's channels and the ways to obtain the segment.
//
// The full flag is read and written with acquire and release ordering, so
// the text is complete before the other side can see the flag set, and
// copied out before the sender can see it cleared.
#include "runtime/shared_memory.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/error_codes.h"
#include "lib/text_format.h"

namespace {

bool channel_full(const CHANNEL_BUFFER& channel) {
  return __atomic_load_n(&channel.full, __ATOMIC_ACQUIRE) != 0;
}

void set_channel_full(CHANNEL_BUFFER& channel, char value) {
  __atomic_store_n(&channel.full, value, __ATOMIC_RELEASE);
}

}  // namespace

bool channel_send(CHANNEL_BUFFER& channel, const char* text) {
  if (channel_full(channel)) return false;
  copy_bounded(channel.text, text, sizeof channel.text);
  set_channel_full(channel, 1);
  return true;
}

bool channel_receive(CHANNEL_BUFFER& channel, char* buffer) {
  if (!channel_full(channel)) return false;
  copy_bounded(buffer, channel.text, sizeof channel.text);
  set_channel_full(channel, 0);
  return true;
}

bool channel_holds_message(const CHANNEL_BUFFER& channel) { return channel_full(channel); }

int attach_segment_by_key(int key, CLIENT_SEGMENT*& segment) {
  int id = shmget(key, 0, 0);
  if (id < 0) {
    perror("shmget in attach_shmem");
    return ERR_SHMGET;
  }
  // A segment shorter than the eight channels would have the channels past
  // its end written into whatever memory follows the attachment.
  struct shmid_ds status;
  if (shmctl(id, IPC_STAT, &status) != 0) {
    perror("shmctl in attach_shmem");
    return ERR_SHMGET;
  }
  if (status.shm_segsz < static_cast<size_t>(CLIENT_SEGMENT_SIZE)) {
    fprintf(
        stderr,
        "shmget in attach_shmem: the segment has %zu bytes, fewer than the %d of the channels\n",
        static_cast<size_t>(status.shm_segsz), CLIENT_SEGMENT_SIZE);
    return ERR_SHMGET;
  }
  void* address = shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    perror("shmat");
    return ERR_SHMAT;
  }
  segment = static_cast<CLIENT_SEGMENT*>(address);
  return 0;
}

int map_segment_file(const char* path, CLIENT_SEGMENT*& segment) {
  segment = nullptr;
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return ERR_SHMGET;
  struct stat info;
  // A file shorter than the eight channels is refused like an empty one:
  // the channels past its end would fall outside the mapping.
  if (fstat(fd, &info) != 0 || info.st_size < CLIENT_SEGMENT_SIZE) {
    close(fd);
    return ERR_SHMGET;
  }
  void* address = mmap(nullptr, info.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (address == MAP_FAILED) return ERR_SHMGET;
  segment = static_cast<CLIENT_SEGMENT*>(address);
  return 0;
}

int detach_segment(CLIENT_SEGMENT* segment) { return shmdt(segment); }

int unmap_segment(CLIENT_SEGMENT* segment, long length) { return munmap(segment, length); }

CLIENT_SEGMENT_OWNER::~CLIENT_SEGMENT_OWNER() { remove(); }

// The segment carries the client's control messages (quit, abort,
// suspend): only the user who runs client and task may read or write it.
constexpr int OWNER_ONLY = 0600;

int CLIENT_SEGMENT_OWNER::create_by_key(int key) {
  remove();
  int id = shmget(key, CLIENT_SEGMENT_SIZE, IPC_CREAT | IPC_EXCL | OWNER_ONLY);
  if (id < 0) return ERR_SHMGET;
  void* address = shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return ERR_SHMAT;
  }
  segment_ = static_cast<CLIENT_SEGMENT*>(address);
  memset(segment_, 0, CLIENT_SEGMENT_SIZE);
  key_ = key;
  shm_id_ = id;
  return 0;
}

int CLIENT_SEGMENT_OWNER::create_with_free_key() {
  // Keys of other programs are left alone: a taken key just moves on.
  unsigned seed =
      static_cast<unsigned>(getpid()) * 2654435761u ^ static_cast<unsigned>(time(nullptr));
  for (int attempt = 0; attempt < 1000; attempt++) {
    seed = seed * 1103515245u + 12345u;
    int key = static_cast<int>(0x51000000u | (seed & 0x00FFFFFFu));
    int retval = create_by_key(key);
    if (retval == 0) return 0;
    if (errno != EEXIST) return retval;
  }
  return ERR_SHMGET;
}

int CLIENT_SEGMENT_OWNER::create_file(const char* path) {
  remove();
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, OWNER_ONLY);
  if (fd < 0) return ERR_FOPEN;
  path_ = path;
  if (ftruncate(fd, CLIENT_SEGMENT_SIZE) != 0) {
    close(fd);
    remove();
    return ERR_FOPEN;
  }
  void* address = mmap(nullptr, CLIENT_SEGMENT_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (address == MAP_FAILED) {
    remove();
    return ERR_SHMGET;
  }
  segment_ = static_cast<CLIENT_SEGMENT*>(address);
  key_ = -1;
  return 0;
}

void CLIENT_SEGMENT_OWNER::remove() {
  if (shm_id_ >= 0) {
    if (segment_) shmdt(segment_);
    shmctl(shm_id_, IPC_RMID, nullptr);
  } else if (segment_) {
    munmap(segment_, CLIENT_SEGMENT_SIZE);
  }
  if (!path_.empty()) unlink(path_.c_str());
  segment_ = nullptr;
  shm_id_ = -1;
  key_ = -1;
  path_.clear();
}
