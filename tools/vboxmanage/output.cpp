// Output shapes of the VBoxManage substitute (see output.h).
#include "tools/vboxmanage/output.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Turns error codes, messages and times into the text VBoxManage prints, and holds the file, clock
// and translation helpers. The error printers build one string of several lines and pass it
// through print_error to print_prefixed, which flushes stdout and writes to descriptor 2. One
// table of codes serves both directions, code_symbol and parse_code. Translation starts switched
// off, so enable_translation has to run before tr() can return anything but its input.
struct CODE_NAME {
  unsigned code;
  const char* symbol;
};

// Linux (XPCOM) names; the two DCOM codes exist only on Windows hosts but the
// fault injector can still produce them, so they keep their Windows names.
const CODE_NAME code_names[] = {
    {0x80BB0001, "VBOX_E_OBJECT_NOT_FOUND"},
    {0x80BB0002, "VBOX_E_INVALID_VM_STATE"},
    {0x80BB0003, "VBOX_E_VM_ERROR"},
    {0x80BB0004, "VBOX_E_FILE_ERROR"},
    {0x80BB0005, "VBOX_E_IPRT_ERROR"},
    {0x80BB0006, "VBOX_E_PDM_ERROR"},
    {0x80BB0007, "VBOX_E_INVALID_OBJECT_STATE"},
    {0x80BB0008, "VBOX_E_HOST_ERROR"},
    {0x80BB0009, "VBOX_E_NOT_SUPPORTED"},
    {0x80BB000A, "VBOX_E_XML_ERROR"},
    {0x80BB000B, "VBOX_E_INVALID_SESSION_STATE"},
    {0x80BB000C, "VBOX_E_OBJECT_IN_USE"},
    {0x80BB000D, "VBOX_E_PASSWORD_INCORRECT"},
    {0x80BB000E, "VBOX_E_MAXIMUM_REACHED"},
    {0x80BB000F, "VBOX_E_GSTCTL_GUEST_ERROR"},
    {0x80BB0010, "VBOX_E_TIMEOUT"},
    {0x80BB0011, "VBOX_E_DND_ERROR"},
    {0x80004005, "NS_ERROR_FAILURE"},
    {0x80070005, "E_ACCESSDENIED"},
    {0x80070057, "NS_ERROR_INVALID_ARG"},
    {0x80004002, "NS_ERROR_NO_INTERFACE"},
    {0x80040154, "NS_ERROR_FACTORY_NOT_REGISTERED"},
    {0x80004001, "NS_ERROR_NOT_IMPLEMENTED"},
    {0x80004004, "NS_ERROR_ABORT"},
    {0x8007000E, "NS_ERROR_OUT_OF_MEMORY"},
    {0x8000FFFF, "NS_ERROR_UNEXPECTED"},
    {0x80080005, "CO_E_SERVER_EXEC_FAILURE"},
    {0x800706BA, "RPC_S_SERVER_UNAVAILABLE"},
};

// Puts the prefix on each line of the text: "a\nb\n" gives two prefixed lines, as a final newline
// opens no third one, and an empty text gives one line with the prefix alone.
void print_prefixed(const char* prefix, const std::string& text) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    out += prefix;
    out.append(text, start, end == std::string::npos ? std::string::npos : end - start);
    out += '\n';
    if (end == std::string::npos || end + 1 == text.size()) break;
    start = end + 1;
  }
  // Without this flush, buffered stdout text could appear after the error when both streams go to
  // the same place.
  std::fflush(stdout);
  write_all(2, out);
}

std::string hex_code(unsigned code) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08x", code);
  return buffer;
}

}  // namespace

std::string code_symbol(unsigned code) {
  for (const CODE_NAME& entry : code_names) {
    if (entry.code == code) return entry.symbol;
  }
  return "";
}

// Takes an exact symbol from the table or a number, which need not be in the table. On failure
// code is left unchanged.
bool parse_code(const std::string& text, unsigned& code) {
  if (text.empty()) return false;
  for (const CODE_NAME& entry : code_names) {
    if (text == entry.symbol) {
      code = entry.code;
      return true;
    }
  }
  const char* start = text.c_str();
  char* end = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(start, &end, 0);
  // Rejects trailing text such as "12x", and values over 32 bits, which strtoul accepts where
  // unsigned long is 64 bits wide.
  if (errno != 0 || *end != '\0' || value > 0xFFFFFFFFul) return false;
  code = static_cast<unsigned>(value);
  return true;
}

void print_error(const std::string& text) { print_prefixed("VBoxManage: error: ", text); }

void print_warning(const std::string& text) { print_prefixed("VBoxManage: warning: ", text); }

// For 0x80BB0001 the second line begins "Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)". Only
// component and context are tested for null, so interface must be set whenever component is, and
// file whenever context is.
void print_api_error(const std::string& message, unsigned code, const ERROR_ORIGIN& origin) {
  std::string symbol = code_symbol(code);
  std::string details =
      "Details: code " + (symbol.empty() ? hex_code(code) : symbol) + " (" + hex_code(code) + ")";
  if (origin.component) {
    details += ", component ";
    details += origin.component;
    details += ", interface ";
    details += origin.interface;
  }
  if (origin.callee) details += ", callee nsISupports";
  std::string text = message + "\n" + details;
  if (origin.context) {
    text += "\nContext: \"";
    text += origin.context;
    text += "\" at line " + std::to_string(origin.line) + " of file " + origin.file;
  }
  print_error(text);
}

// A null context drops the second line, and file and line are then ignored.
void print_plain_code_error(unsigned code, const std::string& description, const char* context,
                            const char* file, int line) {
  std::string symbol = code_symbol(code);
  std::string text = "Code " + (symbol.empty() ? hex_code(code) : symbol) + " (" + hex_code(code) +
                     ") - " + description + " (extended info not available)";
  if (context) {
    text += "\nContext: \"";
    text += context;
    text += "\" at line " + std::to_string(line) + " of file " + file;
  }
  print_error(text);
}

void print_progress() {
  std::fflush(stdout);
  write_all(2, "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n");
}

// With 30 the line reads "0%...10%...20%...30%..." followed by the code. The bound of 100 keeps
// "100%" out of a failed run even when percent is 100.
void print_failed_progress(int percent, unsigned code) {
  std::string line;
  for (int step = 0; step <= percent && step < 100; step += 10)
    line += std::to_string(step) + "%...";
  std::string symbol = code_symbol(code);
  line += (symbol.empty() ? hex_code(code) : symbol) + "\n";
  std::fflush(stdout);
  write_all(2, line);
}

// Backslashes are escaped as well as quotes, so that a value ending in a backslash does not
// swallow the closing quote.
std::string mr_quote(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string iso_time(double seconds) {
  time_t whole = static_cast<time_t>(seconds);
  // The fraction is cut, not rounded, so it cannot reach a full second: 1.5 becomes
  // "1970-01-01T00:00:01.500000000Z". A negative time leaves a negative fraction, which is set to
  // 0.
  long nanos = static_cast<long>((seconds - static_cast<double>(whole)) * 1e9);
  if (nanos < 0) nanos = 0;
  struct tm parts;
  gmtime_r(&whole, &parts);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%09ldZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, nanos);
  return buffer;
}

// Follows the system clock and can jump when that is set; intervals need mono_now().
double wall_now() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Has no fixed relation to the calendar, so only differences between two readings mean something.
double mono_now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

namespace {
bool translation_enabled = false;

// The locale a category gets, by the C library's rules: LC_ALL, then the
// category's own variable, then LANG ("" when none is set).
std::string effective_locale(const char* category) {
  for (const char* name : {"LC_ALL", category, "LANG"}) {
    const char* value = std::getenv(name);
    // A variable set to an empty string counts as unset, and the next one is tried.
    if (value && *value) return value;
  }
  return "";
}

// "ru" for "ru_RU.UTF-8"; "" for C, POSIX, C.UTF-8 and the like, which
// name no language.
std::string language_of(const std::string& locale) {
  size_t underscore = locale.find('_');
  // A missing underscore gives npos, which the "> 3" test rejects too. The last test guarantees
  // the two characters read below: "ru_R" stops here.
  if (underscore < 2 || underscore > 3 || underscore + 2 >= locale.size()) return "";
  for (size_t i = 0; i < underscore; ++i) {
    if (locale[i] < 'a' || locale[i] > 'z') return "";
  }
  if (!std::isupper(static_cast<unsigned char>(locale[underscore + 1])) ||
      !std::isupper(static_cast<unsigned char>(locale[underscore + 2]))) {
    return "";
  }
  return locale.substr(0, underscore);
}

// The language VirtualBox 7 translates into: the message locale's, and
// when that names none (C), the first category that does.
std::string message_language() {
  std::string language = language_of(effective_locale("LC_MESSAGES"));
  if (!language.empty()) return language;
  // With LC_MESSAGES=C and LC_CTYPE=ru_RU.UTF-8 this finds "ru". With LC_ALL=C each category
  // resolves to C, and the result is "en".
  for (const char* category : {"LC_CTYPE", "LC_COLLATE", "LC_TIME", "LC_NUMERIC", "LC_MONETARY"}) {
    language = language_of(effective_locale(category));
    if (!language.empty()) return language;
  }
  return "en";
}
}  // namespace

// Exact names only: "C.UTF-8" does not count as plain, while having no locale variable set does.
bool plain_c_locale() {
  std::string locale = effective_locale("LC_CTYPE");
  return locale.empty() || locale == "C" || locale == "POSIX";
}

void enable_translation(bool on) { translation_enabled = on; }

std::string tr(const std::string& english) {
  // Russian is the one translation VirtualBox ships.
  static const struct {
    const char* english;
    const char* russian;
  } table[] = {
      {"Host Information:", "Информация о хосте:"},
      {"Processor count:", "Число процессоров:"},
      {"Processor online count:", "Число активных процессоров:"},
      {"This machine does not have any snapshots", "У этой машины нет снимков"},
      {"Default Guest Additions ISO:", "ISO-образ Дополнений гостевой ОС по умолчанию:"},
      {"Waiting for VM", "Ожидание ВМ"},
      {"Name", "Имя"},
      {"Memory size", "Размер памяти"},
      {"State", "Состояние"},
  };
  // Lookup is by the whole string, so a text that differs by a colon or a space stays English.
  if (!translation_enabled || message_language() != "ru") return english;
  for (const auto& entry : table) {
    if (english == entry.english) return entry.russian;
  }
  return english;
}

// One write may take only part of the text, so the loop continues from where it stopped. On false,
// some of the text may already have been written.
bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The content is untouched if the open fails, but after a read error it holds the part read so
// far.
bool read_file(const std::string& path, std::string& content) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  content.clear();
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// Readers of path see either the old content or the complete new one, because the text goes to a
// temporary file that is then renamed over it. The temporary file sits in the same directory,
// since rename does not work across file systems, and the process ID keeps different processes
// apart.
bool write_file_atomic(const std::string& path, const std::string& content) {
  std::string temporary = path + ".tmp" + std::to_string(getpid());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write_all(fd, content);
  // Closing can report a write error that came late; counting it stops a damaged file from
  // replacing the good one.
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

// Creates the file if needed. O_APPEND moves to the current end at each write, so text added by
// other processes in the meantime is not overwritten.
bool append_file(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write_all(fd, text);
  if (::close(fd) != 0) ok = false;
  return ok;
}
