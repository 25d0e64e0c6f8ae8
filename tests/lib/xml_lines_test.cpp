// Entity decoding and the single-line value helpers.
#include "lib/xml_lines.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/error_codes.h"

// Checks helpers that pick values out of XML by plain text search, without a scanner that tracks
// elements. The line helpers return whether they found a usable value and leave the output as it
// was if not, while attribute_value reports nothing and empties its buffer when there is no match.
// Values that do not fit a char buffer are cut. The element copier reads from a FILE placed after
// the start tag and hands back heap text that the caller frees.
TEST(UnescapeXmlText, Table) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a &lt;b&gt; c", "a <b> c"},
      {"&quot;&apos;&amp;", "\"'&"},
      {"&amp;lt;", "&lt;"},  // one pass only
      {"&#65;", "A"},
      {"&#65 x;y", "Ay"},
      {"&#66", "B"},
      {"&#321;", "A"},     // low 8 bits
      {"&#x41;tail", ""},  // a zero byte ends the text
      {"&nbsp;", "&nbsp;"},
      {"a&b", "a&b"},
      {"&lt", "&lt"},
      {"&", "&"},
      {"no entities", "no entities"},
      {"", ""},
  };
  for (const auto& c : cases) {
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%s", c.in);
    // Decoding works in place. A numeric entity takes its decimal digits and skips on through the
    // semicolon, so "&#65 x;y" becomes "Ay". 321 is 256 + 65 and so gives A, and the x of a
    // hexadecimal entity is no decimal digit, which gives the zero byte.
    unescape_xml_text(buffer);
    EXPECT_STREQ(buffer, c.out) << c.in;
  }
}

TEST(LineTextValue, FindsTrimsAndDecodes) {
  struct {
    const char* text;
    bool ok;
    const char* value;
  } cases[] = {
      {"<soft_link>../../projects/x/file</soft_link>", true, "../../projects/x/file"},
      {"junk <soft_link>  a&amp;b \n</soft_link>", true, "a&b"},
      {"<soft_link></soft_link>", true, ""},
      {"<soft_link>unterminated", false, "before"},
      {"<other>x</other>", false, "before"},
  };
  for (const auto& c : cases) {
    // The preset text shows that a missing tag or end tag leaves the buffer untouched.
    char buffer[64] = "before";
    EXPECT_EQ(line_text_value(c.text, "<soft_link>", buffer, sizeof buffer), c.ok) << c.text;
    EXPECT_STREQ(buffer, c.value) << c.text;
  }
  char small[4];
  // A value too long for the buffer is cut to three characters and the NUL, and the call still
  // succeeds.
  EXPECT_TRUE(line_text_value("<a>abcdef</a>", "<a>", small, sizeof small));
  EXPECT_STREQ(small, "abc");

  std::string value = "before";
  EXPECT_TRUE(line_string_value("<name> x y </name>", "<name>", value));
  EXPECT_EQ(value, "x y");
  EXPECT_FALSE(line_string_value("<other/>", "<name>", value));
  EXPECT_EQ(value, "x y");
}

TEST(LineBoolValue, Table) {
  struct {
    const char* text;
    bool ok;
    bool flag;
  } cases[] = {
      {"<suspend_network/>", true, true},
      {"<suspend_network />", true, true},
      {"<suspend_network>1</suspend_network>", true, true},
      {"<suspend_network>0</suspend_network>", true, false},
      {"<suspend_network>0x10 and more", true, true},
      {"<suspend_network>junk</suspend_network>", true, false},
      {"<suspend_network>99999999999999999999999</suspend_network>", false, false},
      {"suspend_network mentioned", false, false},
      {"<other/>", false, false},
  };
  for (const auto& c : cases) {
    // The flag starts as the opposite of the expected value, so a success that forgot to write it
    // would show.
    bool flag = !c.flag;
    bool before = flag;
    // This helper takes the bare name, where line_text_value takes the tag with its brackets. Text
    // that is no number counts as 0 and succeeds; a number out of range fails.
    EXPECT_EQ(line_bool_value(c.text, "suspend_network", flag), c.ok) << c.text;
    EXPECT_EQ(flag, c.ok ? c.flag : before) << c.text;
  }
}

TEST(AttributeValue, DoubleQuotedValues) {
  char buffer[16] = "stale";
  attribute_value("host=\"127.0.0.1\" guest=\"80\"", "guest", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "80");
  // Only double quotes delimit a value, so this finds none and must clear the "80" left by the
  // call before.
  attribute_value("host='x'", "host", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "");
  attribute_value("a=\"1\"", "missing", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "");
  char small[4];
  attribute_value("a=\"123456\"", "a", small, sizeof small);
  EXPECT_STREQ(small, "123");
}

TEST(CopyElementLines, CopiesUpToTheEndTagLine) {
  const char content[] =
      "  <venue>home</venue>\n"
      "  <cpu_usage_limit>50</cpu_usage_limit>\n"
      "  </global_preferences> trailing\n"
      "<after/>\n";
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  fputs(content, f);
  rewind(f);
  char* copy = nullptr;
  // The content has no start tag, as the caller is taken to have read it already; the copy gets
  // one put in front. The end tag is written afresh, so " trailing" is dropped.
  ASSERT_EQ(copy_element_lines(f, "global_preferences", copy), 0);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy,
               "<global_preferences>\n"
               "  <venue>home</venue>\n"
               "  <cpu_usage_limit>50</cpu_usage_limit>\n"
               "</global_preferences>\n");
  free(copy);
  char line[64];
  // The whole end tag line was consumed, so reading goes on with the next line.
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "<after/>\n");

  rewind(f);
  // The invalid address shows that a failure sets the pointer to null; otherwise a caller that
  // frees it would free memory it never got.
  copy = reinterpret_cast<char*>(1);
  EXPECT_EQ(copy_element_lines(f, "never_closed", copy), ERR_XML_SYNTAX);
  EXPECT_EQ(copy, nullptr);
  fclose(f);
}

TEST(CopyElementLines, LongLinesAreCopiedWhole) {
  std::string long_line(1000, 'q');
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  fprintf(f, "%s\n</e>\n", long_line.c_str());
  rewind(f);
  char* copy = nullptr;
  ASSERT_EQ(copy_element_lines(f, "e", copy), 0);
  EXPECT_EQ(std::string(copy), "<e>\n" + long_line + "\n</e>\n");
  free(copy);
  fclose(f);
}

TEST(AppendHeapText, GrowsFromNothing) {
  // The pointer must start as null or as heap text, and it may change with each append, so no copy
  // of it should be kept.
  char* heap = nullptr;
  ASSERT_EQ(append_heap_text(heap, "ab"), 0);
  ASSERT_EQ(append_heap_text(heap, ""), 0);
  ASSERT_EQ(append_heap_text(heap, "cd"), 0);
  EXPECT_STREQ(heap, "abcd");
  free(heap);
}
