// MD5 (RFC 1321) and its hexadecimal forms.
#include "lib/md5.h"

#include <cstdio>
#include <cstring>

#include "lib/error_codes.h"

namespace {

// Computes MD5 digests in steps: a context gets the fixed starting words, takes bytes in pieces of
// whatever size, then is padded and read out. Full 64-byte blocks go straight through transform(),
// while a remainder waits in the context's buffer until later bytes complete it. The bit count
// also tells how full that buffer is, so the two must change together. The buffer and file entry
// points run this same start, add, finish sequence and turn the 16 bytes into hex. A finished
// context must be started again before it takes another message.
constexpr uint32_t rotate_left(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Per-step shift amounts and the sines table T[i] = floor(2^32 * |sin(i+1)|).
constexpr int shifts[64] = {
    7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
    14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
    4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21,
};

constexpr uint32_t sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Mixes one block into state in four rounds of 16 steps. Each round has its own boolean function f
// and its own order g of visiting the 16 message words, and visits each word once.
void transform(uint32_t state[4], const unsigned char block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; i++) {
    // Built low byte first by shifting, so neither the host's byte order nor the block's alignment
    // matters: bytes 01 02 03 04 give 0x04030201.
    x[i] = static_cast<uint32_t>(block[4 * i]) | static_cast<uint32_t>(block[4 * i + 1]) << 8 |
           static_cast<uint32_t>(block[4 * i + 2]) << 16 |
           static_cast<uint32_t>(block[4 * i + 3]) << 24;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; i++) {
    uint32_t f;
    int g;
    switch (i / 16) {
      case 0:
        f = (b & c) | (~b & d);
        g = i;
        break;
      case 1:
        f = (d & b) | (~d & c);
        // Starts at word 1 and advances by 5: i = 16 gives 81 % 16 = 1, and i = 17 gives 86 % 16 =
        // 6.
        g = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
        break;
    }
    uint32_t rotated = rotate_left(a + f + sines[i] + x[g], shifts[i]);
    // The words change places from a to b in this order because each assignment needs the old
    // value of the next one.
    a = d;
    d = c;
    c = b;
    b = b + rotated;
  }
  // Added to the earlier state, not stored over it, which chains each block to those before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void to_hex(const unsigned char digest[16], char hex[33]) {
  // Each call writes two digits and a terminator that the next call overwrites; the last one lands
  // in hex[32].
  for (int i = 0; i < 16; i++) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
}

}  // namespace

void md5_start(MD5_CONTEXT& context) {
  context.count[0] = context.count[1] = 0;
  context.state[0] = 0x67452301;
  context.state[1] = 0xefcdab89;
  context.state[2] = 0x98badcfe;
  context.state[3] = 0x10325476;
}

void md5_add(MD5_CONTEXT& context, const void* bytes, size_t length) {
  const unsigned char* in = static_cast<const unsigned char*>(bytes);
  // Bits to bytes, modulo 64: after 70 bytes the count is 560 and 6 bytes are waiting in the
  // buffer.
  size_t used = (context.count[0] >> 3) & 63;
  uint64_t bits = (static_cast<uint64_t>(context.count[1]) << 32 | context.count[0]) +
                  (static_cast<uint64_t>(length) << 3);
  context.count[0] = static_cast<uint32_t>(bits);
  context.count[1] = static_cast<uint32_t>(bits >> 32);
  if (used) {
    size_t room = 64 - used;
    if (length < room) {
      std::memcpy(context.buffer + used, in, length);
      return;
    }
    std::memcpy(context.buffer + used, in, room);
    transform(context.state, context.buffer);
    in += room;
    length -= room;
  }
  for (; length >= 64; in += 64, length -= 64) transform(context.state, in);
  if (length) std::memcpy(context.buffer, in, length);
}

void md5_finish(MD5_CONTEXT& context, unsigned char digest[16]) {
  unsigned char length_bytes[8];
  // The length is saved before padding, since the md5_add() calls below advance the count.
  for (int i = 0; i < 4; i++) {
    length_bytes[i] = static_cast<unsigned char>(context.count[0] >> (8 * i));
    length_bytes[i + 4] = static_cast<unsigned char>(context.count[1] >> (8 * i));
  }
  size_t used = (context.count[0] >> 3) & 63;
  static const unsigned char padding[64] = {0x80};
  // Pads to 56 bytes modulo 64, leaving 8 for the length. With 3 bytes waiting it adds 53; with 60
  // waiting it adds 60, running into one more block. At least one byte goes in, and at most the 64
  // that padding holds.
  md5_add(context, padding, used < 56 ? 56 - used : 120 - used);
  // These 8 bytes complete the block, so the last transform() has run before state is read.
  md5_add(context, length_bytes, 8);
  for (int i = 0; i < 4; i++) {
    for (int j = 0; j < 4; j++) {
      digest[4 * i + j] = static_cast<unsigned char>(context.state[i] >> (8 * j));
    }
  }
}

int md5_hex(const void* bytes, size_t length, char hex[33]) {
  MD5_CONTEXT context;
  unsigned char digest[16];
  md5_start(context);
  md5_add(context, bytes, length);
  md5_finish(context, digest);
  to_hex(digest, hex);
  return 0;
}

std::string md5_string(const void* bytes, size_t length) {
  char hex[33];
  md5_hex(bytes, length, hex);
  return std::string(hex, 32);
}

std::string md5_string(const std::string& bytes) { return md5_string(bytes.data(), bytes.size()); }

int md5_file(const char* path, char hex[33], double& byte_count) {
  byte_count = 0;
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    std::fprintf(stderr, "md5_file: can't open %s\n", path);
    std::perror("md5_file");
    return ERR_FOPEN;
  }
  MD5_CONTEXT context;
  md5_start(context);
  unsigned char block[4096];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, f)) > 0) {
    md5_add(context, block, n);
    byte_count += static_cast<double>(n);
  }
  std::fclose(f);
  unsigned char digest[16];
  md5_finish(context, digest);
  to_hex(digest, hex);
  return 0;
}
