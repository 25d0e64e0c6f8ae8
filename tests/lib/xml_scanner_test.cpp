// The pull XML reader: items, roots, value helpers and skipping, against
// tables of small documents.
#include "lib/xml_scanner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "lib/error_codes.h"

namespace {

// A scanner over an in-memory document, positioned like a record parser.
struct DOCUMENT {
  // The stream reads straight from this string's characters, so the string has to live as long as
  // the stream and must not change while it is read.
  std::string text;
  TEXT_STREAM stream;
  // The scanner is bound to the stream above, so the stream must be declared, and thus
  // constructed, first.
  XML_SCANNER scanner{stream};

  // The parameter has been moved from by the time the body runs, so the stream is attached to the
  // member.
  explicit DOCUMENT(std::string xml) : text(std::move(xml)) { stream.attach_in_text(text.c_str()); }

  // Reads the first item, which the value helpers expect to be the start tag.
  XML_SCANNER& at_first_item() {
    // next_item returns true at the end of the input, so false means that an item was read.
    EXPECT_FALSE(scanner.next_item()) << text;
    return scanner;
  }

  // Every item left, tags as [tag] and text as it is, joined with '|';
  // "#" marks where next_item() returned true.
  std::string rest() {
    std::string out;
    while (!scanner.next_item()) {
      if (!out.empty()) out += '|';
      // The brackets keep a tag named a apart from the text "a", which the item alone does not
      // tell.
      out += scanner.item_is_tag ? "[" + std::string(scanner.item) + "]" : scanner.item;
    }
    return out + "#";
  }
};

}  // namespace

TEST(XmlScanner, ItemsOfDocuments) {
  struct {
    std::string xml;
    std::string items;
  } cases[] = {
      {"<a>hello</a>", "[a]|hello|[/a]#"},
      {"  <a>  two words \n</a>  ", "[a]|two words|[/a]#"},
      {"<name attr=\"v\">", "[name]#"},
      {"<name/><name />", "[name/]|[name/]#"},
      {"<x a=\"1/2\">", "[x/]#"},
      {"<?xml version=\"1.0\"?><r/>", "[?xml]|[r/]#"},
      {"<a><!-- note --> x </a>", "[a]|x|[/a]#"},
      {"<!----><a/>", "[a/]#"},
      {"<!-- a -- b --><a/>", "[a/]#"},
      {"<!-- long comment ........................................ end --><a/>", "[a/]#"},
      {"<s><![CDATA[ a<b &amp; ]]></s>", "[s]|a<b &amp;|[/s]#"},
      {"<s><![CDATA[x]y>z]]></s>", "[s]|x]y>z|[/s]#"},
      {"<s>a&lt;b</s>", "[s]|a&lt;b|[/s]#"},  // no decoding here
      // Text running into the end of the input is lost.
      {"<a>unfinished", "[a]#"},
      {"<a>x</a", "[a]|x#"},
      {"<!-- never closed", "#"},
      {"<s><![CDATA[never closed", "[s]#"},
      // A byte 0xFF in a text source reads as the end.
      {"<a>x</a>\xff<b/>", "[a]|x|[/a]#"},
      // Bytes of 128 and above are not white space.
      {"<a>\xa0 x \xa0</a>", "[a]|\xa0 x \xa0|[/a]#"},
      {"", "#"},
  };
  for (auto& c : cases) {
    DOCUMENT doc(c.xml);
    // Comments leave no item. Text and CDATA are both trimmed at the ends, and entities stay as
    // written, because decoding is left to the value helpers.
    EXPECT_EQ(doc.rest(), c.items) << c.xml;
  }
}

// A CDATA section was searched from its start for "]]>" at every '>', so a
// value of many '>' took time growing with the square of its length (17 s
// for one 262144-byte job file value under the sanitizers).
TEST(XmlScanner, QuadraticCdataEndSearch) {
  // The first "]]>" ends a section. In "]]]>" the first bracket is therefore content, and in
  // "a]]>b]]>" the "b]]>" after the end is ordinary text.
  struct {
    std::string xml;
    std::string items;
  } cases[] = {
      {"<s><![CDATA[]]></s>", "[s]||[/s]#"},
      {"<s><![CDATA[]]]></s>", "[s]|]|[/s]#"},
      {"<s><![CDATA[>]>]]]]>]]></s>", "[s]|>]>]]|]]>|[/s]#"},
      {"<s><![CDATA[a]]>b]]></s>", "[s]|a|b]]>|[/s]#"},
      {"<s><![CDATA[" + std::string(4000, '>') + "]]></s>",
       "[s]|" + std::string(246, '>') + "|[/s]#"},
  };
  for (auto& c : cases) {
    DOCUMENT doc(c.xml);
    EXPECT_EQ(doc.rest(), c.items) << c.xml.substr(0, 40);
  }
  // Through the string helper, a long section of '>' comes back whole.
  DOCUMENT value("<s><![CDATA[" + std::string(200000, '>') + "]]></s>");
  std::string text;
  // As an item the section of 4000 was cut to 246 characters; the string helper is not bound by
  // the size of an item.
  ASSERT_TRUE(value.at_first_item().take_string("s", text));
  EXPECT_EQ(text, std::string(200000, '>'));
}

TEST(XmlScanner, LongItemsAreCutAndOverlongOnesEndTheDocument) {
  std::string name(300, 't');
  DOCUMENT tag("<" + name + ">");
  // A name of 300 characters is cut to 246 and scanning goes on, whereas the 5000 characters of
  // text or tag name below end the document, and the elements after them are not read.
  EXPECT_EQ(tag.rest(), "[" + name.substr(0, 246) + "]#");

  std::string text(5000, 'x');
  DOCUMENT data("<a>" + text + "</a><b/>");
  EXPECT_EQ(data.rest(), "[a]#");

  std::string tag_name(5000, 'n');
  DOCUMENT long_tag("<" + tag_name + "><b/>");
  EXPECT_EQ(long_tag.rest(), "#");
}

TEST(XmlScanner, AttributesAreCapturedRawAfterTheName) {
  DOCUMENT doc("<port host=\"127.0.0.1\"  guest=\"80\">");
  char attr[64];
  ASSERT_FALSE(doc.scanner.next_item(attr, sizeof attr));
  EXPECT_STREQ(doc.scanner.item, "port");
  // The attribute text is handed over as written, with its quotes and both spaces; only the space
  // after the name is left out.
  EXPECT_STREQ(attr, "host=\"127.0.0.1\"  guest=\"80\"");

  DOCUMENT cut("<p a=\"123456789\">");
  char small[6];
  ASSERT_FALSE(cut.scanner.next_item(small, sizeof small));
  // Six bytes hold five characters and the NUL; the rest of the attributes is dropped without an
  // error.
  EXPECT_STREQ(small, "a=\"12");
}

TEST(XmlScanner, NulByteInAFileEndsTheDocument) {
  const char content[] = "<a>1</a>\0<b>2</b>";
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  // fwrite is needed because fputs would stop at the zero byte inside the content. The 1 taken off
  // leaves out the literal's own terminator.
  fwrite(content, 1, sizeof content - 1, f);
  rewind(f);
  TEXT_STREAM stream;
  stream.attach_file(f);
  XML_SCANNER scanner(stream);
  std::string items;
  while (!scanner.next_item()) items += std::string(scanner.item) + ",";
  EXPECT_EQ(items, "a,1,/a,");
  fclose(f);
}

// Comments and at most one XML declaration may come before the root. Any text or other tag first
// means failure, and so does an empty root, whose item would be "vbox_job/" with the slash.
TEST(XmlScanner, ExpectRoot) {
  struct {
    const char* xml;
    bool found;
  } cases[] = {
      {"<vbox_job>", true},
      {"  <vbox_job version=\"2\">", true},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<vbox_job>", true},
      {"<!-- first --><?xml version=\"1.0\"?><!-- second --><vbox_job>", true},
      {"<vbox_job/>", false},
      {"<other>", false},
      {"text<vbox_job>", false},
      {"<?xml version=\"1.0\"?>text", false},
      {"<?xml version=\"1.0\"?><?xml version=\"1.0\"?><vbox_job>", false},
      {"", false},
  };
  for (const auto& c : cases) {
    DOCUMENT doc(c.xml);
    EXPECT_EQ(doc.scanner.expect_root("vbox_job"), c.found) << c.xml;
    EXPECT_STREQ(doc.scanner.item, "") << "item is left alone";
  }
}

// The base follows the C prefixes: 0x1F is 31 and 017 is 15, while 08 fails because 8 is no octal
// digit. An empty element counts as 0, but anything left over after the number fails.
TEST(XmlScanner, TakeInt) {
  struct {
    const char* xml;
    bool ok;
    int value;
  } cases[] = {
      {"<n>42</n>", true, 42},
      {"<n>-7</n>", true, -7},
      {"<n> 0x1F </n>", true, 31},
      {"<n>017</n>", true, 15},
      {"<n></n>", true, 0},
      {"<n><!-- c -->5</n>", true, 5},
      {"<n><![CDATA[12]]></n>", true, 12},
      {"<n>08</n>", false, -1},
      {"<n>12abc</n>", false, -1},
      {"<n>1 2</n>", false, -1},
      {"<n>99999999999</n>", false, -1},  // does not fit an int
      {"<n/>", false, -1},
      {"<n>5</m>", false, -1},
      {"<n>5<x/></n>", false, -1},
      {"<n><x/></n>", false, -1},
      {"<n>5", false, -1},
  };
  for (const auto& c : cases) {
    DOCUMENT doc(c.xml);
    // -1 is in no successful row, so it shows that a failure leaves the variable alone.
    int value = -1;
    EXPECT_EQ(doc.at_first_item().take_int("n", value), c.ok) << c.xml;
    EXPECT_EQ(value, c.value) << c.xml;
  }
}

TEST(XmlScanner, TakeUnsignedAndDouble) {
  struct {
    const char* xml;
    bool ok;
    double value;
  } doubles[] = {
      {"<d>3.25</d>", true, 3.25}, {"<d> -1e3 </d>", true, -1000}, {"<d></d>", true, 0},
      {"<d>1e999</d>", false, -1}, {"<d>3.5 s</d>", false, -1},    {"<d/>", false, -1},
  };
  for (const auto& c : doubles) {
    DOCUMENT doc(c.xml);
    double value = -1;
    // 1e999 is beyond the range of a double and is refused instead of being stored as infinity.
    EXPECT_EQ(doc.at_first_item().take_double("d", value), c.ok) << c.xml;
    EXPECT_EQ(value, c.value) << c.xml;
  }

  struct {
    const char* xml;
    bool ok;
    unsigned long long value;
  } unsigneds[] = {
      {"<u>18446744073709551615</u>", true, 18446744073709551615ull},
      {"<u>0x10</u>", true, 16},
      {"<u></u>", true, 0},
      {"<u>18446744073709551616</u>", false, 7},
      {"<u>1.5</u>", false, 7},
  };
  for (const auto& c : unsigneds) {
    DOCUMENT doc(c.xml);
    // The largest 64-bit value is accepted and one more is refused, which leaves the 7 in place.
    unsigned long long value = 7;
    EXPECT_EQ(doc.at_first_item().take_ull("u", value), c.ok) << c.xml;
    EXPECT_EQ(value, c.value) << c.xml;
  }
  DOCUMENT doc("<u>12</u>");
  // unsigned long is a type of its own even where it is as wide as unsigned long long, so this
  // call covers the other overload.
  unsigned long value = 0;
  EXPECT_TRUE(doc.at_first_item().take_ull("u", value));
  EXPECT_EQ(value, 12u);
}

TEST(XmlScanner, TakeBool) {
  struct {
    const char* xml;
    bool ok;
    bool value;
  } cases[] = {
      {"<flag/>", true, true},
      {"<flag />", true, true},
      {"<flag>1</flag>", true, true},
      {"<flag>0</flag>", true, false},
      {"<flag> 0x0 </flag>", true, false},
      {"<flag>99999999999999999999</flag>", true, true},  // range does not matter
      {"<flag>true</flag>", false, true},
      {"<flag></flag>", false, true},
      {"<flag>1</other>", false, true},
  };
  for (const auto& c : cases) {
    DOCUMENT doc(c.xml);
    // For a success the variable starts as the opposite of the expected value, so it has to be
    // written. For a failure it starts true and must stay true.
    bool value = !c.value;
    if (!c.ok) value = true;
    // Unlike the number helpers, this one refuses an empty element; the form <flag/> means true.
    EXPECT_EQ(doc.at_first_item().take_bool("flag", value), c.ok) << c.xml;
    EXPECT_EQ(value, c.value) << c.xml;
  }
}

TEST(XmlScanner, TakeTextAndString) {
  struct {
    const char* xml;
    bool ok;
    const char* value;
  } cases[] = {
      {"<s> a&lt;b </s>", true, "a<b"},
      {"<s><![CDATA[ a<b &amp; ]]></s>", true, "a<b &amp;"},
      {"<s>&#65;&amp;&quot;</s>", true, "A&\""},
      {"<s></s>", true, ""},
      {"<s/>", true, ""},
      {"<s />", true, ""},
      {"<s>x</t>", false, nullptr},
      {"<s><t/></s>", false, nullptr},
      {"<s>x", false, nullptr},
  };
  for (const auto& c : cases) {
    DOCUMENT doc(c.xml);
    std::string value = "unchanged";
    // Entities are decoded in ordinary text but kept as written in CDATA: &amp; stays &amp; there.
    EXPECT_EQ(doc.at_first_item().take_string("s", value), c.ok) << c.xml;
    // The failing rows hold a null value, which must not be compared with a string, so the preset
    // text stands in for it.
    EXPECT_EQ(value, c.ok ? c.value : "unchanged") << c.xml;

    DOCUMENT again(c.xml);
    char buffer[64] = "unchanged";
    EXPECT_EQ(again.at_first_item().take_text("s", buffer, sizeof buffer), c.ok) << c.xml;
    // After a failure only the string is promised to be unchanged; what take_text leaves in its
    // buffer is not checked.
    if (c.ok) {
      EXPECT_STREQ(buffer, c.value) << c.xml;
    }
  }
}

TEST(XmlScanner, TextValueLongerThanTheBufferFails) {
  DOCUMENT fits("<s>123456789</s>");
  // Ten bytes take nine characters and the NUL. One character more makes the call fail, with no
  // cut value reported as success.
  char buffer[10];
  EXPECT_TRUE(fits.at_first_item().take_text("s", buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "123456789");
  DOCUMENT too_long("<s>1234567890</s>");
  EXPECT_FALSE(too_long.at_first_item().take_text("s", buffer, sizeof buffer));

  std::string big(300000, 'b');
  DOCUMENT huge("<s>" + big + "</s>");
  std::string value = "unchanged";
  // The string helper has a bound too, somewhere between the 200000 characters accepted below and
  // the 300000 refused here.
  EXPECT_FALSE(huge.at_first_item().take_string("s", value));
  EXPECT_EQ(value, "unchanged");
  std::string large(200000, 'l');
  DOCUMENT fits_string("<s>" + large + "</s>");
  EXPECT_TRUE(fits_string.at_first_item().take_string("s", value));
  EXPECT_EQ(value, large);
}

TEST(XmlScanner, OtherElementIsNotConsumed) {
  DOCUMENT doc("<m>5</m><n>6</n>");
  XML_SCANNER& xp = doc.at_first_item();
  int number = 0;
  bool flag = false;
  std::string text;
  double real = 0;
  // A helper asked for another name returns false and reads nothing on. Parse loops depend on
  // this, since they try one helper after another on the same item.
  EXPECT_FALSE(xp.take_int("n", number));
  EXPECT_FALSE(xp.take_bool("n", flag));
  EXPECT_FALSE(xp.take_string("n", text));
  EXPECT_FALSE(xp.take_double("n", real));
  EXPECT_TRUE(xp.take_int("m", number));
  EXPECT_EQ(number, 5);
  // A match consumes the element through its end tag, so the next item is the start of the
  // following element.
  EXPECT_EQ(doc.rest(), "[n]|6|[/n]#");
}

TEST(XmlScanner, RecordParseLoop) {
  DOCUMENT doc(
      "<?xml version=\"1.0\"?>\n"
      "<!-- written by the client -->\n"
      "<job>\n"
      "  <memory_size_mb>2048</memory_size_mb>\n"
      "  <unknown><deep><unknown>x</unknown></deep></unknown>\n"
      "  <enable_network/>\n"
      "  <os_name>Linux &amp; more</os_name>\n"
      "</job>\n");
  XML_SCANNER& xp = doc.scanner;
  ASSERT_TRUE(xp.expect_root("job"));
  double memory = 0;
  bool network = false;
  std::string os;
  bool closed = false;
  // The model for a record parser: test for the end tag first, then try each helper, and skip what
  // none of them took. Without the skip, the children of an unknown element would be read as
  // fields of the record.
  while (!xp.next_item()) {
    ASSERT_TRUE(xp.item_is_tag) << xp.item;
    if (xp.item_is("/job")) {
      closed = true;
      break;
    }
    if (xp.take_double("memory_size_mb", memory)) continue;
    if (xp.take_bool("enable_network", network)) continue;
    if (xp.take_string("os_name", os)) continue;
    // The name passed is the scanner's own item, which may be overwritten as reading goes on. The
    // element skipped here contains another of the same name, whose end tag must not end the skip.
    xp.skip_element(xp.item, false, "test");
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(memory, 2048);
  EXPECT_TRUE(network);
  EXPECT_EQ(os, "Linux & more");
}

TEST(XmlScanner, SkipElementConsumesNestedElementsWhole) {
  struct {
    const char* xml;
    const char* after;
  } cases[] = {
      {"<a><b>1</b><a>x</a>y</a><t/>", "[t/]#"},
      {"<a></c><d/><!-- </a> --><![CDATA[</a>]]></a><t/>", "[t/]#"},
      {"<a>never closed<b>", "#"},
  };
  for (const auto& c : cases) {
    DOCUMENT doc(c.xml);
    XML_SCANNER& xp = doc.at_first_item();
    // The inner </a> closes only the inner element. The stray </c> and the end tags inside the
    // comment and the CDATA section do not count, and an element that is never closed uses up the
    // input.
    xp.skip_element(xp.item, false, "test");
    EXPECT_EQ(doc.rest(), c.after) << c.xml;
  }
  DOCUMENT empty("<b/><c/>");
  XML_SCANNER& xp = empty.at_first_item();
  // The item is "b/", an element already complete, so nothing more may be consumed.
  xp.skip_element(xp.item, false, "test");
  EXPECT_EQ(empty.rest(), "[c/]#");
}

TEST(XmlScanner, SkipElementAbandonsOverlongTags) {
  // This tag has no end tag, so waiting for one could swallow <t/> as well; it is dropped and the
  // skip still ends at </a>.
  std::string long_tag = "<" + std::string(400, 'z') + ">";
  DOCUMENT doc("<a>" + long_tag + "</a><t/>");
  XML_SCANNER& xp = doc.at_first_item();
  xp.skip_element(xp.item, false, "test");
  EXPECT_EQ(doc.rest(), "[t/]#");
}

TEST(XmlScanner, SkipElementFollowsNestingUpToTheBoundAndNoDeeper) {
  struct {
    size_t depth;
    bool too_deep;
    const char* after;
  } cases[] = {
      {XML_DEPTH_MAX, false, "[after/]#"},
      // Deeper, the rest of the input is consumed: nothing of it is read as
      // the document, and no end tag is kept for each level.
      {XML_DEPTH_MAX + 1, true, "#"},
      {50000, true, "#"},
  };
  for (const auto& c : cases) {
    std::string xml;
    // The outermost x counts as a level, so exactly XML_DEPTH_MAX start tags are still followed
    // and one more sets too_deep.
    for (size_t i = 0; i < c.depth; i++) xml += "<x>";
    for (size_t i = 0; i < c.depth; i++) xml += "</x>";
    DOCUMENT doc(xml + "<after/>");
    XML_SCANNER& xp = doc.at_first_item();
    xp.skip_element(xp.item, false, "test");
    EXPECT_EQ(xp.too_deep, c.too_deep) << c.depth;
    EXPECT_EQ(doc.rest(), c.after) << c.depth;
  }
}

TEST(XmlScanner, VerboseSkipSaysWhatAndWhere) {
  DOCUMENT doc("<odd>1</odd>");
  XML_SCANNER& xp = doc.at_first_item();
  // Capturing has to start before the skip, as that is the call that writes the message.
  testing::internal::CaptureStderr();
  xp.skip_element(xp.item, true, "VBOX_JOB::parse");
  std::string err = testing::internal::GetCapturedStderr();
  // Only this part is looked for, so whatever the message has in front of the colon is left open.
  EXPECT_NE(err.find(": Unrecognized XML tag '<odd>' in VBOX_JOB::parse; skipping\n"),
            std::string::npos)
      << err;
  // The message changes nothing about the skipping: the whole element is consumed.
  EXPECT_EQ(doc.rest(), "#");
}
