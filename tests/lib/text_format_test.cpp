// Timestamps, trimming (7-bit white space only) and bounded copies.
#include "lib/text_format.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

namespace {

// Runs the test body in the time zone tz and restores the old one after.
class TIME_ZONE {
 public:
  explicit TIME_ZONE(const char* tz) {
    // The pointer from getenv may stop being valid once setenv changes the variable, so the value
    // is copied first. The flag keeps an unset TZ apart from one set to an empty string.
    const char* old = getenv("TZ");
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    setenv("TZ", tz, 1);
    // The C library takes up a changed TZ for certain only after tzset, so both the constructor
    // and the destructor call it.
    tzset();
  }
  // Nested objects undo each other in reverse order: in the timestamp test west first puts back
  // UTC0, then zone puts back what the process started with.
  ~TIME_ZONE() {
    if (had_old_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_old_;
  std::string old_;
};

}  // namespace

TEST(FormatTimestamp, LocalTimeInDayMonthYearForm) {
  TIME_ZONE zone("UTC0");
  // The fraction is dropped, not rounded: .9 still shows second 09.
  EXPECT_STREQ(format_timestamp(1709647329.9), "05-Mar-2024 14:02:09");
  // POSIX counts offsets west of Greenwich as positive, so +5 turns 14:02:09 UTC into 09:02:09.
  TIME_ZONE west("XST+5");  // five hours behind UTC
  EXPECT_STREQ(format_timestamp(1709647329), "05-Mar-2024 09:02:09");
}

// Zero is a special case and is not shown as the first second of 1970.
TEST(FormatTimestamp, ZeroIsDashes) { EXPECT_STREQ(format_timestamp(0), "---"); }

TEST(TrimBlanks, CharTextAndString) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {" \t\r\n ", ""},
      {"  a b  ", "a b"},
      {"\na\n", "a"},
      {"x", "x"},
      // Bytes of 128 and above are text, never white space, at either end.
      {"\xa0  x", "\xa0  x"},
      {"  x \xa0", "x \xa0"},
      {" \xc3\xa9t\xc3\xa9 ", "\xc3\xa9t\xc3\xa9"},
      {"\x85x\x85", "\x85x\x85"},
  };
  for (const auto& c : cases) {
    char buffer[64];
    // trim_blanks edits its argument in place, so the literal is copied into a writable buffer;
    // the std::string overload must then give the same result.
    snprintf(buffer, sizeof buffer, "%s", c.in);
    trim_blanks(buffer);
    EXPECT_STREQ(buffer, c.out) << '"' << c.in << '"';
    std::string s = c.in;
    trim_blanks(s);
    EXPECT_EQ(s, c.out) << '"' << c.in << '"';
  }
}

TEST(CopyBounded, StrlcpyContract) {
  char buffer[8] = "zzzzzzz";
  // The result is the full source length, so a result not below the size means a cut: with size 4,
  // three characters and the NUL fit and 6 is returned.
  EXPECT_EQ(copy_bounded(buffer, "abcdef", 4), 6u);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(copy_bounded(buffer, "xy", 8), 2u);
  EXPECT_STREQ(buffer, "xy");
  EXPECT_EQ(copy_bounded(buffer, "abcdef", 0), 6u);
  EXPECT_STREQ(buffer, "xy");  // nothing written
  EXPECT_EQ(copy_bounded(buffer, "", 8), 0u);
  EXPECT_STREQ(buffer, "");
}

TEST(AppendBounded, StrlcatContract) {
  struct {
    const char* start;
    const char* add;
    size_t size;
    const char* out;
    size_t result;
  } cases[] = {
      {"ab", "xyz", 4, "abx", 5},  {"ab", "xyz", 16, "abxyz", 5},
      {"abc", "xyz", 4, "abc", 6},  // already full: unchanged
      {"", "xyz", 3, "xy", 3},     {"ab", "", 4, "ab", 2},
  };
  for (const auto& c : cases) {
    char buffer[16];
    snprintf(buffer, sizeof buffer, "%s", c.start);
    // The result is the length the joined text would need: "ab" and "xyz" give 5 even when size 4
    // leaves only "abx".
    EXPECT_EQ(append_bounded(buffer, c.add, c.size), c.result) << c.start << "+" << c.add;
    EXPECT_STREQ(buffer, c.out) << c.start << "+" << c.add;
  }
  char buffer[4] = "ab";
  // Size 0 writes nothing but still counts the existing text: 2 + 3 = 5.
  EXPECT_EQ(append_bounded(buffer, "xyz", 0), 5u);
  EXPECT_STREQ(buffer, "ab");
}
