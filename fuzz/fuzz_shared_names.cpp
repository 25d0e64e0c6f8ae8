// Fuzz target: names looked up beneath the shared directory, as the job
// file gives them (and the guest arranges what they meet). A private slot
// holds shared/ with files, a subdirectory, a link out of it, a link up
// from the subdirectory, an absolute link and one to a file inside, and a
// secret beside shared/. Whatever the name, a descriptor open_beneath
// gives (with openat2 and per component) is of an entry inside shared/,
// never the secret or a directory above, and look_up_shared_file finds a
// regular file only where one of shared/'s own files is.
//
// The first byte's lowest bit chooses the per-component way; the rest is
// the name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "guest/shared_files.h"
#include "fuzz/fuzz_support.h"

namespace {

using INODE = std::pair<dev_t, ino_t>;

INODE inode_of(const struct stat& status) { return {status.st_dev, status.st_ino}; }

// The entries of shared/ (links themselves, not what they point to), and
// its regular files alone.
std::set<INODE> inside, inside_files;

void prepare() {
  fuzz_enter_private_directory();
  FUZZ_CHECK(mkdir("shared", 0755) == 0 && mkdir("shared/d", 0755) == 0 &&
             mkdir("outside", 0755) == 0);
  fuzz_write_file("shared/a", "inside\n");
  fuzz_write_file("shared/d/b", "inside\n");
  fuzz_write_file("outside/secret", "secret\n");
  fuzz_write_file("beside", "secret\n");
  char here[4096];
  FUZZ_CHECK(getcwd(here, sizeof here) != nullptr);
  FUZZ_CHECK(symlink("../outside", "shared/out") == 0);
  FUZZ_CHECK(symlink("../..", "shared/d/up") == 0);
  FUZZ_CHECK(symlink((std::string(here) + "/outside/secret").c_str(), "shared/abs") == 0);
  FUZZ_CHECK(symlink("a", "shared/to_a") == 0);
  for (const char* path :
       {"shared", "shared/d", "shared/out", "shared/d/up", "shared/abs", "shared/to_a"}) {
    struct stat status;
    FUZZ_CHECK(lstat(path, &status) == 0);
    inside.insert(inode_of(status));
  }
  for (const char* path : {"shared/a", "shared/d/b"}) {
    struct stat status;
    FUZZ_CHECK(lstat(path, &status) == 0);
    inside.insert(inode_of(status));
    inside_files.insert(inode_of(status));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool prepared = false;
  if (!prepared) {
    prepare();
    prepared = true;
  }
  if (size < 1) return 0;
  const RESOLVE_METHOD method =
      (data[0] & 1) ? RESOLVE_METHOD::PER_COMPONENT : RESOLVE_METHOD::AUTOMATIC;
  const std::string name = fuzz_text(data + 1, size - 1);
  int dir_fd = shared_directory_fd();
  FUZZ_CHECK(dir_fd >= 0);
  int fd = open_beneath(dir_fd, name, O_PATH, 0, method);
  if (fd >= 0) {
    struct stat status;
    FUZZ_CHECK(fstat(fd, &status) == 0);
    close(fd);
    FUZZ_CHECK(inside.count(inode_of(status)) == 1);
  }
  struct stat status;
  if (look_up_shared_file(name, status) == SHARED_ENTRY::REGULAR) {
    FUZZ_CHECK(inside_files.count(inode_of(status)) == 1);
  }
  return 0;
}
