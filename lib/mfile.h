// A growable memory file: text is appended in memory and written to a file
// in one go by flush(), which also syncs it to disk.
//
// The block is always NUL-terminated. Allocation failure is fatal: a line on
// stderr and exit status 1.
//
// Threads: one instance per thread.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

class MFILE {
 public:
  char* data;  // heap block with the text so far, always terminated; owned
  int length;  // bytes held, terminator excluded
  FILE* file;  // file that flush() writes to; owned once opened

  // Holds an empty 65536-byte block and no file.
  MFILE();
  // Frees the block; closes the file without flushing if still open.
  ~MFILE();
  MFILE(const MFILE&) = delete;
  MFILE& operator=(const MFILE&) = delete;

  // Appends size*nitems bytes. Returns nitems.
  size_t write(const void* ptr, size_t size, size_t nitems);
  // Appends formatted text (at most 99999 bytes per call). Returns the
  // formatter's count, or -1 (with three ERROR lines on stderr) when the
  // text would be 100000 bytes or more or cannot be formatted; nothing is
  // appended then.
  int vprintf(const char* format, va_list args);
  // As vprintf, with the arguments inline.
  int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Appends text. Returns its length.
  int puts(const char* text);
  // Appends one character. Returns c.
  int _putchar(char c);

  // Opens path with fopen_retry() for flush() to write to. Returns 0, or
  // ERR_FOPEN. Takes a new block if none is held.
  int open(const char* path, const char* mode);
  // Writes the held text to the file and empties the memory file (also on
  // failure), then flushes and fsyncs the file. Returns 0, ERR_FWRITE (short
  // write), ERR_FFLUSH or ERR_FSYNC; ERR_FOPEN, text kept, when no file is
  // open.
  int flush();
  // Flushes and closes the file if one is open (returning flush's result,
  // else 0) and frees the block.
  int close();

 private:
  // Makes the block hold exactly length + n bytes plus the terminator (a
  // fresh block is at least 65536 bytes). False when allocation failed.
  bool make_room(size_t n);
  // Appends n bytes and terminates. False, nothing appended, when the block
  // cannot grow.
  bool append(const char* bytes, size_t n);
};
