// A character stream over a FILE, an MFILE or a caller's char buffer: the
// source of the XML scanner and the target of every XML writer.
//
// Exactly one target is attached at a time; attaching one detaches the
// others. The stream owns nothing: the caller opens and closes the file and
// owns the memory file and buffers. Destroying a stream does nothing.
//
// Threads: one stream per thread.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

class MFILE;

struct TEXT_STREAM {
  MFILE* memory_file = nullptr;     // writes go to this memory file
  char* out_buffer = nullptr;       // writes are appended to this buffer
  int out_capacity = 0;             // size of out_buffer, terminator included
  const char* in_cursor = nullptr;  // read position in a NUL-terminated text
  FILE* file = nullptr;             // file read from or written to
  // get_char reads at most this many characters (pushed-back ones read
  // again do not count twice); then it returns -1 and sets
  // read_limit_reached.
  size_t read_limit = SIZE_MAX;
  bool read_limit_reached = false;
  size_t chars_read = 0;  // since the last attach
  int newlines_read = 0;  // '\n' taken by get_char, less those pushed back

  // Reads and writes go to f.
  void attach_file(FILE* f);
  // Writes go to mf.
  void attach_memory_file(MFILE* mf);
  // Writes are appended to buffer (capacity bytes, terminator included); the
  // buffer is emptied first.
  void attach_out_buffer(char* buffer, int capacity);
  // Reads come from text, which must stay alive while the stream is used.
  void attach_in_text(const char* text);

  // The next character, or -1 at the end. From a text, a NUL byte is the end
  // (the cursor stays), and bytes are returned as signed chars, so a byte
  // 0xFF also reads as -1; from a file, fgetc(). Counts the '\n' it takes,
  // so that a reader can name the line it is on.
  int get_char();
  // Pushes c back (ungetc on a file; one byte back on a text) and returns c.
  // Pushing back -1 does nothing.
  int unget_char(int c);
  // One line, fgets() semantics on a file. On a text: the next line with its
  // '\n', cut to n-1 bytes and terminated (the cursor still moves past the
  // '\n'); null when no '\n' is left, so a last line without one is never
  // delivered. Returns buffer or null.
  char* get_line(char* buffer, int n);
  // Formatted write to the current target: MFILE::vprintf, vfprintf, or
  // vsnprintf at the end of the buffer's text with the capacity left (cut to
  // fit, always terminated). Returns that function's result; -1 when nothing
  // is attached for writing.
  int stream_printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The same with a va_list.
  int stream_vprintf(const char* format, va_list args);
};
