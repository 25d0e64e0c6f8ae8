// JSON lines of the simulator's transcript; see transcript.h.
#include "tools/client_sim/transcript.h"

#include <cmath>

namespace {

// Length of the valid UTF-8 sequence starting at text[i] (2 to 4 bytes), or
// 0 when the bytes there are not one (overlong forms and surrogates
// included).
size_t utf8_sequence_length(std::string_view text, size_t i) {
  const unsigned char lead = static_cast<unsigned char>(text[i]);
  size_t length;
  unsigned int value;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; k++) {
    const unsigned char next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    value = (value << 6) | (next & 0x3F);
  }
  if ((length == 3 && value < 0x800) || (length == 4 && value < 0x10000)) return 0;
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string json_quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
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
  if (!std::isfinite(value)) {
    text_ += "null";
    return *this;
  }
  char number[64];
  snprintf(number, sizeof number, "%.6f", value);
  // Trailing zeros say nothing; keep one digit after the point.
  std::string digits = number;
  while (digits.size() > 2 && digits.back() == '0' && digits[digits.size() - 2] != '.') digits.pop_back();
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
  if (!file_) return;
  fprintf(file_, "{\"t\":%.3f,\"event\":%s%s}\n", t, json_quote(event).c_str(),
          fields.text().c_str());
  fflush(file_);
}
