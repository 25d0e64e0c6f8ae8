// The substitute's records for tests: every run's exact argument vector and
// locale environment (vboxmanage_commands.log), and every syntax error
// (vboxmanage_syntax_errors.log), both in VBOX_USER_HOME, one JSON object
// per line, appended with one write so concurrent runs do not mix lines.
//
// Strings are JSON strings in which every byte outside printable ASCII, and
// '"' and '\', is escaped; a \u00XX escape stands for the one byte 0xXX, so
// any argument (newlines, quotes, non-UTF-8 bytes) reads back exactly.
#pragma once

#include <string>
#include <vector>

// bytes as a JSON string. With escape_high_bytes false, bytes of 0x7f and
// above are kept as they are (for a reader that takes UTF-8, as QEMU does);
// control characters, '"' and '\' are always escaped.
std::string json_string(const std::string& bytes, bool escape_high_bytes = true);

// {"pid":N,"cwd":"...","args":[...],"env":{"LC_ALL":null|"..",...}}
// args are argv[1..]; env holds LC_ALL, LC_MESSAGES, LC_CTYPE, LANGUAGE
// and LANG, null when unset.
void log_command(const std::string& home, int argc, char** argv);

// {"pid":N,"args":[...],"error":"..."}
// args are those of this run, as given to log_command.
void log_syntax_error(const std::string& home, const std::string& message);
