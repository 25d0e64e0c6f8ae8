// The layer rule, checked on the source tree: a file of a library folder
// includes headers of its own folder and of folders below it in the layer
// table of docs/architecture.md, never of a folder above it, nor of tests/
// or tools/. The table is read from the page itself, so the page and the
// check cannot drift apart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The folders of the layer table, top row first.
std::vector<std::string> layer_folders_top_first() {
  std::ifstream page(std::string(HW_SOURCE_DIR) + "/docs/architecture.md");
  std::vector<std::string> folders;
  std::string line;
  bool in_table = false;
  // A row: "| layer | `folder/` ... | `target` | may call |".
  const std::regex row(R"(^\|[^|]*\|\s*`([a-z_]+)/`)");
  while (std::getline(page, line)) {
    if (line.rfind("| layer | folder |", 0) == 0) {
      in_table = true;
      continue;
    }
    if (!in_table) continue;
    if (line.empty() || line[0] != '|') break;
    std::smatch match;
    if (std::regex_search(line, match, row)) folders.push_back(match[1]);
  }
  return folders;
}

struct INCLUDE_LINE {
  std::string file;  // relative to the source tree
  int line_number;
  std::string header;  // as written between the quotes
};

// Every quoted include of the files of one folder (not its subfolders).
std::vector<INCLUDE_LINE> quoted_includes(const std::string& folder) {
  std::vector<INCLUDE_LINE> includes;
  const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
  for (const auto& entry : fs::directory_iterator(fs::path(HW_SOURCE_DIR) / folder)) {
    std::string extension = entry.path().extension().string();
    if (extension != ".h" && extension != ".cpp") continue;
    std::ifstream source(entry.path());
    std::string line;
    int line_number = 0;
    while (std::getline(source, line)) {
      ++line_number;
      std::smatch match;
      if (std::regex_search(line, match, include)) {
        includes.push_back(
            {folder + "/" + entry.path().filename().string(), line_number, match[1]});
      }
    }
  }
  return includes;
}

TEST(IncludeLayers, TheArchitecturePageNamesEveryLibraryFolder) {
  std::vector<std::string> folders = layer_folders_top_first();
  ASSERT_GE(folders.size(), 2u) << "no layer table found in docs/architecture.md";
  for (const std::string& folder : folders) {
    EXPECT_TRUE(fs::exists(fs::path(HW_SOURCE_DIR) / folder / "CMakeLists.txt"))
        << "the layer table names " << folder << "/, which is not a library folder";
  }
}

TEST(IncludeLayers, EveryIncludePointsDownTheLayerTable) {
  std::vector<std::string> folders = layer_folders_top_first();
  std::map<std::string, size_t> row_of;
  for (size_t row = 0; row < folders.size(); ++row) row_of[folders[row]] = row;

  for (const std::string& folder : folders) {
    for (const INCLUDE_LINE& include : quoted_includes(folder)) {
      std::string included_folder = include.header.substr(0, include.header.find('/'));
      auto included_row = row_of.find(included_folder);
      bool allowed = include.header.find('/') != std::string::npos &&
                     included_row != row_of.end() && included_row->second >= row_of[folder];
      EXPECT_TRUE(allowed) << include.file << ":" << include.line_number << " includes \""
                           << include.header << "\", which is not in " << folder
                           << "/ or a folder below it in the layer table of docs/architecture.md";
    }
  }
}

}  // namespace
