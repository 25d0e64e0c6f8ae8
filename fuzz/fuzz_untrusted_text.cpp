// Fuzz target: escape_untrusted, through which guest lines and messages,
// VirtualBox's logs, VBoxManage's output and file names reach the task log
// and the client's files. Whatever the bytes, the result holds no control
// byte other than tab and newline (no ESC, CR, DEL or C1, raw or as UTF-8),
// no Unicode line or paragraph separator, bidirectional control or other
// invisible format character, is valid UTF-8, has no newline at all in ESCAPED mode, starts every line
// after the first with the indent in INDENTED mode, and stays bounded.
//
// The first byte chooses the mode (its lowest bit: 1 INDENTED) and the
// second the input limit (0: the default, else that many times 7 bytes);
// the rest is the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "lib/untrusted_text.h"

namespace {

// The length of the valid UTF-8 character at text[at], 0 when there is none.
size_t utf8_character(const std::string& text, size_t at) {
  unsigned char lead = static_cast<unsigned char>(text[at]);
  size_t length = lead < 0x80                    ? 1
                  : lead >= 0xC2 && lead <= 0xDF ? 2
                  : lead >= 0xE0 && lead <= 0xEF ? 3
                  : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                 : 0;
  if (length == 0 || at + length > text.size()) return 0;
  unsigned value = length == 1 ? lead : lead & (0xFF >> (length + 1));
  for (size_t i = 1; i < length; ++i) {
    unsigned char next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return 0;
    value = (value << 6) | (next & 0x3F);
  }
  static const unsigned smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < smallest[length] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF)
    return 0;
  // Control characters: C0 other than tab and newline, DEL, C1; and the
  // characters that reorder, break or hide the text around them.
  if ((value < 0x20 && value != '\t' && value != '\n') || (value >= 0x7F && value <= 0x9F))
    return 0;
  if (is_invisible_character(value)) return 0;
  return length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const NEWLINES mode = (data[0] & 1) ? NEWLINES::INDENTED : NEWLINES::ESCAPED;
  const size_t limit = data[1] ? data[1] * size_t{7} : UNTRUSTED_TEXT_LIMIT;
  const std::string text = fuzz_text(data + 2, size - 2);
  const std::string out = escape_untrusted(text, mode, limit);

  for (size_t at = 0; at < out.size();) {
    size_t length = utf8_character(out, at);
    FUZZ_CHECK(length > 0);
    if (out[at] == '\n') {
      FUZZ_CHECK(mode == NEWLINES::INDENTED);
      FUZZ_CHECK(std::string_view(out).substr(at + 1, UNTRUSTED_INDENT.size()) == UNTRUSTED_INDENT);
    }
    at += length;
  }
  // At most the kept input, each byte escaped as four, each newline with
  // its indent, and the cut mark.
  const size_t kept = text.size() < limit ? text.size() : limit;
  FUZZ_CHECK(out.size() <= kept * (4 + UNTRUSTED_INDENT.size()) + 64);
  // A cut says so at the end.
  if (text.size() > limit)
    FUZZ_CHECK(out.size() >= 12 && out.compare(out.size() - 12, 12, " more bytes]") == 0);
  return 0;
}
