// escape_untrusted: visible escapes for control characters, invisible
// format characters and broken UTF-8, newlines escaped or indented, and a
// bounded length.
#include "lib/untrusted_text.h"

#include <cstdio>

namespace {

struct CODE_RANGE {
  char32_t first;
  char32_t last;
};

// The characters kept out of the text as they are, in ascending order:
// C1, the line and paragraph separators, and every format character
// (soft hyphen, bidirectional marks, embeddings, overrides and isolates,
// zero-width characters, invisible operators, the byte order mark,
// interlinear annotation, tags and the other invisible controls).
constexpr CODE_RANGE INVISIBLE_RANGES[] = {
    {0x0080, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},
    {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

// The value of the valid UTF-8 character of length bytes at text[at].
char32_t utf8_value(std::string_view text, size_t at, size_t length) {
  static const unsigned char lead_mask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t value = static_cast<unsigned char>(text[at]) & lead_mask[length];
  for (size_t i = 1; i < length; ++i)
    value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return value;
}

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
      if (length == 0 || is_invisible_character(utf8_value(text, at, length))) {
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

bool is_invisible_character(char32_t value) {
  for (const CODE_RANGE& range : INVISIBLE_RANGES) {
    if (value < range.first) return false;
    if (value <= range.last) return true;
  }
  return false;
}
