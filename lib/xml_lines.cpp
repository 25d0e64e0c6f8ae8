// Entity decoding, single-line value helpers and element copying.
#include "lib/xml_lines.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/error_codes.h"
#include "lib/text_format.h"

namespace {

struct ENTITY {
  const char* reference;
  char character;
};

// No reference is a prefix of another, so the order of the entries does not affect which one
// matches.
constexpr ENTITY entities[] = {
    {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'},
};

// The name formatted with a printf pattern that has one %s, e.g. "<%s/>".
std::string tag_text(const char* pattern, const char* name) {
  // The pattern must contain %s, since mark is used unchecked; mark + 2 then resumes just after
  // it.
  const char* mark = std::strstr(pattern, "%s");
  return std::string(pattern, mark) + name + (mark + 2);
}

}  // namespace

// Decoding in place works because every reference is longer than the one byte it becomes, so out
// never overtakes in. Decoded bytes are not looked at again: "&amp;lt;" ends as "&lt;", not as
// "<".
void unescape_xml_text(char* buffer) {
  const char* in = buffer;
  char* out = buffer;
  while (*in) {
    if (*in != '&') {
      *out++ = *in++;
      continue;
    }
    bool decoded = false;
    for (const ENTITY& entity : entities) {
      size_t n = std::strlen(entity.reference);
      if (std::strncmp(in, entity.reference, n) == 0) {
        *out++ = entity.character;
        in += n;
        decoded = true;
        break;
      }
    }
    if (decoded) continue;
    if (in[1] == '#') {
      char* digits_end;
      // For "&#321;" the low 8 bits of 321 are 65, so 'A' is stored.
      long number = strtol(in + 2, &digits_end, 10);
      *out++ = static_cast<char>(number & 0xff);
      const char* semicolon = std::strchr(in + 2, ';');
      in = semicolon ? semicolon + 1 : digits_end;
      continue;
    }
    *out++ = *in++;
  }
  *out = '\0';
}

bool line_text_value(const char* text, const char* start_tag, char* buffer, int capacity) {
  const char* tag = std::strstr(text, start_tag);
  if (!tag) return false;
  const char* open_end = std::strchr(tag, '>');
  if (!open_end) return false;
  const char* close = std::strchr(open_end + 1, '<');
  if (!close || capacity <= 0) return false;
  size_t n = static_cast<size_t>(close - open_end - 1);
  // The limit applies to the raw text, before trimming and decoding. With capacity 4, "a&lt;" is
  // cut to "a&l", and the broken reference stays as it is.
  if (n > static_cast<size_t>(capacity - 1)) n = static_cast<size_t>(capacity - 1);
  std::memcpy(buffer, open_end + 1, n);
  buffer[n] = '\0';
  // Trimming comes before decoding, so a blank written as "&#32;" at either end survives.
  trim_blanks(buffer);
  unescape_xml_text(buffer);
  return true;
}

bool line_string_value(const char* text, const char* start_tag, std::string& value) {
  char buffer[1024];
  if (!line_text_value(text, start_tag, buffer, sizeof buffer)) return false;
  value = buffer;
  return true;
}

bool line_bool_value(const char* text, const char* name, bool& flag) {
  // Every accepted form contains the bare name, so this cheap test avoids building the tag strings
  // for most misses.
  if (!std::strstr(text, name)) return false;
  if (std::strstr(text, tag_text("<%s/>", name).c_str()) ||
      std::strstr(text, tag_text("<%s />", name).c_str())) {
    flag = true;
    return true;
  }
  std::string start = tag_text("<%s>", name);
  const char* at = std::strstr(text, start.c_str());
  if (!at) return false;
  // strtol leaves errno alone on success, so an old value would look like a range error.
  errno = 0;
  // Text without a leading number, as in "<name>yes", converts to 0: the flag becomes false and
  // the call still succeeds.
  long number = strtol(at + start.size(), nullptr, 0);
  if (errno) return false;
  flag = (number != 0);
  return true;
}

void attribute_value(const char* attributes, const char* name, char* buffer, int capacity) {
  if (capacity <= 0) return;
  buffer[0] = '\0';
  const char* at = std::strstr(attributes, name);
  if (!at) return;
  const char* open = std::strchr(at, '"');
  if (!open) return;
  const char* close = std::strchr(open + 1, '"');
  if (!close) return;
  size_t n = static_cast<size_t>(close - open - 1);
  if (n > static_cast<size_t>(capacity - 1)) n = static_cast<size_t>(capacity - 1);
  std::memcpy(buffer, open + 1, n);
  buffer[n] = '\0';
}

int copy_element_lines(FILE* f, const char* name, char*& result) {
  result = nullptr;
  char* copy = nullptr;
  std::string end = tag_text("</%s>", name);
  if (append_heap_text(copy, tag_text("<%s>\n", name).c_str())) return ERR_MALLOC;
  char line[256];
  while (fgets(line, sizeof line, f)) {
    bool last = std::strstr(line, end.c_str()) != nullptr;
    // The end tag replaces its whole line.
    if (append_heap_text(copy, last ? (end + "\n").c_str() : line)) {
      free(copy);
      return ERR_MALLOC;
    }
    if (last) {
      // Ownership passes to the caller only here; until then copy is freed on each failure path.
      result = copy;
      return 0;
    }
  }
  free(copy);
  return ERR_XML_SYNTAX;
}

int append_heap_text(char*& heap, const char* text) {
  size_t old_length = heap ? std::strlen(heap) : 0;
  size_t n = std::strlen(text);
  // Appending "cde" to "ab" needs 2 + 3 + 1 = 6 bytes. A null heap makes realloc act as malloc.
  // The block may move, so text must not point into heap; grown is kept apart so that a failure
  // leaves the caller's pointer valid.
  char* grown = static_cast<char*>(realloc(heap, old_length + n + 1));
  if (!grown) return ERR_MALLOC;
  std::memcpy(grown + old_length, text, n + 1);
  heap = grown;
  return 0;
}
