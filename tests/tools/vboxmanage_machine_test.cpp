// The VBoxManage substitute's machine commands, driven through its command
// line: createvm, modifyvm, showvminfo, registervm, unregistervm, the
// command log, and command lines the real tool rejects.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "tests/tools/vboxmanage_fixture.h"

namespace {

using MachineCommands = VBoxManageTest;

// The paths are checked against the slot because the settings file must land in a folder named
// after the machine below the base folder. info() and list then show that the registration
// outlives the createvm process.
TEST_F(MachineCommands, CreateMakesTheSettingsFileInTheBaseFolderAndRegisters) {
  SUBSTITUTE_RUN run = vbm(
      {"createvm", "--name", "vm", "--basefolder", slot, "--ostype", "Ubuntu_64", "--register"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Virtual machine 'vm' is created and registered."), std::string::npos);
  EXPECT_NE(run.out.find("Settings file: '" + slot + "/vm/vm.vbox'"), std::string::npos);
  EXPECT_TRUE(exists(slot + "/vm/vm.vbox"));
  EXPECT_EQ(info("vm", "name"), "vm");
  EXPECT_EQ(info("vm", "ostype"), "Ubuntu (64-bit)");
  EXPECT_EQ(info("vm", "CfgFile"), slot + "/vm/vm.vbox");
  EXPECT_EQ(state(), "poweroff");
  EXPECT_NE(vbm({"list", "vms"}).out.find("\"vm\" {"), std::string::npos);

  // The very same command again. The refusal is about the settings file that is already on disk,
  // not about the registered name.
  SUBSTITUTE_RUN again = vbm(
      {"createvm", "--name", "vm", "--basefolder", slot, "--ostype", "Ubuntu_64", "--register"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("VBoxManage: error: Machine settings file '" + slot +
                           "/vm/vm.vbox' already exists"),
            std::string::npos);
  EXPECT_NE(again.err.find("VBOX_E_FILE_ERROR (0x80bb0004)"), std::string::npos);
}

// Each modifyvm is a process of its own, so the later showvminfo sees only what was stored.
TEST_F(MachineCommands, ModifyvmSettingsPersistAndShowMachineReadable) {
  create_machine();
  ASSERT_EQ(
      vbm({"modifyvm", "vm", "--memory", "2048", "--cpus", "2", "--acpi", "on", "--ioapic", "off"})
          .status,
      0);
  ASSERT_EQ(
      vbm({"modifyvm", "vm", "--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"})
          .status,
      0);
  // The first field, the rule's name, is empty. The substitute makes one from protocol, host port
  // and guest port: tcp, 8080 and 80 give tcp_8080_80.
  ASSERT_EQ(vbm({"modifyvm", "vm", "--natpf1", ",tcp,127.0.0.1,8080,,80"}).status, 0);
  ASSERT_EQ(vbm({"modifyvm", "vm", "--boot1", "disk", "--boot2", "dvd", "--boot3", "none",
                 "--boot4", "none"})
                .status,
            0);
  SUBSTITUTE_RUN run = vbm({"showvminfo", "vm", "--machinereadable"});
  // Numbers unquoted, strings quoted, as the real tool prints them.
  EXPECT_NE(run.out.find("\nmemory=2048\n"), std::string::npos);
  // The line breaks around the text tie it to a whole line, so neither a longer key ending in cpus
  // nor a value such as 20 can match.
  EXPECT_NE(run.out.find("\ncpus=2\n"), std::string::npos);
  EXPECT_NE(run.out.find("\nioapic=\"off\"\n"), std::string::npos);
  EXPECT_NE(run.out.find("\ncableconnected1=\"off\"\n"), std::string::npos);
  EXPECT_NE(run.out.find("\nboot1=\"disk\"\n"), std::string::npos);
  EXPECT_NE(run.out.find("Forwarding(0)=\"tcp_8080_80,tcp,127.0.0.1,8080,,80\""),
            std::string::npos);
  // This adapter was never configured; it must be listed all the same.
  EXPECT_NE(run.out.find("\nnic2=\"none\"\n"), std::string::npos);

  // Name and guest port differ from the first rule, so the clash can only come from the host
  // address and port 8080.
  SUBSTITUTE_RUN same_port = vbm({"modifyvm", "vm", "--natpf1", "web,tcp,127.0.0.1,8080,,81"});
  EXPECT_EQ(same_port.status, 1);
  EXPECT_NE(same_port.err.find("A NAT rule for this host port and this host IP already exists"),
            std::string::npos);
  // Deleting takes the generated name, which shows that it is stored as a real name and not just
  // printed.
  EXPECT_EQ(vbm({"modifyvm", "vm", "--natpf1", "delete", "tcp_8080_80"}).status, 0);
  EXPECT_EQ(info("vm", "Forwarding(0)"), "");
}

TEST_F(MachineCommands, ModifyvmAppliesAllOptionsOrNone) {
  create_machine();
  // The memory value is valid and comes first, so a tool that applied options one by one would
  // have stored 512 before it failed on the adapter.
  SUBSTITUTE_RUN run = vbm({"modifyvm", "vm", "--memory", "512", "--nic1", "wireless"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Invalid type 'wireless' specfied for NIC 1"), std::string::npos);
  // 128 is the memory size the machine had before the command.
  EXPECT_EQ(info("vm", "memory"), "128");
}

TEST_F(MachineCommands, HostileValuesArriveAsOneArgumentAndRoundTrip) {
  create_machine();
  // Mixes quotes, a backslash, shell substitutions, a word with a leading dash, a line break, a
  // control byte and a UTF-8 letter. If a shell ever saw the value, it would create the file
  // canary.
  const std::string hostile = "say \"hi\" \\ $(touch canary) `id`; -rf\nsecond line \x01 \xc3\xa9";
  ASSERT_EQ(vbm({"modifyvm", "vm", "--description", hostile}).status, 0);
  // Read before showvminfo runs, so that the last recorded command is still the modifyvm.
  std::vector<SUBSTITUTE_COMMAND> commands = read_vboxmanage_commands(home);
  ASSERT_FALSE(commands.empty());
  const SUBSTITUTE_COMMAND& last = commands.back();
  // The five are -q, modifyvm, vm, --description and the value, which puts the value at index 4.
  // The check must be fatal, as the next line indexes into the list.
  ASSERT_EQ(last.args.size(), 5u);
  EXPECT_EQ(last.args[4], hostile);
  // The working directory is the slot, so a canary made by a shell would land where the last check
  // looks for it.
  EXPECT_EQ(last.cwd, slot);
  // Machine-readable output escapes quotes and backslashes only.
  SUBSTITUTE_RUN run = vbm({"showvminfo", "vm", "--machinereadable"});
  // The line break inside the value is printed as it is, so one value can spread over several
  // lines and the output cannot simply be split by line.
  EXPECT_NE(run.out.find("description=\"say \\\"hi\\\" \\\\ $(touch canary) `id`; -rf\nsecond line "
                         "\x01 \xc3\xa9\""),
            std::string::npos);
  EXPECT_FALSE(exists(slot + "/canary"));
}

TEST_F(MachineCommands, UnknownMachineIsObjectNotFound) {
  SUBSTITUTE_RUN run = vbm({"showvminfo", "ghost", "--machinereadable"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("VBoxManage: error: Could not find a registered machine named 'ghost'"),
            std::string::npos);
  EXPECT_NE(run.err.find("VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"), std::string::npos);
  // Nothing may reach stdout on failure, so that a caller parsing it never sees half a machine.
  EXPECT_EQ(run.out, "");
}

TEST_F(MachineCommands, SettingsFileLeftInTheSlotRegistersAgainWithItsConfiguration) {
  std::string uuid = create_machine();
  ASSERT_EQ(vbm({"modifyvm", "vm", "--memory", "777"}).status, 0);
  // Without --delete the settings file stays on disk, and the rest of the test depends on it.
  ASSERT_EQ(vbm({"unregistervm", "vm"}).status, 0);
  EXPECT_EQ(vbm({"showvminfo", "vm"}).status, 1);
  ASSERT_TRUE(exists(slot + "/vm/vm.vbox"));

  SUBSTITUTE_RUN run = vbm({"registervm", slot + "/vm/vm.vbox"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  // The same UUID shows that the machine came back from its file and was not created anew.
  EXPECT_EQ(info("vm", "UUID"), uuid);
  EXPECT_EQ(info("vm", "memory"), "777");
  EXPECT_EQ(info("vm", "SharedFolderNameMachineMapping1"), "shared");

  // Two different refusals: a machine that is already registered gets its own result code, a
  // missing file gets the general failure.
  SUBSTITUTE_RUN twice = vbm({"registervm", slot + "/vm/vm.vbox"});
  EXPECT_EQ(twice.status, 1);
  EXPECT_NE(twice.err.find("(0x80bb000c)"), std::string::npos);
  SUBSTITUTE_RUN missing = vbm({"registervm", slot + "/nothing.vbox"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("NS_ERROR_FAILURE (0x80004005)"), std::string::npos);
}

TEST_F(MachineCommands, UnregisterWithDeleteRemovesTheMachineFolder) {
  create_machine();
  ASSERT_EQ(vbm({"unregistervm", "vm", "--delete"}).status, 0);
  EXPECT_FALSE(exists(slot + "/vm/vm.vbox"));
  // The folder has to go as well as the file in it; the empty list below shows that the
  // registration is gone too.
  EXPECT_FALSE(exists(slot + "/vm"));
  EXPECT_EQ(vbm({"list", "vms"}).out, "");
}

// Command lines the real tool refuses fail here too, and are recorded.
TEST_F(MachineCommands, InvalidCommandLinesFailLikeTheRealTool) {
  // The machine has to exist, or the commands that name it could fail for that reason and not for
  // their syntax.
  create_machine();
  struct CASE {
    std::vector<std::string> args;
    // The bad modifyvm lines end with 1, the other commands here with 2.
    int status;
    const char* error;
  } cases[] = {
      {{"frobnicate"}, 2, "VBoxManage: error: Invalid command 'frobnicate'"},
      {{"modifyvm", "vm", "--memroy", "64"}, 1, "VBoxManage: error: Unknown option: --memroy"},
      {{"modifyvm", "vm", "--acpi", "maybe"}, 1, "Invalid --acpi argument 'maybe'"},
      {{"modifyvm", "vm", "--nic9", "nat"}, 1, "Invalid NIC number 9"},
      {{"createvm", "--basefolder", "/tmp"}, 2, "Parameter --name is required"},
      {{"showvminfo", "vm", "--machinereadble"}, 2, "Unknown option: --machinereadble"},
      {{"controlvm", "vm", "pauze"}, 2, "Invalid parameter 'pauze'"},
      {{"snapshot", "vm", "tak", "x"}, 2, "Invalid parameter 'tak'"},
      {{"storagectl", "vm", "--name", "c", "--add", "floppydisk"},
       2,
       "Invalid --add argument 'floppydisk'"},
      {{"list", "hostinfos"}, 2, "Unknown subcommand \"hostinfos\""},
      {{"bandwidthctl", "vm", "add", "g", "--type", "network"}, 2, "Limit not specified"},
      {{"sharedfolder", "add", "vm", "--name", "a b", "--hostpath", "/tmp"},
       2,
       "Invalid shared folder name"},
      {{"startvm", "vm", "--typ", "headless"}, 2, "Unknown option: --typ"},
  };
  for (const CASE& c : cases) {
    SUBSTITUTE_RUN run = vbm(c.args);
    EXPECT_EQ(run.status, c.status) << c.args[0] << " " << c.args.back();
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("(0x"), std::string::npos)
        << "a syntax error carries no result code: " << run.err;
  }
  // Neither the misspelt startvm nor the misspelt controlvm may have had an effect on the machine.
  EXPECT_EQ(state(), "poweroff");
  std::string log = read(home + "/vboxmanage_syntax_errors.log");
  // The record holds the arguments as they were passed, with the leading -q that is put before the
  // command.
  EXPECT_NE(log.find("\"args\":[\"-q\",\"modifyvm\",\"vm\",\"--memroy\",\"64\"]"),
            std::string::npos)
      << log;
}

// The exit statuses are not looked at. A rejected line would show by creating the syntax error
// log, and three of the values are read back as well.
TEST_F(MachineCommands, ValidCommandLinesLeaveNoSyntaxRecord) {
  create_machine();
  vbm({"modifyvm",    "vm",       "--usb",         "off",      "--uart1",    "off",     "--uart2",
       "off",         "--lpt1",   "off",           "--lpt2",   "off",        "--audio", "none",
       "--clipboard", "disabled", "--draganddrop", "disabled", "--hwvirtex", "off"});
  // The port comes back as four lower-case hex digits with the interrupt after a comma: 0x3F8 and
  // 4 become 0x03f8,4.
  vbm({"modifyvm", "vm", "--uart1", "0x3F8", "4"});
  vbm({"modifyvm", "vm", "--vrde", "on", "--vrdeextpack", "default", "--vrdeauthlibrary", "default",
       "--vrdeauthtype", "null", "--vrdeport", "5901", "--vrdeaddress", "127.0.0.1"});
  // Option and value share one argument here. The split is at the first equals sign, so the value
  // keeps its own: one=two.
  vbm({"modifyvm", "vm", "--description=one=two"});
  EXPECT_FALSE(exists(home + "/vboxmanage_syntax_errors.log"))
      << read(home + "/vboxmanage_syntax_errors.log");
  EXPECT_EQ(info("vm", "uart1"), "0x03f8,4");
  EXPECT_EQ(info("vm", "vrdeaddress"), "127.0.0.1");
  EXPECT_EQ(info("vm", "description"), "one=two");
}

TEST_F(MachineCommands, ClipboardOptionFollowsTheVersionPersonality) {
  create_machine();
  // Set after the machine is created, so only the commands below run as this version. The test
  // above uses the old option name without a version set.
  fault("version 6.1.2r135662");
  SUBSTITUTE_RUN old = vbm({"modifyvm", "vm", "--clipboard", "disabled"});
  EXPECT_EQ(old.status, 1);
  EXPECT_NE(old.err.find("Unknown option: --clipboard"), std::string::npos);
  EXPECT_EQ(vbm({"modifyvm", "vm", "--clipboard-mode", "disabled"}).status, 0);
}

// Runs at the same time take turns on the state: no change is lost.
TEST_F(MachineCommands, ConcurrentRunsLoseNoChange) {
  create_machine();
  std::vector<std::thread> runs;
  // The full size is set up front and each thread writes only its own two places, thread 3 for
  // example 3 and 11, so no lock is needed. The -1 would show a command that never ran.
  std::vector<int> statuses(16, -1);
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because all threads are joined before the test ends.
    runs.emplace_back([&, i] {
      std::string n = std::to_string(i);
      statuses[static_cast<size_t>(i)] =
          vbm({"sharedfolder", "add", "vm", "--name", "f" + n, "--hostpath", "/tmp/f" + n}).status;
      statuses[static_cast<size_t>(8 + i)] =
          vbm({"createvm", "--name", "other" + n, "--basefolder", slot, "--register"}).status;
    });
  }
  for (std::thread& run : runs) run.join();
  for (int status : statuses) EXPECT_EQ(status, 0);
  SUBSTITUTE_RUN info_run = vbm({"showvminfo", "vm", "--machinereadable"});
  for (int i = 0; i < 8; ++i) {
    // The search leaves out the mapping number in front of the equals sign, since the order in
    // which the threads add their folders is open.
    EXPECT_NE(info_run.out.find("=\"f" + std::to_string(i) + "\"\n"), std::string::npos) << i;
    EXPECT_NE(vbm({"list", "vms"}).out.find("\"other" + std::to_string(i) + "\""),
              std::string::npos)
        << i;
  }
}

TEST_F(MachineCommands, CommandLogRecordsTheLocaleEnvironment) {
  // An entry with an equals sign sets the variable, a bare name removes it.
  vbm({"list", "vms"}, {"LC_ALL", "LC_MESSAGES=C", "LC_CTYPE=de_DE.UTF-8", "LANGUAGE"});
  std::vector<SUBSTITUTE_COMMAND> commands = read_vboxmanage_commands(home);
  // This test creates no machine, so the list command must be the only one on record.
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].line(), "-q list vms");
  EXPECT_EQ(commands[0].env["LC_MESSAGES"], std::optional<std::string>("C"));
  EXPECT_EQ(commands[0].env["LC_CTYPE"], std::optional<std::string>("de_DE.UTF-8"));
  // A removed variable is recorded as having no value, which is different from an empty one.
  EXPECT_EQ(commands[0].env["LC_ALL"], std::nullopt);
  EXPECT_EQ(commands[0].env["LANGUAGE"], std::nullopt);
}

}  // namespace

namespace {

// Without VBOX_USER_HOME the substitute keeps its machines in a home of its
// own, never in a real VirtualBox's, even where that home exists.
TEST(SubstituteHome, WithoutVboxUserHomeARealVirtualBoxsHomeIsNeverTouched) {
  TEMP_DIR user("vbm_user_");
  const std::string real_home = user.path() + "/.VirtualBox";
  // This folder is made by hand and left empty, so whatever is found in it at the end was put
  // there by the substitute.
  ASSERT_EQ(mkdir(real_home.c_str(), 0755), 0);
  struct {
    std::string data_home;  // XDG_DATA_HOME; empty: unset
    std::string expected;   // where the state goes
  } cases[] = {
      {"", user.path() + "/.local/share/hyperwarden-vboxmanage"},
      {user.path() + "/data", user.path() + "/data/hyperwarden-vboxmanage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    std::vector<std::string> env = {"VBOX_USER_HOME", "HOME=" + user.path()};
    // The bare name removes the variable, so a value from the environment of the test run cannot
    // decide where the state goes.
    env.push_back(c.data_home.empty() ? "XDG_DATA_HOME" : "XDG_DATA_HOME=" + c.data_home);
    SUBSTITUTE_RUN run = run_vboxmanage_substitute(
        "", {"createvm", "--name", "vm", "--basefolder", user.path() + "/vms", "--register"},
        user.path(), env);
    EXPECT_EQ(run.status, 0) << run.err;
    // A second process has to find the machine, so the state must really have been stored and
    // found again under the same environment.
    SUBSTITUTE_RUN listed = run_vboxmanage_substitute("", {"list", "vms"}, user.path(), env);
    EXPECT_NE(listed.out.find("\"vm\""), std::string::npos) << listed.out;
    struct stat info {};
    EXPECT_EQ(stat((c.expected + "/vboxmanage_state").c_str(), &info), 0);
    // Both cases use the same name and base folder. If the settings file stayed, the second
    // createvm would be refused.
    run_vboxmanage_substitute("", {"unregistervm", "vm", "--delete"}, user.path(), env);
  }
  EXPECT_TRUE(std::filesystem::is_empty(real_home));
  struct stat info {};
  // The newer place of a VirtualBox home must not have been created either.
  EXPECT_NE(stat((user.path() + "/.config/VirtualBox").c_str(), &info), 0);
}

}  // namespace
