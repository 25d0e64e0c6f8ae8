// Helpers for tests that drive the VBoxManage substitute (tools/vboxmanage):
// where its binary is, running it directly, its fault file, and reading back
// its command log (VBOX_USER_HOME/vboxmanage_commands.log), in which every
// run's exact argument vector and locale variables are recorded.
//
//   std::string dir = vboxmanage_substitute_dir();   // put first on PATH
//   add_vboxmanage_fault(home, "fail controlvm:pause 3 0x80BB0007");
//   write_substitute_vdi(slot + "/vm_image.vdi");    // a disk a strict substitute takes
//   SUBSTITUTE_RUN r = run_vboxmanage_substitute(home, {"-q", "list", "vms"});
//   for (const SUBSTITUTE_COMMAND& c : read_vboxmanage_commands(home)) ... c.args ...
//
// Header only; the test executable must define HW_BINARY_DIR (every folder
// test executable does) or VBOXMANAGE_DIR. Threads: the test's thread only.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// The directory that holds the built substitute, named VBoxManage.
inline std::string vboxmanage_substitute_dir() {
#if defined(VBOXMANAGE_DIR)
  return VBOXMANAGE_DIR;
#elif defined(HW_BINARY_DIR)
  return std::string(HW_BINARY_DIR) + "/tools/vboxmanage";
#else
  return "";
#endif
}

// One run as the substitute recorded it.
struct SUBSTITUTE_COMMAND {
  long pid = 0;
  std::string cwd;
  std::vector<std::string> args;  // argv[1..]: "-q", "showvminfo", ...
  // LC_ALL, LC_MESSAGES, LC_CTYPE, LANGUAGE, LANG; nullopt when unset.
  std::map<std::string, std::optional<std::string>> env;
  // The arguments joined by single blanks, for readable assertions.
  std::string line() const {
    std::string out;
    for (const std::string& arg : args) out += (out.empty() ? "" : " ") + arg;
    return out;
  }
};

namespace vboxmanage_substitute_detail {

// Reads one string of the log's JSON dialect: \u00XX is one byte.
inline bool read_string(const std::string& text, size_t& i, std::string& out) {
  out.clear();
  if (i >= text.size() || text[i] != '"') return false;
  for (++i; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      ++i;
      return true;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= text.size()) return false;
    char e = text[i];
    if (e == 'u') {
      if (i + 4 >= text.size()) return false;
      out += static_cast<char>(std::strtol(text.substr(i + 1, 4).c_str(), nullptr, 16));
      i += 4;
    } else if (e == 'n') {
      out += '\n';
    } else if (e == 't') {
      out += '\t';
    } else {
      out += e;
    }
  }
  return false;
}

inline size_t find_key(const std::string& line, const char* key) {
  std::string pattern = std::string("\"") + key + "\":";
  size_t at = line.find(pattern);
  return at == std::string::npos ? at : at + pattern.size();
}

inline bool parse_line(const std::string& line, SUBSTITUTE_COMMAND& command) {
  size_t i = find_key(line, "pid");
  if (i == std::string::npos) return false;
  command.pid = std::strtol(line.c_str() + i, nullptr, 10);
  i = find_key(line, "cwd");
  if (i == std::string::npos || !read_string(line, i, command.cwd)) return false;
  i = find_key(line, "args");
  if (i == std::string::npos || line[i] != '[') return false;
  ++i;
  while (i < line.size() && line[i] != ']') {
    std::string arg;
    if (!read_string(line, i, arg)) return false;
    command.args.push_back(arg);
    if (i < line.size() && line[i] == ',') ++i;
  }
  i = find_key(line, "env");
  if (i == std::string::npos || line[i] != '{') return false;
  ++i;
  while (i < line.size() && line[i] != '}') {
    std::string name, value;
    if (!read_string(line, i, name) || i >= line.size() || line[i] != ':') return false;
    ++i;
    if (line.compare(i, 4, "null") == 0) {
      command.env[name] = std::nullopt;
      i += 4;
    } else if (read_string(line, i, value)) {
      command.env[name] = value;
    } else {
      return false;
    }
    if (i < line.size() && line[i] == ',') ++i;
  }
  return true;
}

}  // namespace vboxmanage_substitute_detail

// Every run recorded in home's command log, in order; a line that cannot be
// read is skipped.
inline std::vector<SUBSTITUTE_COMMAND> read_vboxmanage_commands(const std::string& home) {
  std::vector<SUBSTITUTE_COMMAND> commands;
  std::ifstream in(home + "/vboxmanage_commands.log");
  std::string line;
  while (std::getline(in, line)) {
    SUBSTITUTE_COMMAND command;
    if (vboxmanage_substitute_detail::parse_line(line, command))
      commands.push_back(std::move(command));
  }
  return commands;
}

// Appends one rule to home's fault file (see "VBoxManage --help").
inline void add_vboxmanage_fault(const std::string& home, const std::string& rule) {
  std::ofstream(home + "/vboxmanage_faults.txt", std::ios::app) << rule << "\n";
}

// Writes a small file that the substitute takes for a VDI disk image (the
// VDI preamble and its signature 0xbeda107f at byte 64), for tests whose
// disk only has to be accepted: a strict substitute refuses a disk that
// is no image. Extra text follows the header. False when it cannot be written.
inline bool write_substitute_vdi(const std::string& path, const std::string& text = "") {
  std::string image = "<<< Oracle VM VirtualBox Disk Image >>>\n";
  image.resize(64, '\0');
  image += std::string("\x7f\x10\xda\xbe", 4);
  image.resize(512, '\0');
  image += text;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << image;
  return static_cast<bool>(out.flush());
}

struct SUBSTITUTE_RUN {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out, err;
};

// Runs the substitute once with VBOX_USER_HOME = home and the current
// directory cwd (empty: unchanged); extra_env entries "NAME=VALUE" are set,
// "NAME" alone is removed.
inline SUBSTITUTE_RUN run_vboxmanage_substitute(const std::string& home,
                                                const std::vector<std::string>& args,
                                                const std::string& cwd = "",
                                                const std::vector<std::string>& extra_env = {}) {
  SUBSTITUTE_RUN run;
  char out_name[] = "/tmp/vbm_out_XXXXXX";
  char err_name[] = "/tmp/vbm_err_XXXXXX";
  int out_fd = mkstemp(out_name);
  int err_fd = mkstemp(err_name);
  std::string binary = vboxmanage_substitute_dir() + "/VBoxManage";
  pid_t child = fork();
  if (child == 0) {
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    setenv("VBOX_USER_HOME", home.c_str(), 1);
    unsetenv("VBOXSIM_GUEST_SCRIPT");
    for (const std::string& setting : extra_env) {
      size_t equals = setting.find('=');
      if (equals == std::string::npos) {
        unsetenv(setting.c_str());
      } else {
        setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
      }
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("VBoxManage"));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  while (child > 0 && waitpid(child, &status, 0) < 0) {
  }
  if (child > 0 && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  auto slurp = [](const char* name) {
    std::ifstream in(name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  run.out = slurp(out_name);
  run.err = slurp(err_name);
  close(out_fd);
  close(err_fd);
  unlink(out_name);
  unlink(err_name);
  return run;
}
