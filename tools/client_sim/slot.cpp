// Preparing and clearing the slot directory; see slot.h.
#include "tools/client_sim/slot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/file_helpers.h"
#include "runtime/init_data.h"
#include "tools/client_sim/init_fields.h"

namespace {

// Prepares a slot directory for a task and examines its lock file afterwards. prepare_slot clears
// the end files of an earlier run and places the task's files; build_init_data then assembles the
// init data in memory, and write_init_data puts it on disk, again after each accepted change.
// clear_lock_file belongs to the end of a run, once the task's processes are gone. The functions
// keep no state between calls, and those that can fail with a message return false through this
// helper.
bool fail(std::string& error, const std::string& message) {
  error = message;
  return false;
}

// Files that tell the end of a run or the client's part of one; a new run
// starts without them.
bool is_stale_end_file(const std::string& name) {
  // The last two are prefixes of ten characters, so "quarn_ufr_out" matches; the others must match
  // in full, and "quarn_finish_called.old" stays.
  return name == "quarn_finish_called" || name == "quarn_temporary_exit" ||
         name == "trickle_up.xml" || name.compare(0, 10, "quarn_ufr_") == 0 ||
         name.compare(0, 10, "quarn_ufs_") == 0;
}

// The source is checked before the old target is removed, so a missing source leaves the slot's
// file as it was. stat follows links, so a symbolic link to a regular file is accepted as a
// source.
bool place_file(const SIM_FILE& file, const std::string& slot_dir, std::string& error) {
  struct stat source {};
  if (stat(file.source.c_str(), &source) != 0 || !S_ISREG(source.st_mode)) {
    return fail(error, file.source + ": not a readable file");
  }
  const std::string target = slot_dir + "/" + file.name;
  // A link left by an earlier run must not be written through.
  if (unlink(target.c_str()) != 0 && errno != ENOENT) {
    return fail(error, target + ": cannot replace: " + strerror(errno));
  }
  switch (file.kind) {
    case SIM_FILE::COPY:
      if (copy_file(file.source.c_str(), target.c_str()) != 0)
        return fail(error, target + ": cannot copy");
      // The mask drops the file type bits: 0100755 becomes 0755, which keeps a copied program
      // executable whatever the umask.
      chmod(target.c_str(), source.st_mode & 07777);
      break;
    case SIM_FILE::SOFT_LINK: {
      FILE* f = fopen(target.c_str(), "we");
      if (!f) return fail(error, target + ": cannot write");
      fprintf(f, "<soft_link>%s</soft_link>\n", file.source.c_str());
      // Buffered text may reach the disk only at the close, so a full disk can show up here rather
      // than at fprintf.
      if (fclose(f) != 0) return fail(error, target + ": cannot write");
      break;
    }
    case SIM_FILE::SYMLINK:
      if (symlink(file.source.c_str(), target.c_str()) != 0) {
        return fail(error, target + ": cannot link: " + strerror(errno));
      }
      break;
  }
  return true;
}

std::string base_name(const std::string& path) {
  // "/opt/bin/task" gives "task", the name handed to the default init data.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool make_directories(const std::string& path) {
  // The search starts at index 1 to pass over the leading '/' of an absolute path: "/a/b" makes
  // "/a", then "/a/b". When no slash is left, substr takes the whole path and the loop ends.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  struct stat info {};
  // EEXIST is accepted above even for a plain file, so this check decides whether the path really
  // is a directory.
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool prepare_slot(const SIM_OPTIONS& options, std::vector<std::string>& removed,
                  std::string& error) {
  const std::string& slot = options.slot_dir;
  if (!make_directories(slot)) return fail(error, slot + ": cannot make the slot directory");
  // The names are collected first and removed after the listing is closed, because deleting
  // entries while reading a directory can affect what the listing returns.
  std::vector<std::string> stale;
  DIRECTORY_LISTING listing(slot.c_str());
  for (std::string name; listing.next_name(name);) {
    if (is_stale_end_file(name)) stale.push_back(name);
  }
  listing.close();
  for (const std::string& name : stale) {
    if (unlink((slot + "/" + name).c_str()) != 0)
      return fail(error, slot + "/" + name + ": cannot remove");
    removed.push_back(name);
  }
  for (const SIM_FILE& file : options.files) {
    if (!place_file(file, slot, error)) return false;
  }
  return true;
}

bool build_init_data(const SIM_OPTIONS& options, int shm_key, TASK_INIT_DATA& data,
                     std::string& error) {
  if (!options.init_data_template.empty()) {
    FILE* f = fopen(options.init_data_template.c_str(), "re");
    if (!f) return fail(error, options.init_data_template + ": cannot be read");
    const int retval = parse_init_data_file(f, data);
    fclose(f);
    if (retval)
      return fail(error, options.init_data_template + ": not a valid init data file (" +
                             std::to_string(retval) + ")");
    // The parser keeps the element's own tags, which the writer adds again.
    if (data.project_preferences) {
      // The content is copied into a string before the old buffer is freed. The replacement comes
      // from strdup because this field is released with free.
      const std::string content = project_preferences_content(data.project_preferences);
      free(data.project_preferences);
      data.project_preferences = strdup(content.c_str());
    }
    // The template's client is not this one.
    data.client_pid = 0;
  } else {
    fill_default_init_data(data, base_name(options.task_program), options.slot_dir);
  }
  // Applied after the template or the defaults, so settings override both, and a later setting of
  // the same field comes after an earlier one. The project directory is made afterwards because a
  // setting may have changed it.
  for (const INIT_SETTING& setting : options.init_settings) {
    if (!apply_init_setting(data, setting.field, setting.value, error)) return false;
  }
  // A client's project directory exists before any task of it runs.
  if (data.project_dir[0] != '\0' && !make_directories(data.project_dir))
    return fail(error, std::string(data.project_dir) + ": cannot make the project directory");
  // Set last, so that no key from a template or a setting can displace that of the segment
  // actually created.
  data.shm_key = shm_key;
  return true;
}

bool apply_init_changes(TASK_INIT_DATA& data, const std::vector<std::string>& changes,
                        std::string& error) {
  for (const std::string& change : changes) {
    // Only the first '=' separates: "a=b=c" sets field "a" to "b=c", and "a=" passes an empty
    // value.
    const size_t equals = change.find('=');
    if (equals == std::string::npos) return fail(error, "'" + change + "': expected FIELD=VALUE");
    if (!apply_init_setting(data, change.substr(0, equals), change.substr(equals + 1), error))
      return false;
  }
  return true;
}

bool write_init_data(const std::string& slot_dir, const TASK_INIT_DATA& data, std::string& error) {
  const std::string path = slot_dir + "/init_data.xml";
  // In the same directory as the target, since a rename replaces a file atomically only within one
  // file system.
  const std::string temporary = slot_dir + "/.init_data.xml.tmp";
  FILE* f = fopen(temporary.c_str(), "we");
  if (!f) return fail(error, temporary + ": cannot write: " + strerror(errno));
  const int retval = write_init_data_file(f, data);
  // The close comes first so that it happens even after a failed write; the rename is reached only
  // when both succeeded.
  if (fclose(f) != 0 || retval != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return fail(error, path + ": cannot write");
  }
  return true;
}

LOCK_FILE_STATE clear_lock_file(const std::string& slot_dir) {
  LOCK_FILE_STATE state;
  const std::string path = slot_dir + "/quarn_lockfile";
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT means that there is no lock file. After another error, such as denied
    // permission, it is reported as present and left alone.
    state.present = errno != ENOENT;
    return state;
  }
  state.present = true;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  // Length 0 from offset 0 covers the whole file, whatever its size.
  lock.l_len = 0;
  // F_GETLK takes no lock; it describes a conflicting one held by another process, or sets l_type
  // to F_UNLCK when there is none.
  if (fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK) {
    state.held = true;
    state.holder_pid = lock.l_pid;
  } else {
    state.removed = unlink(path.c_str()) == 0;
  }
  close(fd);
  return state;
}
