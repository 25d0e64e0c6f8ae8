// The commands the pages tell people to run, run as the pages write them:
// the README's local run of a job against this build, and the build and
// install commands of docs/distribution.md in a fresh directory that holds
// the sources and no build at all. Each block marked with
// "<!-- run as written by tests/dist/documented_commands_test.cpp -->" is
// taken from the page itself, so a page cannot drift from what works.
// Only the environment is the test's own: HOME and TMPDIR are directories
// of the test, so that "$HOME/.local" and "mktemp -d" stay inside it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/dist/run_program.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* MARKER = "<!-- run as written by tests/dist/documented_commands_test.cpp -->";

// The code blocks that follow the marker in a page of the sources, in order.
std::vector<std::string> marked_blocks(const std::string& page) {
  std::ifstream in(std::string(HW_SOURCE_DIR) + "/" + page);
  EXPECT_TRUE(in.good()) << page << " cannot be read";
  std::vector<std::string> blocks;
  std::string line;
  bool marked = false;
  while (std::getline(in, line)) {
    if (line == MARKER) {
      marked = true;
      continue;
    }
    if (!marked) continue;
    marked = false;
    if (line != "```") {
      ADD_FAILURE() << page << ": the marker is not followed by a plain ``` block: " << line;
      continue;
    }
    std::string block;
    while (std::getline(in, line) && line != "```") block += line + "\n";
    blocks.push_back(block);
  }
  return blocks;
}

// Runs script with bash in directory, stopping at the first failing
// command, with the test's environment plus the given variables.
PROGRAM_RUN run_script(const std::string& script, const std::string& directory,
                       const std::map<std::string, std::string>& environment) {
  return run_program({"/bin/bash", "-e", "-o", "pipefail", "-c", script}, directory, environment);
}

bool is_executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

TEST(DocumentedCommandsTest, ReadmeLocalRunWorksAsWritten) {
  std::vector<std::string> blocks = marked_blocks("README.md");
  ASSERT_EQ(blocks.size(), 1u) << "the README should mark its local run";
  // The top of a checkout after ./run demo: build/normal is this build.
  TEMP_DIR top("hw_readme_");
  fs::create_directories(top.file("build"));
  fs::create_directory_symlink(HW_BINARY_DIR, top.file("build/normal"));
  fs::create_directories(top.file("tmp"));
  PROGRAM_RUN run = run_script(blocks[0], top.path(), {{"TMPDIR", top.file("tmp")}});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("my_job.xml: no problems"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("my_disk.vdi: no problems"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("task exited with status 0: finished"), std::string::npos)
      << run.output;
  // hyperwarden --help and --version answer without leaving a file behind.
  for (const char* option : {"--help", "--version"}) {
    TEMP_DIR here("hw_help_");
    PROGRAM_RUN answer =
        run_script(std::string(HW_BINARY_DIR) + "/driver/hyperwarden " + option, here.path(), {});
    EXPECT_EQ(answer.status, 0) << answer.output;
    EXPECT_NE(answer.output.find("hyperwarden"), std::string::npos) << answer.output;
    EXPECT_TRUE(fs::is_empty(here.path())) << option;
  }
}

TEST(DocumentedCommandsTest, DistributionInstallWorksAsWrittenOnACleanTree) {
  std::vector<std::string> blocks = marked_blocks("docs/distribution.md");
  ASSERT_EQ(blocks.size(), 3u)
      << "docs/distribution.md should mark its build and install commands and its local run";
  // The sources without any build: every top-level entry but the build
  // trees and the repository.
  TEMP_DIR checkout("hw_install_docs_");
  for (const fs::directory_entry& entry : fs::directory_iterator(HW_SOURCE_DIR)) {
    std::string name = entry.path().filename().string();
    if (name == "build" || name == ".git") continue;
    fs::create_symlink(entry.path(), checkout.file(name));
  }
  fs::create_directories(checkout.file("home"));
  const std::string prefix = checkout.file("home/.local");
  const std::map<std::string, std::string> environment = {{"HOME", checkout.file("home")},
                                                          {"CMAKE_BUILD_PARALLEL_LEVEL", "2"}};

  // The program alone: it installs without the tools that were not built.
  PROGRAM_RUN program = run_script(blocks[0], checkout.path(), environment);
  ASSERT_EQ(program.status, 0) << program.output;
  EXPECT_TRUE(is_executable(prefix + "/bin/hyperwarden"));
  EXPECT_TRUE(fs::exists(prefix + "/share/man/man1/hyperwarden.1"));
  for (const char* page : {"job-file.md", "log-reading.md", "distribution.md"}) {
    EXPECT_TRUE(fs::exists(prefix + "/share/doc/hyperwarden/" + page)) << page;
  }
  EXPECT_FALSE(fs::exists(prefix + "/bin/quarn_client_sim"));
  EXPECT_FALSE(fs::exists(prefix + "/lib/hyperwarden/substitutes/VBoxManage"));
  PROGRAM_RUN ldd = run_program({"ldd", prefix + "/bin/hyperwarden"});
  EXPECT_EQ(ldd.output.find("libstdc++"), std::string::npos) << ldd.output;

  // Then every target of the same tree: the tools join it.
  PROGRAM_RUN tools = run_script(blocks[1], checkout.path(), environment);
  ASSERT_EQ(tools.status, 0) << tools.output;
  for (const char* tool : {"bin/hyperwarden_jobcheck", "bin/quarn_client_sim",
                           "lib/hyperwarden/substitutes/VBoxManage"}) {
    EXPECT_TRUE(is_executable(prefix + "/" + tool)) << tool;
  }
  PROGRAM_RUN check = run_program({prefix + "/bin/hyperwarden_jobcheck", "--help"});
  EXPECT_EQ(check.status, 0) << check.output;

  // The installed tools run a job with the substitute, guest script and
  // test disk as the page writes them.
  fs::create_directories(checkout.file("tmp"));
  std::map<std::string, std::string> run_environment = environment;
  run_environment["TMPDIR"] = checkout.file("tmp");
  PROGRAM_RUN local = run_script(blocks[2], checkout.path(), run_environment);
  EXPECT_EQ(local.status, 0) << local.output;
  EXPECT_NE(local.output.find("my_job.xml: no problems"), std::string::npos) << local.output;
  EXPECT_NE(local.output.find("task exited with status 0: finished"), std::string::npos)
      << local.output;
  EXPECT_NE(local.output.find("quarn_client_sim: summary: finished after"), std::string::npos)
      << local.output;
}

}  // namespace
