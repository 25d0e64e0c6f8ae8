// Registration on the fake runner: whether VirtualBox knows the machine or
// its disk, registering a left settings file, cleaning stale registrations
// and removing the machine with its media.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "lib/error_codes.h"
#include "tests/hypervisor/fake_vm_fixture.h"

namespace {

using LINES = std::vector<std::string>;

// The last line sets this answer apart from kFreeDisk. The UUID in its brackets is the machine
// that holds the disk and becomes the target of the clean-up; the UUID on the first line is the
// disk's own.
const char kHeldDisk[] =
    "UUID:           5e0c5b1e-0000-4000-8000-000000000001\n"
    "Parent UUID:    base\n"
    "State:          created\n"
    "Type:           normal (base)\n"
    "Location:       /slot/vm_image.vdi\n"
    "Storage format: VDI\n"
    "In use by VMs:  quarn_old (UUID: 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0)\n";

const char kFreeDisk[] =
    "UUID:           5e0c5b1e-0000-4000-8000-000000000001\n"
    "Location:       /slot/vm_image.vdi\n"
    "Storage format: VDI\n";

class RegistrationTest : public FakeVmTest {
 protected:
  RegistrationTest() {
    char buffer[PATH_MAX];
    // The expected commands hold absolute paths, so the directory is asked for with getcwd, which
    // gives it without symbolic links. On failure the string stays empty and the comparisons fail.
    slot_dir_ = getcwd(buffer, sizeof buffer) ? buffer : "";
    runtime_.init_data.slot = 5;
    vm_.disk_image_file = "vm_image.vdi";
    vm_.iso_image_file = "vm_isocontext.iso";
    vm_.cache_disk_file = "vm_cache.vdi";
    vm_.floppy_image_file = "vm_floppy_5.img";
  }

  // The path as it stands on a command line: absolute and in single quotes.
  std::string slot_file(const std::string& name) const {
    return "'" + slot_dir_ + "/" + name + "'";
  }

  std::string slot_dir_;
};

// The result follows the query and not the name: an answer without the name line, or with another
// machine's name, still gives 0 and is merely logged. The unknown machine is the one case that
// gives ERR_NOT_FOUND, and it is silent because it is an ordinary answer. Other failures are
// returned as they are and logged.
TEST_F(RegistrationTest, IsVmRegisteredReadsTheMachineInformation) {
  struct CASE {
    const char* what;
    bool fails;
    uint32_t code;
    std::string output;
    int expected;
    bool logged;
  } cases[] = {
      {"known", false, 0, "name=\"vm\"\ngroups=\"/\"\nVMState=\"poweroff\"\n", 0, false},
      {"unknown", true, 0x80BB0001u, "Could not find a registered machine named 'vm'",
       ERR_NOT_FOUND, false},
      {"answer without the name line", false, 0, "groups=\"/\"\n", 0, true},
      {"another machine's name", false, 0, "name=\"vm2\"\n", 0, true},
      {"query failed", true, 0x80004005u, "The object is not ready", static_cast<int>(0x80004005u),
       true},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    // A runner of its own for each row keeps the scripted answers apart and lets the command list
    // be compared as exactly one query.
    FAKE_COMMAND_RUNNER runner(&clock_);
    if (c.fails) {
      runner.fail("showvminfo", c.code, 0, c.output);
    } else {
      runner.reply("showvminfo", c.output);
    }
    vboxmanage::VBOX_VM vm(&runner, &clock_, &runtime_);
    vm.machine_name = "vm";
    vm.target_vm = "someone else";  // the question is asked by name
    int result = 1;
    std::string log = stderr_of([&] { result = vm.is_vm_registered(); });
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(runner.commands(), LINES{"showvminfo 'vm' --machinereadable "});
    EXPECT_EQ(text_has(log, "Error in registration for VM: "), c.logged) << log;
    EXPECT_TRUE(clock_.sleeps().empty());  // neither code is retried
  }
}

TEST_F(RegistrationTest, NameWithQuotesIsMatchedInItsEscapedForm) {
  vm_.machine_name = "a\"b\\c";
  // Without the C++ escapes the answer reads name="a\"b\\c": the tool puts a backslash before the
  // quote and before the backslash, so the plain machine name would not match this line.
  runner_.reply("showvminfo", "name=\"a\\\"b\\\\c\"\n");
  EXPECT_EQ(vm_.is_vm_registered(), 0);
}

// The settings file is looked for under the machine's name twice, as directory and as file.
// Registering it also fills in the empty target_vm, which later commands use as the machine's
// address.
TEST_F(RegistrationTest, SettingsFileInTheSlotIsFoundAndRegistered) {
  EXPECT_FALSE(vm_.has_settings_file());
  slot_.make_subdir("vm");
  slot_.write("vm/vm.vbox", "<VirtualBox/>\n");
  EXPECT_TRUE(vm_.has_settings_file());

  vm_.target_vm = "";
  // Two scripted failures and then success: the command is repeated unchanged, which makes the
  // three equal lines expected below.
  runner_.fail("registervm", 0x80004005u, 2);
  int result = 1;
  std::string log = stderr_of([&] { result = vm_.register_vm_file(); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(vm_.target_vm, "vm");
  EXPECT_EQ(commands(), LINES(3, "registervm " + slot_file("vm/vm.vbox") + " "));
  EXPECT_TRUE(text_has(log, "Register VM. (vm, slot#5)"));
}

// The text counts as much as the exit status: a query that succeeds but prints
// VBOX_E_OBJECT_NOT_FOUND or the UUID mismatch means an unknown disk. A disk held by some machine
// is known, and a failed query without text counts as unknown.
TEST_F(RegistrationTest, IsDiskRegisteredTellsKnownFromUnknownMedia) {
  struct CASE {
    const char* what;
    bool fails;
    std::string output;
    bool known;
  } cases[] = {
      {"known", false, kFreeDisk, true},
      {"held by a machine", false, kHeldDisk, true},
      {"missing file", true,
       "Could not find file for the medium (VERR_FILE_NOT_FOUND) VBOX_E_FILE_ERROR", false},
      {"not registered", false, "VBOX_E_OBJECT_NOT_FOUND", false},
      {"UUID drift", false,
       "UUID {x} of the medium does not match the value {y} stored in the media registry", false},
      {"query failed", true, "", false},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    runner_.clear_log();
    FAKE_COMMAND_RUNNER runner;
    if (c.fails) {
      runner.fail("showhdinfo", 0x80BB0004u, 0, c.output);
    } else {
      runner.reply("showhdinfo", c.output);
    }
    vboxmanage::VBOX_VM vm(&runner, &clock_, &runtime_);
    vm.disk_image_file = "vm_image.vdi";
    EXPECT_EQ(vm.is_disk_registered(), c.known);
    // Exactly one query, also for the rows that fail: this question is not retried.
    EXPECT_EQ(runner.commands(), LINES{"showhdinfo " + slot_file("vm_image.vdi") + " "});
  }
}

TEST_F(RegistrationTest, CacheDiskIsAskedAboutInIsoModeOnly) {
  runner_.reply("vm_cache.vdi", kFreeDisk);
  // The main disk is made unknown so that the later true can come only from the cache disk.
  runner_.reply("vm_image.vdi", "VBOX_E_OBJECT_NOT_FOUND");
  EXPECT_FALSE(vm_.is_disk_registered());
  EXPECT_EQ(runner_.count("vm_cache.vdi"), 0);
  vm_.enable_isocontextualization = true;
  vm_.enable_cache_disk = true;
  EXPECT_TRUE(vm_.is_disk_registered());
  EXPECT_EQ(runner_.count("vm_cache.vdi"), 1);
}

// The holder's UUID is read from the disk information and becomes target_vm, so the removal
// commands address the stale machine and not ours. Controllers go before the machine is
// unregistered, and the media are closed last, once nothing holds them. The closemedium lines have
// no --delete because the new machine needs these files.
TEST_F(RegistrationTest, DiskHeldByAStaleMachineRemovesThatMachineButKeepsTheFiles) {
  vm_.enable_floppyio = true;
  runner_.reply("showhdinfo", kHeldDisk);
  runner_.reply("snapshot", "This machine does not have any snapshots\n");
  EXPECT_EQ(vm_.clean_stale_registrations(), 0);
  const std::string old = "'0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0'";
  EXPECT_EQ(vm_.target_vm, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  EXPECT_EQ(commands(),
            (LINES{
                "showhdinfo " + slot_file("vm_image.vdi") + " ",
                "snapshot " + old + " list ",
                "bandwidthctl " + old + " remove '0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0_net' ",
                "storagectl " + old + " --name \"Hard Disk Controller\" --remove ",
                "storagectl " + old + " --name \"Floppy Controller\" --remove ",
                "unregistervm " + old + " --delete ",
                "closemedium disk " + slot_file("vm_image.vdi") + " ",
                "closemedium floppy " + slot_file("vm_floppy_5.img") + " ",
            }));
}

// With no holder there is no machine to remove, so target_vm keeps its value and just the media
// registrations are closed. The main disk is closed in each of these rows; the ISO and the floppy
// follow when their mode is on.
TEST_F(RegistrationTest, UnattachedMediaAreClosedWithoutDeletion) {
  struct CASE {
    const char* what;
    bool iso, cache, floppy;
    LINES closed;
  } cases[] = {
      {"disk only", false, false, false, {"closemedium disk " + slot_file("vm_image.vdi") + " "}},
      {"disk and floppy",
       false,
       false,
       true,
       {"closemedium disk " + slot_file("vm_image.vdi") + " ",
        "closemedium floppy " + slot_file("vm_floppy_5.img") + " "}},
      {"ISO without cache",
       true,
       false,
       false,
       {"closemedium disk " + slot_file("vm_image.vdi") + " ",
        "closemedium dvd " + slot_file("vm_isocontext.iso") + " "}},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    runner_.clear_log();
    runner_.reply("showhdinfo", kFreeDisk);
    vm_.enable_isocontextualization = c.iso;
    vm_.enable_cache_disk = c.cache;
    vm_.enable_floppyio = c.floppy;
    vm_.target_vm = "vm";
    EXPECT_EQ(vm_.clean_stale_registrations(), 0);
    EXPECT_EQ(runner_.commands_matching("closemedium"), c.closed);
    EXPECT_EQ(vm_.target_vm, "vm");
  }
}

// With the ISO and cache modes both on, the question is about the cache disk instead of the main
// one. If no machine holds it, that single query is all that runs and no medium is closed.
TEST_F(RegistrationTest, UnattachedCacheDiskLeavesEverythingAlone) {
  vm_.enable_isocontextualization = true;
  vm_.enable_cache_disk = true;
  runner_.reply("showhdinfo", kFreeDisk);
  EXPECT_EQ(vm_.clean_stale_registrations(), 0);
  EXPECT_EQ(commands(), LINES{"showhdinfo " + slot_file("vm_cache.vdi") + " "});
}

TEST_F(RegistrationTest, FailedDiskQueryIsReturnedAndLogged) {
  runner_.fail("showhdinfo", 0x80BB0004u);
  int result = 0;
  std::string log = stderr_of([&] { result = vm_.clean_stale_registrations(); });
  EXPECT_EQ(result, static_cast<int>(0x80BB0004u));
  // One attempt and five retries. The same error code is asked about just once in
  // is_disk_registered, so the retry belongs to this path.
  EXPECT_EQ(runner_.count("showhdinfo"), 6);  // retried
  EXPECT_EQ(runner_.count("closemedium"), 0);
  EXPECT_TRUE(text_has(log, "Error in get HDD info for VM: "));
}

// Removal goes on to the end whatever fails and returns 0. What is deleted depends on the mode:
// without the ISO mode it is the main disk, with it the ISO and, if enabled, the cache disk, and
// vm_image.vdi is left alone. The bandwidth group is removed with version 7.0.14 but not with
// 4.2.0.
TEST_F(RegistrationTest, RemoveDeletesTheMediaInOrderAndIgnoresFailures) {
  struct CASE {
    const char* what;
    bool iso, cache, floppy;
    const char* version;
    LINES expected;
  } cases[] = {
      {"disk and floppy",
       false,
       false,
       true,
       "7.0.14",
       {"snapshot 'vm' list ", "bandwidthctl 'vm' remove 'vm_net' ",
        "storagectl 'vm' --name \"Hard Disk Controller\" --remove ",
        "storagectl 'vm' --name \"Floppy Controller\" --remove ", "unregistervm 'vm' --delete ",
        "closemedium disk " + slot_file("vm_image.vdi") + " --delete ",
        "closemedium floppy " + slot_file("vm_floppy_5.img") + " --delete "}},
      {"ISO and cache, old VirtualBox",
       true,
       true,
       false,
       "4.2.0",
       {"snapshot 'vm' list ", "storagectl 'vm' --name \"Hard Disk Controller\" --remove ",
        "unregistervm 'vm' --delete ",
        "closemedium dvd " + slot_file("vm_isocontext.iso") + " --delete ",
        "closemedium disk " + slot_file("vm_cache.vdi") + " --delete "}},
      {"ISO alone leaves the main disk",
       true,
       false,
       false,
       "4.2.0",
       {"snapshot 'vm' list ", "storagectl 'vm' --name \"Hard Disk Controller\" --remove ",
        "unregistervm 'vm' --delete ",
        "closemedium dvd " + slot_file("vm_isocontext.iso") + " --delete "}},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    FAKE_COMMAND_RUNNER runner(&clock_);
    // The expected lists name each command once although all of them fail, so they also show that
    // removal does not retry.
    runner.fail("", 0x80004005u);  // every command fails
    vboxmanage::VBOX_VM vm(&runner, &clock_, &runtime_);
    vm.machine_name = vm.target_vm = "vm";
    vm.vbox_version = c.version;
    vm.disk_image_file = "vm_image.vdi";
    vm.iso_image_file = "vm_isocontext.iso";
    vm.cache_disk_file = "vm_cache.vdi";
    vm.floppy_image_file = "vm_floppy_5.img";
    vm.enable_isocontextualization = c.iso;
    vm.enable_cache_disk = c.cache;
    vm.enable_floppyio = c.floppy;
    int result = 1;
    std::string log = stderr_of([&] { result = vm.remove_vm(true); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(runner.commands(), c.expected);
    // The failures stay out of the log as well; a machine that is already gone makes such errors
    // normal here.
    EXPECT_FALSE(text_has(log, "Error in")) << log;
    EXPECT_TRUE(text_has(log, "Deregistering VM. (vm, slot#5)"));
  }
}

}  // namespace
