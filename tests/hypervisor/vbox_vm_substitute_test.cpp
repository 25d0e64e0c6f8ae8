// VBOX_VM against the VirtualBox substitute (tools/vboxmanage), run through
// the real shell: the substitute is first on PATH, VBOX_USER_HOME is a
// temporary directory, the slot is another. The machine's whole life, a
// settings file left in the slot, a disk held by a stale machine, the retry
// rules against injected faults, a hung command killed at its limit,
// hostile values, and English messages on a German host.
//
// Pauses run on a clock that records every sleep and serves it at a
// twentieth of its length, so that the waits of start and stop stay short
// while the VM process of the substitute keeps its real pace.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hypervisor/vbox_vm.h"
#include "hypervisor/vboxmanage_runner.h"
#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "tests/support/fake_hypervisor_runtime.h"
#include "tests/support/scoped_process_state.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vboxmanage_substitute.h"

#ifdef HW_VBOXMANAGE_SUBSTITUTE

namespace {

using ARGS = std::vector<std::string>;

// Drives VBOX_VM through real commands answered by the substitute, then checks the files in the
// slot, the recorded commands and the state the substitute reports. The fixture makes the folders,
// links the substitute as VBoxManage and sets the environment and working directory before any
// command runs. Tests often change the machine through vm_ and ask the substitute separately, so a
// wrong field in vm_ cannot confirm itself. Faults are added to home_ before the call that must
// meet them. The clock here records pauses and shortens them, and vm_ and the direct commands
// share it.
class QUICK_CLOCK : public CLOCK {
 public:
  // Used by both now and sleep, which must agree: a sleep of 10 takes half a real second, and now
  // moves on by 10. Scaling just one of them would make waits measured with now end too early or
  // too late.
  static constexpr double kSpeed = 20;
  QUICK_CLOCK() : start_(std::chrono::steady_clock::now()) {}
  // Based on the steady clock, so a change of the host's time cannot move it backwards. The large
  // base makes the result look like a time of day in seconds since 1970.
  double now() override {
    std::chrono::duration<double> real = std::chrono::steady_clock::now() - start_;
    return 1.6e9 + real.count() * kSpeed;
  }
  // The requested length is recorded, not the shortened one, so tests can compare with the pauses
  // of the retry rule. A pause of zero or less is recorded too but does not block.
  void sleep(double seconds) override {
    sleeps.push_back(seconds);
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds / kSpeed));
  }
  std::vector<double> sleeps;

 private:
  std::chrono::steady_clock::time_point start_;
};

// A file that cannot be opened reads as an empty string, which expect_no_syntax_errors relies on
// when no error log was written.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The order of the data members matters, because they are initialised in the order of declaration:
// root_ before the folders in it, the environment and working directory before vm_, and runtime_
// and clock_ before the vm_ that gets their addresses. Destruction runs in reverse, so vm_ goes
// first and root_ last.
class SubstituteTest : public ::testing::Test {
 protected:
  SubstituteTest()
      : home_(root_.make_subdir("vbox_home")),
        slot_(root_.make_subdir("slot")),
        bin_(root_.make_subdir("bin")),
        linked_(symlink(HW_VBOXMANAGE_SUBSTITUTE, (bin_ + "/VBoxManage").c_str()) == 0),
        path_("PATH", (bin_ + ":/usr/bin:/bin").c_str()),
        user_home_("VBOX_USER_HOME", home_.c_str()),
        script_("VBOXSIM_GUEST_SCRIPT", nullptr),
        in_slot_(slot_),
        vm_(nullptr, &clock_, &runtime_) {
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed link
    // is reported here and the test goes on.
    EXPECT_TRUE(linked_);
    TASK_INIT_DATA& init = runtime_.init_data;
    init.major_version = 8;
    init.slot = 4;
    strcpy(init.host_info.p_features, "fpu vmx sse2");
    vm_.machine_name = "quarn_substitute";
    vm_.machine_description = "substitute run";
    vm_.os_name = "Linux26_64";
    vm_.memory_size_mb = 256;
    vm_.cpu_count_text = "1";
    vm_.disk_image_file = "vm_image.vdi";
    vm_.vbox_version = "7.0.14";
    make_disk("vm_image.vdi");
  }
  // A VM process that a failed test left running ends by itself once the
  // temporary directory and its settings file are gone.
  ~SubstituteTest() override = default;

  void make_disk(const std::string& name) const {
    write_substitute_vdi(slot_ + "/" + name, std::string(4096, '\0'));
  }
  // One command straight to the substitute; its code.
  int substitute(const std::string& arguments, std::string* output = nullptr) {
    // Runs through the same run_vboxmanage as the product code and on the same clock_, so any
    // pause made here also lands in clock_.sleeps.
    std::string command = arguments;
    std::string text;
    int code = run_vboxmanage(command, text, "test setup", false, false, 45, false,
                              real_command_runner(), clock_);
    if (output) *output = text;
    return code;
  }
  std::vector<SUBSTITUTE_COMMAND> runs() const { return read_vboxmanage_commands(home_); }
  int runs_of(const std::string& sub_command) const {
    int n = 0;
    // args[0] is the -q option and the sub-command follows it; the size check keeps shorter
    // command lines from being read past their end.
    for (const SUBSTITUTE_COMMAND& run : runs())
      n += run.args.size() > 1 && run.args[1] == sub_command;
    return n;
  }
  // No command line the substitute could not parse.
  void expect_no_syntax_errors() const {
    std::string errors = read_text(home_ + "/vboxmanage_syntax_errors.log");
    EXPECT_EQ(errors, "") << errors;
  }
  // Asks the substitute instead of reading fields of vm_. A missing VMState line, as when the
  // query fails, gives an empty string.
  std::string state() {
    std::string output;
    substitute("showvminfo " + quote_value(vm_.machine_name) + " --machinereadable ", &output);
    size_t at = output.find("VMState=\"");
    if (at == std::string::npos) return "";
    // Skips the nine characters of VMState=" so that VMState="saved" yields saved, up to the
    // closing quote.
    at += 9;
    return output.substr(at, output.find('"', at) - at);
  }
  template <typename ACTION>
  std::string log_of(ACTION action) {
    ::testing::internal::CaptureStderr();
    // GoogleTest allows one stderr capture at a time, so an action must not call log_of itself. An
    // ASSERT inside the action leaves just the lambda, and the capture is still closed below.
    action();
    return ::testing::internal::GetCapturedStderr();
  }

  TEMP_DIR root_{"hw_substitute_"};
  std::string home_;
  std::string slot_;
  std::string bin_;
  bool linked_;
  SCOPED_ENVIRONMENT_VARIABLE path_;
  SCOPED_ENVIRONMENT_VARIABLE user_home_;
  SCOPED_ENVIRONMENT_VARIABLE script_;
  SCOPED_WORKING_DIRECTORY in_slot_;
  FAKE_HYPERVISOR_RUNTIME runtime_;
  QUICK_CLOCK clock_;
  vboxmanage::VBOX_VM vm_;
};

TEST_F(SubstituteTest, WholeLifeOfTheMachine) {
  vm_.enable_floppyio = true;
  vm_.floppy_image_file = "vm_floppy_4.img";
  vm_.enable_shared_directory = true;
  mkdir((slot_ + "/shared").c_str(), 0755);

  ASSERT_EQ(vm_.run(false), 0);
  // These two are checked before the first poll_state, so run itself must have set them.
  EXPECT_TRUE(vm_.start_confirmed);
  EXPECT_GT(vm_.vm_process_id, 0);
  EXPECT_TRUE(file_exists((slot_ + "/quarn_substitute/quarn_substitute.vbox").c_str()));

  ASSERT_EQ(vm_.poll_state(true), 0);
  EXPECT_TRUE(vm_.vm_active);
  EXPECT_FALSE(vm_.paused);
  EXPECT_TRUE(vm_.vm_log_tail.find("Process ID: ") != std::string::npos);

  ASSERT_EQ(vm_.pause_vm(), 0);
  // pause_vm is followed by a poll because the fields are checked as the poll reports them; a
  // paused machine still counts as active.
  ASSERT_EQ(vm_.poll_state(true), 0);
  EXPECT_TRUE(vm_.paused);
  EXPECT_TRUE(vm_.vm_active);
  ASSERT_EQ(vm_.resume_vm(), 0);
  ASSERT_EQ(vm_.poll_state(true), 0);
  EXPECT_FALSE(vm_.paused);

  // Stopping must clear vm_active without a further poll; the substitute is then asked whether the
  // state was really saved.
  ASSERT_EQ(vm_.save_and_stop(), 0);
  EXPECT_FALSE(vm_.vm_active);
  EXPECT_EQ(state(), "saved");

  // This start continues from the saved state, so the second stop has to use power_off to end in
  // poweroff.
  ASSERT_EQ(vm_.start_vm(), 0);
  ASSERT_EQ(vm_.poll_state(false), 0);
  EXPECT_TRUE(vm_.vm_active);
  ASSERT_EQ(vm_.power_off(), 0);
  EXPECT_FALSE(vm_.vm_active);
  EXPECT_EQ(state(), "poweroff");

  vm_.cleanup();
  EXPECT_EQ(vm_.is_vm_registered(), ERR_NOT_FOUND);
  EXPECT_FALSE(file_exists((slot_ + "/vm_image.vdi").c_str()));
  EXPECT_FALSE(file_exists((slot_ + "/vm_floppy_4.img").c_str()));
  expect_no_syntax_errors();
}

TEST_F(SubstituteTest, LogsDumpedAfterTheCleanUpStillShowTheMachinesLog) {
  ASSERT_EQ(vm_.run(false), 0);
  ASSERT_EQ(vm_.poll_state(false), 0);
  ASSERT_TRUE(vm_.vm_active);
  vm_.cleanup();
  // The test means something only if the log file is gone: the dump below then has to come from
  // text kept before the removal.
  ASSERT_FALSE(file_exists((slot_ + "/quarn_substitute/Logs/VBox.log").c_str()))
      << "the removal should delete the machine's logs";

  std::string dump = log_of([&] { vm_.write_hypervisor_logs(true); });
  const size_t section = dump.find("VM Execution Log:");
  ASSERT_NE(section, std::string::npos) << dump;
  // The search begins at the section heading, so a process id printed earlier in the dump does not
  // count.
  EXPECT_NE(dump.find("Process ID: ", section), std::string::npos) << dump;
}

TEST_F(SubstituteTest, SettingsFileLeftInTheSlotIsRegisteredAgain) {
  ASSERT_EQ(vm_.build_vm(), 0);
  // VirtualBox forgets the machine; its folder stays in the slot.
  ASSERT_EQ(substitute("unregistervm 'quarn_substitute' "), 0);
  ASSERT_EQ(vm_.is_vm_registered(), ERR_NOT_FOUND);

  // A second object knows nothing of the first one's work, as after a restart; it gets the name,
  // disk and version and must find the settings file by itself.
  vboxmanage::VBOX_VM next(nullptr, &clock_, &runtime_);
  next.machine_name = vm_.machine_name;
  next.disk_image_file = vm_.disk_image_file;
  next.vbox_version = vm_.vbox_version;
  // Taken before the run because build_vm has already used createvm; the count must not grow.
  int creates = runs_of("createvm");
  next.register_only = true;
  // With register_only, run returns ERR_FOPEN even though the registration worked, so success is
  // judged by the commands and by is_vm_registered.
  EXPECT_EQ(next.run(false), ERR_FOPEN);
  EXPECT_EQ(runs_of("registervm"), 1);
  EXPECT_EQ(runs_of("createvm"), creates);
  EXPECT_EQ(next.is_vm_registered(), 0);
  expect_no_syntax_errors();
}

TEST_F(SubstituteTest, DiskHeldByAStaleMachineIsFreedAndTheMachineCreated) {
  // A machine of an earlier run holds the task's disk.
  ASSERT_EQ(substitute("createvm --name 'quarn_old' --basefolder '" + slot_ +
                       "' --ostype 'Linux26_64' --register"),
            0);
  ASSERT_EQ(substitute("storagectl 'quarn_old' --name \"Hard Disk Controller\" --add 'ide' "
                       "--controller 'PIIX4' "),
            0);
  ASSERT_EQ(substitute("storageattach 'quarn_old' --storagectl \"Hard Disk Controller\" --port 0 "
                       "--device 0 --type hdd --medium '" +
                       slot_ + "/vm_image.vdi' "),
            0);
  // Proves that the setup took hold; without a held disk, the run below would pass without freeing
  // anything.
  ASSERT_TRUE(vm_.is_disk_registered());

  vm_.register_only = true;
  EXPECT_EQ(vm_.run(false), ERR_FOPEN);
  std::string output;
  substitute("list vms ", &output);
  EXPECT_EQ(output.find("quarn_old"), std::string::npos) << output;
  EXPECT_NE(output.find("quarn_substitute"), std::string::npos) << output;
  // Freed, not deleted, and attached to the new machine.
  EXPECT_TRUE(file_exists((slot_ + "/vm_image.vdi").c_str()));
  // The disk's own record names the machine that uses it, which shows the attachment from the
  // disk's side.
  substitute("showhdinfo '" + slot_ + "/vm_image.vdi' ", &output);
  EXPECT_NE(output.find("quarn_substitute"), std::string::npos) << output;
  expect_no_syntax_errors();
}

TEST_F(SubstituteTest, SessionLockIsRetriedWithDoublingPausesUntilItClears) {
  ASSERT_EQ(vm_.build_vm(), 0);
  // Drops the pauses that building the machine may have made, so the comparison below sees those
  // of one call.
  clock_.sleeps.clear();
  add_vboxmanage_fault(home_, "fail showvminfo 3 0x80BB0007");
  int before = runs_of("showvminfo");
  EXPECT_EQ(vm_.is_vm_registered(), 0);
  EXPECT_EQ(clock_.sleeps, (std::vector<double>{1, 2, 4}));
  // Three faults and the success that follows: the pauses 1, 2 and 4 stand between the four runs.
  EXPECT_EQ(runs_of("showvminfo") - before, 4);
}

TEST_F(SubstituteTest, UnreachableServiceIsTriedSixTimesWithTheNotesOnce) {
  mkdir((slot_ + "/quarn_substitute").c_str(), 0755);
  // The star keeps the fault in place for good, so the call can end only by giving up.
  add_vboxmanage_fault(home_, "fail registervm * CO_E_SERVER_EXEC_FAILURE");
  int result = 0;
  std::string log = log_of([&] { result = vm_.register_vm_file(); });
  EXPECT_EQ(result, VBOX_SERVICE_UNREACHABLE);
  EXPECT_EQ(runs_of("registervm"), 6);
  // Six tries have five gaps, and no pause follows the last one. The sum of 31 seconds takes about
  // 1.55 real seconds on this clock.
  EXPECT_EQ(clock_.sleeps, (std::vector<double>{1, 2, 4, 8, 16}));
  size_t first = log.find("Unable to communicate with VirtualBox.  VirtualBox may need to\n");
  ASSERT_NE(first, std::string::npos) << log;
  // Starting one character past the first hit finds a second copy if there is one, so the notes
  // must not be repeated with the tries.
  EXPECT_EQ(log.find("Unable to communicate with VirtualBox.  VirtualBox may need to\n", first + 1),
            std::string::npos);
  EXPECT_NE(log.find("\nNotes:\n\n"), std::string::npos);
}

TEST_F(SubstituteTest, HungCommandIsKilledAtItsLimitAndReleasesTheMachine) {
  ASSERT_EQ(vm_.run(false), 0);
  add_vboxmanage_fault(home_, "hang controlvm:pause 1");
  std::string command = "controlvm 'quarn_substitute' pause ";
  std::string output;
  // Real time is measured here, since clock_ runs twenty times too fast to judge how long the kill
  // took.
  auto start = std::chrono::steady_clock::now();
  int code = 0;
  log_of([&] {
    code = run_vboxmanage(command, output, "pause VM", true, false, 1, false, real_command_runner(),
                          clock_);
  });
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(code, ERR_TIMEOUT);
  // The limit passed is 1 second; the wider bound leaves room for a slow host but still rules out
  // the usual 45.
  EXPECT_LT(took.count(), 5);
  // The killed run held the machine's session; it is free again.
  EXPECT_EQ(vm_.pause_vm(), 0);
  ASSERT_EQ(vm_.poll_state(false), 0);
  EXPECT_TRUE(vm_.paused);
  // Ends the VM process, which would otherwise outlive the test for a while.
  EXPECT_EQ(vm_.power_off(), 0);
}

TEST_F(SubstituteTest, HostileValuesReachTheSubstituteUnchanged) {
  const std::string canary = slot_ + "/CANARY";
  // If the shell expanded any of this, the touch would leave CANARY in the slot, which is the
  // working directory. The description names the same file by its full path and adds a line break,
  // a backslash and a variable.
  vm_.machine_name = "quarn_$(touch CANARY) 'q' \"d\" `x`;y";
  vm_.machine_description = "wu \"; touch " + canary + "; \"\nsecond line \\ $HOME '";
  ASSERT_EQ(vm_.build_vm(), 0);
  EXPECT_EQ(vm_.is_vm_registered(), 0);
  bool described = false;
  for (const SUBSTITUTE_COMMAND& run : runs()) {
    // Comparing the whole argument list shows that the name and the description each arrived as
    // one argument, with nothing split, expanded or dropped.
    if (run.args ==
        ARGS{"-q", "modifyvm", vm_.machine_name, "--description", vm_.machine_description}) {
      described = true;
    }
  }
  EXPECT_TRUE(described);
  EXPECT_TRUE(
      file_exists((slot_ + "/" + vm_.machine_name + "/" + vm_.machine_name + ".vbox").c_str()));
  vm_.remove_vm(true);
  EXPECT_EQ(vm_.is_vm_registered(), ERR_NOT_FOUND);
  EXPECT_FALSE(file_exists(canary.c_str()));
  expect_no_syntax_errors();
}

TEST_F(SubstituteTest, MessagesStayEnglishOnAGermanHost) {
  SCOPED_ENVIRONMENT_VARIABLE all("LC_ALL", "de_DE.UTF-8");
  SCOPED_ENVIRONMENT_VARIABLE language("LANGUAGE", "de");
  add_vboxmanage_fault(home_, "translate on");
  std::string message;
  EXPECT_TRUE(vm_.check_host_ready(message)) << message;
  // back() on an empty vector is undefined, so the test must stop here if no command was recorded.
  ASSERT_FALSE(runs().empty());
  // Copied because runs() returns a temporary, and because looking up a map with [] needs an
  // object that can be changed.
  SUBSTITUTE_COMMAND last = runs().back();
  // LC_ALL overrides the other locale variables, but LANGUAGE can still choose the translation of
  // messages, so both German settings have to be dealt with.
  EXPECT_EQ(last.env["LC_ALL"], std::optional<std::string>(vboxmanage_locale()));
  EXPECT_EQ(last.env["LANG"], std::optional<std::string>(vboxmanage_locale()));
  EXPECT_EQ(last.env["LC_MESSAGES"], std::nullopt);
  EXPECT_EQ(last.env["LC_CTYPE"], std::nullopt);
  EXPECT_EQ(last.env["LANGUAGE"], std::nullopt);
}

}  // namespace

#endif
