// Thin wrappers over the POSIX file calls used for the task's files in the
// slot directory.
//
// Every file opened through fopen_retry() is close-on-exec from the moment
// it is opened, so that VBoxManage and the VirtualBox processes started with
// fork and exec inherit no descriptors. Results are 0 or a negative code of
// lib/error_codes.h; tests return bool. Nothing here prints.
//
// The two functions that pause between retries (fopen_retry, delete_file)
// take a CLOCK, the process's real clock by default, so that tests can run
// their retries in fake time.
//
// Threads: reentrant, apart from quarn_failed_file (last writer wins).
#pragma once

#include <cstdio>
#include <string>

#include "lib/clock.h"

// The path of the last file delete_file() gave up on; empty until then.
// Exported under this name as a diagnostic for whoever inspects the process.
extern "C" char quarn_failed_file[4096];

// True when stat() succeeds on path (links followed: a dangling link does
// not exist).
bool file_exists(const char* path);

// fopen() that is close-on-exec and retries when interrupted.
// A mode containing 'r' on a missing file returns null at once. Otherwise a
// failed open is followed by a random pause of 0..1 s on clock; a failure
// other than EINTR (examined after the pause) then gives up, else the open is
// tried again, at most 6 attempts in all. Returns the stream, or null with
// errno as the last fopen (or the pause) left it.
FILE* fopen_retry(const char* path, const char* mode, CLOCK& clock = real_clock());

// Copies source to destination (created or truncated; permissions are not
// copied) in 64 KiB blocks. Returns 0, ERR_FOPEN when either file cannot be
// opened (the destination is then untouched if the source was the one), or
// ERR_FWRITE after a short write (the partial destination stays).
int copy_file(const char* source, const char* destination);

// The size of the file at path in bytes (links followed). Returns 0, or
// ERR_NOT_FOUND when stat() fails (size is then unchanged).
int file_size(const char* path, double& size);

// True when path itself (lstat) is a symbolic link.
bool is_symlink(const char* path);

// True when path itself (lstat) is a directory; a link to a directory is not.
bool is_directory(const char* path);

// Creates the last component of path and gives it exactly rwxrwx--x
// (mkdir, then fchmod on the new directory: the process's umask is never
// changed). Returns 0, also when the directory exists already (its
// permissions unchanged), or ERR_MKDIR (e.g. a plain file of that name, or
// a mode that could not be set).
int make_directory(const char* path);

// Deletes the file at path. Returns 0 when it is gone or never existed.
// A failed unlink is retried after random pauses of 0..2 s on clock; after
// about 5 seconds the path is copied into quarn_failed_file and the result
// is ERR_UNLINK.
int delete_file(const char* path, CLOCK& clock = real_clock());

// Deletes the entry name of the directory dir_fd (unlinkat): only that
// name goes, never what a link there points to, and never a directory.
// Returns 0 when it is gone or never existed, ERR_UNLINK for a directory or
// after retrying as delete_file does (name goes into quarn_failed_file).
int delete_file_at(int dir_fd, const char* name, CLOCK& clock = real_clock());

// Writes everything that can be read from in to the descriptor fd, in
// 64 KiB blocks. 0, ERR_FWRITE when a read or a write fails, ERR_MALLOC.
int write_stream_to(FILE* in, int fd);

// The current directory, followed by "/" and relative when relative is not
// empty, cut to fit buffer (4096 bytes, terminated).
void make_absolute_path(const char* relative, char* buffer);

// The names in one directory, without those beginning with '.' (so no ".",
// ".." or hidden files), in the directory's own order. Owns its stream.
// Threads: one instance per thread.
class DIRECTORY_LISTING {
 public:
  DIRECTORY_LISTING() = default;
  // Opens path for listing; same as open(path).
  explicit DIRECTORY_LISTING(const char* path);
  ~DIRECTORY_LISTING();
  DIRECTORY_LISTING(const DIRECTORY_LISTING&) = delete;
  DIRECTORY_LISTING& operator=(const DIRECTORY_LISTING&) = delete;

  // Starts listing path (closing any earlier listing). A directory that
  // cannot be opened lists no names.
  void open(const char* path);
  // Stores the next name and returns true; false at the end (name unchanged).
  bool next_name(std::string& name);
  // Ends the listing; safe to call when nothing is open.
  void close();

 private:
  void* stream_ = nullptr;  // DIR*, kept opaque so that users need no <dirent.h>
};
