// MD5 against the RFC 1321 test suite, incremental use and files.
#include "lib/md5.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/error_codes.h"
#include "tests/support/temp_dir.h"

namespace {

// The digest is written as 32 lower-case hex digits, the form in which md5_string and md5_hex
// return it.
struct VECTOR {
  const char* input;
  const char* digest;
};

// The test suite of RFC 1321, appendix A.5.
const VECTOR rfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

}  // namespace

TEST(Md5, Rfc1321Vectors) {
  for (const VECTOR& v : rfc1321) {
    std::string input = v.input;
    EXPECT_EQ(md5_string(input), v.digest) << '"' << v.input << '"';
    // Room for 32 digits and the closing zero.
    char hex[33];
    EXPECT_EQ(md5_hex(input.data(), input.size(), hex), 0);
    EXPECT_STREQ(hex, v.digest);
  }
}

TEST(Md5, PaddingBoundaries) {
  // Inputs around 55, 56 and 64 bytes exercise the one- and two-block
  // padding; the digests are those of the standard tools.
  struct {
    // Padding adds at least one byte and an 8-byte length: 55 + 1 + 8 is exactly 64, one block,
    // while 56 bytes already need a second. At 64 the data fills a block and the padding takes one
    // of its own.
    size_t length;
    const char* digest;
  } cases[] = {
      {55, "ef1772b6dff9a122358552954ad0df65"}, {56, "3b0c8ac703f828b04c6c197006d17218"},
      {63, "b06521f39153d618550606be297466d5"}, {64, "014842d480b571495a4a0363793f7367"},
      {65, "c743a45e0d2e6a95cb859adae0248435"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(md5_string(std::string(c.length, 'a')), c.digest) << c.length;
}

TEST(Md5, PiecewiseEqualsWhole) {
  std::string input;
  for (int i = 0; i < 1000; i++) input += static_cast<char>(i * 31 + 7);
  MD5_CONTEXT context;
  md5_start(context);
  // The pieces add up to 1000. After the empty one, 1 and 63 fill a block together, 64 is a whole
  // block from a boundary, 65 runs one byte into the next, 3 stays inside a partly filled block,
  // and 200 and 604 span several.
  size_t pieces[] = {0, 1, 63, 64, 65, 3, 200, 604};
  size_t at = 0;
  for (size_t n : pieces) {
    md5_add(context, input.data() + at, n);
    at += n;
  }
  // Guards the table above: with another sum the two digests would cover different data.
  ASSERT_EQ(at, input.size());
  unsigned char digest[16];
  md5_finish(context, digest);
  char hex[33];
  // Each call writes two digits and a zero that the next call overwrites. The last one writes at
  // 30, 31 and 32, which just fits.
  for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  EXPECT_EQ(std::string(hex), md5_string(input));
}

TEST(Md5File, DigestAndByteCount) {
  TEMP_DIR dir;
  std::string big(10000, 'a');
  dir.write("big", big);
  dir.write("empty", "");
  char hex[33];
  // Starts at a value no file can have, so a count that was never set would show.
  double bytes = -1;
  EXPECT_EQ(md5_file(dir.file("big").c_str(), hex, bytes), 0);
  EXPECT_EQ(hex, md5_string(big));
  EXPECT_EQ(bytes, 10000.0);
  EXPECT_EQ(md5_file(dir.file("empty").c_str(), hex, bytes), 0);
  EXPECT_STREQ(hex, "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(bytes, 0.0);
}

TEST(Md5File, MissingFileSaysSoOnStderr) {
  TEMP_DIR dir;
  std::string path = dir.file("missing.png");
  char hex[33];
  double bytes = -1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(md5_file(path.c_str(), hex, bytes), ERR_FOPEN);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "md5_file: can't open " + path + "\nmd5_file: No such file or directory\n");
  // The count is set to 0 even when the file can't be opened; the -1 from above must not survive.
  EXPECT_EQ(bytes, 0.0);
}
