// Transcript reader and simulator runner for the tools tests; see
// client_sim_support.h.
#include "tests/tools/client_sim_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/time_process.h"

namespace {

// A one-pass reader: pos_ only moves forward, and each method returns false at the first thing it
// does not expect, leaving pos_ where it stopped. An instance therefore serves for one line.
class JSON_READER {
 public:
  // Keeps a reference, so the line must outlive the reader.
  explicit JSON_READER(const std::string& text) : text_(text) {}

  // Takes pairs until no comma follows. For {"t": 1.5, "event": "send"} the loop runs twice, then
  // needs the closing brace and nothing but blanks after it. When a key occurs twice, the later
  // value replaces the earlier one.
  bool object(TRANSCRIPT_ENTRY& entry) {
    if (!take('{')) return false;
    if (take('}')) return at_end();
    do {
      std::string key;
      JSON_VALUE value;
      if (!string(key) || !take(':') || !any_value(value)) return false;
      entry.fields[key] = value;
    } while (take(','));
    return take('}') && at_end();
  }

 private:
  // Line breaks are not blanks here, since an object must fit on one line.
  void skip_blanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) pos_++;
  }
  // Moves on only when c is there, so a caller can try one character and then another without
  // stepping back.
  bool take(char c) {
    skip_blanks();
    if (pos_ < text_.size() && text_[pos_] == c) {
      pos_++;
      return true;
    }
    return false;
  }
  bool at_end() {
    skip_blanks();
    return pos_ == text_.size();
  }
  // Appends to out, so callers pass an empty string. At the end of the line without a closing
  // quote the loop stops and the last take fails.
  bool string(std::string& out) {
    if (!take('"')) return false;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      char c = text_[pos_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) return false;
      c = text_[pos_++];
      switch (c) {
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'u': {
          if (pos_ + 4 > text_.size()) return false;
          const long code = strtol(text_.substr(pos_, 4).c_str(), nullptr, 16);
          pos_ += 4;
          // The simulator escapes only single bytes this way.
          if (code > 0xFF) return false;
          out += static_cast<char>(code);
          break;
        }
        default:
          return false;
      }
    }
    return take('"');
  }
  // The first character decides the kind. For a string pos_ stays on the quote, because string()
  // takes it itself; the array branch steps over its bracket first.
  bool any_value(JSON_VALUE& value) {
    skip_blanks();
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    if (c == '"') {
      value.kind = JSON_VALUE::STRING;
      return string(value.text);
    }
    if (c == '[') {
      pos_++;
      value.kind = JSON_VALUE::ARRAY;
      if (take(']')) return true;
      do {
        std::string item;
        // Array items must be strings; a number or a nested array makes the whole line fail.
        if (!string(item)) return false;
        value.items.push_back(item);
      } while (take(','));
      return take(']');
    }
    for (const char* word : {"true", "false", "null"}) {
      const std::string literal = word;
      // compare stops at the end of the text, so a cut-off word such as "tru" does not match and
      // fails below as a number.
      if (text_.compare(pos_, literal.size(), literal) == 0) {
        pos_ += literal.size();
        value.kind = literal == "null" ? JSON_VALUE::NULL_VALUE : JSON_VALUE::BOOLEAN;
        value.flag = literal == "true";
        return true;
      }
    }
    char* end = nullptr;
    // strtod reports where it stopped. If that is where it began, there was no number; otherwise
    // the distance from the start of the text is the new pos_.
    value.number = strtod(text_.c_str() + pos_, &end);
    if (end == text_.c_str() + pos_) return false;
    value.kind = JSON_VALUE::NUMBER;
    pos_ = end - text_.c_str();
    return true;
  }

  const std::string& text_;
  size_t pos_ = 0;
};

}  // namespace

// A missing field and one of another kind both give an empty string; has() tells a missing field
// apart.
std::string TRANSCRIPT_ENTRY::text(const std::string& key) const {
  auto it = fields.find(key);
  return it != fields.end() && it->second.kind == JSON_VALUE::STRING ? it->second.text
                                                                     : std::string();
}

double TRANSCRIPT_ENTRY::number(const std::string& key) const {
  auto it = fields.find(key);
  return it != fields.end() && it->second.kind == JSON_VALUE::NUMBER ? it->second.number : -1e300;
}

bool TRANSCRIPT_ENTRY::flag(const std::string& key) const {
  auto it = fields.find(key);
  return it != fields.end() && it->second.kind == JSON_VALUE::BOOLEAN && it->second.flag;
}

std::vector<std::string> TRANSCRIPT_ENTRY::items(const std::string& key) const {
  auto it = fields.find(key);
  // The kind needs no check, because the parser fills items only for arrays and leaves it empty
  // otherwise.
  return it != fields.end() ? it->second.items : std::vector<std::string>();
}

bool parse_transcript_line(const std::string& line, TRANSCRIPT_ENTRY& entry) {
  // Parsed into a local and copied only on success, which keeps the caller's entry intact on a bad
  // line.
  TRANSCRIPT_ENTRY parsed;
  JSON_READER reader(line);
  if (!reader.object(parsed)) return false;
  entry = parsed;
  return true;
}

std::vector<TRANSCRIPT_ENTRY> read_transcript(const std::string& path) {
  std::vector<TRANSCRIPT_ENTRY> entries;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    TRANSCRIPT_ENTRY entry;
    // EXPECT does not stop the loop: a bad line is reported, then stands in the result as an entry
    // without fields. A file that cannot be opened gives an empty result and no failure.
    EXPECT_TRUE(parse_transcript_line(line, entry)) << "not a transcript line: " << line;
    entries.push_back(entry);
  }
  return entries;
}

std::vector<TRANSCRIPT_ENTRY> entries_of(const std::vector<TRANSCRIPT_ENTRY>& entries,
                                         const std::string& event, const std::string& channel) {
  std::vector<TRANSCRIPT_ENTRY> found;
  for (const TRANSCRIPT_ENTRY& entry : entries) {
    // An entry without a channel has the text "" and is dropped as soon as a channel is asked for.
    if (entry.event() == event && (channel.empty() || entry.text("channel") == channel)) {
      found.push_back(entry);
    }
  }
  return found;
}

std::vector<std::string> channel_texts(const std::vector<TRANSCRIPT_ENTRY>& entries,
                                       const std::string& event, const std::string& channel) {
  std::vector<std::string> texts;
  for (const TRANSCRIPT_ENTRY& entry : entries_of(entries, event, channel))
    texts.push_back(entry.text("text"));
  return texts;
}

SIM_PROCESS::SIM_PROCESS(const std::vector<std::string>& args, const std::string& output_dir)
    : stderr_path_(output_dir + "/sim.stderr") {
  std::vector<std::string> argv_text = {CLIENT_SIM_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  const std::string stdout_path = output_dir + "/sim.stdout";
  pid_ = fork();
  if (pid_ == 0) {
    std::vector<char*> argv;
    // The pointers lead into argv_text, which must not change between here and execv.
    for (std::string& word : argv_text) argv.push_back(word.data());
    argv.push_back(nullptr);
    // Its own group, so that a test that fails half-way kills all of it.
    setpgid(0, 0);
    // Opened for appending, so a second run with the same output_dir adds to the files, and
    // wait_for_text may then find text of the first.
    const int out = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int err = open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(120);
    execv(argv[0], argv.data());
    // Reached only when execv fails. 120 and 121 separate a failed redirection from a failed
    // start.
    _exit(121);
  }
  // Set by the parent as well, because either process may run first. Otherwise the destructor
  // could signal a group that does not exist yet.
  if (pid_ > 0) setpgid(pid_, pid_);
}

SIM_PROCESS::~SIM_PROCESS() {
  if (pid_ > 0 && !ended_) {
    // The negative id addresses the whole group. waitpid then collects the simulator itself, so
    // that it does not stay a zombie.
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// Polls every 20 ms, looking at the child before the clock, so even a timeout of 0 checks once.
// ended_ makes later calls return at once instead of waiting for a child already collected.
bool SIM_PROCESS::wait(double timeout) {
  const double deadline = now_seconds() + timeout;
  while (!ended_) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      ended_ = true;
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (now_seconds() > deadline) return false;
    usleep(20000);
  }
  return true;
}

std::string SIM_PROCESS::stderr_text() const { return file_text(stderr_path_); }

int run_simulator(const std::vector<std::string>& args, const std::string& output_dir,
                  double timeout) {
  SIM_PROCESS sim(args, output_dir);
  if (!sim.wait(timeout)) {
    ADD_FAILURE() << "the simulator did not end within " << timeout << " s";
    // Leaving here destroys sim, which kills the run that is still going.
    return -1;
  }
  return sim.exit_code();
}

double wait_for_text(const std::string& path, const std::string& text, double timeout) {
  const double start = now_seconds();
  // Reads the whole file again on each round. A file that does not exist yet reads as empty, so
  // waiting may begin before it is created.
  while (file_text(path).find(text) == std::string::npos) {
    if (now_seconds() - start > timeout) return -1;
    usleep(20000);
  }
  return now_seconds() - start;
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// With size and flags 0, shmget only looks the key up. An error other than ENOENT, such as a
// refused permission, still means that the segment is there.
bool segment_exists(int key) { return shmget(key, 0, 0) >= 0 || errno != ENOENT; }

// Signal 0 delivers nothing and only checks the id; EPERM means that the process exists but
// belongs to someone else.
bool process_exists(int pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

bool process_running(int pid) {
  // The state follows the command name's closing parenthesis.
  const std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
  // The name may itself contain parentheses, so the last one counts: in "7 (a) b) S 1" it is at
  // index 7 and the state S at 9. For a process that is gone the text is empty and nothing is
  // found.
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  return stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
}
