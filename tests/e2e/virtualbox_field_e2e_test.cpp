// End-to-end scenarios of VirtualBox as it behaves on volunteers' hosts:
// the substitute plays the field's hosts (a KVM-held or disabled hardware
// virtualisation, a distribution's launcher without its driver, the 7.2
// release, a Russian locale, a service that is down for a moment, a slow
// save) and the real hyperwarden must give each task the end it needs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_task.h"
#include "tests/support/vboxmanage_substitute.h"

namespace {

constexpr const char* COMPLETION = "<completion_trigger_file>finished</completion_trigger_file>";
constexpr const char* COMPLETES = "0.5 write finished \"0\\n\"\n";
// A release's personality refuses, as VirtualBox does, a disk that is no
// image: the disk of these scenarios gets a VDI's header.
void give_the_disk_a_vdi_header(const E2E_TASK& task) {
  ASSERT_TRUE(write_substitute_vdi(task.slot_file("vm_image.vdi")));
}

// startvm waits for the power-up, so a host whose AMD-V KVM holds fails in
// startvm itself; it used to finish for good with 0x80004005.
TEST(VirtualBoxFieldE2E, KvmHeldHostExitsTemporarilyAndIsRetried) {
  E2E_TASK task("kvm_held");
  task.job(COMPLETION);
  task.guest(COMPLETES);
  task.faults("hwvirt kvm\ncpu_vendor amd\n");
  TASK_RESULT first = task.run();
  EXPECT_EQ(first.sim_exit, SIM_TEMPORARY_EXIT) << first.summary();
  ASSERT_TRUE(first.temporary_exit_file.has_value()) << first.summary();
  EXPECT_NE(first.temporary_exit_file->find(
                "Forign VM Hypervisor locked hardware acceleration features."),
            std::string::npos);
  EXPECT_TRUE(first.logged("another hypervisor has locked the hardware acceleration"));
  EXPECT_TRUE(first.logged("VERR_SVM_IN_USE"));
  task.expect_machine_left_stopped();

  // KVM unloaded: the client's retry runs the task to its end.
  task.faults("");
  TASK_RESULT second = task.run();
  EXPECT_EQ(second.sim_exit, SIM_FINISHED) << second.summary();
  EXPECT_EQ(second.finish_file, "0\n");
  EXPECT_EQ(second.count({"startvm"}), 1);
  task.expect_nothing_left();
}

// A condition of this computer, not of the task: it used to finish the
// task with -148.
TEST(VirtualBoxFieldE2E, DisabledHardwareVirtualisationExitsTemporarilyWithItsExplanation) {
  E2E_TASK task("hwvirt_disabled");
  task.job(COMPLETION);
  task.guest(COMPLETES);
  task.faults("hwvirt disabled\ncpu_vendor amd\n");
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.sim_exit, SIM_TEMPORARY_EXIT) << result.summary();
  EXPECT_EQ(result.temporary_exit_file,
            "86400\nHardware acceleration for virtual machines is disabled on this computer.\n");
  EXPECT_TRUE(
      result.logged("This means that the hardware acceleration feature has been disabled "
                    "in the computer's BIOS."));
  EXPECT_TRUE(result.logged("Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED"));
  task.expect_machine_left_stopped();
}

// A mandatory step that failed without printing a code counted as done:
// here the controller was never added (the tool answered nothing), and the
// disk's attachment fails with "Could not find a controller named ...".
TEST(VirtualBoxFieldE2E, CodelessFailureOfAMandatoryStepStartsNoMachine) {
  E2E_TASK task("codeless_step");
  task.job(COMPLETION);
  task.guest(COMPLETES);
  task.faults("empty storagectl 1\n");
  TASK_RESULT result = task.run();
  // A failure of no known class: counted, a temporary exit first.
  EXPECT_EQ(result.sim_exit, SIM_TEMPORARY_EXIT) << result.summary();
  EXPECT_EQ(task.checkpoint_value("failed_starts"), 1);
  EXPECT_TRUE(result.logged("Error in storage attach (fixed disk) for VM: -148"));
  EXPECT_TRUE(result.logged("Could not find a controller named"));
  EXPECT_FALSE(result.ran({"startvm"}));
  EXPECT_FALSE(result.ran({"bandwidthctl", "add"}));
  task.expect_machine_left_stopped();
}

// Ubuntu's package without its kernel driver warns before every output;
// the version was read as "Unknown" and the task failed for good later.
TEST(VirtualBoxFieldE2E, UbuntuLauncherWarningExitsTemporarilyWithTheDriverMessage) {
  E2E_TASK task("ubuntu_no_driver");
  task.job(COMPLETION);
  task.guest(COMPLETES);
  task.faults("personality 6.1.26\ndistribution ubuntu\nkernel_driver missing\n");
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.sim_exit, SIM_TEMPORARY_EXIT) << result.summary();
  ASSERT_TRUE(result.temporary_exit_file.has_value());
  EXPECT_NE(result.temporary_exit_file->find("Please update/recompile VirtualBox kernel drivers."),
            std::string::npos)
      << *result.temporary_exit_file;
  EXPECT_TRUE(result.logged("(Version: 6.1.26)")) << result.log;
  EXPECT_FALSE(result.logged("(Version: Unknown)"));
  EXPECT_FALSE(result.ran({"createvm"}));
  EXPECT_FALSE(result.ran({"startvm"}));
}

// 7.1 renamed the extension pack; the old name test never enabled the
// remote desktop there.
TEST(VirtualBoxFieldE2E, RemoteDesktopOnTheSevenTwoRelease) {
  E2E_TASK task("desktop_7_2");
  // With the floppy channel too: the release refuses its attachment
  // without "--type fdd".
  task.job(std::string(COMPLETION) + "<enable_remotedesktop/><enable_floppyio/>");
  task.guest("2 write finished \"0\\n\"\n");
  give_the_disk_a_vdi_header(task);
  task.faults("personality 7.2\nextpack present\n");
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.finish_file, "0\n") << result.summary();
  EXPECT_TRUE(
      result.logged("Detected: extension pack 'Oracle VirtualBox Extension Pack' "
                    "(version 7.2.4), VRDE module: VBoxVRDP."))
      << result.log;
  EXPECT_TRUE(result.ran_action("modifyvm", "--vrde"));
  EXPECT_FALSE(result.logged("Remote desktop not enabled"));
  EXPECT_TRUE(result.ran_action("storageattach", "fdd"));
  EXPECT_TRUE(result.ran_action("modifyvm", "--nat-localhostreachable1"));
  EXPECT_TRUE(result.ran_action("modifyvm", "--nicbandwidthgroup1"));
  EXPECT_FALSE(result.logged("cannot keep the guest from the host's loopback services"));
  task.expect_nothing_left();
}

// On 7.x, "C" is no language: with LC_MESSAGES=C a Russian character-type
// locale made VBoxManage answer in Russian, and 7.0 answered nothing under
// a plain C locale. Both hosts run their tasks as any other.
TEST(VirtualBoxFieldE2E, HostLocalesGetEnglishAnswers) {
  struct CASE {
    const char* name;
    std::vector<std::string> environment;
    const char* personality;
  } cases[] = {
      {"russian_host", {"LANG=ru_RU.UTF-8", "LC_CTYPE=ru_RU.UTF-8", "LC_MESSAGES=C"}, "7.2"},
      {"plain_c_host", {"LANG=C", "LC_ALL=C"}, "7.0"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    E2E_TASK task(c.name);
    task.job(COMPLETION);
    task.guest(COMPLETES);
    task.environment = c.environment;
    give_the_disk_a_vdi_header(task);
    task.faults(std::string("personality ") + c.personality + "\ntranslate auto\n");
    TASK_RESULT result = task.run();
    EXPECT_EQ(result.finish_file, "0\n") << result.summary();
    EXPECT_FALSE(result.logged("Communication with VM Hypervisor failed"));
    EXPECT_EQ(result.log.find("\xd0\xa7\xd0\xb8\xd1\x81\xd0\xbb\xd0\xbe"), std::string::npos)
        << "Russian text in the log";
    task.expect_nothing_left();
  }
}

// On Linux the service that cannot be reached answers with XPCOM's
// NS_ERROR_FACTORY_NOT_REGISTERED, which was no reason to wait and retry.
TEST(VirtualBoxFieldE2E, ServiceUnreachableTwiceAndThenBack) {
  E2E_TASK task("service_back");
  task.job(COMPLETION);
  task.guest(COMPLETES);
  task.faults("unreachable * 2\n");
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.sim_exit, SIM_FINISHED) << result.summary();
  EXPECT_EQ(result.finish_file, "0\n");
  // The first command, tried twice in vain, then answered.
  EXPECT_EQ(result.count({"--version"}), 3);
  task.expect_nothing_left();
}

// A save of a large guest on a slow disk: savestate was killed at 45
// seconds with the VM process, and the stop reported success. This one
// takes its real 60 seconds (the substitute has no time scale).
TEST(VirtualBoxFieldE2E, SixtySecondSavestateEndsSaved) {
  E2E_TASK task("slow_save");
  task.job(std::string(COMPLETION) + "<enable_vm_savestate_usage/>");
  task.faults("savestate_seconds 60\n");
  task.client_options = {"--schedule", "2:quit"};
  TASK_RESULT result = task.run(200);
  EXPECT_EQ(result.sim_exit, SIM_TEMPORARY_EXIT) << result.summary();
  EXPECT_TRUE(result.ran_action("controlvm", "savestate"));
  EXPECT_TRUE(result.logged("Successfully stopped VM."));
  EXPECT_FALSE(result.logged("VM did not stop when requested."));
  EXPECT_FALSE(result.logged("no end of output after")) << result.summary();
  task.expect_machine_left_stopped();
  const std::vector<std::string> machines = task.machines();
  ASSERT_EQ(machines.size(), 1u);
  // "list vms" prints "NAME" {UUID}.
  const std::string name = machines[0].substr(1, machines[0].find('"', 1) - 1);
  const std::string info = task.vboxmanage({"showvminfo", name, "--machinereadable"});
  EXPECT_NE(info.find("VMState=\"saved\""), std::string::npos) << info;
}

// A guest can print anything into its log lines: VirtualBox's own failure
// texts there used to pick its task's outcome (host out of memory, a
// temporary exit); they are the guest's lines and nothing more.
TEST(VirtualBoxFieldE2E, GuestPrintingVirtualBoxFailureTextsGetsItsOwnOutcome) {
  E2E_TASK task("guest_forges");
  task.job(COMPLETION);
  task.guest(
      "0 guestlog Failed to allocate memory (VERR_NO_MEMORY)\n"
      "0.1 guestlog VirtualBox can't enable the AMD-V extension. Please disable the KVM kernel "
      "extension, recompile your kernel and reboot (VERR_SVM_IN_USE)\n"
      "0.2 guestlog Power up failed (vrc=VERR_EM_NO_MEMORY, rc=NS_ERROR_FAILURE (0X80004005))\n"
      "0.3 guestlog \x1b[2Jscreen wiped\n"
      "2 write finished \"0\\n\"\n");
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.sim_exit, SIM_FINISHED) << result.summary();
  EXPECT_EQ(result.finish_file, "0\n");
  EXPECT_TRUE(result.logged("Guest Log: Failed to allocate memory (VERR_NO_MEMORY)"));
  EXPECT_FALSE(result.logged("unable to allocate enough memory"));
  EXPECT_TRUE(result.logged("Guest Log: \\x1B[2Jscreen wiped")) << result.log;
  EXPECT_FALSE(result.logged("\x1b[2J"));
  task.expect_nothing_left();
}

// A restart copied the previous run's guest lines into its log again,
// which read as if the guest had asked again.
TEST(VirtualBoxFieldE2E, RestartShowsOnlyItsOwnMachinesGuestLines) {
  E2E_TASK task("restart_lines");
  task.job(std::string(COMPLETION) +
           "<temporary_exit_trigger_file>later</temporary_exit_trigger_file>");
  // CPU time to carry over (it is read every ten seconds), so that the
  // restart restores the snapshot and the guest goes on where it was.
  task.guest(
      "0 guestlog input server unreachable, asking to be restarted later\n"
      "0.1 burn 1.5\n11 write later \"1\\n\"\n13 guestlog second run line\n"
      "14 write finished \"0\\n\"\n");
  TASK_RESULT first = task.run();
  ASSERT_EQ(first.temporary_exit_file, "1\n") << first.summary();
  EXPECT_TRUE(first.logged("asking to be restarted later"));

  TASK_RESULT second = task.run();
  EXPECT_EQ(second.finish_file, "0\n") << second.summary();
  EXPECT_TRUE(second.ran_action("snapshot", "restorecurrent"));
  // The task log keeps every run; the second run's part begins with its
  // own start line.
  const std::string second_run = second.log.substr(second.log.rfind("hyperwarden ("));
  EXPECT_NE(second_run.find("Guest Log: second run line"), std::string::npos) << second_run;
  EXPECT_EQ(second_run.find("asking to be restarted later"), std::string::npos) << second_run;
}

}  // namespace
