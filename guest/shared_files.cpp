// The one way into the shared directory: a descriptor of "shared" and
// names resolved beneath it without following links.
#include "guest/shared_files.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define HW_HAVE_OPENAT2 1
#endif

#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "lib/owned_fd.h"
#include "lib/untrusted_text.h"
#include "task/guest_log_budget.h"
#include "task/job_file.h"
#include "task/wrapper_log.h"

namespace {

constexpr char SHARED_DIRECTORY[] = "shared";

// The refusal last logged for each name, forgotten with the directory.
std::map<std::string, SHARED_ENTRY> logged_refusals;
// Refusals past the guest's budget were said to go unlogged.
bool refusals_over_budget_noted = false;

// The components of name that name something: "" and "." are left out.
// Empty when the job file's rule for names refuses it (shared_name_problem:
// absolute, a ".." component, a NUL byte after which the system would see
// another name than the one checked, or nothing named).
std::vector<std::string> components_of(const std::string& name) {
  if (shared_name_problem(name) != nullptr) return {};
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// openat with O_NOFOLLOW on each component. A component on the way that is
// a link fails with ELOOP, whatever openat said about it.
int open_per_component(int dir_fd, const std::vector<std::string>& parts, int flags, mode_t mode) {
  OWNED_FD current;
  int at = dir_fd;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int error = errno;
      struct stat status;
      if (fstatat(at, parts[i].c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(status.st_mode)) {
        error = ELOOP;
      }
      errno = error;
      return -1;
    }
    current.reset(next);
    at = next;
  }
  return openat(at, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

#ifdef HW_HAVE_OPENAT2
// -1 with errno ENOSYS where the kernel (or a filter in front of it) has
// no openat2, so that the caller falls back.
int open_with_openat2(int dir_fd, const std::string& name, int flags, mode_t mode) {
  static bool absent = false;
  if (absent) {
    errno = ENOSYS;
    return -1;
  }
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = static_cast<unsigned long long>(flags | O_NOFOLLOW | O_CLOEXEC);
  // openat2 refuses a mode without O_CREAT.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = syscall(SYS_openat2, dir_fd, name.c_str(), &how, sizeof how);
  if (fd < 0 && errno == ENOSYS) absent = true;
  // A container's system-call filter may answer EPERM for a call it does
  // not know; the per-component way is as safe.
  if (fd < 0 && errno == EPERM) errno = ENOSYS;
  return static_cast<int>(fd);
}
#endif

// The part of name before its last component ("" for none) and the last
// component; false when name is refused.
bool split_last(const std::string& name, std::string& parent, std::string& base) {
  std::vector<std::string> parts = components_of(name);
  if (parts.empty()) return false;
  base = parts.back();
  parent.clear();
  for (size_t i = 0; i + 1 < parts.size(); ++i) parent += (i ? "/" : "") + parts[i];
  return true;
}

// The directory that holds name's last component, as a descriptor that
// the caller owns (or dir_fd itself, not owned, for a name without a
// directory part); -1 when it cannot be reached.
int open_parent(int dir_fd, const std::string& parent, OWNED_FD& owner) {
  if (parent.empty()) return dir_fd;
  owner.reset(open_beneath(dir_fd, parent, O_PATH | O_DIRECTORY));
  return owner.get();
}

SHARED_ENTRY entry_of(const struct stat& status) {
  if (S_ISLNK(status.st_mode)) return SHARED_ENTRY::SYMLINK;
  if (!S_ISREG(status.st_mode)) return SHARED_ENTRY::NOT_REGULAR;
  if (status.st_nlink != 1) return SHARED_ENTRY::HARD_LINKED;
  return SHARED_ENTRY::REGULAR;
}

// The errno a refusal is reported with by the calls that return -1.
int errno_of(SHARED_ENTRY entry) {
  switch (entry) {
    case SHARED_ENTRY::MISSING:
      return ENOENT;
    case SHARED_ENTRY::SYMLINK:
      return ELOOP;
    case SHARED_ENTRY::HARD_LINKED:
      return EMLINK;
    default:
      return EINVAL;
  }
}

}  // namespace

const char* refusal_text(SHARED_ENTRY entry) {
  switch (entry) {
    case SHARED_ENTRY::BAD_NAME:
      return "has a name that is not beneath the shared directory";
    case SHARED_ENTRY::SYMLINK:
      return "is a symbolic link or lies behind one";
    case SHARED_ENTRY::HARD_LINKED:
      return "has more than one hard link";
    case SHARED_ENTRY::NOT_REGULAR:
      return "is not a regular file";
    default:
      return "";
  }
}

bool is_shared_name(const std::string& name) {
  return !components_of(name).empty() && name.size() + sizeof SHARED_DIRECTORY < SHARED_PATH_SIZE;
}

int open_beneath(int dir_fd, const std::string& name, int flags, mode_t mode,
                 RESOLVE_METHOD method) {
  std::vector<std::string> parts = components_of(name);
  if (parts.empty()) {
    errno = EINVAL;
    return -1;
  }
#ifdef HW_HAVE_OPENAT2
  if (method == RESOLVE_METHOD::AUTOMATIC) {
    int fd = open_with_openat2(dir_fd, name, flags, mode);
    if (fd >= 0 || errno != ENOSYS) return fd;
  }
#else
  (void)method;
#endif
  return open_per_component(dir_fd, parts, flags, mode);
}

int shared_directory_fd() {
  static int fd = -1;
  // Still the "shared" of the current directory? (The same inode of a
  // removed directory can come back, so its own status is compared.)
  struct stat named, opened;
  if (fd >= 0 && lstat(SHARED_DIRECTORY, &named) == 0 && fstat(fd, &opened) == 0 &&
      opened.st_nlink > 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
    return fd;
  }
  if (fd >= 0) close(fd);
  logged_refusals.clear();
  fd = open(SHARED_DIRECTORY, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return fd;
}

SHARED_ENTRY look_up_shared_file(const std::string& name, struct stat& status) {
  if (!is_shared_name(name)) return SHARED_ENTRY::BAD_NAME;
  int dir_fd = shared_directory_fd();
  if (dir_fd < 0) return SHARED_ENTRY::MISSING;
  OWNED_FD fd(open_beneath(dir_fd, name, O_PATH));
  if (fd.get() < 0)
    return errno == ELOOP || errno == EXDEV ? SHARED_ENTRY::SYMLINK : SHARED_ENTRY::MISSING;
  if (fstat(fd.get(), &status) != 0) return SHARED_ENTRY::MISSING;
  return entry_of(status);
}

void log_refusal(const std::string& name, SHARED_ENTRY entry, const char* what_follows) {
  std::map<std::string, SHARED_ENTRY>& logged = logged_refusals;
  if (entry == SHARED_ENTRY::MISSING || entry == SHARED_ENTRY::REGULAR) {
    logged.erase(name);
    return;
  }
  auto known = logged.find(name);
  if (known != logged.end() && known->second == entry) return;
  logged[name] = entry;
  // A guest that swaps a file for a link and back makes one line a pass:
  // such lines draw on the task's budget for the guest's text.
  const std::string line = "WARNING: guest file '" + escape_untrusted(name) + "' " +
                           refusal_text(entry) + ": " + what_follows;
  if (guest_log_budget().spend(line.size())) {
    wrapper_log("%s", line.c_str());
  } else if (!refusals_over_budget_noted) {
    refusals_over_budget_noted = true;
    wrapper_log(
        "NOTE: The task's budget for the guest's text in this log is spent; further refusals "
        "of guest files are not logged.");
  }
}

bool shared_file_exists(const std::string& name) {
  struct stat status;
  SHARED_ENTRY entry = look_up_shared_file(name, status);
  return entry != SHARED_ENTRY::MISSING && entry != SHARED_ENTRY::BAD_NAME;
}

int stat_shared_file(const std::string& name, struct stat& status) {
  SHARED_ENTRY entry = look_up_shared_file(name, status);
  if (entry == SHARED_ENTRY::REGULAR) return 0;
  log_refusal(name, entry, "not taken as a heartbeat");
  errno = errno_of(entry);
  return -1;
}

FILE* open_shared_file(const std::string& name, SHARED_ENTRY* entry) {
  struct stat status;
  SHARED_ENTRY found = look_up_shared_file(name, status);
  if (entry) *entry = found;
  if (found != SHARED_ENTRY::REGULAR) return nullptr;
  // Non-blocking, so that a FIFO put there since the look-up does not hold
  // the open; its status is checked again on the open file.
  OWNED_FD fd(open_beneath(shared_directory_fd(), name, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  struct stat opened;
  if (fd.get() < 0 || fstat(fd.get(), &opened) != 0) {
    if (entry) *entry = SHARED_ENTRY::MISSING;
    return nullptr;
  }
  found = entry_of(opened);
  if (entry) *entry = found;
  if (found != SHARED_ENTRY::REGULAR) return nullptr;
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags >= 0) fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  FILE* f = fdopen(fd.get(), "r");
  if (f) fd.release();
  return f;
}

int delete_shared_file(const std::string& name) {
  std::string parent, base;
  int dir_fd = shared_directory_fd();
  if (!is_shared_name(name) || dir_fd < 0 || !split_last(name, parent, base)) return 0;
  OWNED_FD owner;
  int at = open_parent(dir_fd, parent, owner);
  if (at < 0) return 0;  // nothing of that name can be there
  return delete_file_at(at, base.c_str());
}

int replace_shared_file(const std::string& name, FILE* content) {
  std::string parent, base;
  int dir_fd = shared_directory_fd();
  if (!is_shared_name(name) || dir_fd < 0 || !split_last(name, parent, base)) return ERR_FOPEN;
  OWNED_FD owner;
  int at = open_parent(dir_fd, parent, owner);
  if (at < 0) return ERR_FOPEN;
  // A guest may have taken a temporary name before us: try a few others.
  static unsigned counter = 0;
  char temporary[64];
  OWNED_FD out;
  for (int attempt = 0; attempt < 8 && out.get() < 0; ++attempt) {
    snprintf(temporary, sizeof temporary, ".hyperwarden-%ld-%u", static_cast<long>(getpid()),
             counter++);
    out.reset(openat(at, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  }
  if (out.get() < 0) return ERR_FOPEN;
  bool written = write_stream_to(content, out.get()) == 0;
  if (close(out.release()) != 0) written = false;
  if (written && renameat(at, temporary, at, base.c_str()) == 0) return 0;
  unlinkat(at, temporary, 0);
  return ERR_FWRITE;
}
