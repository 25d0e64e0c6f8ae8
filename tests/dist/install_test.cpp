// What `cmake --install` leaves where: the program and the client simulator
// on the search path, the VirtualBox substitute outside it (a VBoxManage in
// bin/ would stand in for a real VirtualBox), and the manual page. This
// build is installed into a temporary prefix, and the installed programs
// must run from there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/dist/run_program.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

class InstallTest : public testing::Test {
 protected:
  void SetUp() override {
    PROGRAM_RUN install =
        run_program({HW_CMAKE_COMMAND, "--install", HW_BINARY_DIR, "--prefix", prefix_.path()});
    ASSERT_EQ(install.status, 0) << install.output;
  }

  std::string installed(const std::string& name) const { return prefix_.file(name); }

  // Every installed file with this file name, relative to the prefix.
  std::vector<std::string> find_installed(const std::string& file_name) const {
    std::vector<std::string> found;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(prefix_.path())) {
      if (entry.path().filename() == file_name) {
        found.push_back(fs::relative(entry.path(), prefix_.path()).string());
      }
    }
    return found;
  }

  TEMP_DIR prefix_{"hw_install_"};
};

TEST_F(InstallTest, ProgramsAndManualPageArePutInPlace) {
  for (const char* program :
       {"bin/hyperwarden", "bin/hyperwarden_jobcheck", "bin/quarn_client_sim"}) {
    EXPECT_EQ(access(installed(program).c_str(), X_OK), 0) << program;
  }
  std::string man_page = installed("share/man/man1/hyperwarden.1");
  ASSERT_TRUE(fs::exists(man_page));
  EXPECT_EQ(fs::file_size(man_page),
            fs::file_size(std::string(HW_SOURCE_DIR) + "/man/hyperwarden.1"));
  for (const char* document : {"job-file.md", "log-reading.md", "distribution.md"}) {
    EXPECT_TRUE(fs::exists(installed(std::string("share/doc/hyperwarden/") + document)))
        << document;
  }
  PROGRAM_RUN help = run_program({installed("bin/quarn_client_sim"), "--help"});
  EXPECT_EQ(help.status, 0) << help.output;
}

#ifdef HW_HAVE_VBOXMANAGE_SUBSTITUTE
TEST_F(InstallTest, SubstituteStaysOffTheSearchPath) {
  std::vector<std::string> found = find_installed("VBoxManage");
  ASSERT_EQ(found.size(), 1u) << "expected one installed VBoxManage";
  EXPECT_EQ(found[0], "lib/hyperwarden/substitutes/VBoxManage");
  PROGRAM_RUN help = run_program({installed(found[0]), "--help"});
  EXPECT_EQ(help.status, 0) << help.output;
  EXPECT_NE(help.output.find("substitute"), std::string::npos) << help.output;
}
#endif

}  // namespace
