// TEXT_STREAM: one character source or sink over a file, a memory file or a
// caller's buffer.
#include "lib/text_stream.h"

#include <cstring>

#include "lib/mfile.h"

// Offers the same character, line and printf calls over a stdio file, a memory file or a caller's
// buffer. Each attach call first resets the whole object, then sets one target pointer, and the
// other calls choose their path by which pointer is set. Only the pointer is kept, so the target
// must outlive its use here.
void TEXT_STREAM::attach_file(FILE* f) {
  *this = TEXT_STREAM();
  file = f;
}

void TEXT_STREAM::attach_memory_file(MFILE* mf) {
  *this = TEXT_STREAM();
  memory_file = mf;
}

void TEXT_STREAM::attach_out_buffer(char* buffer, int capacity) {
  *this = TEXT_STREAM();
  out_buffer = buffer;
  out_capacity = capacity;
  // stream_vprintf() finds where to append by looking for the terminator, so the buffer must start
  // as an empty string.
  if (capacity > 0) buffer[0] = '\0';
}

void TEXT_STREAM::attach_in_text(const char* text) {
  *this = TEXT_STREAM();
  in_cursor = text;
}

int TEXT_STREAM::get_char() {
  // Checked before reading, so no character is consumed once the limit is reached.
  if (chars_read >= read_limit) {
    read_limit_reached = true;
    return -1;
  }
  int c = -1;
  if (file) {
    c = fgetc(file);
  } else if (in_cursor && *in_cursor != '\0') {
    // As a signed char, so that a byte 0xFF reads as the end, like EOF.
    c = static_cast<signed char>(*in_cursor++);
  }
  if (c != -1) ++chars_read;
  if (c == '\n') newlines_read++;
  return c;
}

int TEXT_STREAM::unget_char(int c) {
  // get_char() does not count the end, so there is nothing to undo.
  if (c == -1) return c;
  if (chars_read > 0) --chars_read;
  if (c == '\n') newlines_read--;
  if (file) {
    ungetc(c, file);
  } else if (in_cursor) {
    in_cursor--;
  }
  return c;
}

char* TEXT_STREAM::get_line(char* buffer, int n) {
  if (file) return fgets(buffer, n, file);
  if (!in_cursor || n <= 0) return nullptr;
  const char* newline = std::strchr(in_cursor, '\n');
  if (!newline) return nullptr;
  // The newline is included, as with fgets: "ab\ncd" yields "ab\n" and leaves the cursor at "c".
  size_t length = static_cast<size_t>(newline - in_cursor) + 1;
  if (length > static_cast<size_t>(n - 1)) length = static_cast<size_t>(n - 1);
  std::memcpy(buffer, in_cursor, length);
  buffer[length] = '\0';
  in_cursor = newline + 1;
  return buffer;
}

int TEXT_STREAM::stream_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = stream_vprintf(format, args);
  va_end(args);
  return n;
}

int TEXT_STREAM::stream_vprintf(const char* format, va_list args) {
  if (memory_file) return memory_file->vprintf(format, args);
  if (file) return vfprintf(file, format, args);
  if (out_buffer && out_capacity > 0) {
    // Appends after the text already there: with capacity 10 and "abc" held, 7 bytes remain, for 6
    // characters and the terminator. Longer text is cut, while the result is its uncut length.
    size_t used = strnlen(out_buffer, static_cast<size_t>(out_capacity - 1));
    return vsnprintf(out_buffer + used, static_cast<size_t>(out_capacity) - used, format, args);
  }
  return -1;
}
