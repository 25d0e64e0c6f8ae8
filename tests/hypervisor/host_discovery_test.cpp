// Host environment discovery on a fake VBoxManage: the search path, the
// VirtualBox user home (plain and sandboxed), the version, the Guest
// Additions ISO, the host check, the extension pack and the bridged
// interface.
#include "hypervisor/host_discovery.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "lib/text_format.h"
#include "tests/hypervisor/fake_vm_fixture.h"

namespace {

using LINES = std::vector<std::string>;

// The two flags stand for where VBoxManage was found, so the four combinations run without
// touching the disk or the real PATH.
TEST(HostDiscoverySearchPath, VBoxManageDirectoryGoesFirst) {
  struct {
    bool local_bin, usr_bin;
    const char* expected;
  } cases[] = {
      {false, false, "/opt/x:/bin"},
      {true, false, "/usr/local/bin/:/opt/x:/bin"},
      {false, true, "/usr/bin/:/opt/x:/bin"},
      {true, true, "/usr/bin/:/opt/x:/bin"},  // not stacked; /usr/bin wins
  };
  for (const auto& c : cases) {
    EXPECT_EQ(search_path_for_vboxmanage("/opt/x:/bin", c.local_bin, c.usr_bin), c.expected);
  }
}

// The project directory sits two levels below the slot directory, so a path such as
// project/../virtualbox still lands inside the temporary directory.
class HostDiscoveryTest : public FakeVmTest {
 protected:
  HostDiscoveryTest() {
    project_ = slot_.make_subdir("projects") + "/example.org";
    slot_.make_subdir("projects/example.org");
    TASK_INIT_DATA& init = runtime_.init_data;
    copy_bounded(init.project_dir, project_.c_str(), sizeof init.project_dir);
    init.using_sandbox = false;
    // The base fixture presets 7.0.14, the same version the reply below yields. Cleared here, so
    // that a test that finds it afterwards knows it came from the query.
    vm_.vbox_version.clear();
    // Default answer for the tests here; one that needs another version or a failure sets its own.
    // The revision suffix is part of the raw output and must not reach vbox_version.
    runner_.reply("--version", "7.0.14r161095\n");
  }

  std::string project_;
  // Set to its present value: preparing the host may put a directory in front of PATH, and the
  // scoped variable keeps that change from reaching later tests.
  SCOPED_ENVIRONMENT_VARIABLE path_{"PATH", getenv("PATH")};
  // Unset, so that a VirtualBox home configured on the developer's machine does not decide the
  // results.
  SCOPED_ENVIRONMENT_VARIABLE user_home_{"VBOX_USER_HOME", nullptr};
  SCOPED_ENVIRONMENT_VARIABLE home_{"HOME", "/home/volunteer"};
};

TEST_F(HostDiscoveryTest, PreparesVersionScratchAndGuestAdditions) {
  const std::string iso = slot_.write("VBoxGuestAdditions.iso", "iso");
  runner_.reply("list systemproperties", "Default Guest Additions ISO:     " + iso + "\n");
  EXPECT_EQ(vm_.prepare_host_environment(), 0);
  EXPECT_EQ(vm_.vbox_version, "7.0.14");
  // The reply holds just the version, so the banner is composed from the parsed number, not copied
  // from the output.
  EXPECT_EQ(vm_.vbox_version_banner, "VirtualBox VboxManage Interface (Version: 7.0.14)");
  EXPECT_EQ(vm_.scratch_path, project_ + "/scratch");
  EXPECT_EQ(vm_.guest_additions_iso, iso);
  // The full list in order: the version is asked first, and nothing else is run. The trailing
  // space belongs to the command as the runner records it.
  EXPECT_EQ(commands(), (LINES{"--version ", "list systemproperties"}));
  EXPECT_EQ(runner_.timeouts(), (std::vector<unsigned>{45, 45}));
}

TEST_F(HostDiscoveryTest, UserHomeFromTheEnvironmentOrTheProject) {
  // Compared as text, so the "/../" has to stay in the path as it is; a normalised path would fail
  // the comparison.
  const std::string sandbox_home = project_ + "/../virtualbox";
  // A home where the legacy ~/.VirtualBox exists.
  const std::string legacy_home = project_ + "/legacy_home";
  // mkdir makes one level at a time, so the parent comes first.
  mkdir(legacy_home.c_str(), 0755);
  mkdir((legacy_home + "/.VirtualBox").c_str(), 0755);
  struct {
    const char* name;
    const char* vbox_user_home;  // environment before
    const char* home;
    bool sandboxed;
    std::string expected;
    const char* environment_after;  // null: still unset
  } cases[] = {
      {"own home", "/data/vbox", "/home/volunteer", false, "/data/vbox", "/data/vbox"},
      {"default under home", nullptr, "/home/volunteer", false,
       "/home/volunteer/.config/VirtualBox", nullptr},
      {"legacy folder kept", nullptr, legacy_home.c_str(), false, legacy_home + "/.VirtualBox",
       nullptr},
      {"sandbox replaces it", "/data/vbox", "/home/volunteer", true, sandbox_home,
       sandbox_home.c_str()},
      {"no home at all", nullptr, nullptr, false, sandbox_home, sandbox_home.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SCOPED_ENVIRONMENT_VARIABLE user_home("VBOX_USER_HOME", c.vbox_user_home);
    SCOPED_ENVIRONMENT_VARIABLE home("HOME", c.home);
    runtime_.init_data.using_sandbox = c.sandboxed;
    // A new VM for each case, made after the environment and the sandbox flag are set, so no home
    // found by an earlier case carries over.
    vboxmanage::VBOX_VM vm(&runner_, &clock_, &runtime_);
    EXPECT_EQ(vm.prepare_host_environment(), 0);
    EXPECT_EQ(vm.vbox_user_home, c.expected);
    const char* after = getenv("VBOX_USER_HOME");
    if (c.environment_after) {
      // Has to stop the test here: building a std::string from a null pointer below is undefined.
      ASSERT_NE(after, nullptr);
      EXPECT_EQ(std::string(after), c.environment_after);
      // The home beside the project is one the preparation has to create itself; a home taken from
      // the environment or from HOME is not checked for existence.
      if (c.expected == sandbox_home) {
        EXPECT_TRUE(is_directory(sandbox_home.c_str()));
      }
    } else {
      EXPECT_EQ(after, nullptr);
    }
  }
}

// VirtualBox's sandboxed home is the project directory plus "/../virtualbox". An empty project
// would give "/../virtualbox", directly under the root, and a relative one would depend on the
// working directory.
TEST_F(HostDiscoveryTest, EmptyOrRelativeProjectDirectoryPlacesNothingBesideIt) {
  for (const char* project : {"", "projects/example.org", "../example.org"}) {
    SCOPED_TRACE(project);
    TASK_INIT_DATA& init = runtime_.init_data;
    copy_bounded(init.project_dir, project, sizeof init.project_dir);
    // A value other than empty, to show that a refusal clears the output and does not just leave
    // it.
    std::string scratch = "before";
    EXPECT_FALSE(scratch_directory_of(init, scratch));
    EXPECT_EQ(scratch, "");
    // Under the sandbox VirtualBox's home would follow it: the start is refused.
    init.using_sandbox = true;
    SCOPED_ENVIRONMENT_VARIABLE user_home("VBOX_USER_HOME", "/data/vbox");
    vboxmanage::VBOX_VM vm(&runner_, &clock_, &runtime_);
    EXPECT_EQ(vm.prepare_host_environment(), ERR_INVALID_PARAM);
    // The refusal comes before the environment is changed, so the volunteer's setting survives it.
    EXPECT_STREQ(getenv("VBOX_USER_HOME"), "/data/vbox");
    EXPECT_EQ(vm.scratch_path, "");
    // Without the sandbox the volunteer's own home serves.
    init.using_sandbox = false;
    vboxmanage::VBOX_VM plain(&runner_, &clock_, &runtime_);
    // The same unusable project directory does not fail the preparation here, since the home no
    // longer depends on it.
    EXPECT_EQ(plain.prepare_host_environment(), 0);
    EXPECT_EQ(plain.vbox_user_home, "/data/vbox");
  }
}

TEST_F(HostDiscoveryTest, PathUnchangedWithoutAnInstalledVBoxManage) {
  // The outcome depends on these real paths: with VBoxManage in either, its directory would
  // rightly go in front of PATH.
  if (file_exists("/usr/bin/VBoxManage") || file_exists("/usr/local/bin/VBoxManage")) {
    GTEST_SKIP() << "VirtualBox is installed on this host";
  }
  SCOPED_ENVIRONMENT_VARIABLE path("PATH", "/opt/somewhere:/bin");
  vm_.prepare_host_environment();
  EXPECT_STREQ(getenv("PATH"), "/opt/somewhere:/bin");
}

TEST_F(HostDiscoveryTest, FailedVersionQueryFailsThePreparation) {
  runner_.fail("--version", 0x80040154);
  // The code has its top bit set and so is negative as an int (0x80040154 is -2147221164); the
  // cast gives the expected value the same form.
  EXPECT_EQ(vm_.prepare_host_environment(), static_cast<int>(0x80040154));
  EXPECT_EQ(vm_.vbox_version, "");
  // Six runs in all, the first one included. The waits between them pass on the fake clock.
  EXPECT_EQ(runner_.count("--version"), 6);  // retried like every failure here
  EXPECT_EQ(runner_.count("systemproperties"), 0);
}

// Unlike the Guest Additions query, which empties its output when it finds nothing, this one
// writes its strings on success alone.
TEST_F(HostDiscoveryTest, QueryVersionLeavesStringsAloneOnFailure) {
  runner_.fail("--version", 0x80004005);
  std::string version = "before", banner = "before";
  EXPECT_EQ(query_vbox_version(version, banner, runner_, clock_), static_cast<int>(0x80004005));
  EXPECT_EQ(version, "before");
  EXPECT_EQ(banner, "before");
}

TEST_F(HostDiscoveryTest, VersionComparisonUsesTheQueriedVersion) {
  runner_.reply("--version", "6.1.4_RPMFusionr136177\n");
  vm_.prepare_host_environment();
  // The comparison is strict: 6.1.4 is not newer than itself, but is newer than 6.1.3. The
  // packager's suffix after the number plays no part.
  EXPECT_FALSE(vm_.is_version_newer_than(6, 1, 4));
  EXPECT_TRUE(vm_.is_version_newer_than(6, 1, 3));
}

// The value is trimmed (the found case ends in two spaces) and the file must exist. Otherwise the
// path is emptied, so a stale one cannot be used.
TEST_F(HostDiscoveryTest, GuestAdditionsMustNameAnExistingFile) {
  const std::string iso = slot_.write("additions.iso", "iso");
  struct {
    const char* name;
    std::string output;
    int result;
    std::string path;
  } cases[] = {
      {"found", "Default machine folder:  /x\nDefault Guest Additions ISO:     " + iso + "  \n", 0,
       iso},
      {"file missing", "Default Guest Additions ISO:     " + slot_.file("gone.iso") + "\n",
       ERR_NOT_FOUND, ""},
      {"empty value", "Default Guest Additions ISO:     \n", ERR_NOT_FOUND, ""},
      {"no such line", "Default machine folder:  /x\n", ERR_NOT_FOUND, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the commands of the case before, so the check below sees this case's alone: one query,
    // not repeated when nothing is found.
    runner_.clear_log();
    runner_.reply("list systemproperties", c.output);
    std::string path = "stale";
    EXPECT_EQ(vm_.find_guest_additions(path), c.result);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(commands(), LINES{"list systemproperties"});
  }
}

TEST_F(HostDiscoveryTest, HostCheckLogsAndReportsTheFinding) {
  runner_.reply("list hostinfo", "Host Information:\n\nProcessor count: 4\n");
  std::string message = "untouched";
  EXPECT_TRUE(vm_.check_host_ready(message));
  EXPECT_EQ(message, "untouched");
  EXPECT_EQ(commands(), LINES{"list hostinfo "});

  // The command itself succeeds here; the finding comes from the warning text in its output.
  runner_.reply("list hostinfo",
                "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n");
  bool ready = true;
  const std::string log = stderr_of([&] { ready = vm_.check_host_ready(message); });
  EXPECT_FALSE(ready);
  EXPECT_EQ(message, "Please update/recompile VirtualBox kernel drivers.");
  EXPECT_TRUE(text_has(log, "WARNING: Communication with VM Hypervisor failed.\n")) << log;
  EXPECT_TRUE(text_has(log, "WARNING: The VirtualBox kernel modules are not loaded.\n"));
  EXPECT_TRUE(text_has(log, "WARNING: Please update/recompile VirtualBox kernel drivers.\n"));
}

TEST_F(HostDiscoveryTest, ExtensionPackQueryIsNotRetriedAndFailureMeansNone) {
  const std::string pack =
      "Extension Packs: 1\nPack no. 0:   Oracle VM VirtualBox Extension Pack\n"
      "VRDE Module:    VBoxVRDP\n";
  runner_.reply("list extpacks", pack);
  EXPECT_TRUE(vm_.has_extension_pack());
  EXPECT_EQ(commands(), LINES{"list extpacks"});

  runner_.clear_log();
  // A failed answer that still lists a complete pack. Reading the text without looking at the
  // error would report a remote desktop, so the error has to win.
  runner_.on("list extpacks", [&](const std::string&, unsigned) {
    COMMAND_RESULT result;
    result.output = pack + FAKE_COMMAND_RUNNER::error_output(0x80004005);
    return result;
  });
  std::string log = stderr_of([&] { EXPECT_FALSE(vm_.has_extension_pack()); });
  EXPECT_EQ(runner_.count("list extpacks"), 1);
  // A failure here is an ordinary answer, "no pack", and is not logged as a command error.
  EXPECT_FALSE(text_has(log, "Error in")) << log;
}

// With several interfaces the first is taken, eth0 before wlan0. Without a Name line the caller's
// string is left alone; a Name line with no value empties it. Both return ERR_NOT_FOUND.
TEST_F(HostDiscoveryTest, DefaultInterfaceIsTheFirstName) {
  struct {
    const char* output;
    int result;
    const char* name;
  } cases[] = {
      {"Name:            eth0\nGUID:            3068\n\nName:            wlan0\n", 0, "eth0"},
      {"", ERR_NOT_FOUND, "before"},
      {"Name:     \n", ERR_NOT_FOUND, ""},
  };
  for (const auto& c : cases) {
    runner_.clear_log();
    runner_.reply("list bridgedifs", c.output);
    std::string name = "before";
    EXPECT_EQ(vm_.find_default_interface(name), c.result);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(commands(), LINES{"list bridgedifs"});
  }
}

// The base fixture has already changed into the slot directory, so the two paths must agree.
TEST_F(HostDiscoveryTest, SlotDirectoryIsTheWorkingDirectory) {
  std::string dir;
  EXPECT_TRUE(vm_.get_slot_directory(dir));
  EXPECT_EQ(dir, slot_.path());
}

}  // namespace
