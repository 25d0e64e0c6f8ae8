// Small text utilities used everywhere: the timestamp of the library's own
// stderr lines, white-space trimming that leaves bytes of 128 and above
// alone, and bounded copies into fixed-size char buffers (cut silently).
//
// Threads: format_timestamp() returns a shared static buffer; the rest are
// reentrant.
#pragma once

#include <cstddef>
#include <string>

// Local time of t (seconds since the epoch, fraction dropped) as
// "%d-%b-%Y %H:%M:%S", e.g. "05-Mar-2024 14:02:09"; "---" when t is 0.
// Returns a static buffer that every call overwrites; not thread-safe.
const char* format_timestamp(double t);

// Removes leading and trailing white space in place. Only characters below
// 128 for which isspace() is true count as white space; any byte of 128 or
// above stops the trimming at that end.
void trim_blanks(char* text);
// The same rule on a string, modified in place.
void trim_blanks(std::string& text);

// strlcpy: copies at most size-1 bytes of source and terminates (nothing is
// written when size is 0). Returns strlen(source); a result >= size means
// the copy was cut.
size_t copy_bounded(char* destination, const char* source, size_t size);

// strlcat: appends as much of source as fits in a buffer of size bytes and
// terminates; a destination that already fills the buffer is left as it is.
// Returns strlen(destination) + strlen(source), the length it tried to make.
size_t append_bounded(char* destination, const char* source, size_t size);
