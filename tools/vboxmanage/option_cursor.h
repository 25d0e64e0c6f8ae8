// The option parser of the VBoxManage substitute, and the value parsers the
// command handlers share.
#pragma once

#include <string>
#include <vector>

// Walks a command's arguments the way the real option parser does: an
// option's value is the part after '=' ("--memory=128") or the next
// argument, whatever it looks like (a value may start with a dash).
class OPTION_CURSOR {
 public:
  OPTION_CURSOR(const std::vector<std::string>& args, size_t start) : args_(args), next_(start) {}
  // Moves to the next argument; false at the end.
  bool next();
  // The option name ("--memory") or the positional argument.
  const std::string& name() const { return name_; }
  // Takes the option's value; false when there is none.
  bool value(std::string& out);

 private:
  const std::vector<std::string>& args_;
  size_t next_;
  std::string name_;
  std::string inline_value_;
  bool has_inline_ = false;
};

// Strict on/off values.
bool parse_on_off(const std::string& text, bool& value);
bool parse_uint(const std::string& text, unsigned long long& value);
