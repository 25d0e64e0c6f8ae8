// Fault injection for the VBoxManage substitute (see faults.h).
#include "tools/vboxmanage/faults.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "tools/vboxmanage/host_personality.h"
#include "tools/vboxmanage/output.h"

namespace {

// Splits off the first word of text (blank separated); text keeps the rest
// without its leading blanks.
std::string next_word(std::string& text) {
  size_t start = text.find_first_not_of(" \t");
  // Blank text gives an empty word, which the callers take as a missing argument.
  if (start == std::string::npos) {
    text.clear();
    return "";
  }
  size_t end = text.find_first_of(" \t", start);
  std::string word = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  size_t rest = end == std::string::npos ? std::string::npos : text.find_first_not_of(" \t", end);
  // Only the blanks before the next word are dropped; later ones stay, so a fault message keeps
  // its inner spacing.
  text = rest == std::string::npos ? "" : text.substr(rest);
  return word;
}

bool parse_seconds(const std::string& text, double& seconds) {
  // Empty text is refused and leaves seconds as it was.
  if (text.empty()) return false;
  char* end = nullptr;
  seconds = std::strtod(text.c_str(), &end);
  // The number must fill the whole text and not be negative: 1.5 passes, 1.5s and -1 do not.
  return *end == '\0' && seconds >= 0;
}

bool counted_verb(const std::string& verb) {
  // Lines with these verbs become counted rules; others go to apply_setting. A verb added here
  // also needs a branch in load, or it is treated as output.
  return verb == "fail" || verb == "unreachable" || verb == "hang" || verb == "slow" ||
         verb == "empty" || verb == "output" || verb == "startfail" || verb == "partial" ||
         verb == "libwarn";
}

// The settings an environment variable VBOXSIM_<NAME> can give.
const char* const environment_settings[] = {
    "personality", "distribution", "kernel_driver",     "hwvirt",
    "cpu_vendor",  "strict",       "savestate_seconds", "snapshot_seconds",
    "translate",   "extpack",      "startup_failure",   "glue_state_line"};

// "6.1.26r145957" -> "6.1.26_Ubuntur145957": distribution builds tag the version.
std::string tagged_version(const std::string& version, const std::string& distribution) {
  const char* tag = distribution == "ubuntu"   ? "_Ubuntu"
                    : distribution == "debian" ? "_Debian"
                    : distribution == "fedora" ? "_RPMFusion"
                                               : "";
  size_t r = version.rfind('r');
  // A version that already has an underscore counts as tagged and is left alone, as is one without
  // an 'r' to put the tag before, or a distribution without a tag.
  if (!*tag || r == std::string::npos || version.find('_') != std::string::npos) return version;
  return version.substr(0, r) + tag + version.substr(r);
}

// The host conditions a start can fail with, by class, and what the VM
// process does: fail the power-up with the code, or ("crash:CODE") die
// during its start-up after logging the code.
const struct {
  const char* word;
  const char* failure;
} start_failure_classes[] = {
    {"svme", "VERR_SVM_HOST_SVME_NOT_ENABLED"},  // 7.2 with KVM loaded, virt not enabled
    {"lowmem", "VERR_NO_LOW_MEMORY"},
    {"ring0", "VERR_NOT_AVAILABLE"},  // "HM ring-0 init failed": old modules after an update
    {"driver", "crash:VERR_VM_DRIVER_NOT_ACCESSIBLE"},
    {"nem", "crash:VERR_NEM_NOT_AVAILABLE"},  // started without the kernel driver
};

}  // namespace

std::string start_failure_of(const std::string& word) {
  // Class words are translated, so lowmem gives VERR_NO_LOW_MEMORY. The word crash, VERR_ codes
  // and crash: forms pass unchanged below, and an empty result tells the caller that the word is
  // not valid.
  for (const auto& entry : start_failure_classes) {
    if (word == entry.word) return entry.failure;
  }
  if (word == "crash" || word.compare(0, 5, "VERR_") == 0 || word.compare(0, 6, "crash:") == 0)
    return word;
  return "";
}

std::string unescape_text(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '0':
        // Adds a real NUL byte, so the result must be handled by its length and not as a C string.
        out += '\0';
        break;
      case 'x':
        // i stands on the x, so both digits exist only if i + 2 is still inside the text. \x41
        // gives A; with fewer than two characters left, the \x is kept as written.
        if (i + 2 < text.size()) {
          out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
          i += 2;
        } else {
          out += "\\x";
        }
        break;
      default:
        // Any other character stands for itself, so a doubled backslash gives one.
        out += c;
        break;
    }
  }
  return out;
}

// Builds the settings in layers: defaults, then environment variables, then the file, whose lines
// come later and so win. Values that depend on several settings are worked out at the end. Errors
// are collected in errors_ and do not stop the load.
void FAULTS::load(const std::string& home) {
  path_ = home + "/vboxmanage_faults.txt";
  lines_.clear();
  rules_.clear();
  errors_.clear();
  settings_ = FAULT_SETTINGS();
  version_given_ = strict_given_ = false;
  for (const char* name : environment_settings) {
    std::string variable = "VBOXSIM_";
    // The setting cpu_vendor, for example, is read from VBOXSIM_CPU_VENDOR.
    for (const char* p = name; *p; ++p)
      variable += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    const char* value = std::getenv(variable.c_str());
    // A variable set to nothing counts as unset.
    if (!value || !*value) continue;
    apply_setting(name, value, [&](const std::string& why) {
      errors_.push_back(variable + ": " + why + ": " + value);
    });
  }
  std::string content;
  if (!read_file(path_, content)) content.clear();  // no file: no faults
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    // Comments and faulty lines are kept too, because save writes the whole file back from this
    // list.
    lines_.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  for (size_t index = 0; index < lines_.size(); ++index) {
    // Parsing eats up a copy; the original line is still needed for error messages and for save.
    std::string rest = lines_[index];
    std::string verb = next_word(rest);
    if (verb.empty() || verb[0] == '#') continue;
    auto bad = [&](const std::string& why) {
      errors_.push_back("vboxmanage_faults.txt line " + std::to_string(index + 1) + ": " + why +
                        ": " + lines_[index]);
    };
    if (counted_verb(verb)) {
      RULE rule;
      // Ties the rule to its line, so save can put the new count in the right place.
      rule.line_index = index;
      rule.verb = verb;
      rule.kind = next_word(rest);
      std::string count = next_word(rest);
      if (rule.kind.empty() || count.empty()) {
        bad("expected a kind and a count");
        continue;
      }
      if (count == "*") {
        // A negative count means no limit: take does not lower it, and save writes it as * again.
        rule.count = -1;
      } else {
        char* end = nullptr;
        rule.count = std::strtol(count.c_str(), &end, 10);
        // Refuses words such as 3x and -1. Zero is valid and gives a rule that take passes over,
        // which is how a used-up rule reads on the next load.
        if (*end != '\0' || rule.count < 0) {
          bad("bad count");
          continue;
        }
      }
      FAULT_ACTION& action = rule.action;
      if (verb == "fail") {
        action.kind = FAULT_ACTION::FAIL;
        std::string code = next_word(rest);
        action.no_code = code == "nocode";
        if (!action.no_code && !parse_code(code, action.code)) {
          bad("bad result code");
          continue;
        }
        // The message is what follows the code: fail modifyvm 1 nocode Disk full gives "Disk full"
        // without a result code.
        action.message = unescape_text(rest);
      } else if (verb == "unreachable") {
        // The service cannot be reached: Linux's XPCOM code unless another is given.
        action.kind = FAULT_ACTION::FAIL;
        action.code = 0x80040154;
        std::string code = next_word(rest);
        if (!code.empty() && !parse_code(code, action.code)) {
          bad("bad result code");
          continue;
        }
      } else if (verb == "startfail") {
        // The next starts fail as the host would make them fail.
        action.kind = FAULT_ACTION::START_FAILURE;
        action.text = next_word(rest);
        // These three words are accepted by name, since start_failure_of does not know them. The
        // word is stored as written, not translated.
        if (action.text != "kvm" && action.text != "disabled" && action.text != "missing" &&
            start_failure_of(action.text).empty()) {
          bad("expected kvm, disabled, missing, svme, lowmem, ring0, driver, nem, crash or a "
              "VERR_ code");
          continue;
        }
      } else if (verb == "hang") {
        action.kind = FAULT_ACTION::HANG;
        action.seconds = 600;
        // The duration may be left out here, which keeps the 600 seconds set above; slow insists
        // on one, because parse_seconds refuses empty text.
        if (!rest.empty() && !parse_seconds(next_word(rest), action.seconds)) {
          bad("bad seconds");
          continue;
        }
      } else if (verb == "slow") {
        action.kind = FAULT_ACTION::SLOW;
        if (!parse_seconds(next_word(rest), action.seconds)) {
          bad("bad seconds");
          continue;
        }
      } else if (verb == "empty") {
        action.kind = FAULT_ACTION::EMPTY;
      } else if (verb == "libwarn") {
        action.kind = FAULT_ACTION::LIBRARY_WARNING;
      } else if (verb == "partial") {
        // A machine that is stopping: its first lines, then a failure.
        action.kind = FAULT_ACTION::PARTIAL;
      } else {
        action.kind = FAULT_ACTION::OUTPUT;
        action.text = unescape_text(rest);
      }
      // Reached only by lines that passed their checks. Rules keep the order of the file, which
      // decides which one take finds first.
      rules_.push_back(std::move(rule));
      continue;
    }
    apply_setting(verb, rest, bad);
  }
  // A personality gives the version unless the file names one; the
  // distribution tags it; a chosen personality is strict unless told not.
  if (!version_given_ && !settings_.personality.empty())
    settings_.version = personality_version(settings_.personality);
  // Comes after the personality has set its version, so that one is tagged as well. A version
  // given in the file stays as written.
  if (!version_given_)
    settings_.version = tagged_version(settings_.version, settings_.distribution);
  if (!strict_given_) settings_.strict = !settings_.personality.empty();
  if (settings_.driver_missing) {
    // Done after the whole file is read, so the distribution and kernel_driver lines may come in
    // either order.
    const std::string& d = settings_.distribution;
    settings_.warnings.push_back(d == "ubuntu"   ? "devnode-ubuntu"
                                 : d == "debian" ? "devnode"
                                 : d == "fedora" ? "kernel-short"
                                                 : "kernel");
  }
}

// Serves environment variables and file lines alike; bad reports a problem in the caller's terms,
// with the variable or the line it came from.
void FAULTS::apply_setting(const std::string& verb, std::string rest,
                           const std::function<void(const std::string&)>& bad) {
  // One word out of a list, or a complaint.
  auto choose = [&](std::string& setting, std::initializer_list<const char*> allowed) {
    // When no word matches, the setting keeps its former value. Branches that convert the word
    // pass an empty local string and take it as refused if it is still empty afterwards.
    std::string value = next_word(rest);
    std::string list;
    for (const char* word : allowed) {
      if (value == word) {
        setting = value;
        return;
      }
      list += std::string(list.empty() ? "" : ", ") + word;
    }
    bad("expected " + list);
  };
  if (verb == "version") {
    settings_.version = unescape_text(rest);
    version_given_ = true;
  } else if (verb == "personality") {
    std::string value = next_word(rest);
    if (personality_version(value).empty()) {
      bad("expected " + personality_names() + " or a version such as 7.0.8r156879");
      return;
    }
    // The version is not set yet, because a version line may still follow; load decides once all
    // lines are read.
    settings_.personality = value;
  } else if (verb == "distribution") {
    choose(settings_.distribution, {"oracle", "ubuntu", "debian", "fedora"});
  } else if (verb == "kernel_driver") {
    std::string value;
    choose(value, {"loaded", "missing"});
    if (!value.empty()) settings_.driver_missing = value == "missing";
  } else if (verb == "hwvirt") {
    choose(settings_.hwvirt, {"ok", "kvm", "disabled", "missing"});
  } else if (verb == "cpu_vendor") {
    choose(settings_.cpu_vendor, {"intel", "amd"});
  } else if (verb == "strict") {
    std::string value;
    choose(value, {"on", "off", "1", "0"});
    if (value.empty()) return;
    settings_.strict = value == "on" || value == "1";
    settings_.check_disk_images = settings_.strict;
    strict_given_ = true;
  } else if (verb == "glue_state_line") {
    std::string value;
    choose(value, {"on", "off", "1", "0"});
    if (!value.empty()) settings_.glue_state_line = value == "on" || value == "1";
  } else if (verb == "savestate_seconds") {
    if (!parse_seconds(next_word(rest), settings_.savestate_seconds)) bad("bad seconds");
  } else if (verb == "snapshot_seconds") {
    if (!parse_seconds(next_word(rest), settings_.snapshot_seconds)) bad("bad seconds");
  } else if (verb == "extpack") {
    choose(settings_.extpack, {"present", "vrde", "absent", "novrde", "vnc"});
  } else if (verb == "warn") {
    std::string value;
    choose(value, {"kernel", "kernel-short", "devnode", "devnode-ubuntu", "deps"});
    // Warnings add up over several lines, unlike bridgedifs, which starts its list afresh each
    // time.
    if (!value.empty()) settings_.warnings.push_back(value);
  } else if (verb == "bridgedifs") {
    settings_.bridged_interfaces.clear();
    for (std::string name = next_word(rest); !name.empty(); name = next_word(rest)) {
      // The word none adds no name, so a line with none alone leaves the list empty.
      if (name != "none") settings_.bridged_interfaces.push_back(name);
    }
  } else if (verb == "guest_additions") {
    // Takes the whole rest of the line, blanks included, not just one word.
    settings_.guest_additions = rest == "none" ? "" : rest;
  } else if (verb == "unlock_delay") {
    if (!parse_seconds(next_word(rest), settings_.unlock_delay)) bad("bad seconds");
  } else if (verb == "vm_lifetime") {
    if (!parse_seconds(next_word(rest), settings_.vm_lifetime)) bad("bad seconds");
  } else if (verb == "translate") {
    choose(settings_.translate, {"auto", "on", "off"});
  } else if (verb == "startup_failure") {
    const std::string word = next_word(rest);
    // Stores the translated failure, so driver becomes crash:VERR_VM_DRIVER_NOT_ACCESSIBLE,
    // whereas a startfail rule keeps the word itself.
    settings_.startup_failure = start_failure_of(word);
    if (settings_.startup_failure.empty()) bad("expected a class, crash or a VERR_ code");
  } else {
    bad("unknown fault");
  }
}

FAULT_ACTION FAULTS::take(const std::string& command, const std::string& action) {
  std::string full = action.empty() ? command : command + ":" + action;
  for (RULE& rule : rules_) {
    if (rule.count == 0) continue;
    // The kind snapshot matches every action of that command, snapshot:take just the one, and *
    // any command. The first match with a count left wins, so narrow rules belong above broad
    // ones.
    if (rule.kind != "*" && rule.kind != command && rule.kind != full) continue;
    if (rule.count > 0) {
      --rule.count;
      // The lower count is written at once, because the next run is a new process and learns of it
      // from the file alone. Unlimited rules leave the file untouched.
      save();
    }
    return rule.action;
  }
  return FAULT_ACTION();
}

void FAULTS::save() {
  std::vector<std::string> lines = lines_;
  for (const RULE& rule : rules_) {
    // Strips the first three words and keeps the rest from the original line, since the rule holds
    // its message or text only in unescaped form.
    std::string rest = lines[rule.line_index];
    next_word(rest);  // verb
    next_word(rest);  // kind
    next_word(rest);  // count
    std::string line =
        rule.verb + " " + rule.kind + " " + (rule.count < 0 ? "*" : std::to_string(rule.count));
    if (!rest.empty()) line += " " + rest;
    // With one use gone, slow startvm 3 5 becomes slow startvm 2 5. Lines without a rule, such as
    // comments and settings, go back unchanged.
    lines[rule.line_index] = line;
  }
  std::string content;
  for (const std::string& line : lines) content += line + "\n";
  write_file_atomic(path_, content);
}
