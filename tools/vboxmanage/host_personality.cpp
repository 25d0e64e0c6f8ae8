// The release table of the VBoxManage substitute (see host_personality.h).
#include "tools/vboxmanage/host_personality.h"

#include <algorithm>
#include <cstdio>

namespace {

// Holds, for each range of releases, the traits the substitute imitates, and finds the range a
// version falls in. Three builders stack: seven starts from six and seven_one from seven, each
// changing what differs, and make_table adds one-off changes to single rows. host_personalities
// builds the table once; the lookups and the name functions all read that one copy. Rows must stay
// in ascending order of their first release, because personality_of keeps the last row that the
// version reaches.
constexpr const char* old_product = "Oracle VM VirtualBox";
constexpr const char* new_product = "Oracle VirtualBox";
constexpr const char* old_copyright = "(C) 2005-2020 Oracle Corporation\nAll rights reserved.\n";
constexpr const char* new_copyright = "Copyright (C) 2005-2024 Oracle and/or its affiliates\n";
constexpr const char* old_pack = "Oracle VM VirtualBox Extension Pack";
constexpr const char* new_pack = "Oracle VirtualBox Extension Pack";

// The 6.x traits; the rows below change what differs.
HOST_PERSONALITY six(VBOX_VERSION from, std::vector<const char*> names, const char* version) {
  // The trait fields have no default values, so a field added to HOST_PERSONALITY must be set
  // here, or it is indeterminate in every row.
  HOST_PERSONALITY p;
  p.from = from;
  p.names = std::move(names);
  // May be null, but only for a row without names: the functions that turn this text into a
  // std::string skip such rows or cannot match them.
  p.version_text = version;
  p.product = old_product;
  p.copyright = old_copyright;
  p.extension_pack = old_pack;
  p.pack_has_vrde = true;
  p.pack_short_description = false;
  p.pack_crypto_module = false;
  p.clipboard_mode_option = true;
  p.clipboard_refused = false;
  p.nat_loopback_option = false;
  p.dashed_options = false;
  p.x86_options = false;
  p.audio_deprecated = false;
  p.machine_readable_encryption = false;
  p.machine_readable_platform = false;
  p.syntax_error_layout = SYNTAX_ERROR_LAYOUT::USAGE_THEN_ERROR;
  p.not_running_period = false;
  p.device_statistics = true;
  p.translates = false;
  p.silent_in_c_locale = false;
  p.aborted_saved = false;
  p.console_stuck = "GuruMeditation";
  return p;
}

// 7.0 and later: the dashed options, the new logo and error layout, translation.
HOST_PERSONALITY seven(VBOX_VERSION from, std::vector<const char*> names, const char* version) {
  HOST_PERSONALITY p = six(from, std::move(names), version);
  p.copyright = new_copyright;
  p.pack_crypto_module = true;
  p.nat_loopback_option = true;
  p.dashed_options = true;
  p.audio_deprecated = true;
  p.machine_readable_encryption = true;
  p.syntax_error_layout = SYNTAX_ERROR_LAYOUT::ERROR_THEN_USAGE;
  p.not_running_period = true;
  p.translates = true;
  p.aborted_saved = true;
  p.console_stuck = "Stuck";
  return p;
}

// 7.1 and later: "VM" left the product's name; the platform-prefixed options.
HOST_PERSONALITY seven_one(VBOX_VERSION from, std::vector<const char*> names, const char* version) {
  HOST_PERSONALITY p = seven(from, std::move(names), version);
  p.product = new_product;
  p.extension_pack = new_pack;
  p.x86_options = true;
  p.machine_readable_platform = true;
  return p;
}

std::vector<HOST_PERSONALITY> make_table() {
  std::vector<HOST_PERSONALITY> rows;
  // Before 6.1: the older statistics names, no --clipboard-mode.
  rows.push_back(six({0, 0, 0}, {}, nullptr));
  // Starting at 0.0.0, this row also takes text without any digits, which parses to zeros.
  rows.back().device_statistics = false;
  rows.back().clipboard_mode_option = false;
  // 6.1.0 renamed --clipboard to --clipboard-mode; 6.1.4 brought it back.
  rows.push_back(six({6, 1, 0}, {"6.1.2"}, "6.1.2r135662"));
  // Applies to 6.1.0 up to 6.1.3 only. Each row is built afresh, so a change made through back()
  // does not pass to the next row.
  rows.back().clipboard_refused = true;
  rows.push_back(six({6, 1, 4}, {"6.1.26"}, "6.1.26r145957"));
  // NAT's loopback option came late in 6.1 (6.1.28 here; the release that
  // brought it is not known for sure).
  rows.push_back(six({6, 1, 28}, {"6.1"}, "6.1.50r161033"));
  rows.back().nat_loopback_option = true;
  rows.push_back(seven({7, 0, 0}, {"7.0"}, "7.0.14r161095"));
  // Some 7.0 builds print nothing at all under a plain C locale (C.UTF-8 works).
  rows.back().silent_in_c_locale = true;
  rows.push_back(seven_one({7, 1, 0}, {"7.1"}, "7.1.6r167084"));
  // 7.2: the packs' shorter description.
  rows.push_back(seven_one({7, 2, 0}, {"7.2", "7.2.4"}, "7.2.4r170995"));
  rows.back().pack_short_description = true;
  // 7.2.6: the pack no longer carries the remote desktop server.
  rows.push_back(seven_one({7, 2, 6}, {"7.2.6"}, "7.2.6r172322"));
  // Set again because seven_one knows nothing of the 7.2.0 row's change.
  rows.back().pack_short_description = true;
  rows.back().pack_has_vrde = false;
  return rows;
}

}  // namespace

VBOX_VERSION VBOX_VERSION::of(const std::string& text) {
  VBOX_VERSION v;
  size_t start = text.find_first_of("0123456789");
  // Numbers that are missing keep their zeros, so "7.1" gives 7.1.0. Without the test for npos,
  // the pointer would lie outside the string.
  if (start != std::string::npos)
    std::sscanf(text.c_str() + start, "%d.%d.%d", &v.major, &v.minor, &v.build);
  return v;
}

// The first number that differs decides, compared as a number: 6.1.26 is at least 6.1.4, though as
// text it would sort before it.
bool VBOX_VERSION::at_least(const VBOX_VERSION& other) const {
  if (major != other.major) return major > other.major;
  if (minor != other.minor) return minor > other.minor;
  return build >= other.build;
}

std::string VBOX_VERSION::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
}

const std::vector<HOST_PERSONALITY>& host_personalities() {
  // Built on the first call and kept until the program exits, so the references personality_of
  // returns stay valid.
  static const std::vector<HOST_PERSONALITY> table = make_table();
  return table;
}

const HOST_PERSONALITY& personality_of(const VBOX_VERSION& version) {
  const std::vector<HOST_PERSONALITY>& table = host_personalities();
  const HOST_PERSONALITY* found = &table.front();
  for (const HOST_PERSONALITY& row : table) {
    // No early exit: later rows overwrite earlier ones. 6.1.30 reaches 0.0.0, 6.1.0, 6.1.4 and
    // 6.1.28 but not 7.0.0, so the 6.1.28 row is the answer.
    if (version.at_least(row.from)) found = &row;
  }
  return *found;
}

const HOST_PERSONALITY& personality_of(const std::string& version_text) {
  return personality_of(VBOX_VERSION::of(version_text));
}

std::string personality_version(const std::string& name) {
  for (const HOST_PERSONALITY& row : host_personalities()) {
    for (const char* known : row.names) {
      // Known names are tried before parsing, so "7.2.4" gives its real build and not "7.2.4r0",
      // and "7.2" is accepted though it lacks a third number.
      if (name == known) return row.version_text;
    }
  }
  int major = 0, minor = 0, build = 0, used = 0;
  // %n stores how many characters were read and does not count in the result, so 3 means that all
  // three numbers were found and used is set.
  if (std::sscanf(name.c_str(), "%d.%d.%d%n", &major, &minor, &build, &used) != 3) return "";
  std::string rest = name.substr(static_cast<size_t>(used));
  if (rest.empty()) return name + "r0";
  // What follows the numbers must be "r" and at least one digit: "7.0.8r12" passes, while "7.0.8r"
  // and "7.0.8_x" give "".
  if (rest[0] != 'r' || rest.size() < 2 ||
      rest.find_first_not_of("0123456789", 1) != std::string::npos)
    return "";
  return name;
}

std::string personality_names() {
  // Copied into std::string so that the sort compares the text and not the pointers. The order is
  // by character, which puts "7.2" before "7.2.4".
  std::vector<std::string> names;
  for (const HOST_PERSONALITY& row : host_personalities())
    names.insert(names.end(), row.names.begin(), row.names.end());
  std::sort(names.begin(), names.end());
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) out += (i == 0 ? "" : ", ") + names[i];
  return out;
}

std::string personality_list() {
  std::string out;
  for (const HOST_PERSONALITY& row : host_personalities()) {
    // A row without names has a null version_text, which must not reach the string building below.
    if (row.names.empty()) continue;
    if (!out.empty()) out += ", ";
    for (size_t i = 0; i < row.names.size(); ++i)
      out += std::string(i == 0 ? "" : " or ") + row.names[i];
    out += std::string(" (") + row.version_text + ")";
  }
  return out;
}
