// XML_SCANNER: the pull reader over a TEXT_STREAM.
//
// The input is read one character at a time, with no read-ahead beyond one
// pushed-back '<'. Both -1 and a NUL byte end the input.
#include "lib/xml_scanner.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "lib/text_format.h"
#include "lib/time_process.h"
#include "lib/xml_lines.h"

namespace {

constexpr int item_capacity = 4096;
constexpr int small_capacity = 256;
constexpr int string_capacity = 262144;

bool at_end(int c) { return c == -1 || c == 0; }

// 7-bit white space only: bytes of 128 and above are text.
bool is_white(int c) { return c >= 1 && c <= 127 && std::isspace(c); }

// "/" followed by name, as the end tag's text.
std::string end_text(const char* name) { return std::string("/") + name; }

// item is the empty element <name/> (or <name />).
bool is_empty_element(const char* item, const char* name) {
  size_t n = std::strlen(name);
  return std::strncmp(item, name, n) == 0 && item[n] == '/' && item[n + 1] == '\0';
}

// Converts a whole trimmed value with strtoT in base 0 (or strtod); false on
// a range error or characters left over.
template <typename T, typename CONVERT>
bool convert_whole(const char* text, T& out, CONVERT convert, bool check_errno = true) {
  char* end;
  errno = 0;
  out = convert(text, &end);
  if (check_errno && errno) return false;
  return *end == '\0';
}

}  // namespace

XML_SCANNER::XML_SCANNER(TEXT_STREAM& s) : item_is_tag(false), stream(&s) { item[0] = '\0'; }

int XML_SCANNER::scan_item(char* buffer, int capacity, char* attr, int attr_capacity) {
  for (;;) {
    int c;
    do {
      c = stream->get_char();
    } while (is_white(c));
    if (at_end(c)) return SCAN_END;
    if (c != '<') return read_text(buffer, capacity, c);
    int code = read_tag(buffer, capacity, attr, attr_capacity);
    if (code == SCAN_COMMENT) continue;
    if (code == SCAN_TAG || code == SCAN_CDATA) trim_blanks(buffer);
    return code;
  }
}

int XML_SCANNER::read_text(char* buffer, int capacity, int first) {
  int n = 0;
  int c = first;
  for (;;) {
    if (n >= capacity - 1) return SCAN_OVERFLOW;
    buffer[n++] = static_cast<char>(c);
    c = stream->get_char();
    if (at_end(c)) return SCAN_END;
    if (c == '<') break;
  }
  stream->unget_char(c);
  buffer[n] = '\0';
  trim_blanks(buffer);
  return SCAN_TEXT;
}

int XML_SCANNER::read_tag(char* buffer, int capacity, char* attr, int attr_capacity) {
  int n = 0;
  int attr_n = 0;
  bool blank_seen = false;
  if (attr && attr_capacity > 0) attr[0] = '\0';
  for (int index = 0;; index++) {
    int c = stream->get_char();
    if (at_end(c)) return SCAN_END;
    if (c == '>') break;
    bool to_tag = false;
    bool to_attr = false;
    if (is_white(c)) {
      // The blank that ends the name is kept nowhere; later ones belong to
      // the attribute text.
      to_attr = blank_seen;
      blank_seen = true;
    } else if (c == '/' || !blank_seen) {
      to_tag = true;
    } else {
      to_attr = true;
    }
    if (to_tag) {
      if (n >= capacity - 1) return SCAN_OVERFLOW;
      buffer[n++] = static_cast<char>(c);
    } else if (to_attr && attr && attr_n < attr_capacity - 1) {
      attr[attr_n++] = static_cast<char>(c);
    }
    if (index == 2 && n >= 3 && std::memcmp(buffer, "!--", 3) == 0) return skip_comment();
    if (index == 7 && n >= 8 && std::memcmp(buffer, "![CDATA[", 8) == 0) {
      return read_cdata(buffer, capacity - 8);
    }
  }
  buffer[n] = '\0';
  if (attr && attr_capacity > 0) attr[attr_n] = '\0';
  return SCAN_TAG;
}

int XML_SCANNER::skip_comment() {
  char window[40];
  int n = 0;
  for (;;) {
    int c = stream->get_char();
    if (at_end(c)) return SCAN_END;
    window[n++] = static_cast<char>(c);
    window[n] = '\0';
    if (std::strstr(window, "-->")) return SCAN_COMMENT;
    if (n > 32) {
      std::memmove(window, window + 16, static_cast<size_t>(n - 16) + 1);
      n -= 16;
    }
  }
}

int XML_SCANNER::read_cdata(char* buffer, int n) {
  if (n < 1) return SCAN_OVERFLOW;
  int stored = 0;
  for (;;) {
    int c = stream->get_char();
    if (at_end(c)) return SCAN_END;
    if (stored >= n - 1) continue;  // dropped: the end can no longer be stored
    buffer[stored++] = static_cast<char>(c);
    // The first "]]>" stored ends the section, and it can only be completed
    // by the '>' just stored: looking at the last three characters finds it
    // as a search of the whole text would, without searching a long
    // section once for every '>' in it.
    if (c == '>' && stored >= 3 && std::memcmp(buffer + stored - 3, "]]>", 3) == 0) {
      buffer[stored - 3] = '\0';
      return SCAN_CDATA;
    }
  }
}

bool XML_SCANNER::next_item(char* attr, int attr_capacity) {
  int code = scan_item(item, item_capacity, attr, attr_capacity);
  if (code == SCAN_END || code == SCAN_OVERFLOW) return true;
  item_is_tag = (code == SCAN_TAG);
  if (std::strlen(item) > XML_ITEM_MAX) item[XML_ITEM_MAX] = '\0';
  return false;
}

bool XML_SCANNER::expect_root(const char* name) {
  char tag[small_capacity];
  int code = scan_item(tag, sizeof tag);
  item_is_tag = (code == SCAN_TAG);
  if (code != SCAN_TAG) return false;
  if (std::strstr(tag, "?xml")) {
    code = scan_item(tag, sizeof tag);
    item_is_tag = (code == SCAN_TAG);
    if (code != SCAN_TAG) return false;
  }
  return std::strcmp(tag, name) == 0;
}

bool XML_SCANNER::item_is(const char* name) const { return std::strcmp(item, name) == 0; }

bool XML_SCANNER::end_tag_follows(const char* name) {
  char tag[small_capacity];
  return scan_item(tag, sizeof tag) == SCAN_TAG && end_text(name) == tag;
}

int XML_SCANNER::read_value(const char* name, char* buffer, int capacity, bool end_tag_allowed) {
  int code = scan_item(buffer, capacity);
  if (code == SCAN_TAG) {
    if (!end_tag_allowed || end_text(name) != buffer) return 0;
    buffer[0] = '\0';
    return SCAN_TAG;
  }
  return (code == SCAN_TEXT || code == SCAN_CDATA) ? code : 0;
}

bool XML_SCANNER::take_number(const char* name, const std::function<bool(const char*)>& convert) {
  if (!item_is(name)) return false;
  char text[small_capacity];
  int code = read_value(name, text, sizeof text, true);
  if (code == 0) return false;
  if (code == SCAN_TAG) return convert("0");
  return convert(text) && end_tag_follows(name);
}

bool XML_SCANNER::take_int(const char* name, int& value) {
  long number;
  auto convert = [&number](const char* text) {
    // strtol works in long; a value outside int is a range error too.
    return convert_whole(text, number, [](const char* s, char** e) { return strtol(s, e, 0); }) &&
           number >= INT_MIN && number <= INT_MAX;
  };
  if (!take_number(name, convert)) return false;
  value = static_cast<int>(number);
  return true;
}

bool XML_SCANNER::take_ull(const char* name, unsigned long long& value) {
  unsigned long long number;
  auto convert = [&number](const char* text) {
    return convert_whole(text, number, [](const char* s, char** e) { return strtoull(s, e, 0); });
  };
  if (!take_number(name, convert)) return false;
  value = number;
  return true;
}

bool XML_SCANNER::take_ull(const char* name, unsigned long& value) {
  unsigned long long number;
  if (!take_ull(name, number)) return false;
  value = static_cast<unsigned long>(number);
  return true;
}

bool XML_SCANNER::take_double(const char* name, double& value) {
  double number;
  auto convert = [&number](const char* text) {
    return convert_whole(text, number, [](const char* s, char** e) { return strtod(s, e); });
  };
  if (!take_number(name, convert)) return false;
  value = number;
  return true;
}

bool XML_SCANNER::take_bool(const char* name, bool& value) {
  if (is_empty_element(item, name)) {
    value = true;
    return true;
  }
  if (!item_is(name)) return false;
  char text[small_capacity];
  if (!read_value(name, text, sizeof text, false)) return false;
  long number;
  // Only whether the number is 0 matters, so a range error does not.
  if (!convert_whole(
          text, number, [](const char* s, char** e) { return strtol(s, e, 0); }, false)) {
    return false;
  }
  if (!end_tag_follows(name)) return false;
  value = (number != 0);
  return true;
}

bool XML_SCANNER::take_text_value(const char* name, char* buffer, int capacity) {
  if (is_empty_element(item, name)) {
    if (capacity > 0) buffer[0] = '\0';
    return true;
  }
  if (!item_is(name)) return false;
  int code = read_value(name, buffer, capacity, true);
  if (code == 0) return false;
  if (code == SCAN_TAG) return true;
  if (!end_tag_follows(name)) return false;
  if (code == SCAN_TEXT) unescape_xml_text(buffer);
  return true;
}

bool XML_SCANNER::take_text(const char* name, char* buffer, int capacity) {
  return take_text_value(name, buffer, capacity);
}

bool XML_SCANNER::take_string(const char* name, std::string& value) {
  if (!is_empty_element(item, name) && !item_is(name)) return false;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[string_capacity]);
  if (!buffer || !take_text_value(name, buffer.get(), string_capacity)) return false;
  value = buffer.get();
  return true;
}

void XML_SCANNER::skip_element(const char* tag, bool verbose, const char* where) {
  if (verbose) {
    fprintf(stderr, "%s: Unrecognized XML tag '<%s>' in %s; skipping\n",
            format_timestamp(now_seconds()), tag, where);
  }
  if (std::strchr(tag, '/')) return;
  // The end tags still awaited, innermost last: a nested element is skipped
  // whole, also one of the same name. Kept on the heap so that deep nesting
  // in a file cannot exhaust the stack.
  std::vector<std::string> awaited{end_text(tag)};
  char name[small_capacity];
  while (!awaited.empty()) {
    int c = stream->get_char();
    if (at_end(c)) return;
    if (c != '<') continue;
    int code = read_tag(name, sizeof name, nullptr, 0);
    if (code == SCAN_END) return;
    // A comment or CDATA section is consumed and ignored; an overlong tag is
    // abandoned, and its remaining characters are read as text.
    if (code != SCAN_TAG) continue;
    if (awaited.back() == name) {
      awaited.pop_back();
    } else if (!std::strchr(name, '/')) {
      if (awaited.size() >= XML_DEPTH_MAX) {
        too_deep = true;
        while (!at_end(stream->get_char())) {
        }
        return;
      }
      awaited.push_back(end_text(name));
    }
  }
}
