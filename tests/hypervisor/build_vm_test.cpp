// build_vm on the fake runner: the command text of every step, the
// acceleration decision, the controller options by version, media, the
// floppy channel, port forwards, the remote desktop and shared folders, and
// which failures stop the creation.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "lib/error_codes.h"
#include "tests/hypervisor/fake_vm_fixture.h"

namespace {

using LINES = std::vector<std::string>;

// Fixture for a small NAT machine with one fixed disk on a VT-x host. It is complete enough for
// build_vm to succeed as it stands, so a test sets only what it is about. The commands go to the
// fake runner, and build() keeps the log for text checks.
class BuildVmTest : public FakeVmTest {
 protected:
  BuildVmTest() {
    char buffer[PATH_MAX];
    // The expected commands hold absolute paths below the working directory, so it is read here
    // once. Should getcwd fail, the text stays empty and the comparisons with full paths fail.
    slot_dir_ = getcwd(buffer, sizeof buffer) ? buffer : "";
    client(8, 0, 0);
    host_features("fpu sse2 vmx");
    runtime_.init_data.slot = 3;
    runtime_.init_data.vm_extensions_disabled = false;
    vm_.os_name = "Linux26_64";
    // The fraction is deliberate: the expected command says 2048, which shows that megabytes are
    // cut, not rounded to 2049.
    vm_.memory_size_mb = 2048.7;
    vm_.cpu_count_text = "2";
    vm_.machine_description = "wu_1_0";
    vm_.disk_image_file = "vm_image.vdi";
    // Starts empty so that the first test can tell that build_vm itself sets it to the machine
    // name.
    vm_.target_vm = "";
  }

  void client(int major, int minor, int release) {
    runtime_.init_data.major_version = major;
    runtime_.init_data.minor_version = minor;
    runtime_.init_data.release = release;
  }
  void host_features(const char* features) {
    // strncpy fills the rest of the field with zeros, so a short list fully replaces a longer one:
    // "vmx" after "vmx hypervisor" leaves no "hypervisor" behind. The last byte is never written
    // and must already be zero.
    strncpy(runtime_.init_data.host_info.p_features, features,
            sizeof runtime_.init_data.host_info.p_features - 1);
  }
  // build_vm with its log captured.
  int build() {
    // stderr_of returns the captured text, so the result of build_vm comes out through the
    // reference capture. Each call replaces log_, so text checks see the latest build only.
    int retval = 0;
    log_ = stderr_of([&] { retval = vm_.build_vm(); });
    return retval;
  }
  std::string slot_file(const std::string& name) const {
    // Puts the path between single quotes without escaping anything, so it matches the real
    // command text only while neither the slot path nor the name holds a single quote.
    return "'" + slot_dir_ + "/" + name + "'";
  }
  // Looks for a piece of command text, not a whole command; a short piece can match several steps.
  bool ran(const std::string& part) const { return runner_.count(part) > 0; }

  std::string slot_dir_;
  std::string log_;
};

TEST_F(BuildVmTest, PlainDiskMachineWithNatAndNoExtras) {
  EXPECT_EQ(build(), 0);
  // Compares the whole list, so order, count and even trailing blanks matter. A step added to or
  // moved in build_vm has to be added or moved here and in the test with every feature on.
  EXPECT_EQ(
      commands(),
      (LINES{
          "createvm --name 'vm' --basefolder '" + slot_dir_ + "' --ostype 'Linux26_64' --register",
          "modifyvm 'vm' --description 'wu_1_0' ",
          "modifyvm 'vm' --memory 2048 ",
          "modifyvm 'vm' --cpus '2' ",
          "modifyvm 'vm' --acpi on --ioapic on ",
          "modifyvm 'vm' --boot1 disk --boot2 dvd --boot3 none --boot4 none ",
          "modifyvm 'vm' --nic1 nat --natdnsproxy1 on --cableconnected1 off ",
          "modifyvm 'vm' --nat-localhostreachable1 off ",
          "modifyvm 'vm' --cableconnected1 off ",
          "modifyvm 'vm' --usb off ",
          "modifyvm 'vm' --uart1 off --uart2 off ",
          "modifyvm 'vm' --lpt1 off --lpt2 off ",
          "modifyvm 'vm' --audio none ",
          "modifyvm 'vm' --clipboard disabled ",
          "modifyvm 'vm' --draganddrop disabled ",
          "storagectl 'vm' --name \"Hard Disk Controller\" --add 'ide' --controller 'PIIX4' ",
          "storageattach 'vm' --storagectl \"Hard Disk Controller\" --port 0 --device 0 --type hdd "
          "--setuuid '' --medium " +
              slot_file("vm_image.vdi") + " ",
          "bandwidthctl 'vm' add 'vm_net' --type network --limit 1024G ",
          "modifyvm 'vm' --nicbandwidthgroup1 'vm_net' ",
      }));
  // The parentheses build a vector with one 45 per command, so this checks both that each command
  // had a timeout and that it was 45.
  EXPECT_EQ(runner_.timeouts(), std::vector<unsigned>(commands().size(), 45));
  EXPECT_EQ(vm_.target_vm, "vm");
  EXPECT_TRUE(text_has(log_, "Create VM. (vm, slot#3)"));
  EXPECT_TRUE(text_has(log_, "Setting Memory Size for VM. (2048MB)"));
  EXPECT_TRUE(text_has(log_, "Disabling VM Network Access."));
  // Every step is traced.
  EXPECT_TRUE(text_has(slot_.read("vbox_replay.txt"), "VBoxManage -q modifyvm 'vm' --usb off \n"));
}

TEST_F(BuildVmTest, EveryFeatureOnInIsoMode) {
  vm_.enable_isocontextualization = true;
  vm_.enable_cache_disk = true;
  vm_.enable_floppyio = true;
  vm_.enable_network = true;
  vm_.network_bridged_mode = true;
  vm_.enable_remotedesktop = true;
  vm_.enable_shared_directory = true;
  vm_.enable_scratch_directory = true;
  vm_.iso_image_file = "vm_isocontext.iso";
  vm_.cache_disk_file = "vm_cache.vdi";
  vm_.floppy_image_file = "vm_floppy_3.img";
  vm_.guest_additions_iso = "/usr/share/virtualbox/VBoxGuestAdditions.iso";
  vm_.scratch_path = "/projects/p/scratch";
  vm_.pf_guest_port = 80;
  VBOX_PORT_FORWARD remote;
  remote.host_port = 7000;
  remote.guest_port = 22;
  // A remote rule leaves the host address empty (",tcp,,7000,,22"), while the web port below is
  // bound to 127.0.0.1.
  remote.is_remote = true;
  vm_.port_forwards.push_back(remote);
  // The adapter name has to be taken from the "Name:" line without its padding: the expected
  // --bridgeadapter1 value is just 'eth0'.
  runner_.reply("list bridgedifs", "Name:            eth0\nGUID:            30687465\n\n");
  // Without an extension pack in this answer build_vm leaves remote desktop off and the --vrde
  // command would be absent from the list.
  runner_.reply("list extpacks",
                "Extension Packs: 1\nPack no. 0:   Oracle VM VirtualBox Extension Pack\n"
                "VRDE Module:  VBoxVRDP\n");

  ASSERT_EQ(build(), 0);
  // Both ports are picked during the build, so the expected list can only be put together
  // afterwards. A zero here would mean that none was picked, and the comparison below would accept
  // it, as it uses the same fields.
  ASSERT_NE(vm_.pf_host_port, 0);
  ASSERT_NE(vm_.remote_desktop_port, 0);
  // In this mode the ISO takes port 0, the cache disk port 1 and the guest additions port 2, which
  // is why the controller is created with three ports. The additions are attached before the cache
  // disk, so command order is not port order.
  const std::string attach = "storageattach 'vm' --storagectl \"Hard Disk Controller\" ";
  LINES expected = {
      "createvm --name 'vm' --basefolder '" + slot_dir_ + "' --ostype 'Linux26_64' --register",
      "modifyvm 'vm' --description 'wu_1_0' ",
      "modifyvm 'vm' --memory 2048 ",
      "modifyvm 'vm' --cpus '2' ",
      "modifyvm 'vm' --acpi on --ioapic on ",
      "modifyvm 'vm' --boot1 disk --boot2 dvd --boot3 none --boot4 none ",
      "modifyvm 'vm' --nic1 bridged --cableconnected1 off ",
      "list bridgedifs",
      "modifyvm 'vm' --bridgeadapter1 'eth0' ",
      "modifyvm 'vm' --cableconnected1 on ",
      "modifyvm 'vm' --usb off ",
      "modifyvm 'vm' --uart1 off --uart2 off ",
      "modifyvm 'vm' --lpt1 off --lpt2 off ",
      "modifyvm 'vm' --audio none ",
      "modifyvm 'vm' --clipboard disabled ",
      "modifyvm 'vm' --draganddrop disabled ",
      "storagectl 'vm' --name \"Hard Disk Controller\" --add 'sata' --controller 'IntelAHCI' "
      "--hostiocache off --portcount 3",
      "storagectl 'vm' --name \"Floppy Controller\" --add floppy ",
      attach + "--port 0 --device 0 --type dvddrive --medium " + slot_file("vm_isocontext.iso") +
          " ",
      attach +
          "--port 2 --device 0 --type dvddrive --medium "
          "'/usr/share/virtualbox/VBoxGuestAdditions.iso' ",
      attach + "--port 1 --device 0 --type hdd --setuuid '' --medium " + slot_file("vm_cache.vdi") +
          " ",
      "storageattach 'vm' --storagectl \"Floppy Controller\" --port 0 --device 0 --type fdd "
      "--medium " +
          slot_file("vm_floppy_3.img") + " ",
      "bandwidthctl 'vm' add 'vm_net' --type network --limit 1024G ",
      "modifyvm 'vm' --nicbandwidthgroup1 'vm_net' ",
      "modifyvm 'vm' --natpf1 ',tcp,,7000,,22' ",
      "modifyvm 'vm' --natpf1 ',tcp,127.0.0.1," + std::to_string(vm_.pf_host_port) + ",,80' ",
      "list extpacks",
      "modifyvm 'vm' --vrde on --vrdeextpack default --vrdeauthlibrary default --vrdeauthtype null "
      "--vrdeaddress 127.0.0.1 --vrdeport " +
          std::to_string(vm_.remote_desktop_port) + " ",
      "sharedfolder add 'vm' --name \"shared\" --hostpath " + slot_file("shared"),
      "sharedfolder add 'vm' --name \"scratch\" --hostpath '/projects/p/scratch'",
  };
  EXPECT_EQ(commands(), expected);
  // The machine began as ide with PIIX4; build_vm writes the replacement back into the fields, so
  // later readers of them see the controller that was really created.
  EXPECT_EQ(vm_.vm_disk_controller_type, "sata");
  EXPECT_EQ(vm_.vm_disk_controller_model, "IntelAHCI");
  // The chosen web port became a rule of its own.
  ASSERT_EQ(vm_.port_forwards.size(), 2u);
  // The web rule is appended after the given one, hence index 1 and its place as the second
  // --natpf1 command.
  EXPECT_EQ(vm_.port_forwards[1].host_port, vm_.pf_host_port);
  EXPECT_EQ(vm_.port_forwards[1].guest_port, 80);
  EXPECT_TRUE(
      text_has(log_, "Updating drive controller type and model for desired configuration."));
  EXPECT_TRUE(text_has(log_, "Setting Bridged Interface. (eth0)"));
  EXPECT_TRUE(text_has(log_, "forwarding host port 7000 to guest port 22"));
  // The channel exists and writes into the image.
  ASSERT_TRUE(vm_.floppy_channel);
  // The channel made by the build stays usable afterwards: the text written through it is found in
  // the image file that was attached.
  EXPECT_EQ(vm_.write_floppy("init data"), 0);
  EXPECT_TRUE(text_has(slot_.read("vm_floppy_3.img"), "init data"));
}

TEST_F(BuildVmTest, ControllerOptionsFollowTypeAndVersion) {
  // Each pair of rows sits on a version boundary: 4.3.1 says --portcount where 4.3.0 still says
  // --sataportcount, and 4.2.1 has the bandwidth group where 4.2.0 has not. An unknown version
  // gets the older spelling and no group. "SATA" is recognised in capitals, yet passed on as
  // written.
  struct CASE {
    const char* version;
    const char* type;
    const char* options;  // after the controller model
    bool bandwidth_group;
  } cases[] = {
      {"4.3.1", "sata", "--hostiocache off --portcount 3", true},
      {"4.3.0", "SATA", "--hostiocache off --sataportcount 3", true},
      {"4.2.1", "scsi", "--hostiocache off ", true},
      {"4.2.0", "sas", "--hostiocache off ", false},
      {"Unknown", "sata", "--hostiocache off --sataportcount 3", false},
      {"7.0.14", "ide", "", true},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.version + std::string(" ") + c.type);
    // The same machine is built once per row; without clearing, the second row would find the
    // first row's controller command as well.
    runner_.clear_log();
    vm_.vbox_version = c.version;
    vm_.vm_disk_controller_type = c.type;
    ASSERT_EQ(build(), 0);
    // Comparing with a list of one also proves that the controller is created exactly once. The
    // pattern ends at "Hard" so that the options, which vary by row, are compared and not searched
    // for.
    EXPECT_EQ(runner_.commands_matching("storagectl 'vm' --name \"Hard"),
              LINES{"storagectl 'vm' --name \"Hard Disk Controller\" --add '" +
                    std::string(c.type) + "' --controller 'PIIX4' " + c.options});
    EXPECT_EQ(ran("bandwidthctl"), c.bandwidth_group);
  }
}

TEST_F(BuildVmTest, AccelerationDecision) {
  // The rows pin three rules. Without usable extensions a 32-bit guest gets --hwvirtex off, and a
  // 64-bit one is refused. Clients up to 7.2.16 lose acceleration with one CPU, but not with two,
  // and 7.2.17 keeps it. The flag for an earlier extension failure counts for client 7.3.0 and is
  // ignored for 7.2.0.
  struct CASE {
    const char* what;
    const char* features;
    int major, minor, release;
    const char* cpus;
    bool extensions_disabled;
    const char* os;
    int result;
    bool hwvirtex_off;
    const char* log_line;
  } cases[] = {
      {"VT-x host", "fpu vmx", 8, 0, 0, "2", false, "Linux26_64", 0, false, nullptr},
      {"AMD-V host", "fpu svm", 8, 0, 0, "1", false, "Linux26_64", 0, false, nullptr},
      {"no extensions", "fpu sse2", 8, 0, 0, "2", false, "Linux26", 0, true,
       "Hardware acceleration CPU extensions not detected."},
      {"inside a hypervisor", "vmx hypervisor", 8, 0, 0, "2", false, "Linux26", 0, true,
       "Running under Hypervisor."},
      {"64-bit guest inside a hypervisor", "vmx hypervisor", 8, 0, 0, "2", false, "Linux26_64",
       ERR_INVALID_PARAM, false, "ERROR: Invalid configuration.  VM type requires acceleration"},
      {"legacy client with one CPU", "vmx", 7, 2, 16, "1", false, "Linux26", 0, true,
       "NOTE: Upgrading to QUARN 7.2.16 or better may re-enable hardware acceleration."},
      {"legacy client with two CPUs", "vmx", 7, 2, 16, "2", false, "Linux26", 0, false, nullptr},
      {"recent client, one CPU", "vmx", 7, 2, 17, "1", false, "Linux26", 0, false, nullptr},
      {"recent client, extensions failed before", "vmx", 7, 3, 0, "2", true, "Linux26", 0, true,
       "Hardware acceleration failed with previous execution."},
      {"old client ignores the extensions flag", "vmx", 7, 2, 0, "2", true, "Linux26", 0, false,
       nullptr},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    runner_.clear_log();
    // The fixture is shared by the rows, so each one sets all five inputs again; an input left out
    // would carry over from the row before.
    host_features(c.features);
    client(c.major, c.minor, c.release);
    vm_.cpu_count_text = c.cpus;
    runtime_.init_data.vm_extensions_disabled = c.extensions_disabled;
    vm_.os_name = c.os;
    EXPECT_EQ(build(), c.result);
    EXPECT_EQ(ran("--hwvirtex off"), c.hwvirtex_off);
    if (c.log_line) {
      EXPECT_TRUE(text_has(log_, c.log_line)) << log_;
    }
    // A refused configuration stops before any controller is added.
    EXPECT_EQ(ran("storagectl 'vm'"), c.result == 0);
  }
}

TEST_F(BuildVmTest, MemoryIsTruncatedAndOutOfRangeSizesAreClamped) {
  // Converting a double outside the range of int, or a NaN, is undefined in C++, so the value must
  // be limited before the cast: 1e30 becomes the largest 32-bit int and NaN becomes 0.
  struct CASE {
    double megabytes;
    const char* option;
  } cases[] = {
      {4096.99, "--memory 4096 "},
      {1e30, "--memory 2147483647 "},
      {std::numeric_limits<double>::quiet_NaN(), "--memory 0 "},
  };
  for (const CASE& c : cases) {
    runner_.clear_log();
    vm_.memory_size_mb = c.megabytes;
    build();
    // The trailing blank in the option closes the number, so "--memory 4096 " cannot match a
    // longer one such as 40960.
    EXPECT_EQ(runner_.count(c.option), 1) << c.megabytes;
  }
}

TEST_F(BuildVmTest, FailedMandatoryStepStopsTheCreation) {
  runner_.fail("--memory", 0x80004005u);
  // The code has its top bit set, so as an int it is negative. The cast gives the same bits as the
  // result of build_vm; comparing with the unsigned constant would mix signs.
  EXPECT_EQ(build(), static_cast<int>(0x80004005u));
  EXPECT_EQ(runner_.count("--memory"), 6);  // retried like every mandatory step
  EXPECT_FALSE(ran("--cpus"));
  EXPECT_TRUE(text_has(log_, "Error in modifymem for VM: "));
}

// A mandatory step that failed without printing a code (a missing
// controller, an unknown option) counted as done, and the machine was
// started without its disk.
TEST_F(BuildVmTest, CodelessFailureOfAMandatoryStepStopsTheCreation) {
  // The output carries no error code, only the exit status 1 tells of the failure, so build_vm has
  // to return a code of its own.
  runner_.reply_with_status("storageattach",
                            "VBoxManage: error: Could not find a controller named 'Hard Disk "
                            "Controller'\n",
                            1);
  EXPECT_EQ(build(), VBOXMANAGE_FAILED_WITHOUT_CODE);
  EXPECT_EQ(runner_.count("storageattach"), 6);
  // The bandwidth group is the next step after the attachment, so its absence shows that the
  // creation stopped right there.
  EXPECT_FALSE(ran("bandwidthctl"));
  EXPECT_TRUE(text_has(log_, "Error in storage attach (fixed disk) for VM: "));
}

// The guest must not reach the host's loopback services through the NAT
// gateway: the option where the version has it, a warning where not.
TEST_F(BuildVmTest, NatKeepsTheGuestFromTheHostLoopbackWhereVirtualBoxCan) {
  // The switch is spelled --nat-localhostreachable1 in the 7.x rows and --natlocalhostreachable1
  // in 6.1.28 and 6.1.50; 6.1.26 and older have none and get the warning. Bridged mode has no NAT
  // gateway, so it gets neither.
  struct CASE {
    const char* version;
    bool bridged;
    bool networked;
    bool refused;         // the option is unknown to this build
    const char* command;  // nullptr: none
    bool warning;
    bool built;
  } cases[] = {
      {"7.2.4", false, false, false, "modifyvm 'vm' --nat-localhostreachable1 off ", false, true},
      {"7.0.14", false, true, false, "modifyvm 'vm' --nat-localhostreachable1 off ", false, true},
      {"6.1.50", false, false, false, "modifyvm 'vm' --natlocalhostreachable1 off ", false, true},
      {"6.1.28", false, true, false, "modifyvm 'vm' --natlocalhostreachable1 off ", false, true},
      // Without network the guest reaches nothing: a refusal is only noted.
      {"6.1.28", false, false, true, "modifyvm 'vm' --natlocalhostreachable1 off ", true, true},
      // A networked task's machine is not built without the switch.
      {"6.1.28", false, true, true, "modifyvm 'vm' --natlocalhostreachable1 off ", false, false},
      {"6.1.26", false, false, false, nullptr, true, true},
      {"6.1.2", false, false, false, nullptr, true, true},
      {"6.0.24", false, false, false, nullptr, true, true},
      {"Unknown", false, false, false, nullptr, true, true},
      {"7.0.14", true, true, false, nullptr, false, true},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.version + std::string(c.bridged ? " bridged" : " nat") +
                 (c.networked ? " networked" : "") + (c.refused ? " refused" : ""));
    // A new runner and machine for each row keep a scripted refusal, and whatever a build left in
    // the machine, out of the next row. Host features and client version still come from the
    // fixture's runtime_.
    FAKE_COMMAND_RUNNER runner(&clock_);
    vboxmanage::VBOX_VM vm(&runner, &clock_, &runtime_);
    vm.machine_name = "vm";
    vm.os_name = "Linux26_64";
    vm.memory_size_mb = 512;
    vm.cpu_count_text = "1";
    vm.disk_image_file = "vm_image.vdi";
    vm.vbox_version = c.version;
    vm.network_bridged_mode = c.bridged;
    vm.enable_network = c.networked;
    if (c.refused) {
      runner.reply_with_status("localhostreachable",
                               "VBoxManage: error: Unknown option: --natlocalhostreachable1\n", 1);
    }
    std::string log = stderr_of([&] { EXPECT_EQ(vm.build_vm() == 0, c.built); });
    // A mandatory step is tried again before it fails.
    const LINES tried = runner.commands_matching("localhostreachable");
    EXPECT_EQ(tried.empty(), c.command == nullptr);
    // A refused mandatory step is repeated, so there can be several commands; each must use the
    // spelling of this version, with no fallback to the other one.
    for (const std::string& command : tried) EXPECT_EQ(command, c.command);
    EXPECT_EQ(text_has(log, "WARNING: VirtualBox " + std::string(c.version) +
                                " cannot keep the guest from the host's loopback services"),
              c.warning)
        << log;
    // The virtual cable is plugged in only for a networked machine, and not when the loopback
    // switch was refused: the guest must not get a network before the switch is in place.
    EXPECT_EQ(runner.commands_matching("--cableconnected1 on").size(),
              c.built && c.networked ? 1u : 0u);
  }
}

TEST_F(BuildVmTest, FailedOptionalStepsAreIgnoredQuietly) {
  for (const char* option :
       {"--description", "--usb", "--uart1", "--lpt1", "--audio", "--clipboard", "--draganddrop"}) {
    runner_.fail(option, 0x80004005u);
  }
  EXPECT_EQ(build(), 0);
  // Mandatory steps are tried six times; a single attempt is what marks this step as optional.
  EXPECT_EQ(runner_.count("--usb off"), 1);  // not retried
  EXPECT_FALSE(text_has(log_, "Error in"));
  EXPECT_TRUE(ran("storageattach"));
}

TEST_F(BuildVmTest, FailedScratchFolderIsTheResultButStillLogged) {
  vm_.enable_scratch_directory = true;
  vm_.scratch_path = "/p/scratch";
  // Adding the scratch folder is the last step, so its failure stops nothing after it, but its
  // code must still become the result of build_vm.
  runner_.fail("--name \"scratch\"", 0x80BB0004u);
  EXPECT_EQ(build(), static_cast<int>(0x80BB0004u));
  EXPECT_TRUE(text_has(log_, "Error in enable scratch shared dir for VM: "));
}

TEST_F(BuildVmTest, GuestAdditionsGoToPortOneInDiskMode) {
  vm_.guest_additions_iso = "/opt/GA.iso";
  ASSERT_EQ(build(), 0);
  // In disk mode there is no cache disk, so the additions take port 1 and not port 2 as in ISO
  // mode.
  EXPECT_EQ(runner_.commands_matching("dvddrive"),
            LINES{"storageattach 'vm' --storagectl \"Hard Disk Controller\" --port 1 --device 0 "
                  "--type dvddrive --medium '/opt/GA.iso' "});
}

TEST_F(BuildVmTest, IsoModeWithoutCacheAttachesOnlyTheIso) {
  vm_.enable_isocontextualization = true;
  vm_.vm_disk_controller_model = "ICH6";  // not PIIX4: left alone
  vm_.iso_image_file = "vm_isocontext.iso";
  ASSERT_EQ(build(), 0);
  // The fixture's disk_image_file is still set, so the single command also shows that ISO mode
  // does not attach the fixed disk.
  EXPECT_EQ(runner_.commands_matching("storageattach"),
            LINES{"storageattach 'vm' --storagectl \"Hard Disk Controller\" --port 0 --device 0 "
                  "--type dvddrive --medium " +
                  slot_file("vm_isocontext.iso") + " "});
  EXPECT_EQ(vm_.vm_disk_controller_type, "ide");
}

TEST_F(BuildVmTest, GivenWebPortIsUsedAsIs) {
  vm_.enable_network = true;
  vm_.pf_guest_port = 8080;
  vm_.pf_host_port = 55080;
  ASSERT_EQ(build(), 0);
  // A host port that is already set is kept; only a port of 0 makes build_vm pick one, as in the
  // test with every feature on.
  EXPECT_EQ(runner_.commands_matching("--natpf1"),
            LINES{"modifyvm 'vm' --natpf1 ',tcp,127.0.0.1,55080,,8080' "});
  EXPECT_EQ(vm_.pf_host_port, 55080);
}

TEST_F(BuildVmTest, NoPortForwardsWithoutNetwork) {
  vm_.pf_guest_port = 80;
  ASSERT_EQ(build(), 0);
  EXPECT_FALSE(ran("--natpf1"));
  // No port is picked either: the guest port alone, with the network off, leaves the field at 0.
  EXPECT_EQ(vm_.pf_host_port, 0);
}

TEST_F(BuildVmTest, RemoteDesktopNeedsTheExtensionPackAndAlwaysGetsANewPort) {
  vm_.enable_remotedesktop = true;
  vm_.remote_desktop_port = 1;  // restored from a checkpoint; not a port anyone gets
  // The runner has no extension pack to report yet. The missing pack is a note in the log and not
  // a failure, so the machine is still built.
  ASSERT_EQ(build(), 0);
  EXPECT_FALSE(ran("--vrde"));
  EXPECT_TRUE(text_has(log_, "Remote desktop not enabled: no extension pack is installed."));

  runner_.clear_log();
  // This pack's name lacks the "VM" of the one in the earlier test; both must be recognised.
  runner_.reply("list extpacks",
                "Extension Packs: 1\nPack no. 0:   Oracle VirtualBox Extension Pack\n"
                "Version:        7.2.4\nVRDE Module:    VBoxVRDP\nUsable:         true\n");
  ASSERT_EQ(build(), 0);
  EXPECT_NE(vm_.remote_desktop_port, 1);
  // Must be an ASSERT, as the check below takes element 0 of the matching commands.
  ASSERT_EQ(runner_.count("--vrde on"), 1);
  EXPECT_TRUE(text_has(
      runner_.commands_matching("--vrde on")[0],
      "--vrdeaddress 127.0.0.1 --vrdeport " + std::to_string(vm_.remote_desktop_port) + " "));
}

TEST_F(BuildVmTest, FloppyImageThatCannotBeCreatedFails) {
  vm_.enable_floppyio = true;
  // The parent directory is missing, so creating the image file fails whatever the rights of the
  // user running the test.
  vm_.floppy_image_file = "no_such_directory/vm_floppy.img";
  EXPECT_EQ(build(), ERR_FWRITE);
  EXPECT_TRUE(text_has(log_, "Creating virtual floppy image failed."));
  EXPECT_TRUE(text_has(log_, "Error Code '"));
  // This text occurs in the storageattach command; the command that creates the controller says
  // --name. The check is thus that no image was attached, not that no controller was added.
  EXPECT_FALSE(ran("--storagectl \"Floppy Controller\""));
  EXPECT_TRUE(vm_.floppy_channel);  // kept until the object goes
}

TEST_F(BuildVmTest, FloppyAccessWithoutAChannelDoesNothing) {
  std::string message = "unchanged";
  // No build has run here, so there is no channel. Both calls must return 1 with the feature off
  // and also with it on, and reading must leave the caller's text as it was.
  EXPECT_EQ(vm_.write_floppy("x"), 1);
  EXPECT_EQ(vm_.read_floppy(message), 1);
  vm_.enable_floppyio = true;  // set, but no channel built yet
  EXPECT_EQ(vm_.write_floppy("x"), 1);
  EXPECT_EQ(vm_.read_floppy(message), 1);
  EXPECT_EQ(message, "unchanged");
}

TEST_F(BuildVmTest, HostileJobValuesStayOneArgumentEach) {
  vm_.os_name = "Linux26'; touch canary; '";
  vm_.machine_description = "$(touch canary) \"quoted\" `x`";
  vm_.vm_disk_controller_type = "-ide";
  ASSERT_EQ(build(), 0);
  // Inside single quotes the shell takes everything literally except the quote itself, so each one
  // becomes '\'' (close, escaped quote, reopen). Linux26'; thus turns into 'Linux26'\''; and the
  // touch command stays part of the name.
  EXPECT_EQ(runner_.commands()[0], "createvm --name 'vm' --basefolder '" + slot_dir_ +
                                       "' --ostype 'Linux26'\\''; touch canary; '\\''' --register");
  // Dollar signs, backticks and double quotes mean nothing to the shell within single quotes, so
  // this text must arrive with no escaping added.
  EXPECT_EQ(runner_.commands()[1], "modifyvm 'vm' --description '$(touch canary) \"quoted\" `x`' ");
  EXPECT_EQ(runner_.commands_matching("storagectl 'vm'")[0],
            "storagectl 'vm' --name \"Hard Disk Controller\" --add '-ide' --controller 'PIIX4' ");
}

}  // namespace
