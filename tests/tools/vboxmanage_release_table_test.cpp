// The VBoxManage substitute's release table (host_personality.h): its README
// lists the same rows, the knob's names give the builds the table names, and
// a version falls in the row of the range it belongs to.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tools/vboxmanage/host_personality.h"

namespace {

// The cells of a Markdown table row, trimmed.
std::vector<std::string> cells(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 1;
  for (size_t bar = line.find('|', start); bar != std::string::npos; bar = line.find('|', start)) {
    std::string cell = line.substr(start, bar - start);
    size_t first = cell.find_first_not_of(' ');
    out.push_back(first == std::string::npos
                      ? ""
                      : cell.substr(first, cell.find_last_not_of(' ') - first + 1));
    start = bar + 1;
  }
  return out;
}

// The README's release rows: from, names, --version.
std::vector<std::vector<std::string>> readme_rows() {
  std::ifstream in(std::string(HW_SOURCE_DIR) + "/tools/vboxmanage/README.md");
  std::vector<std::vector<std::string>> rows;
  std::string line;
  bool in_table = false;
  while (std::getline(in, line)) {
    if (line.rfind("| from | names |", 0) == 0) {
      in_table = true;
      std::getline(in, line);  // the separator
      continue;
    }
    if (!in_table) continue;
    if (line.empty() || line[0] != '|') break;
    std::vector<std::string> row = cells(line);
    row.resize(3);
    rows.push_back(row);
  }
  return rows;
}

TEST(VBoxManageReleaseTable, ReadmeListsTheTablesRows) {
  std::vector<std::vector<std::string>> table;
  for (const HOST_PERSONALITY& row : host_personalities()) {
    std::string names;
    for (const char* name : row.names) names += (names.empty() ? "" : ", ") + std::string(name);
    table.push_back({row.from.text(), names, row.version_text ? row.version_text : ""});
  }
  EXPECT_EQ(readme_rows(), table);
}

TEST(VBoxManageReleaseTable, VersionsFallInTheirRange) {
  struct CASE {
    const char* version;
    const char* from;  // the row it plays
  } cases[] = {
      {"5.2.6r120293", "0.0.0"}, {"6.1.0", "6.1.0"},
      {"6.1.3", "6.1.0"},        {"6.1.26_Ubuntur145957", "6.1.4"},
      {"6.1.28", "6.1.28"},      {"7.0.8r156879", "7.0.0"},
      {"7.2.5", "7.2.0"},        {"7.2.6", "7.2.6"},
      {"7.3.0", "7.2.6"},        {"no digits", "0.0.0"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(personality_of(c.version).from.text(), c.from);
  }
}

TEST(VBoxManageReleaseTable, NamesGiveTheirBuildsAndVersionsPassThrough) {
  for (const HOST_PERSONALITY& row : host_personalities()) {
    for (const char* name : row.names) {
      SCOPED_TRACE(name);
      std::string version = personality_version(name);
      EXPECT_EQ(version, row.version_text);
      // The build a name plays falls in the name's own row.
      EXPECT_EQ(&personality_of(version), &row);
    }
  }
  EXPECT_EQ(personality_version("7.0.8"), "7.0.8r0");
  EXPECT_EQ(personality_version("7.0.8r156879"), "7.0.8r156879");
  for (const char* bad : {"", "7", "7.9", "7.0.8x", "7.0.8r", "7.0.8r12a"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(personality_version(bad), "");
  }
}

}  // namespace
