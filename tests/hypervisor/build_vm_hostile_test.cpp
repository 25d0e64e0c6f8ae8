// Values from the job file, the init data and the slot path that try to
// break out of their argument: build_vm and the registration commands run
// through the real shell against a recording stand-in for VBoxManage, and
// every value must arrive as exactly one argument with its own characters,
// while the canary command inside them never runs.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "hypervisor/vbox_vm.h"
#include "lib/file_helpers.h"
#include "tests/support/fake_hypervisor_runtime.h"
#include "tests/hypervisor/recording_tool.h"

namespace {

using ARGS = std::vector<std::string>;

class HostileValuesTest : public RecordingToolTest {
 protected:
  HostileValuesTest()
      : canary_(dir_.file("CANARY")),
        slot_(make_slot()),
        in_slot_(slot_),
        vm_(nullptr, &clock_, &runtime_) {
    TASK_INIT_DATA& init = runtime_.init_data;
    init.major_version = 8;
    init.slot = 1;
    strcpy(init.host_info.p_features, "vmx");
    vm_.machine_name = "quarn_$(touch " + canary_ + ")";
    vm_.machine_description = "wu \"; touch " + canary_ + "; echo \"";
    vm_.os_name = "Linux26_64`touch " + canary_ + "`";
    vm_.vm_disk_controller_type = "--ide";
    vm_.vm_disk_controller_model = "PIIX4'; touch " + canary_ + "; '";
    vm_.memory_size_mb = 512;
    vm_.cpu_count_text = "1\ntouch " + canary_;
    vm_.disk_image_file = "vm image\\.vdi";
    vm_.guest_additions_iso = "/opt/VBox Additions/$HOME.iso";
    vm_.scratch_path = "-scratch dir";
    vm_.enable_shared_directory = true;
    vm_.enable_scratch_directory = true;
    vm_.vbox_version = "7.0.14";
  }

  // A slot directory whose own path carries quotes, blanks and a command.
  std::string make_slot() {
    std::string path = dir_.file("slot '$(touch CANARY)' \"x\" `y` ;z");
    mkdir(path.c_str(), 0755);
    return path;
  }

  // The recorded runs whose sub-command (after "-q") is name.
  std::vector<ARGS> runs_of(const std::string& name) const {
    std::vector<ARGS> result;
    for (const ARGS& args : runs()) {
      if (args.size() > 1 && args[1] == name) result.push_back(args);
    }
    return result;
  }
  bool recorded(const ARGS& expected) const {
    std::vector<std::vector<std::string>> all = runs();
    return std::find(all.begin(), all.end(), expected) != all.end();
  }

  std::string canary_;
  std::string slot_;
  SCOPED_WORKING_DIRECTORY in_slot_;
  FAKE_HYPERVISOR_RUNTIME runtime_;
  vboxmanage::VBOX_VM vm_;
};

TEST_F(HostileValuesTest, BuildVmPassesEveryValueAsOneArgument) {
  ::testing::internal::CaptureStderr();
  int result = vm_.build_vm();
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(result, 0);
  const std::string& name = vm_.machine_name;
  EXPECT_TRUE(recorded({"-q", "createvm", "--name", name, "--basefolder", slot_, "--ostype",
                        vm_.os_name, "--register"}));
  EXPECT_TRUE(recorded({"-q", "modifyvm", name, "--description", vm_.machine_description}));
  EXPECT_TRUE(recorded({"-q", "modifyvm", name, "--cpus", vm_.cpu_count_text}));
  EXPECT_TRUE(recorded({"-q", "storagectl", name, "--name", "Hard Disk Controller", "--add",
                        "--ide", "--controller", vm_.vm_disk_controller_model}));
  EXPECT_TRUE(recorded({"-q", "storageattach", name, "--storagectl", "Hard Disk Controller",
                        "--port", "0", "--device", "0", "--type", "hdd", "--setuuid", "",
                        "--medium", slot_ + "/vm image\\.vdi"}));
  EXPECT_TRUE(recorded({"-q", "storageattach", name, "--storagectl", "Hard Disk Controller",
                        "--port", "1", "--device", "0", "--type", "dvddrive", "--medium",
                        "/opt/VBox Additions/$HOME.iso"}));
  EXPECT_TRUE(recorded(
      {"-q", "bandwidthctl", name, "add", name + "_net", "--type", "network", "--limit", "1024G"}));
  EXPECT_TRUE(recorded({"-q", "modifyvm", name, "--nicbandwidthgroup1", name + "_net"}));
  EXPECT_TRUE(recorded(
      {"-q", "sharedfolder", "add", name, "--name", "shared", "--hostpath", slot_ + "/shared"}));
  // A relative path that starts with a dash cannot pass for an option.
  EXPECT_TRUE(recorded(
      {"-q", "sharedfolder", "add", name, "--name", "scratch", "--hostpath", "./-scratch dir"}));
  // With the loopback option and the bandwidth group's assignment.
  EXPECT_EQ(runs_of("modifyvm").size(), 15u);
  EXPECT_FALSE(file_exists(canary_.c_str()));
  EXPECT_FALSE(file_exists((slot_ + "/CANARY").c_str()));
}

TEST_F(HostileValuesTest, RegistrationCommandsPassEveryValueAsOneArgument) {
  ::testing::internal::CaptureStderr();
  vm_.is_vm_registered();
  vm_.register_vm_file();
  vm_.is_disk_registered();
  vm_.target_vm = "uuid' `touch " + canary_ + "`";
  vm_.remove_vm(true);
  ::testing::internal::GetCapturedStderr();
  const std::string& name = vm_.machine_name;
  EXPECT_TRUE(recorded({"-q", "showvminfo", name, "--machinereadable"}));
  EXPECT_TRUE(recorded({"-q", "registervm", slot_ + "/" + name + "/" + name + ".vbox"}));
  EXPECT_TRUE(recorded({"-q", "showhdinfo", slot_ + "/vm image\\.vdi"}));
  EXPECT_TRUE(recorded({"-q", "unregistervm", vm_.target_vm, "--delete"}));
  EXPECT_TRUE(recorded({"-q", "bandwidthctl", vm_.target_vm, "remove", vm_.target_vm + "_net"}));
  EXPECT_TRUE(recorded({"-q", "closemedium", "disk", slot_ + "/vm image\\.vdi", "--delete"}));
  EXPECT_FALSE(file_exists(canary_.c_str()));
  EXPECT_FALSE(file_exists((slot_ + "/CANARY").c_str()));
}

}  // namespace
