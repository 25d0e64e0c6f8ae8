// File system helpers: existence and type tests, a close-on-exec fopen that
// retries, copying, directory creation, deletion with retries, listings.
#include "lib/file_helpers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/error_codes.h"
#include "lib/text_format.h"

char quarn_failed_file[4096];

namespace {

// Uniform over 0..1, from the C library's generator (which the task driver
// seeds at start-up).
double random_fraction() { return rand() / 2147483647.0; }

// The caller's mode with 'e' added, so that glibc opens with O_CLOEXEC and no
// child forked by another thread can inherit the descriptor before it is
// marked.
void close_on_exec_mode(const char* mode, char* out, size_t size) {
  copy_bounded(out, mode, size);
  if (!std::strchr(out, 'e')) append_bounded(out, "e", size);
}

FILE* open_close_on_exec(const char* path, const char* mode) {
  char mode_e[32];
  close_on_exec_mode(mode, mode_e, sizeof mode_e);
  return fopen(path, mode_e);
}

// Makes sure that f is close-on-exec, for a C library that ignored the 'e'
// flag. Closes f and returns null when that fails.
FILE* ensure_close_on_exec(FILE* f) {
  int fd = fileno(f);
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC)) return f;
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) == -1) {
    fclose(f);
    return nullptr;
  }
  return f;
}

}  // namespace

bool file_exists(const char* path) {
  struct stat sb;
  return stat(path, &sb) == 0;
}

FILE* fopen_retry(const char* path, const char* mode, CLOCK& clock) {
  if (std::strchr(mode, 'r') && !file_exists(path)) return nullptr;
  FILE* f = open_close_on_exec(path, mode);
  for (int retry = 0; !f && retry < 5; retry++) {
    // errno is looked at after the pause on purpose: a signal that cuts the
    // pause short leaves EINTR and earns another attempt.
    clock.sleep(random_fraction());
    if (errno != EINTR) return nullptr;
    f = open_close_on_exec(path, mode);
  }
  if (!f) return nullptr;
  return ensure_close_on_exec(f);
}

int copy_file(const char* source, const char* destination) {
  FILE* in = fopen_retry(source, "r");
  if (!in) return ERR_FOPEN;
  FILE* out = fopen_retry(destination, "w");
  if (!out) {
    fclose(in);
    return ERR_FOPEN;
  }
  static constexpr size_t block_size = 65536;
  char* block = static_cast<char*>(malloc(block_size));
  int retval = block ? 0 : ERR_MALLOC;
  while (block) {
    size_t n = fread(block, 1, block_size, in);
    if (n == 0) break;
    if (fwrite(block, 1, n, out) != n) {
      retval = ERR_FWRITE;
      break;
    }
  }
  free(block);
  fclose(in);
  // Buffered data is written at close; a failure there is a short write too.
  if (fclose(out) != 0 && retval == 0) retval = ERR_FWRITE;
  return retval;
}

int file_size(const char* path, double& size) {
  struct stat sb;
  if (stat(path, &sb) != 0) return ERR_NOT_FOUND;
  size = static_cast<double>(sb.st_size);
  return 0;
}

bool is_symlink(const char* path) {
  struct stat sb;
  return lstat(path, &sb) == 0 && S_ISLNK(sb.st_mode);
}

bool is_directory(const char* path) {
  struct stat sb;
  return lstat(path, &sb) == 0 && S_ISDIR(sb.st_mode);
}

int make_directory(const char* path) {
  if (is_directory(path)) return 0;
  static constexpr mode_t mode = 0771;
  if (mkdir(path, mode) != 0) return ERR_MKDIR;
  // The mode is set on the new directory itself: changing the umask would
  // change it for every thread of the process for that moment. The
  // directory is opened without following a link, so that what is
  // changed is the directory just made.
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return ERR_MKDIR;
  int retval = fchmod(fd, mode);
  close(fd);
  return retval == 0 ? 0 : ERR_MKDIR;
}

namespace {

// unlink, or unlinkat beneath a directory descriptor, retried for a few
// seconds: something (a virus scanner, a process still closing it) may
// hold the file for a moment. what_name goes into quarn_failed_file.
template <typename UNLINK>
int unlink_with_retries(UNLINK try_unlink, const char* what_name, CLOCK& clock) {
  if (try_unlink() == 0) return 0;
  double start = clock.now();
  for (;;) {
    clock.sleep(2 * random_fraction());
    if (try_unlink() == 0) return 0;
    if (clock.now() - start >= 5) {
      copy_bounded(quarn_failed_file, what_name, sizeof quarn_failed_file);
      return ERR_UNLINK;
    }
  }
}

}  // namespace

int delete_file(const char* path, CLOCK& clock) {
  if (!file_exists(path)) return 0;
  return unlink_with_retries([&] { return unlink(path); }, path, clock);
}

int delete_file_at(int dir_fd, const char* name, CLOCK& clock) {
  struct stat sb;
  if (fstatat(dir_fd, name, &sb, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  // A directory is never removed: unlinkat without AT_REMOVEDIR refuses it.
  if (S_ISDIR(sb.st_mode)) return ERR_UNLINK;
  return unlink_with_retries(
      [&] {
        int retval = unlinkat(dir_fd, name, 0);
        return retval != 0 && errno == ENOENT ? 0 : retval;
      },
      name, clock);
}

int write_stream_to(FILE* in, int fd) {
  static constexpr size_t block_size = 65536;
  char* block = static_cast<char*>(malloc(block_size));
  if (!block) return ERR_MALLOC;
  int retval = 0;
  size_t n;
  while (retval == 0 && (n = fread(block, 1, block_size, in)) > 0) {
    for (size_t done = 0; done < n;) {
      ssize_t written = write(fd, block + done, n - done);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        retval = ERR_FWRITE;
        break;
      }
      done += static_cast<size_t>(written);
    }
  }
  if (retval == 0 && ferror(in)) retval = ERR_FWRITE;
  free(block);
  return retval;
}

void make_absolute_path(const char* relative, char* buffer) {
  static constexpr size_t size = 4096;
  if (getcwd(buffer, size) == nullptr) buffer[0] = '\0';
  if (relative[0]) {
    append_bounded(buffer, "/", size);
    append_bounded(buffer, relative, size);
  }
}

DIRECTORY_LISTING::DIRECTORY_LISTING(const char* path) { open(path); }

DIRECTORY_LISTING::~DIRECTORY_LISTING() { close(); }

void DIRECTORY_LISTING::open(const char* path) {
  close();
  stream_ = opendir(path);
}

bool DIRECTORY_LISTING::next_name(std::string& name) {
  if (!stream_) return false;
  while (dirent* entry = readdir(static_cast<DIR*>(stream_))) {
    if (entry->d_name[0] == '.') continue;
    name = entry->d_name;
    return true;
  }
  return false;
}

void DIRECTORY_LISTING::close() {
  if (stream_) closedir(static_cast<DIR*>(stream_));
  stream_ = nullptr;
}
