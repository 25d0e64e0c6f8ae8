// escape_untrusted: what a guest or VirtualBox writes cannot reach the log
// as control characters, as lines of our own, or without bound.
#include "lib/untrusted_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct ESCAPE_CASE {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(EscapeUntrusted, ControlCharactersAndBrokenUtf8AreWrittenVisibly) {
  const ESCAPE_CASE cases[] = {
      {"plain text", "disk image ready", "disk image ready"},
      {"tab kept", "a\tb", "a\tb"},
      {"terminal escape", "\x1b[2J\x1b[Hfake", "\\x1B[2J\\x1B[Hfake"},
      {"carriage return", "ok\roverwritten", "ok\\x0Doverwritten"},
      {"nul and bell", std::string("a\0b\a", 4), "a\\x00b\\x07"},
      {"DEL", "x\x7fy", "x\\x7Fy"},
      {"single-byte C1 (CSI)",
       "\x9b"
       "31m",
       "\\x9B31m"},
      {"UTF-8 encoded C1",
       "\xc2\x9b"
       "31m",
       "\\xC2\\x9B31m"},
      {"valid UTF-8 kept", "Fehler: Größe", "Fehler: Größe"},
      {"no-break space kept", "\xc2\xa0", "\xc2\xa0"},
      {"four-byte character kept", "\xf0\x9f\x92\xbb", "\xf0\x9f\x92\xbb"},
      {"lone continuation byte", "a\x80z", "a\\x80z"},
      {"overlong slash", "\xc0\xaf", "\\xC0\\xAF"},
      {"surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
      {"truncated sequence at the end", "ab\xe2\x82", "ab\\xE2\\x82"},
      {"newline escaped", "line one\nline two", "line one\\nline two"},
      // A browser breaks the line here: the rest would read as a line of our own.
      {"line separator",
       "ok\u2028"
       "2026-12-26 (1): done",
       "ok\\xE2\\x80\\xA8"
       "2026-12-26 (1): done"},
      {"paragraph separator", "a\u2029z", "a\\xE2\\x80\\xA9z"},
      // "exe.txt" shown as "txt.exe".
      {"right-to-left override", "a\u202Etxt.exe", "a\\xE2\\x80\\xAEtxt.exe"},
      {"left-to-right mark", "\u200E", "\\xE2\\x80\\x8E"},
      {"right-to-left mark", "\u200F", "\\xE2\\x80\\x8F"},
      {"embedding, first of its range", "\u202A", "\\xE2\\x80\\xAA"},
      {"isolate, first of its range", "\u2066", "\\xE2\\x81\\xA6"},
      {"pop isolate, last of its range", "\u2069", "\\xE2\\x81\\xA9"},
      {"zero-width space", "a\u200Bb", "a\\xE2\\x80\\x8Bb"},
      {"zero-width joiner", "\u200D", "\\xE2\\x80\\x8D"},
      {"word joiner", "\u2060", "\\xE2\\x81\\xA0"},
      {"invisible plus", "\u2064", "\\xE2\\x81\\xA4"},
      {"byte order mark", "\uFEFF", "\\xEF\\xBB\\xBF"},
      {"soft hyphen", "\u00AD", "\\xC2\\xAD"},
      {"Arabic letter mark", "\u061C", "\\xD8\\x9C"},
      {"Mongolian vowel separator", "\u180E", "\\xE1\\xA0\\x8E"},
      {"interlinear annotation", "\uFFF9\uFFFB", "\\xEF\\xBF\\xB9\\xEF\\xBF\\xBB"},
      {"tag character", "\U000E0041", "\\xF3\\xA0\\x81\\x81"},
      // The neighbours of the ranges are text.
      {"en dash and ellipsis kept", "\u2013\u2026", "\u2013\u2026"},
      {"narrow no-break space kept", "\u202F", "\u202F"},
      {"replacement character kept", "\uFFFD", "\uFFFD"},
      {"tag neighbour kept", "\U000E0100", "\U000E0100"},
  };
  for (const ESCAPE_CASE& c : cases) {
    EXPECT_EQ(escape_untrusted(c.input), c.expected) << c.name;
  }
}

TEST(EscapeUntrusted, IndentedNewlinesCannotStartALineOfOurOwn) {
  std::string forged = "solver failed\n2026-12-26 03:00:00 (4242): called quarn_finish(0)";
  std::string escaped = escape_untrusted(forged, NEWLINES::INDENTED);
  EXPECT_EQ(escaped, "solver failed\n    | 2026-12-26 03:00:00 (4242): called quarn_finish(0)");
  // Whatever follows a newline, each line after the first starts with the indent.
  std::string many = escape_untrusted("a\n\nb\r\nc", NEWLINES::INDENTED);
  EXPECT_EQ(many, "a\n    | \n    | b\\x0D\n    | c");
}

TEST(EscapeUntrusted, LongTextIsCutAtACharacterBoundaryWithAMark) {
  EXPECT_EQ(escape_untrusted(std::string(10, 'x'), NEWLINES::ESCAPED, 4),
            "xxxx [cut: 6 more bytes]");
  // "é" is two bytes: a limit of 4 after "abc" falls inside it.
  EXPECT_EQ(escape_untrusted("abc\xc3\xa9z", NEWLINES::ESCAPED, 4), "abc [cut: 3 more bytes]");
  EXPECT_EQ(escape_untrusted("abc\xc3\xa9z", NEWLINES::ESCAPED, 5),
            "abc\xc3\xa9 [cut: 1 more bytes]");
  // A cut never splits an escape either: the kept bytes are escaped whole.
  EXPECT_EQ(escape_untrusted("\x1b\x1b\x1b", NEWLINES::ESCAPED, 2),
            "\\x1B\\x1B [cut: 1 more bytes]");
  EXPECT_EQ(escape_untrusted("short", NEWLINES::ESCAPED, 5), "short");
}

}  // namespace
