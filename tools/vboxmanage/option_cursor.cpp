// The option parser of the VBoxManage substitute (see option_cursor.h).
#include "tools/vboxmanage/option_cursor.h"

#include <cstdlib>

// Splits an argument list on demand: next() takes one argument and cuts "--memory=128" into the
// name and a held "128", which value() hands out once before it turns to the following argument. A
// held value nobody asked for is dropped by the following next(). The two parse functions turn
// such text into typed values.
bool OPTION_CURSOR::next() {
  if (next_ >= args_.size()) return false;
  name_ = args_[next_++];
  has_inline_ = false;
  size_t equals = name_.find('=');
  if (name_.size() > 2 && name_.compare(0, 2, "--") == 0 && equals != std::string::npos) {
    inline_value_ = name_.substr(equals + 1);
    name_ = name_.substr(0, equals);
    has_inline_ = true;
  }
  return true;
}

bool OPTION_CURSOR::value(std::string& out) {
  if (has_inline_) {
    out = inline_value_;
    has_inline_ = false;
    return true;
  }
  if (next_ >= args_.size()) return false;
  out = args_[next_++];
  return true;
}

bool parse_on_off(const std::string& text, bool& value) {
  if (text == "on") {
    value = true;
    return true;
  }
  if (text == "off") {
    value = false;
    return true;
  }
  return false;
}

// Base 0 also reads "0x80" as 128 and "010" as 8. The value is meaningful only when the result is
// true.
bool parse_uint(const std::string& text, unsigned long long& value) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  value = std::strtoull(text.c_str(), &end, 0);
  return *end == '\0';
}
