// What real VirtualBox hosts printed (tests/hypervisor/field_outputs/, the
// README there says where each sample comes from), each through the reader
// it is for, with the result a real task needs.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hypervisor/diagnostics.h"
#include "hypervisor/failure_classes.h"
#include "hypervisor/vbox_release.h"
#include "hypervisor/vboxmanage_output.h"
#include "hypervisor/vboxmanage_runner.h"
#include "tests/hypervisor/fake_vm_fixture.h"

namespace {

std::string sample(const std::string& name) {
  std::ifstream file(std::string(HW_SOURCE_DIR) + "/tests/hypervisor/field_outputs/" + name,
                     std::ios::binary);
  EXPECT_TRUE(file.good()) << name;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

constexpr int NS_ERROR_FAILURE = static_cast<int>(0x80004005u);

TEST(FieldOutputs, ExtensionPackIsDecidedByItsRemoteDesktopModule) {
  struct CASE {
    const char* file;
    const char* release;  // the host's; the pack carries its release's name
    const char* vrde_module;
    bool remote_desktop;
  } cases[] = {
      {"extpacks_7.0.14.txt", "7.0.14", "VBoxVRDP", true},
      // 7.1 and later: no "VM" in the name; the old name test never
      // enabled the remote desktop there.
      {"extpacks_7.2.4.txt", "7.2.4", "VBoxVRDP", true},
      // The pack is there, its remote desktop module is not.
      {"extpacks_7.2.6.txt", "7.2.6", "", false},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.file);
    const EXTENSION_PACKS packs = read_extension_packs(sample(c.file));
    ASSERT_EQ(packs.packs.size(), 1u);
    EXPECT_EQ(packs.packs[0].name, VBOX_RELEASE(c.release).extension_pack_name());
    EXPECT_EQ(packs.packs[0].vrde_module, c.vrde_module);
    EXPECT_TRUE(packs.packs[0].usable);
    EXPECT_EQ(lists_remote_desktop_pack(sample(c.file)), c.remote_desktop);
  }
}

class FieldOutputVmTest : public FakeVmTest {};

TEST_F(FieldOutputVmTest, ExtensionPackFindingIsLogged) {
  runner_.reply("list extpacks", sample("extpacks_7.2.6.txt"));
  std::string log = stderr_of([&] { EXPECT_FALSE(vm_.has_extension_pack()); });
  EXPECT_TRUE(text_has(log,
                       "Detected: extension pack 'Oracle VirtualBox Extension Pack' "
                       "(version 7.2.6), VRDE module: none."))
      << log;

  runner_.reply("list extpacks", sample("extpacks_7.2.4.txt"));
  log = stderr_of([&] { EXPECT_TRUE(vm_.has_extension_pack()); });
  EXPECT_TRUE(text_has(log, "(version 7.2.4), VRDE module: VBoxVRDP.")) << log;
}

TEST(FieldOutputs, UbuntuLauncherWarningIsTheKernelDriverCaseAndKeepsTheVersion) {
  const std::string warning = sample("version_ubuntu_launcher_warning.txt");
  std::string version, banner;
  parse_version_output(warning, version, banner);
  EXPECT_EQ(version, "6.1.26");
  EXPECT_EQ(banner, "VirtualBox VboxManage Interface (Version: 6.1.26)");

  // The launcher prints the same warning before every command's output.
  const std::string before_version = warning.substr(0, warning.find("6.1.26_Ubuntu"));
  const HOST_INFO_CHECK check = assess_host_info(
      0, before_version + "Host Information:\n\nProcessor online count: 4\nProcessor count: 4\n");
  EXPECT_FALSE(check.ready);
  EXPECT_EQ(check.message, "Please update/recompile VirtualBox kernel drivers.");
}

TEST_F(FieldOutputVmTest, HardwareVirtualisationFailuresOfStartvmAreRecognised) {
  enum { IN_USE, DISABLED, UNSUPPORTED, NONE };
  struct CASE {
    const char* file;
    int condition;
  } cases[] = {
      {"startvm_kvm_in_use.txt", IN_USE},
      {"startvm_amdv_disabled.txt", DISABLED},
      {"startvm_vtx_missing.txt", UNSUPPORTED},
      {"startvm_vm_process_died.txt", NONE},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string output = sample(c.file);
    // The code of the Details line, not the first "(0x" of the output.
    EXPECT_EQ(result_code_of(output, 1), NS_ERROR_FAILURE);
    vm_.vm_log_tail.clear();
    vm_.start_failure_output = output;
    EXPECT_EQ(vm_.log_shows_hwvirt_in_use(), c.condition == IN_USE);
    EXPECT_EQ(vm_.log_shows_hwvirt_disabled(), c.condition == DISABLED);
    EXPECT_EQ(vm_.log_shows_hwvirt_unsupported(), c.condition == UNSUPPORTED);
  }
}

// The host conditions of current hosts: each sample through the result
// code reader and the class table, as a failed step's output; all are the
// host's, so the task exits temporarily.
TEST_F(FieldOutputVmTest, HostConditionsOfCurrentHostsAreClassified) {
  struct CASE {
    const char* file;
    int code;  // result_code_of with exit status 1
    FAILURE_ID id;
  } cases[] = {
      {"startvm_svme_not_enabled_7.2.10.txt", NS_ERROR_FAILURE, FAILURE_ID::HWVIRT_IN_USE},
      {"startvm_kvm_in_use.txt", NS_ERROR_FAILURE, FAILURE_ID::HWVIRT_IN_USE},
      {"startvm_amdv_disabled.txt", NS_ERROR_FAILURE, FAILURE_ID::HWVIRT_DISABLED},
      {"startvm_vtx_missing.txt", NS_ERROR_FAILURE, FAILURE_ID::HWVIRT_UNSUPPORTED},
      {"startvm_hm_ring0_7.2.2.txt", NS_ERROR_FAILURE, FAILURE_ID::KERNEL_DRIVER_MISMATCH},
      {"startvm_driver_not_accessible.txt", NS_ERROR_FAILURE, FAILURE_ID::VM_PROCESS_DIED},
      {"startvm_vm_process_died.txt", NS_ERROR_FAILURE, FAILURE_ID::VM_PROCESS_DIED},
      // The library's warning line before it changes nothing.
      {"startvm_no_low_memory.txt", NS_ERROR_FAILURE, FAILURE_ID::HOST_OUT_OF_MEMORY},
      {"step_out_of_memory.txt", static_cast<int>(0x8007000Eu), FAILURE_ID::HOST_OUT_OF_MEMORY},
      {"service_unreachable_linux.txt", VBOX_SERVICE_NOT_REGISTERED,
       FAILURE_ID::SERVICE_UNREACHABLE},
      // A code of 0 ("success") in the details of a failure is no success.
      {"service_unreachable_code_zero.txt", VBOXMANAGE_FAILED_WITHOUT_CODE,
       FAILURE_ID::SERVICE_UNREACHABLE},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string output = sample(c.file);
    EXPECT_EQ(result_code_of(output, 1), c.code);
    vm_.vm_log_tail.clear();
    vm_.start_failure_output = output;
    const FAILURE_CLASS* found = vm_.start_failure_class();
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->id, c.id) << found->name;
    EXPECT_EQ(found->kind, FAILURE_KIND::HOST_CONDITION);
  }
  // Both forms of the unreachable service are retried as one.
  const std::string zero = sample("service_unreachable_code_zero.txt");
  EXPECT_TRUE(is_service_unreachable(result_code_of(zero, 1), zero));
}

// A VM process that died at its start: the start's VM log names the reason
// where startvm does not.
TEST_F(FieldOutputVmTest, VmLogOfADeadStartNamesTheKernelSide) {
  vm_.start_failure_output = sample("startvm_driver_not_accessible.txt");
  struct CASE {
    const char* vm_log;
    FAILURE_ID id;
  } cases[] = {
      {"00:00:00.012 SUP: VERR_VM_DRIVER_NOT_ACCESSIBLE\n",
       FAILURE_ID::KERNEL_DRIVER_NOT_ACCESSIBLE},
      {"00:00:00.012 SUPR3Init: VERR_VM_DRIVER_VERSION_MISMATCH\n",
       FAILURE_ID::KERNEL_DRIVER_MISMATCH},
      {"00:00:00.100 NEM: NEMR3Init: not available (VERR_NEM_NOT_AVAILABLE)\n",
       FAILURE_ID::KERNEL_DRIVER_ABSENT},
      // The guest's words are not VirtualBox's.
      {"00:00:09.000 VMMDev: Guest Log: VERR_VM_DRIVER_NOT_ACCESSIBLE\n",
       FAILURE_ID::VM_PROCESS_DIED},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.vm_log);
    vm_.vm_log_tail = c.vm_log;
    ASSERT_NE(vm_.start_failure_class(), nullptr);
    EXPECT_EQ(vm_.start_failure_class()->id, c.id) << vm_.start_failure_class()->name;
  }
}

// A machine that is stopping answers with its first lines, then fails.
TEST(FieldOutputs, PartialAnswerOfAStoppingMachineGivesItsState) {
  const std::string output = sample("showvminfo_stopping_partial.txt");
  const int code = result_code_of(output, 1);
  EXPECT_EQ(code, static_cast<int>(0x80070005u));
  std::string state;
  EXPECT_TRUE(parse_vm_state_answer(code, output, state));
  EXPECT_EQ(state, "stopping");
}

TEST(FieldOutputs, VncModuleServesARemoteDesktopThatSpeaksVnc) {
  const EXTENSION_PACKS packs = read_extension_packs(sample("extpacks_vnc_6.1.8.txt"));
  ASSERT_EQ(packs.packs.size(), 1u);
  EXPECT_EQ(packs.packs[0].name, "VNC");
  EXPECT_EQ(packs.remote_desktop, 0);
  EXPECT_TRUE(vrde_module_speaks_vnc(packs.packs[0].vrde_module));
  EXPECT_FALSE(vrde_module_speaks_vnc("VBoxVRDP"));
  EXPECT_EQ(remote_desktop_shortfall(packs), "");
  // The 7.2.6 pack is installed; what it lacks is the module.
  EXPECT_EQ(remote_desktop_shortfall(read_extension_packs(sample("extpacks_7.2.6.txt"))),
            "the installed extension pack 'Oracle VirtualBox Extension Pack' has no remote "
            "desktop (VRDE) module");
}

TEST_F(FieldOutputVmTest, PowerUpFailureInTheVmLogIsRecognised) {
  vm_.vm_log_tail = sample("vbox_log_power_up_failed.txt");
  EXPECT_TRUE(vm_.log_shows_hwvirt_unsupported());
  EXPECT_FALSE(vm_.log_shows_hwvirt_in_use());
}

TEST(FieldOutputs, FailuresWithoutACodeAreFailures) {
  for (const char* file : {"controlvm_not_running.txt", "storageattach_no_controller.txt",
                           "modifyvm_unknown_option_6.1.2.txt", "snapshot_list_none.txt"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(result_code_of(sample(file), 1), VBOXMANAGE_FAILED_WITHOUT_CODE);
  }
}

TEST(FieldOutputs, NoSnapshotsIsAnEmptyList) {
  const std::string output = sample("snapshot_list_none.txt");
  const int code = result_code_of(output, 1);
  EXPECT_TRUE(snapshot_list_is_empty(code, output));
  EXPECT_TRUE(snapshots_to_delete(output, true).empty());
  // A real failure is not taken for an empty list.
  EXPECT_FALSE(
      snapshot_list_is_empty(VBOXMANAGE_FAILED_WITHOUT_CODE, sample("controlvm_not_running.txt")));
}

TEST(FieldOutputs, LinuxServiceFailureIsTheUnreachableService) {
  const std::string output = sample("service_unreachable_linux.txt");
  const int code = result_code_of(output, 1);
  EXPECT_EQ(code, VBOX_SERVICE_NOT_REGISTERED);
  EXPECT_TRUE(is_service_unreachable(code, output));
}

TEST(FieldOutputs, GuestLineIsCopiedFromItsMarkerWithVirtualBoxsClock) {
  GUEST_LOG_TIME mark;
  const std::vector<std::string> lines =
      take_new_guest_log_lines(sample("vbox_log_guest_line.txt"), mark);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Guest Log: 06:10:33.139651 main     Error: ", 0), 0u) << lines[0];
  EXPECT_EQ(mark.seconds, 14);
  EXPECT_EQ(mark.fraction, 571359);
}

}  // namespace
