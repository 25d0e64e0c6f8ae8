// Base64 encoding with the standard alphabet and padding.
#include "lib/base64.h"

namespace {

// Packs three bytes at a time into 24 bits and uses each six-bit slice as an index into this
// table.
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64_encode(const void* bytes, size_t length) {
  const unsigned char* in = static_cast<const unsigned char*>(bytes);
  std::string out;
  // Rounds up to whole groups: 4 bytes give 8 characters.
  out.reserve((length + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    unsigned group = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
    out += alphabet[group >> 18];
    out += alphabet[(group >> 12) & 63];
    out += alphabet[(group >> 6) & 63];
    out += alphabet[group & 63];
  }
  if (size_t rest = length - i) {
    // Missing bytes count as zero bits: a lone 0x4D gives indexes 19 and 16, so "TQ==".
    unsigned group = in[i] << 16 | (rest == 2 ? in[i + 1] << 8 : 0);
    out += alphabet[group >> 18];
    out += alphabet[(group >> 12) & 63];
    out += rest == 2 ? alphabet[(group >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Goes by size(), so embedded zero bytes are encoded too.
std::string base64_encode(const std::string& bytes) {
  return base64_encode(bytes.data(), bytes.size());
}
