// One style for the whole tree: every C++ source file is as clang-format
// leaves it under the tree's .clang-format, and every header guards itself
// with "#pragma once" alone.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The folders that hold the project's C++ sources (build trees and fuzz
// corpora are not sources).
const char* const SOURCE_FOLDERS[] = {"lib",    "runtime", "task",  "hypervisor", "guest",
                                      "driver", "tools",   "tests", "bench",      "fuzz"};

std::vector<fs::path> source_files() {
  std::vector<fs::path> files;
  for (const char* folder : SOURCE_FOLDERS) {
    const fs::path root = fs::path(HW_SOURCE_DIR) / folder;
    if (!fs::is_directory(root)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const std::string extension = entry.path().extension().string();
      if (entry.is_regular_file() && (extension == ".h" || extension == ".cpp")) {
        files.push_back(entry.path());
      }
    }
  }
  return files;
}

std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

TEST(SourceStyle, EveryFileIsAsTheFormatterLeavesIt) {
  ASSERT_EQ(std::system("command -v clang-format >/dev/null"), 0)
      << "clang-format is needed for this check (Debian's clang-format package)";
  std::vector<std::string> unformatted;
  for (const fs::path& file : source_files()) {
    // --dry-run --Werror exits non-zero when the formatter would change the file.
    const std::string command = "clang-format --style=file --dry-run --Werror " +
                                shell_quoted(file.string()) + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    if (status != 0) unformatted.push_back(fs::relative(file, HW_SOURCE_DIR).string());
  }
  EXPECT_TRUE(unformatted.empty())
      << "not formatted (run clang-format -i on them): " << testing::PrintToString(unformatted);
}

TEST(SourceStyle, EveryHeaderGuardsItselfWithPragmaOnce) {
  std::vector<std::string> unguarded;
  for (const fs::path& file : source_files()) {
    if (file.extension() != ".h") continue;
    std::ifstream header(file);
    std::string line;
    bool pragma_once = false;
    bool macro_guard = false;
    while (std::getline(header, line)) {
      if (line == "#pragma once") pragma_once = true;
      if (line.rfind("#ifndef ", 0) == 0 && line.size() > 2 &&
          line.compare(line.size() - 2, 2, "_H") == 0) {
        macro_guard = true;
      }
    }
    if (!pragma_once || macro_guard)
      unguarded.push_back(fs::relative(file, HW_SOURCE_DIR).string());
  }
  EXPECT_TRUE(unguarded.empty()) << testing::PrintToString(unguarded);
}

}  // namespace
