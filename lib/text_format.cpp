// Timestamps, trimming and bounded copies.
#include "lib/text_format.h"

#include <cctype>
#include <cstring>
#include <ctime>

namespace {

// White space for our texts: only 7-bit characters. Bytes of 128 and above
// (UTF-8 sequences, Latin-1 letters) are text, whatever the locale says.
bool is_blank(unsigned char c) { return c != 0 && c < 128 && std::isspace(c); }

}  // namespace

const char* format_timestamp(double t) {
  static char buffer[100];
  if (t == 0) return "---";
  time_t seconds = static_cast<time_t>(t);
  struct tm local;
  // A time that cannot be converted or formatted gives an empty string, not remains of the
  // previous call's text.
  if (localtime_r(&seconds, &local) == nullptr ||
      std::strftime(buffer, sizeof buffer, "%d-%b-%Y %H:%M:%S", &local) == 0) {
    buffer[0] = '\0';
  }
  return buffer;
}

void trim_blanks(char* text) {
  char* p = text;
  while (is_blank(static_cast<unsigned char>(*p))) p++;
  // The ranges overlap, hence memmove; the extra byte carries the terminator along.
  if (p != text) std::memmove(text, p, std::strlen(p) + 1);
  // Measured after the move. A text of blanks only is empty by now, so the loop below does not
  // run.
  size_t n = std::strlen(text);
  while (n > 0 && is_blank(static_cast<unsigned char>(text[n - 1]))) text[--n] = '\0';
}

void trim_blanks(std::string& text) {
  size_t begin = 0;
  while (begin < text.size() && is_blank(static_cast<unsigned char>(text[begin]))) begin++;
  text.erase(0, begin);
  size_t n = text.size();
  while (n > 0 && is_blank(static_cast<unsigned char>(text[n - 1]))) n--;
  text.resize(n);
}

size_t copy_bounded(char* destination, const char* source, size_t size) {
  size_t length = std::strlen(source);
  // With size 0 the subtraction below would wrap around. With size 4, "hello" is stored as "hel"
  // and 5 is returned.
  if (size > 0) {
    size_t n = length < size - 1 ? length : size - 1;
    std::memcpy(destination, source, n);
    destination[n] = '\0';
  }
  return length;
}

size_t append_bounded(char* destination, const char* source, size_t size) {
  size_t d = std::strlen(destination);
  size_t s = std::strlen(source);
  // No room for another character; returning here also keeps size - d - 1 from wrapping.
  // Otherwise, "ab" plus "cdef" in 6 bytes becomes "abcde" and returns 6.
  if (size == 0 || d + 1 >= size) return d + s;
  size_t n = s < size - d - 1 ? s : size - d - 1;
  std::memcpy(destination + d, source, n);
  destination[d + n] = '\0';
  return d + s;
}
