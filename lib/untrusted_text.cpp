// escape_untrusted: visible escapes for control characters and broken
// UTF-8, newlines escaped or indented, and a bounded length.
#include "lib/untrusted_text.h"

#include <cstdio>

namespace {

void append_escaped_byte(std::string& out, unsigned char byte) {
  char escaped[8];
  snprintf(escaped, sizeof escaped, "\\x%02X", byte);
  out += escaped;
}

// Where a cut at limit may fall: before a valid UTF-8 character that would
// straddle it, else at the limit itself.
size_t cut_point(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text.size();
  auto continuation = [&](size_t at) {
    return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
  };
  size_t at = limit;
  for (int back = 0; back < 3 && at > 0 && continuation(at); ++back) --at;
  if (at == limit || continuation(at)) return limit;
  return utf8_sequence_length(text, at) > limit - at ? at : limit;
}

}  // namespace

std::string escape_untrusted(std::string_view text, NEWLINES newlines, size_t max_input_bytes) {
  size_t kept = cut_point(text, max_input_bytes);
  std::string out;
  out.reserve(kept + kept / 8 + 32);
  for (size_t at = 0; at < kept;) {
    unsigned char byte = static_cast<unsigned char>(text[at]);
    if (byte == '\n') {
      if (newlines == NEWLINES::ESCAPED) {
        out += "\\n";
      } else {
        out += '\n';
        out += UNTRUSTED_INDENT;
      }
      ++at;
    } else if (byte == '\t' || (byte >= 0x20 && byte < 0x7F)) {
      out += static_cast<char>(byte);
      ++at;
    } else if (byte < 0x80) {
      append_escaped_byte(out, byte);  // C0 and DEL
      ++at;
    } else {
      size_t length = utf8_sequence_length(text, at);
      // U+0080 to U+009F (C1) is encoded as C2 80 to C2 9F.
      bool c1 = length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F;
      if (length == 0 || c1) {
        size_t escaped_bytes = length ? length : 1;
        for (size_t i = 0; i < escaped_bytes; ++i)
          append_escaped_byte(out, static_cast<unsigned char>(text[at + i]));
        at += escaped_bytes;
      } else {
        out.append(text.substr(at, length));
        at += length;
      }
    }
  }
  if (kept < text.size()) {
    out += " [cut: " + std::to_string(text.size() - kept) + " more bytes]";
  }
  return out;
}

size_t utf8_sequence_length(std::string_view text, size_t at) {
  unsigned char lead = static_cast<unsigned char>(text[at]);
  size_t length;
  unsigned int value;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    unsigned char next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return 0;
    value = (value << 6) | (next & 0x3F);
  }
  if (length == 3 && (value < 0x800 || (value >= 0xD800 && value <= 0xDFFF))) return 0;
  if (length == 4 && (value < 0x10000 || value > 0x10FFFF)) return 0;
  return length;
}
