// Files in the shared directory: the folder "shared" of the slot directory,
// which the VM sees as a shared folder. The guest writes its completion,
// temporary-exit, heartbeat, fraction-done, trickle-trigger and
// intermediate-upload files there, and the job file names them relative to
// that folder.
//
// The guest decides what is in the folder, and the job file decides the
// names: neither may make hyperwarden read, write or delete anything of the
// host outside it. So every access goes through one directory descriptor
// of "shared", opened once for the slot directory the process works in, and
// each name is resolved beneath it without following any symbolic link:
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has
// it, else one openat with O_NOFOLLOW per component. A name that is empty,
// absolute, has a ".." component or a NUL byte, or does not fit the
// 4096-byte path buffer is refused before any look-up.
//
// A file read for its content must be a regular file with one link: a
// symbolic link, a hard link (which could be a second name of a host file),
// a FIFO, a device, a socket or a directory is refused. Refusals are
// logged by the caller with refusal_text(); log_refusal() logs each name's
// refusal once until it changes.
//
// Threading: main thread only.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <string>

// Size of the buffer a shared-directory path is formed in.
inline constexpr size_t SHARED_PATH_SIZE = 4096;

// What is found under a name in the shared directory.
enum class SHARED_ENTRY {
  MISSING,      // nothing of that name (or no shared directory)
  REGULAR,      // a regular file with one link: the one kind read
  BAD_NAME,     // empty, absolute, "..", or too long: never looked up
  SYMLINK,      // a symbolic link, as the name itself or on its way
  HARD_LINKED,  // a regular file with more than one link
  NOT_REGULAR,  // a FIFO, device, socket or directory
};

// How a name is resolved beneath the directory descriptor.
enum class RESOLVE_METHOD {
  AUTOMATIC,      // openat2 where the kernel has it, else per component
  PER_COMPONENT,  // openat with O_NOFOLLOW on every component
};

// The words a refusal is logged with ("is a symbolic link", ...); "" for
// MISSING and REGULAR.
const char* refusal_text(SHARED_ENTRY entry);

// True when name may be looked up at all: not empty, not absolute, no ".."
// component, no NUL byte, and "shared/" + name fits SHARED_PATH_SIZE.
bool is_shared_name(const std::string& name);

// Opens name beneath the directory descriptor dir_fd with flags
// (O_NOFOLLOW and O_CLOEXEC are added), following no symbolic link on the
// way or at the end, and never leaving dir_fd. A descriptor, or -1 with
// errno set (ELOOP or EXDEV for a link on the way, EINVAL for a refused
// name). Any thread.
int open_beneath(int dir_fd, const std::string& name, int flags, mode_t mode = 0,
                 RESOLVE_METHOD method = RESOLVE_METHOD::AUTOMATIC);

// The descriptor of "shared" in the current directory, opened on first use
// and again only when "shared" there is no longer the directory it was
// opened on (tests move between slot directories; the program never does).
// -1 when there is no such directory, or it is itself a link.
int shared_directory_fd();

// What name is in the shared directory, links not followed; status holds
// the entry's own lstat-like status when it is there.
SHARED_ENTRY look_up_shared_file(const std::string& name, struct stat& status);

// Logs "WARNING: guest file '<name>' <refusal_text>: <what_follows>" (name
// escaped) unless the same refusal of that name was the last one logged;
// MISSING and REGULAR forget the name, so a new refusal is logged again.
// Each line draws on the task's budget for the guest's text (a guest can
// change an entry on every pass); once it is spent one note says so and
// further refusals are not logged.
void log_refusal(const std::string& name, SHARED_ENTRY entry, const char* what_follows);

// True when something of that name is in the shared directory, whatever it
// is (links not followed): the trigger files count as written the moment
// they appear, and a link there is then refused by the reader.
bool shared_file_exists(const std::string& name);

// The status of shared/name, a regular file with one link: 0, or -1 with
// errno set (ENOENT when missing, ELOOP for a link, EMLINK for a hard link,
// EINVAL for a refused name or a file that is not regular) after logging
// the refusal.
int stat_shared_file(const std::string& name, struct stat& status);

// Opens shared/name for reading when it is a regular file with one link,
// without waiting: a FIFO or a device there could otherwise hold up the
// loop for ever. The stream is close-on-exec. nullptr when it cannot be
// opened, with what was found in *entry (when not null): MISSING, or the
// refusal.
FILE* open_shared_file(const std::string& name, SHARED_ENTRY* entry = nullptr);

// Removes the name shared/name, never what a link points to and never a
// directory (unlinkat on the descriptor). 0 when it is gone or never
// existed (a refused name included), else ERR_UNLINK.
int delete_shared_file(const std::string& name);

// Creates or replaces shared/name with content: written into a new
// temporary name (O_CREAT | O_EXCL | O_NOFOLLOW) beside it and renamed into
// place, so that a link planted under the name is replaced, never
// followed. The directories on the way must exist. 0, ERR_FOPEN when the
// temporary file cannot be made (a refused name included), ERR_FWRITE when
// writing or renaming fails (the temporary file is then removed).
int replace_shared_file(const std::string& name, FILE* content);
