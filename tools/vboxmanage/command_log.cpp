// The substitute's records for tests (see command_log.h).
#include "tools/vboxmanage/command_log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tools/vboxmanage/output.h"
#include "tools/vboxmanage/state_store.h"

namespace {

// The arguments given to this run, kept for the syntax-error record.
std::vector<std::string> run_arguments;

std::string json_array(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += json_string(values[i]);
  }
  return out + "]";
}

}  // namespace

std::string json_string(const std::string& bytes, bool escape_high_bytes) {
  std::string out = "\"";
  // Reading the bytes as unsigned keeps those from 0x80 up from turning negative and passing the
  // test for control characters.
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || (escape_high_bytes && c >= 0x7f)) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void log_command(const std::string& home, int argc, char** argv) {
  // Leaves out argv[0], so argc must be at least 1. log_syntax_error reads this copy and would
  // record an empty list if it ran first.
  run_arguments.assign(argv + 1, argv + argc);
  char cwd[4096];
  std::string line = "{\"pid\":" + std::to_string(getpid()) +
                     ",\"cwd\":" + json_string(getcwd(cwd, sizeof cwd) ? cwd : "") +
                     ",\"args\":" + json_array(run_arguments) + ",\"env\":{";
  const char* names[] = {"LC_ALL", "LC_MESSAGES", "LC_CTYPE", "LANGUAGE", "LANG"};
  bool first = true;
  for (const char* name : names) {
    if (!first) line += ',';
    first = false;
    const char* value = std::getenv(name);
    // An unset variable is recorded as null and one set to nothing as an empty string, so the two
    // stay distinct.
    line += json_string(name) + ":" + (value ? json_string(value) : std::string("null"));
  }
  line += "}}\n";
  // The directory is made here, before the first append; log_syntax_error does not create it.
  make_directories(home);
  append_file(home + "/vboxmanage_commands.log", line);
}

void log_syntax_error(const std::string& home, const std::string& message) {
  std::string line = "{\"pid\":" + std::to_string(getpid()) +
                     ",\"args\":" + json_array(run_arguments) +
                     ",\"error\":" + json_string(message) + "}\n";
  append_file(home + "/vboxmanage_syntax_errors.log", line);
}
