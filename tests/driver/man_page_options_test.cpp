// The manual page (man/hyperwarden.1) against the command line: every
// option it documents is one that the program reads, with the effect of
// taking a value or setting a flag, and its synopsis and its OPTIONS
// section name the same options.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "driver/command_line.h"

namespace {

// "\-\-trickle" as roff writes it, to "--trickle".
std::string unescape_dashes(std::string word) {
  for (size_t at = word.find("\\-"); at != std::string::npos; at = word.find("\\-", at + 1))
    word.erase(at, 1);
  return word;
}

// The second word of a macro line (".BI \-\-trickle " seconds"" gives
// --trickle), or "" when the line is not that macro.
std::string macro_argument(const std::string& line, const std::string& macro) {
  if (line.rfind(macro + " ", 0) != 0) return "";
  size_t begin = line.find_first_not_of(' ', macro.size());
  if (begin == std::string::npos) return "";
  size_t end = line.find(' ', begin);
  return unescape_dashes(
      line.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
}

struct MAN_PAGE_OPTIONS {
  std::set<std::string> synopsis;  // the .RB [ ... ] lines of SYNOPSIS
  std::set<std::string> options;   // the .TP entries of OPTIONS
};

MAN_PAGE_OPTIONS read_man_page() {
  MAN_PAGE_OPTIONS found;
  std::ifstream in(std::string(HW_SOURCE_DIR) + "/man/hyperwarden.1");
  EXPECT_TRUE(in.good()) << "man/hyperwarden.1 cannot be read";
  std::string section;
  bool after_tp = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(".SH ", 0) == 0) {
      section = line.substr(4);
      continue;
    }
    if (section == "SYNOPSIS") {
      std::string option = macro_argument(line, ".RB [");
      if (!option.empty()) found.synopsis.insert(option);
    } else if (section == "OPTIONS") {
      if (after_tp) {
        std::string option = macro_argument(line, ".BI");
        if (option.empty()) option = macro_argument(line, ".B");
        if (!option.empty()) found.options.insert(option);
      }
      after_tp = line == ".TP";
    }
  }
  return found;
}

bool same_options(const COMMAND_LINE& a, const COMMAND_LINE& b) {
  return a.trickle_interval == b.trickle_interval && a.requested_cpus == b.requested_cpus &&
         a.requested_memory_mb == b.requested_memory_mb && a.vm_image_index == b.vm_image_index &&
         a.register_only == b.register_only;
}

TEST(ManPageOptionsTest, EveryDocumentedOptionIsReadByTheProgram) {
  MAN_PAGE_OPTIONS man = read_man_page();
  ASSERT_FALSE(man.options.empty()) << "no .TP option entries found under .SH OPTIONS";
  EXPECT_EQ(man.synopsis, man.options);
  for (const std::string& option : man.options) {
    SCOPED_TRACE(option);
    const char* argv[] = {"hyperwarden", option.c_str(), "7"};
    EXPECT_FALSE(same_options(parse_command_line(3, argv), COMMAND_LINE()))
        << option << " is documented but changes nothing";
  }
}

}  // namespace
