// The one way untrusted text (what a guest writes, VirtualBox's logs and
// VBoxManage's output, names from the job file) reaches the task log, the
// client's files and the client's messages: every byte that could change
// what a reader sees other than as text is written visibly.
//
// - Control characters are escaped as "\xNN": C0 other than tab and newline
//   (so ESC and CR too), DEL, and C1, whether written as single bytes or as
//   UTF-8 (U+0080 to U+009F). Bytes that are not valid UTF-8 are escaped the
//   same way.
// - Characters that change how text around them is shown while showing
//   nothing themselves are escaped the same way, byte by byte: the line and
//   paragraph separators U+2028 and U+2029 (a line break to a browser),
//   the bidirectional marks, embeddings, overrides and isolates (U+200E,
//   U+200F, U+202A to U+202E, U+2066 to U+2069) and every other format
//   character (zero-width space and joiners, word joiner, invisible
//   operators, soft hyphen, byte order mark, tags...). Other valid UTF-8
//   is kept as it is.
// - Newlines are escaped as "\n", or kept and followed by an indent, so that
//   a continuation line can never start like one of hyperwarden's own lines
//   (which start with a date).
// - Text longer than the limit is cut at a character boundary and ends with
//   a mark that says how many bytes were left out.
//
// Threads: reentrant.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

enum class NEWLINES {
  ESCAPED,   // "\n": the result is one line
  INDENTED,  // a newline and UNTRUSTED_INDENT before each further line
};

// What starts every further line of an INDENTED text.
inline constexpr std::string_view UNTRUSTED_INDENT = "    | ";

// The longest text escape_untrusted keeps by default, in input bytes.
inline constexpr size_t UNTRUSTED_TEXT_LIMIT = 4096;

// The length of the valid UTF-8 character that starts at text[at] (2 to 4
// bytes), or 0 when the bytes there are not one: ASCII, a stray
// continuation byte, an overlong form, a surrogate, a value above U+10FFFF
// or a sequence cut by the end of text. at must be below text.size().
size_t utf8_sequence_length(std::string_view text, size_t at);

// True for a character escape_untrusted escapes although it is valid
// UTF-8: C1, U+2028, U+2029 and the format characters.
bool is_invisible_character(char32_t value);

// Returns text made safe as above. At most max_input_bytes of the input are
// kept (cut back to the start of a UTF-8 character); a cut adds
// " [cut: N more bytes]". Never fails.
std::string escape_untrusted(std::string_view text, NEWLINES newlines = NEWLINES::ESCAPED,
                             size_t max_input_bytes = UNTRUSTED_TEXT_LIMIT);
