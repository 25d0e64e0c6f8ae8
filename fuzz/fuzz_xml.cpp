// Fuzz target: the XML scanner (items, value helpers, skipping) over a
// FILE and over a text, and the line helpers.
//
// The first byte chooses what the rest is:
//   'T' a document read from a text (where a byte 0xFF also ends it)
//   'L' a name on the first line, then a text for the line helpers and
//       copy_element_lines
//   'G' a buffer size byte, then a text read with get_line
//   anything else: the whole input is a document read from a FILE.
// A document is walked as the record parsers walk theirs, each start tag
// handed to one of the value helpers (or skip_element) in turn, with the
// tag itself as the element name.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "lib/error_codes.h"
#include "lib/text_stream.h"
#include "lib/xml_lines.h"
#include "lib/xml_scanner.h"

namespace {

void take_with_helper(XML_SCANNER& xp, int which) {
  const std::string name = xp.item;
  switch (which % 8) {
    case 0: {
      int value = 0;
      xp.take_int(name.c_str(), value);
      break;
    }
    case 1: {
      unsigned long long value = 0;
      xp.take_ull(name.c_str(), value);
      break;
    }
    case 2: {
      double value = 0;
      xp.take_double(name.c_str(), value);
      break;
    }
    case 3: {
      bool value = false;
      xp.take_bool(name.c_str(), value);
      break;
    }
    case 4:
    case 5: {
      // A small field and one larger than any item.
      char small[16];
      char large[300];
      char* buffer = which % 8 == 4 ? small : large;
      const int capacity = which % 8 == 4 ? sizeof small : sizeof large;
      memset(buffer, 'x', capacity);
      buffer[capacity - 1] = 0;
      xp.take_text(name.c_str(), buffer, capacity);
      FUZZ_CHECK(strnlen(buffer, capacity) < static_cast<size_t>(capacity));
      break;
    }
    case 6: {
      std::string value;
      if (xp.take_string(name.c_str(), value)) FUZZ_CHECK(value.size() < 262144);
      break;
    }
    default:
      xp.skip_element(name.c_str(), false, "fuzz");
  }
}

void walk_document(TEXT_STREAM& in) {
  XML_SCANNER xp(in);
  xp.expect_root("doc");
  char attributes[64];
  for (int count = 0;; count++) {
    const bool with_attributes = count % 2 == 1;
    if (xp.next_item(with_attributes ? attributes : nullptr,
                     with_attributes ? sizeof attributes : 0)) {
      break;
    }
    FUZZ_CHECK(strlen(xp.item) <= static_cast<size_t>(XML_ITEM_MAX));
    if (with_attributes) {
      FUZZ_CHECK(strnlen(attributes, sizeof attributes) < sizeof attributes);
      char value[8];
      attribute_value(attributes, "name", value, sizeof value);
      FUZZ_CHECK(strnlen(value, sizeof value) < sizeof value);
    }
    if (xp.item_is_tag) take_with_helper(xp, count);
  }
}

void fuzz_line_helpers(const std::string& input) {
  const size_t newline = input.find('\n');
  const std::string name = input.substr(0, newline == std::string::npos ? input.size() : newline);
  const std::string rest = newline == std::string::npos ? "" : input.substr(newline + 1);
  const char* text = rest.c_str();
  const std::string start_tag = "<" + name + ">";

  char small[8];
  if (line_text_value(text, start_tag.c_str(), small, sizeof small)) {
    FUZZ_CHECK(strnlen(small, sizeof small) < sizeof small);
  }
  std::string value;
  if (line_string_value(text, start_tag.c_str(), value)) FUZZ_CHECK(value.size() < 1024);
  bool flag = false;
  line_bool_value(text, name.c_str(), flag);

  // Decoding never lengthens a text.
  std::string decoded = rest;
  unescape_xml_text(decoded.data());
  FUZZ_CHECK(strlen(decoded.c_str()) <= strlen(text));

  FILE* f = fuzz_file(rest);
  FUZZ_CHECK(f != nullptr);
  char* element = nullptr;
  const int result = copy_element_lines(f, name.c_str(), element);
  fclose(f);
  FUZZ_CHECK((result == 0) == (element != nullptr));
  FUZZ_CHECK(result == 0 || result == ERR_XML_SYNTAX);
  free(element);
}

void fuzz_get_line(const std::string& input) {
  if (input.empty()) return;
  const int size = static_cast<unsigned char>(input[0]) % 64;
  const std::string text = input.substr(1);
  TEXT_STREAM in;
  in.attach_in_text(text.c_str());
  char buffer[64];
  while (char* line = in.get_line(buffer, size)) {
    FUZZ_CHECK(line == buffer);
    FUZZ_CHECK(strlen(buffer) < static_cast<size_t>(size));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes = fuzz_text(data, size);
  const char kind = size ? bytes[0] : 0;
  if (kind == 'T') {
    const std::string text = bytes.substr(1);
    TEXT_STREAM in;
    in.attach_in_text(text.c_str());
    walk_document(in);
  } else if (kind == 'L') {
    fuzz_line_helpers(bytes.substr(1));
  } else if (kind == 'G') {
    fuzz_get_line(bytes.substr(1));
  } else {
    FILE* f = fuzz_file(bytes);
    FUZZ_CHECK(f != nullptr);
    TEXT_STREAM in;
    in.attach_file(f);
    walk_document(in);
    fclose(f);
  }
  return 0;
}
