// Snapshots, screenshots, the network switch, the throttles and host
// discovery against the VirtualBox substitute (tools/vboxmanage) through the
// real shell: the substitute first on PATH, a temporary VBOX_USER_HOME and
// slot directory. Pauses between retries run on a fake clock; the
// substitute's startvm returns once the VM process has written its id, so
// nothing here waits on the real clock.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hypervisor/host_discovery.h"
#include "hypervisor/vbox_vm.h"
#include "hypervisor/vboxmanage_runner.h"
#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "lib/md5.h"
#include "lib/text_format.h"
#include "tests/support/fake_hypervisor_runtime.h"
#include "tests/support/fake_clock.h"
#include "tests/support/scoped_process_state.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vboxmanage_substitute.h"

#ifdef HW_VBOXMANAGE_SUBSTITUTE

namespace {

using ARGS = std::vector<std::string>;

// Binary mode keeps the bytes of a PNG as they are. A file that cannot be opened gives an empty
// string, not an error.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The UUIDs of a snapshot list, in the order listed.
std::vector<std::string> listed_uuids(const std::string& list) {
  std::vector<std::string> uuids;
  const std::string marker = "(UUID: ";
  // Each round moves past the marker, takes the text up to the next ')' and searches on from
  // there: "(UUID: ab) *" yields "ab". A list without the marker yields an empty vector.
  for (size_t at = list.find(marker); at != std::string::npos; at = list.find(marker, at)) {
    at += marker.size();
    uuids.push_back(list.substr(at, list.find(')', at) - at));
  }
  return uuids;
}

// The order of the members matters. The directories come first because the environment, the
// working directory and the paths are built from them, and vm_ comes last because it holds
// pointers to clock_ and runtime_. Destruction runs the other way, so vm_ goes first and the
// temporary root last.
class SnapshotSubstituteTest : public ::testing::Test {
 protected:
  SnapshotSubstituteTest()
      : home_(root_.make_subdir("vbox_home")),
        slot_(root_.make_subdir("slot")),
        path_("PATH", (vboxmanage_substitute_dir() + ":/usr/bin:/bin").c_str()),
        user_home_("VBOX_USER_HOME", home_.c_str()),
        script_("VBOXSIM_GUEST_SCRIPT", nullptr),
        in_slot_(slot_),
        vm_(nullptr, &clock_, &runtime_) {
    // The commands in these tests spell this machine name out, so the two must stay the same.
    vm_.machine_name = "quarn_snap";
    vm_.target_vm = "quarn_snap";
    vm_.vbox_version = "7.0.14";
  }
  // The body runs before any member is destroyed, so PATH and VBOX_USER_HOME still lead to the
  // substitute here. A test that powers the machine off itself sets vm_process_id to 0, which
  // skips this command.
  ~SnapshotSubstituteTest() override {
    // Stop a VM process a failed test left behind (it would otherwise end
    // by itself once its settings file is gone).
    if (vm_.vm_process_id > 0) substitute("controlvm 'quarn_snap' poweroff ");
  }

  // One command straight to the substitute, not retried; its code.
  int substitute(const std::string& arguments, std::string* output = nullptr) {
    std::string command = arguments;
    std::string text;
    const int code = run_vboxmanage(command, text, "test setup", false, false, 45, false,
                                    real_command_runner(), clock_);
    // The text is handed over whatever the code is, so a caller can also read the output of a
    // failed command.
    if (output) *output = text;
    return code;
  }
  void create_machine() {
    // An assertion in a helper ends only the helper; the test that called it goes on with the
    // failure recorded.
    ASSERT_EQ(substitute("createvm --name 'quarn_snap' --basefolder " + quote_path(slot_) +
                         " --ostype 'Linux26_64' --register "),
              0);
  }
  std::string snapshot_list() {
    std::string output;
    substitute("snapshot 'quarn_snap' list ", &output);
    return output;
  }
  std::string machine_info() {
    std::string output;
    substitute("showvminfo 'quarn_snap' --machinereadable ", &output);
    return output;
  }
  // The fault and personality file, replaced as a whole.
  void faults_are(const std::string& text) const {
    // The temporary stream is closed at the end of this statement, so the whole text is in the
    // file before the next command starts. Earlier faults do not add up: each call drops the
    // previous settings.
    std::ofstream(home_ + "/vboxmanage_faults.txt", std::ios::trunc) << text;
  }
  // The arguments of every recorded run whose sub-command and action match.
  std::vector<ARGS> runs_of(const std::string& sub_command, const std::string& action) const {
    std::vector<ARGS> found;
    for (const SUBSTITUTE_COMMAND& run : read_vboxmanage_commands(home_)) {
      // The arguments are -q, the sub-command, the machine and the action, so the action is at
      // index 3. Shorter runs such as a plain listing of the version are ruled out before that
      // index is read.
      if (run.args.size() > 3 && run.args[1] == sub_command && run.args[3] == action) {
        found.push_back(run.args);
      }
    }
    return found;
  }
  void expect_no_syntax_errors() const {
    // On failure the message shows the log itself, so the rejected command line can be read from
    // the test output.
    EXPECT_FALSE(file_exists((home_ + "/vboxmanage_syntax_errors.log").c_str()))
        << file_text(home_ + "/vboxmanage_syntax_errors.log");
  }

  TEMP_DIR root_{"hw_snapsub_"};
  std::string home_;
  std::string slot_;
  SCOPED_ENVIRONMENT_VARIABLE path_;
  SCOPED_ENVIRONMENT_VARIABLE user_home_;
  SCOPED_ENVIRONMENT_VARIABLE script_;
  SCOPED_WORKING_DIRECTORY in_slot_;
  FAKE_CLOCK clock_;
  FAKE_HYPERVISOR_RUNTIME runtime_;
  vboxmanage::VBOX_VM vm_;
};

TEST_F(SnapshotSubstituteTest, TakePruneAndRestoreOnAStoppedMachine) {
  create_machine();
  // The elapsed seconds become the snapshot names, here quarn_100 to quarn_300, and each new
  // snapshot becomes the current one.
  for (double elapsed : {100.0, 200.0, 300.0}) ASSERT_EQ(vm_.take_snapshot(elapsed), 0);
  const std::string list = snapshot_list();
  const std::vector<std::string> uuids = listed_uuids(list);
  ASSERT_EQ(uuids.size(), 3u) << list;
  // The asterisk after the UUID marks the current snapshot, which is the one taken last.
  EXPECT_NE(list.find("quarn_300 (UUID: " + uuids[2] + ") *"), std::string::npos) << list;

  // With false the current snapshot survives; with true, further down, it is deleted as well.
  ASSERT_EQ(vm_.prune_snapshots(false), 0);
  // All but the current one, from the end of the list.
  EXPECT_EQ(runs_of("snapshot", "delete"),
            (std::vector<ARGS>{{"-q", "snapshot", "quarn_snap", "delete", uuids[1]},
                               {"-q", "snapshot", "quarn_snap", "delete", uuids[0]}}));
  EXPECT_EQ(listed_uuids(snapshot_list()), std::vector<std::string>{uuids[2]});

  EXPECT_EQ(vm_.restore_current_snapshot(), 0);
  EXPECT_EQ(runs_of("snapshot", "restorecurrent").size(), 1u);

  ASSERT_EQ(vm_.prune_snapshots(true), 0);
  EXPECT_NE(snapshot_list().find("does not have any snapshots"), std::string::npos);
  // Having no snapshots counts as success, so pruning can be repeated.
  EXPECT_EQ(vm_.prune_snapshots(true), 0);  // nothing left to delete
  expect_no_syntax_errors();
}

TEST_F(SnapshotSubstituteTest, SessionLockOnTakeIsRetriedUntilItClears) {
  create_machine();
  // The first two attempts fail with the session code and the third succeeds, which is why exactly
  // the pauses 1 and 2 are expected.
  faults_are("fail snapshot:take 2 0x80BB0007\n");
  EXPECT_EQ(vm_.take_snapshot(5), 0);
  EXPECT_EQ(clock_.sleeps(), (std::vector<double>{1, 2}));
  EXPECT_EQ(listed_uuids(snapshot_list()).size(), 1u);
}

TEST_F(SnapshotSubstituteTest, RunningMachineSnapshotScreenshotNetworkAndThrottles) {
  create_machine();
  // The two numbers after net are the byte counters that are read back below as 1000 sent and 2000
  // received. The script is written before the machine starts.
  std::ofstream(home_ + "/guest_script") << "0 guestlog booting\n0 net 1000 2000\n";
  ASSERT_EQ(
      substitute("bandwidthctl 'quarn_snap' add 'quarn_snap_net' --type network --limit 1024G "),
      0);
  ASSERT_EQ(vm_.start_vm(), 0);
  // The active flag is checked only after a poll has looked at the started machine.
  ASSERT_EQ(vm_.poll_state(false), 0);
  ASSERT_TRUE(vm_.vm_active);

  EXPECT_EQ(vm_.take_snapshot(60), 0);
  EXPECT_EQ(listed_uuids(snapshot_list()).size(), 1u);

  ASSERT_EQ(vm_.take_screenshot(), 0);
  const std::string png = file_text(slot_ + "/vbox_screenshot.png");
  // The first four bytes of the PNG signature show that an image was written, not an error text.
  EXPECT_EQ(png.substr(0, 4), "\x89PNG");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(vm_.log_screenshot(), 0);
  const std::string dump = ::testing::internal::GetCapturedStderr();
  // log_screenshot works on the file that take_screenshot left in the slot directory, so the
  // digest must match the bytes read from it above.
  EXPECT_NE(dump.find("MD5 Signature: " + md5_string(png) + "\nData: "), std::string::npos) << dump;

  // What the switch must avoid: the running machine refuses modifyvm.
  std::string command = "modifyvm 'quarn_snap' --cableconnected1 off ";
  std::string output;
  EXPECT_EQ(run_vboxmanage(command, output, "probe", false, false, 45, false, real_command_runner(),
                           clock_),
            VBOX_SESSION_LOCKED);
  // A refused modifyvm would give the session code, which is retried after a pause. An unchanged
  // number of pauses after switching off and on again therefore shows that the running machine was
  // not sent down that route.
  const size_t sleeps_before = clock_.sleeps().size();
  EXPECT_EQ(vm_.set_network_access(false), 0);
  EXPECT_TRUE(vm_.network_disabled);
  EXPECT_NE(machine_info().find("cableconnected1=\"off\""), std::string::npos);
  EXPECT_EQ(vm_.set_network_access(true), 0);
  EXPECT_NE(machine_info().find("cableconnected1=\"on\""), std::string::npos);
  EXPECT_EQ(clock_.sleeps().size(), sleeps_before);  // no retries

  double sent = 0, received = 0;
  EXPECT_EQ(vm_.read_bytes_sent(sent), 0);
  EXPECT_EQ(vm_.read_bytes_received(received), 0);
  EXPECT_DOUBLE_EQ(sent, 1000);
  EXPECT_DOUBLE_EQ(received, 2000);

  EXPECT_EQ(vm_.set_cpu_cap(50), 0);
  EXPECT_NE(machine_info().find("cpuexecutioncap=50"), std::string::npos);
  EXPECT_EQ(vm_.set_network_limit(512), 0);
  EXPECT_EQ(vm_.set_network_limit(0), 0);

  EXPECT_EQ(vm_.power_off(), 0);
  // The id is cleared by hand after the power-off, so the fixture's destructor does not send a
  // second one.
  vm_.vm_process_id = 0;
  // A stopped machine takes the cable change through modifyvm.
  EXPECT_EQ(vm_.set_network_access(false), 0);
  EXPECT_NE(machine_info().find("cableconnected1=\"off\""), std::string::npos);
  expect_no_syntax_errors();
}

// It adds nothing to the base fixture and only gives the host tests a suite name of their own.
class HostDiscoverySubstituteTest : public SnapshotSubstituteTest {};

TEST_F(HostDiscoverySubstituteTest, VersionHostCheckExtensionPackAndInterfaces) {
  std::string version, banner;
  // No fault file has been written yet, so this first half runs against the substitute's own
  // defaults.
  ASSERT_EQ(query_vbox_version(version, banner, real_command_runner(), clock_), 0);
  EXPECT_EQ(version, "7.0.14");
  std::string message;
  EXPECT_TRUE(vm_.check_host_ready(message));
  EXPECT_TRUE(vm_.has_extension_pack());
  std::string name;
  EXPECT_EQ(vm_.find_default_interface(name), 0);
  EXPECT_EQ(name, "eth0");

  // The build suffix is cut from the version: 6.1.50r161033 is reported as 6.1.50, and the banner
  // carries the short form too.
  faults_are("version 6.1.50r161033\nextpack novrde\nbridgedifs wlan0 eth1\n");
  ASSERT_EQ(query_vbox_version(version, banner, real_command_runner(), clock_), 0);
  EXPECT_EQ(version, "6.1.50");
  EXPECT_EQ(banner, "VirtualBox VboxManage Interface (Version: 6.1.50)");
  // This pack is installed but marked novrde, which is not enough to count as present.
  EXPECT_FALSE(vm_.has_extension_pack());
  // With several interfaces listed the first one is taken, here wlan0 and not eth1.
  EXPECT_EQ(vm_.find_default_interface(name), 0);
  EXPECT_EQ(name, "wlan0");

  faults_are("extpack absent\nbridgedifs none\nwarn kernel\n");
  EXPECT_FALSE(vm_.has_extension_pack());
  EXPECT_EQ(vm_.find_default_interface(name), ERR_NOT_FOUND);
  ::testing::internal::CaptureStderr();
  // The captured log is thrown away; only the returned message matters in this check.
  EXPECT_FALSE(vm_.check_host_ready(message));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(message, "Please update/recompile VirtualBox kernel drivers.");

  faults_are("warn deps\n");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(vm_.check_host_ready(message));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(message, "Please update/reinstall VirtualBox");
  expect_no_syntax_errors();
}

TEST_F(HostDiscoverySubstituteTest, GuestAdditionsOnlyWhenTheFileExists) {
  // The content is irrelevant; what counts is that a file exists at the reported path.
  const std::string iso = root_.write("VBoxGuestAdditions.iso", "iso");
  faults_are("guest_additions " + iso + "\n");
  std::string path;
  EXPECT_EQ(vm_.find_guest_additions(path), 0);
  EXPECT_EQ(path, iso);
  faults_are("guest_additions none\n");
  EXPECT_EQ(vm_.find_guest_additions(path), ERR_NOT_FOUND);
  // The path found before must not remain in the output after a failure, or a caller could go on
  // using the old file.
  EXPECT_EQ(path, "");
  // Here a path is reported but nothing exists there, which gives the same result as no path at
  // all.
  faults_are("guest_additions " + root_.file("missing.iso") + "\n");
  EXPECT_EQ(vm_.find_guest_additions(path), ERR_NOT_FOUND);
}

TEST_F(HostDiscoverySubstituteTest, PreparesTheEnvironmentAgainstTheSubstitute) {
  if (file_exists("/usr/bin/VBoxManage") || file_exists("/usr/local/bin/VBoxManage")) {
    GTEST_SKIP() << "an installed VirtualBox would come first on PATH";
  }
  TASK_INIT_DATA& init = runtime_.init_data;
  const std::string project = root_.make_subdir("project");
  // The project directory is a fixed-size array in the runtime's data, so its own size bounds the
  // copy. The scratch path expected below is built from it.
  copy_bounded(init.project_dir, project.c_str(), sizeof init.project_dir);
  init.using_sandbox = false;
  const std::string iso = root_.write("additions.iso", "iso");
  faults_are("guest_additions " + iso + "\n");

  EXPECT_EQ(vm_.prepare_host_environment(), 0);
  EXPECT_EQ(vm_.vbox_user_home, home_);
  EXPECT_EQ(vm_.vbox_version, "7.0.14");
  EXPECT_EQ(vm_.scratch_path, project + "/scratch");
  EXPECT_EQ(vm_.guest_additions_iso, iso);
  expect_no_syntax_errors();
}

}  // namespace

#endif  // HW_VBOXMANAGE_SUBSTITUTE
