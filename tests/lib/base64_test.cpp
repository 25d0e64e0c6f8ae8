// Base64 against the RFC 4648 test vectors.
#include "lib/base64.h"

#include <gtest/gtest.h>

#include <string>

// The inputs grow by one byte at a time, so each remainder of the length modulo 3 occurs: "f" ends
// in two padding signs, "fo" in one, "foo" in none.
TEST(Base64, Rfc4648Vectors) {
  struct {
    const char* input;
    const char* output;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_encode(std::string(c.input)), c.output) << c.input;
}

TEST(Base64, EveryBytesAndAlphabetEnds) {
  // Read as 6-bit groups, 00 10 83 is 0, 1, 2, 3 and gives "ABCD"; fb ef be is 62 four times, and
  // ff ff ff is 63 four times.
  const unsigned char bytes[] = {0x00, 0x10, 0x83, 0x10, 0x51, 0x87, 0x20, 0x92,
                                 0x8b, 0xfb, 0xef, 0xbe, 0xff, 0xff, 0xff};
  EXPECT_EQ(base64_encode(bytes, sizeof bytes), "ABCDEFGHIJKL++++////");
  const unsigned char high[] = {0xff};
  EXPECT_EQ(base64_encode(high, 1), "/w==");
}

TEST(Base64, LargeInputIsOneLine) {
  std::string input(1 << 20, 'x');
  std::string out = base64_encode(input);
  // 1048576 bytes are 349525 triples and one byte over, so 349526 groups of 4 characters.
  EXPECT_EQ(out.size(), 1398104u);
  EXPECT_EQ(out.find('\n'), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 4), "eA==");
}
