// Files in the shared directory: the folder "shared" of the slot directory,
// which the VM sees as a shared folder. The guest writes its completion,
// temporary-exit, heartbeat, fraction-done, trickle-trigger and
// intermediate-upload files there, and the job file names them relative to
// that folder. A name whose path would not fit the 4096-byte path buffer is
// refused: it is treated as a file that does not exist.
//
// Threading: main thread only.
#ifndef HW_WRAPPER_SHARED_FILES_H
#define HW_WRAPPER_SHARED_FILES_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <string>

// Size of the buffer a shared-directory path is formed in.
inline constexpr size_t SHARED_PATH_SIZE = 4096;

// Formats "shared/<name>" into path (SHARED_PATH_SIZE bytes). False, with an
// empty path, when it does not fit.
bool shared_path(const std::string& name, char* path);

// True when name is not empty and shared/name exists (links followed).
bool shared_file_exists(const std::string& name);

// stat() of shared/name into status: 0 on success, else -1 with errno set
// (ENAMETOOLONG for a refused name).
int stat_shared_file(const std::string& name, struct stat& status);

// Opens path (a shared-directory path) for reading when it is a regular
// file (links followed); nullptr for anything else, without waiting: the
// guest can leave a FIFO or a device there, and opening or reading those
// could hold up the loop for ever. The stream is close-on-exec.
FILE* open_regular_shared_file(const char* path);

// Deletes shared/name (delete_file: retried for about 5 seconds). 0 when it
// is gone or never existed (a refused name included), else ERR_UNLINK.
int delete_shared_file(const std::string& name);

#endif
