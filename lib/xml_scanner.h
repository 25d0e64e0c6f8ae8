// A pull reader for the program's flat XML files and messages.
//
// The scanner hands its caller one item at a time: a tag name (a '/' kept
// wherever it stood in the tag, so "</a>" is "/a" and "<a/>" is "a/") or a
// trimmed run of character data or CDATA. There is no tree, no namespace or
// attribute parsing (beyond an optional raw capture of the text after the
// name) and no validation. Record parsers use it in this loop:
//
//   if (!xp.expect_root("vbox_job")) return ERR_XML_SYNTAX;
//   while (!xp.next_item()) {
//     if (!xp.item_is_tag) { ...unexpected text...; continue; }
//     if (xp.item_is("/vbox_job")) return 0;
//     if (xp.take_double("memory_size_mb", memory_size_mb)) continue;
//     ...
//     xp.skip_element(xp.item, verbose, "VBOX_JOB::parse");
//   }
//   return ERR_XML_SYNTAX;  // input ended before the closing tag
//
// Both an end of input and a NUL byte end the document; an item that does
// not fit its buffer ends it too.
//
// Threads: one scanner per thread; scanners never share a stream.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "lib/text_stream.h"

// Results of the scanning steps.
inline constexpr int SCAN_COMMENT = 1;   // a comment was skipped
inline constexpr int SCAN_END = 2;       // the input ended (or a fatal condition)
inline constexpr int SCAN_CDATA = 3;     // a CDATA section was read
inline constexpr int SCAN_TAG = 4;       // a tag was read
inline constexpr int SCAN_TEXT = 5;      // character data was read
inline constexpr int SCAN_OVERFLOW = 6;  // the item did not fit its buffer

// The longest item next_item() delivers; longer ones are cut.
inline constexpr int XML_ITEM_MAX = 246;
// The deepest nesting skip_element follows (the skipped element counts as
// 1). None of the documents read has more than a few levels; deeper
// nesting only costs memory for every end tag it leaves awaited.
inline constexpr size_t XML_DEPTH_MAX = 64;

class XML_SCANNER {
 public:
  char item[4096];      // current item; terminated, at most 246 chars after next_item
  bool item_is_tag;     // item is a tag (true) or text/CDATA (false)
  TEXT_STREAM* stream;  // the source; not owned
  // skip_element met nesting deeper than XML_DEPTH_MAX and read the input
  // to its end: nothing after that point is read as the document.
  bool too_deep = false;

  // A scanner on s with an empty item.
  explicit XML_SCANNER(TEXT_STREAM& s);

  // Skips leading comments and one XML declaration. True when the first
  // tag is exactly <name>; false on text, end of input or overflow.
  // item is not changed.
  bool expect_root(const char* name);

  // Reads the next item into item/item_is_tag. Returns TRUE WHEN THE INPUT
  // ENDED OR AN ITEM OVERFLOWED, false when an item was read. When attr is
  // given, the text of a tag after its name (from the second blank on) is
  // stored there, cut to attr_capacity-1 characters. No entity decoding.
  bool next_item(char* attr = nullptr, int attr_capacity = 0);

  // item equals name exactly (an end tag is tested as "/name").
  bool item_is(const char* name) const;

  // The value helpers: when item is the start tag name, read its value and
  // the end tag and return true; when item is anything else, consume nothing
  // and return false. A malformed value returns false after consuming what
  // was read. Numbers use base 0 (decimal, 0x hex, leading-zero octal) and
  // must be consumed whole without a range error; <name></name> gives 0.
  // <name/> is not a number.
  bool take_int(const char* name, int& value);
  bool take_ull(const char* name, unsigned long long& value);
  bool take_ull(const char* name, unsigned long& value);
  bool take_double(const char* name, double& value);
  // <name/> and <name />: true; <name>N</name>: N != 0 (N converted as a
  // number, range errors ignored). <name></name>, text that is not a number
  // and any other tag: false, value unchanged.
  bool take_bool(const char* name, bool& value);
  // Text values are entity-decoded unless they came from CDATA; <name/> and
  // <name></name> give the empty text. take_text may leave partial text in
  // buffer on failure; take_string assigns value only on success.
  bool take_text(const char* name, char* buffer, int capacity);
  bool take_string(const char* name, std::string& value);

  // Consumes the rest of the element whose start tag text is tag (nested
  // elements whole, also of the same name); returns at once for an end tag
  // or empty element (tag contains '/'). Nesting deeper than XML_DEPTH_MAX
  // sets too_deep and consumes the rest of the input. When verbose, first writes
  // "<timestamp>: Unrecognized XML tag '<tag>' in <where>; skipping" to
  // stderr.
  void skip_element(const char* tag, bool verbose, const char* where);

  // Low-level step: reads one item into buffer (capacity bytes), skipping
  // white space and comments, and returns its SCAN_ code. Tags and CDATA are
  // trimmed, as is character data.
  int scan_item(char* buffer, int capacity, char* attr = nullptr, int attr_capacity = 0);

 private:
  int read_tag(char* buffer, int capacity, char* attr, int attr_capacity);
  int read_text(char* buffer, int capacity, int first);
  int skip_comment();
  int read_cdata(char* buffer, int n);
  // Reads the value item of the element name (its start tag just read) into
  // buffer. Returns SCAN_TEXT or SCAN_CDATA with the value; SCAN_TAG, buffer
  // empty, when the end tag came at once and end_tag_allowed; 0 otherwise.
  int read_value(const char* name, char* buffer, int capacity, bool end_tag_allowed);
  // Reads the next item and tells whether it is the tag "/name".
  bool end_tag_follows(const char* name);
  // The shared part of take_text and take_string.
  bool take_text_value(const char* name, char* buffer, int capacity);
  // The shared part of the numeric helpers: convert receives the value text
  // ("0" for <name></name>) and tells whether it is a valid number; the end
  // tag is then required.
  bool take_number(const char* name, const std::function<bool(const char*)>& convert);
};
