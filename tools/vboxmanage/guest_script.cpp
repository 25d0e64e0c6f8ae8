// Guest behaviour scripts (see guest_script.h).
#include "tools/vboxmanage/guest_script.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/vboxmanage/faults.h"
#include "tools/vboxmanage/state_store.h"

namespace {

// The argument form of one script action, which parse_guest_script follows when it splits a line.
// Words between min_words and max_words are optional, so {"floppy_read", 0, 1, false} accepts the
// line with or without a file name.
struct ACTION_SHAPE {
  const char* name;
  int min_words, max_words;  // leading word arguments
  bool has_text;             // a trailing text argument follows
};

// An action missing from this table is refused as unknown. Apart from the seconds of heartbeat and
// burn, the parser checks only how many words there are, not what they mean, so "exit abc" parses.
const ACTION_SHAPE shapes[] = {
    {"guestlog", 0, 0, true},
    {"vmlog", 0, 0, true},
    {"write", 1, 1, true},
    {"append", 1, 1, true},
    {"touch", 1, 1, false},
    {"remove", 1, 1, false},
    {"heartbeat", 2, 2, false},
    {"floppy_read", 0, 1, false},
    {"floppy_write", 0, 0, true},
    {"burn", 1, 1, false},
    {"net", 2, 2, false},
    {"exit", 0, 1, false},
    {"abort", 0, 0, false},
    {"gurumeditation", 0, 1, false},
    {"startup_failure", 1, 2, false},
    {"symlink", 2, 2, false},
    {"hardlink", 2, 2, false},
    {"fifo", 1, 1, false},
};

// Takes the first word off rest and returns it, or "" when only blanks are left. The blanks after
// the word stay in rest, and the next call or read_text skips them.
std::string next_word(std::string& rest) {
  size_t start = rest.find_first_not_of(" \t");
  if (start == std::string::npos) {
    rest.clear();
    return "";
  }
  size_t end = rest.find_first_of(" \t", start);
  std::string word = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
  rest = end == std::string::npos ? "" : rest.substr(end);
  return word;
}

// The trailing text: a double-quoted string with C escapes, or the raw rest
// of the line without its surrounding blanks.
bool read_text(const std::string& rest, std::string& text) {
  size_t start = rest.find_first_not_of(" \t");
  // No text at all is valid: "guestlog" alone gives an empty text.
  if (start == std::string::npos) {
    text.clear();
    return true;
  }
  size_t end = rest.find_last_not_of(" \t\r");
  std::string raw = rest.substr(start, end - start + 1);
  if (raw[0] != '"') {
    text = raw;
    return true;
  }
  // The size test refuses a lone quote, which would otherwise count as both the opening and the
  // closing one.
  if (raw.size() < 2 || raw.back() != '"') return false;
  text = unescape_text(raw.substr(1, raw.size() - 2));
  return true;
}

}  // namespace

// Reads the script line by line and sorts the steps at the end. On failure script.steps keeps the
// steps read so far, unsorted, so a caller must not use them. script.source is not touched.
bool parse_guest_script(const std::string& text, GUEST_SCRIPT& script, std::string& error) {
  script.steps.clear();
  double previous = 0;
  int number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string rest = text.substr(start, end - start);
    start = end + 1;
    // Blank and comment lines count too, so the number in an error matches the file.
    ++number;
    std::string time = next_word(rest);
    if (time.empty() || time[0] == '#') continue;
    auto fail = [&](const std::string& why) {
      error = "line " + std::to_string(number) + ": " + why;
      return false;
    };
    GUEST_STEP step;
    step.line = number;
    bool relative = time[0] == '+';
    char* stop = nullptr;
    double value = std::strtod(time.c_str() + (relative ? 1 : 0), &stop);
    // The size test catches a lone "+", where strtod finds nothing to read and still stops at the
    // terminator.
    if (*stop != '\0' || value < 0 || time.size() == (relative ? 1u : 0u))
      return fail("bad time '" + time + "'");
    // Relative times build on the step written just before, not on the latest one: after steps at
    // 5 and 1, "+1" means 2.
    step.time = relative ? previous + value : value;
    previous = step.time;
    step.action = next_word(rest);
    const ACTION_SHAPE* shape = nullptr;
    for (const ACTION_SHAPE& candidate : shapes) {
      if (step.action == candidate.name) shape = &candidate;
    }
    if (!shape) return fail("unknown action '" + step.action + "'");
    for (int i = 0; i < shape->max_words; ++i) {
      std::string word = next_word(rest);
      if (word.empty()) break;
      step.words.push_back(word);
    }
    if (static_cast<int>(step.words.size()) < shape->min_words)
      return fail("too few arguments for " + step.action);
    if (shape->has_text) {
      if (!read_text(rest, step.text)) return fail("unterminated quoted text");
    } else if (rest.find_first_not_of(" \t\r") != std::string::npos) {
      return fail("too many arguments for " + step.action);
    }
    // The seconds are the last word of both actions, and min_words guarantees there is one. Zero
    // passes, since a heartbeat PERIOD of 0 stops the heartbeat.
    if (step.action == "heartbeat" || step.action == "burn") {
      char* number_end = nullptr;
      const std::string& seconds = step.words.back();
      double parsed = std::strtod(seconds.c_str(), &number_end);
      if (*number_end != '\0' || parsed < 0) return fail("bad seconds '" + seconds + "'");
    }
    script.steps.push_back(std::move(step));
  }
  // Sorting waits until here because "+" times need the written order. It is stable so that a
  // write and an exit at the same time happen in the order written.
  std::stable_sort(script.steps.begin(), script.steps.end(),
                   [](const GUEST_STEP& a, const GUEST_STEP& b) { return a.time < b.time; });
  return true;
}

std::string find_guest_script(const std::string& shared_dir, const std::string& home) {
  const char* named = std::getenv("VBOXSIM_GUEST_SCRIPT");
  // A path named here is returned without checking that it exists, so a mistyped name does not
  // fall back to another script. A variable set to nothing counts as unset.
  if (named && *named) return named;
  // Without the empty check a machine with no shared folder would look for /guest_script in the
  // root directory.
  if (!shared_dir.empty() && path_exists(shared_dir + "/guest_script"))
    return shared_dir + "/guest_script";
  if (path_exists(home + "/guest_script")) return home + "/guest_script";
  return "";
}

// The result says only whether the action was one of these three; a failure shows in error alone.
// The step must come from parse_guest_script, whose word counts make words[0], and words[1] for
// the two links, present.
bool run_entry_step(const GUEST_STEP& step, const std::string& shared_dir, std::string& error) {
  const std::string& a = step.action;
  if (a != "symlink" && a != "hardlink" && a != "fifo") return false;
  error.clear();
  if (shared_dir.empty()) {
    error = "cannot reach '" + step.words[0] + "': the machine has no shared folder";
    return true;
  }
  std::string path = shared_dir + "/" + step.words[0];
  // What stands under the name goes first, as "ln -sf" would.
  ::unlink(path.c_str());
  int retval;
  if (a == "symlink") {
    retval = ::symlink(step.words[1].c_str(), path.c_str());
  } else if (a == "hardlink") {
    // Unlike a symbolic link's target, which is stored as text and may not exist, this one must
    // exist on the same file system. A relative target is looked up from the process's working
    // directory.
    retval = ::link(step.words[1].c_str(), path.c_str());
  } else {
    retval = ::mkfifo(path.c_str(), 0644);
  }
  // The result of unlink is not checked, because an entry it could not remove makes the call after
  // it fail: a directory under the name ends up here as EEXIST.
  if (retval != 0) error = "cannot make " + a + " '" + step.words[0] + "': " + std::strerror(errno);
  return true;
}
