// JSON lines of the simulator's transcript; see transcript.h.
#include "tools/client_sim/transcript.h"

#include <cmath>

#include "lib/untrusted_text.h"

// Turns events into lines of flat JSON and hands them to a file, to standard output or to an
// observer. A caller gathers fields in JSON_FIELDS, whose text begins each field with a comma, so
// that write() can append it directly after "t" and "event"; json_quote() escapes each key and
// string on the way. Until open() has succeeded, write() reaches only the observer.
std::string json_quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    // A valid UTF-8 sequence is copied whole and i is left on its last byte, because the loop's
    // own increment takes the final step: with three bytes at 5, i becomes 7 and the next pass
    // reads 8. Length 0 lets the byte fall through to the escape below.
    if (c >= 0x80) {
      const size_t length = utf8_sequence_length(text, i);
      if (length > 0) {
        out.append(text.substr(i, length));
        i += length - 1;
        continue;
      }
    }
    if (c < 0x20 || c >= 0x7F) {
      char escape[8];
      snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

void JSON_FIELDS::add_key(const char* key) {
  text_ += ',';
  text_ += json_quote(key);
  text_ += ':';
}

JSON_FIELDS& JSON_FIELDS::add(const char* key, std::string_view value) {
  add_key(key);
  text_ += json_quote(value);
  return *this;
}

JSON_FIELDS& JSON_FIELDS::add(const char* key, long long value) {
  add_key(key);
  text_ += std::to_string(value);
  return *this;
}

JSON_FIELDS& JSON_FIELDS::add(const char* key, double value) {
  add_key(key);
  // JSON has no infinity or NaN, and %f would print them as words that a parser rejects.
  if (!std::isfinite(value)) {
    text_ += "null";
    return *this;
  }
  char number[64];
  snprintf(number, sizeof number, "%.6f", value);
  // Trailing zeros say nothing; keep one digit after the point.
  std::string digits = number;
  // "2.500000" shrinks to "2.5", and "3.000000" stops at "3.0" because the character before the
  // last zero is then the point.
  while (digits.size() > 2 && digits.back() == '0' && digits[digits.size() - 2] != '.')
    digits.pop_back();
  text_ += digits;
  return *this;
}

JSON_FIELDS& JSON_FIELDS::add(const char* key, bool value) {
  add_key(key);
  text_ += value ? "true" : "false";
  return *this;
}

JSON_FIELDS& JSON_FIELDS::add(const char* key, const std::vector<std::string>& values) {
  add_key(key);
  text_ += '[';
  for (size_t i = 0; i < values.size(); i++) {
    if (i > 0) text_ += ',';
    text_ += json_quote(values[i]);
  }
  text_ += ']';
  return *this;
}

TRANSCRIPT::~TRANSCRIPT() {
  if (owns_file_ && file_) fclose(file_);
}

bool TRANSCRIPT::open(const std::string& path) {
  if (path == "-") {
    // stdout is only borrowed: with owns_file_ false the destructor does not close it.
    file_ = stdout;
    owns_file_ = false;
    return true;
  }
  // Close-on-exec, so that the task does not inherit the transcript.
  FILE* f = fopen(path.c_str(), "we");
  if (!f) return false;
  file_ = f;
  owns_file_ = true;
  return true;
}

void TRANSCRIPT::write(double t, const char* event, const JSON_FIELDS& fields) {
  if (observer_) observer_(t, event, fields.text());
  if (!file_) return;
  fprintf(file_, "{\"t\":%.3f,\"event\":%s%s}\n", t, json_quote(event).c_str(),
          fields.text().c_str());
  fflush(file_);
}
