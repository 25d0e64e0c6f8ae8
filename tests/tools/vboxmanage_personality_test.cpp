// The VBoxManage substitute's host personalities, against what real hosts
// print: the release (version text, extension pack, logo, syntax-error
// layout, option spellings), the distribution's launcher warning, the
// language chosen from the locale, the service that cannot be reached, and
// the failures that print no code but exit 1.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/tools/vboxmanage_fixture.h"

namespace {

using Personality = VBoxManageTest;

// Every line with its trailing blanks removed (samples lose them in print).
std::string trimmed_lines(const std::string& text) {
  // getline() drops each newline and the loop puts one back, so text without a final newline comes
  // out with one.
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    // "Edition:   " keeps its last character at index 7 and is cut from 8. On a blank line
    // find_last_not_of() gives npos, and npos + 1 wraps to 0, which clears the line.
    line.erase(line.find_last_not_of(" \t") + 1);
    out += line + "\n";
  }
  return out;
}

// Every locale variable unset, then the given ones set.
std::vector<std::string> locale(std::vector<std::string> settings) {
  // A bare name stands for a variable to unset. These come first so that a later setting of the
  // same name holds: locale({"LANG=C"}) yields ten entries, with "LANG" ahead of "LANG=C". Without
  // them the locale of the person running the tests would change the results.
  std::vector<std::string> env = {"LC_ALL",     "LC_MESSAGES", "LC_CTYPE", "LC_COLLATE", "LC_TIME",
                                  "LC_NUMERIC", "LC_MONETARY", "LANGUAGE", "LANG"};
  env.insert(env.end(), settings.begin(), settings.end());
  return env;
}

// Chooses the release through the environment and compares the whole version text, but only two
// lines of the pack list.
TEST_F(Personality, ReleaseChoosesVersionAndExtensionPack) {
  struct CASE {
    const char* personality;  // "" for the default host
    const char* version;
    const char* pack;
    const char* vrde;
  } cases[] = {
      {"", "7.0.14r161095\n", "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n",
       "VRDE Module:    VBoxVRDP\n"},
      {"6.1", "6.1.50r161033\n", "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n",
       "VRDE Module:    VBoxVRDP\n"},
      {"7.0", "7.0.14r161095\n", "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n",
       "VRDE Module:    VBoxVRDP\n"},
      {"7.1", "7.1.6r167084\n", "Pack no. 0:   Oracle VirtualBox Extension Pack\n",
       "VRDE Module:    VBoxVRDP\n"},
      {"7.2", "7.2.4r170995\n", "Pack no. 0:   Oracle VirtualBox Extension Pack\n",
       "VRDE Module:    VBoxVRDP\n"},
      {"7.2.6", "7.2.6r172322\n", "Pack no. 0:   Oracle VirtualBox Extension Pack\n",
       "VRDE Module:\n"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.personality);
    // A named case gives "VBOXSIM_PERSONALITY=7.1". The empty one gives the bare name, which
    // unsets the variable, so a value in the caller's environment cannot disturb the default case.
    std::vector<std::string> env = {std::string("VBOXSIM_PERSONALITY") +
                                    (*c.personality ? "=" : "") + c.personality};
    EXPECT_EQ(vbm({"--version"}, env).out, c.version);
    // Trimming lets "VRDE Module:\n" match a line that ends in blanks. The newline in the expected
    // text keeps it from matching a line that goes on to name a module.
    std::string packs = trimmed_lines(vbm({"list", "extpacks"}, env).out);
    EXPECT_NE(packs.find(c.pack), std::string::npos) << packs;
    EXPECT_NE(packs.find(c.vrde), std::string::npos) << packs;
  }
}

// Shows the same machine through three releases by rewriting the personality line, since the keys
// depend on the release playing and not on the one that created the machine.
TEST_F(Personality, MachineReadableKeysOfTheRelease) {
  create_machine();
  // second_line may span several lines. Ending it at "groups=" proves that no other key stands
  // between the name and the groups.
  struct CASE {
    const char* personality;
    const char* second_line;  // after name="vm"
  } cases[] = {{"6.1", "groups=\"/\"\n"},
               {"7.0", "encryption=\"disabled\"\ngroups="},
               {"7.1", "encryption=\"disabled\"\nplatformArchitecture=\"x86\"\ngroups="}};
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.personality);
    write(home + "/vboxmanage_faults.txt", std::string("personality ") + c.personality + "\n");
    SUBSTITUTE_RUN run = vbm({"showvminfo", "vm", "--machinereadable"});
    // rfind() with position 0 can match only at the start, so a result of 0 means "begins with".
    EXPECT_EQ(run.out.rfind(std::string("name=\"vm\"\n") + c.second_line, 0), 0u) << run.out;
  }
}

// Compares the whole list, so an added, missing or reordered line fails. From 7.2.4 to 7.2.6 the
// pack loses its RDP and encryption parts, and both module lines become empty.
TEST_F(Personality, ExtensionPacksOf72MatchTheFieldSamples) {
  fault("personality 7.2.4");
  EXPECT_EQ(trimmed_lines(vbm({"list", "extpacks"}).out),
            "Extension Packs: 1\n"
            "Pack no. 0:   Oracle VirtualBox Extension Pack\n"
            "Version:        7.2.4\n"
            "Revision:       170995\n"
            "Edition:\n"
            "Description:    Oracle Cloud Infrastructure integration, VirtualBox RDP, PXE ROM, "
            "Disk Encryption, full VM encryption.\n"
            "VRDE Module:    VBoxVRDP\n"
            "Crypto Module:  VBoxPuelCrypto\n"
            "Usable:         true\n"
            "Why unusable:\n");
  write(home + "/vboxmanage_faults.txt", "personality 7.2.6\n");
  EXPECT_EQ(trimmed_lines(vbm({"list", "extpacks"}).out),
            "Extension Packs: 1\n"
            "Pack no. 0:   Oracle VirtualBox Extension Pack\n"
            "Version:        7.2.6\n"
            "Revision:       172322\n"
            "Edition:\n"
            "Description:    Oracle Cloud Infrastructure integration, PXE ROM.\n"
            "VRDE Module:\n"
            "Crypto Module:\n"
            "Usable:         true\n"
            "Why unusable:\n");
  // The remote desktop property names no pack when none has the server.
  EXPECT_NE(trimmed_lines(vbm({"list", "systemproperties"}).out).find("Remote desktop ExtPack:\n"),
            std::string::npos);
  // With this line the pack must name VBoxVRDP, where personality 7.2.6 by itself leaves the
  // module empty.
  fault("extpack vrde");
  EXPECT_NE(vbm({"list", "extpacks"}).out.find("VRDE Module:    VBoxVRDP\n"), std::string::npos);
}

// Checks the two ends of standard error and leaves the usage text between them open. The 6.1 rows
// put the error last, after the usage; the 7.0 row puts it ahead of the usage.
TEST_F(Personality, UnknownOptionLayoutAndExitFollowTheRelease) {
  create_machine();
  // The status depends on the command as well as the release: in the 6.1 rows modifyvm exits with
  // 1 for an unknown option, while snapshot and createvm exit with 2.
  struct CASE {
    const char* personality;
    std::vector<std::string> args;
    int status;
    const char* starts;  // standard error begins with
    const char* ends;    // and ends with
  } cases[] = {
      {"6.1.2",
       {"modifyvm", "vm", "--clipboard", "bidirectional"},
       1,
       "Oracle VM VirtualBox Command Line Management Interface Version 6.1.2\n(C) 2005-2020 Oracle "
       "Corporation\n"
       "All rights reserved.\n\nUsage:",
       "VBoxManage: error: Unknown option: --clipboard\n"},
      {"6.1.2",
       {"snapshot", "vm", "list", "--bogus"},
       2,
       "Oracle VM VirtualBox",
       "VBoxManage: error: Unknown option: --bogus\n"},
      {"6.1",
       {"createvm"},
       2,
       "Oracle VM VirtualBox",
       "\nSyntax error: Parameter --name is required\n"},
      {"7.0",
       {"modifyvm", "vm", "--bogus", "1"},
       1,
       "Oracle VM VirtualBox Command Line Management Interface Version 7.0.14\n"
       "Copyright (C) 2005-2024 Oracle and/or its affiliates\n\nVBoxManage: error: Unknown option: "
       "--bogus\n\nUsage:",
       "\n"},
      {"7.1",
       {"modifyvm", "vm", "--bogus", "1"},
       1,
       "Oracle VirtualBox Command Line Management Interface Version 7.1.6\n",
       "\n"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(std::string(c.personality) + " " + c.args[0] + " " + c.args.back());
    write(home + "/vboxmanage_faults.txt", std::string("personality ") + c.personality + "\n");
    SUBSTITUTE_RUN run = vbm(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err.rfind(c.starts, 0), 0u) << run.err;
    std::string ends = c.ends;
    // Must stop the test when the output is too short: the subtraction below is unsigned and would
    // wrap, and substr() would throw.
    ASSERT_GE(run.err.size(), ends.size());
    EXPECT_EQ(run.err.substr(run.err.size() - ends.size()), ends) << run.err;
  }
  // 6.1.2 knows the new name only; 6.1.4 took the old one back.
  write(home + "/vboxmanage_faults.txt", "personality 6.1.2\n");
  // The first case above had 6.1.2 refuse --clipboard, so together with this line both spellings
  // are covered for that release.
  EXPECT_EQ(vbm({"modifyvm", "vm", "--clipboard-mode", "bidirectional"}).status, 0);
  write(home + "/vboxmanage_faults.txt", "personality 6.1.4\n");
  EXPECT_EQ(vbm({"modifyvm", "vm", "--clipboard", "bidirectional"}).status, 0);
}

// Tries the two spellings against several releases. 6.1.2 knows neither, 6.1 only the one without
// the inner dash, and 7.0 both.
TEST_F(Personality, NatLoopbackOptionExistsWhereTheReleaseHasIt) {
  create_machine();
  struct CASE {
    const char* personality;
    const char* option;
    bool accepted;
  } cases[] = {
      {"6.1.2", "--natlocalhostreachable1", false}, {"6.1.2", "--nat-localhostreachable1", false},
      {"6.1", "--natlocalhostreachable1", true},    {"6.1", "--nat-localhostreachable1", false},
      {"7.0", "--natlocalhostreachable1", true},    {"7.0", "--nat-localhostreachable1", true},
      {"7.2", "--nat-localhostreachable1", true},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(std::string(c.personality) + " " + c.option);
    write(home + "/vboxmanage_faults.txt", std::string("personality ") + c.personality + "\n");
    // "off" is a valid value, so a failure here can only be about the option's name.
    SUBSTITUTE_RUN run = vbm({"modifyvm", "vm", c.option, "off"});
    EXPECT_EQ(run.status, c.accepted ? 0 : 1) << run.err;
    // Both sides are booleans: the message has to appear when the option is refused and has to be
    // absent when it is accepted.
    EXPECT_EQ(run.err.find(std::string("Unknown option: ") + c.option) != std::string::npos,
              !c.accepted)
        << run.err;
  }
  // The last case left personality 7.2 in the file, and that release knows the option, so this
  // failure comes from the value "maybe". Reordering the cases could change what is tested here.
  SUBSTITUTE_RUN bad = vbm({"modifyvm", "vm", "--nat-localhostreachable1", "maybe"});
  EXPECT_EQ(bad.status, 1);
}

// Compares both output streams whole, so a code or a detail line added to these messages would
// fail. The snapshot cases put their sentence on standard output and leave standard error empty.
TEST_F(Personality, FailuresWithoutACodeStillExitOne) {
  create_machine();
  // The two pause cases differ only in the full stop at the end of the message, which 6.1 does not
  // print.
  struct CASE {
    const char* personality;
    std::vector<std::string> args;
    const char* out;
    const char* err;
  } cases[] = {
      {"7.0",
       {"controlvm", "vm", "pause"},
       "",
       "VBoxManage: error: Machine 'vm' is not currently running.\n"},
      {"6.1",
       {"controlvm", "vm", "pause"},
       "",
       "VBoxManage: error: Machine 'vm' is not currently running\n"},
      {"7.0",
       {"debugvm", "vm", "statistics"},
       "",
       "VBoxManage: error: Machine 'vm' is not currently running.\n"},
      {"7.0", {"snapshot", "vm", "list"}, "This machine does not have any snapshots\n", ""},
      {"7.0",
       {"snapshot", "vm", "restorecurrent"},
       "This machine does not have any snapshots\n",
       ""},
      {"7.0",
       {"storageattach", "vm", "--storagectl", "SATA", "--port", "0", "--device", "0", "--type",
        "hdd", "--medium", "none"},
       "",
       "VBoxManage: error: Could not find a controller named 'SATA'\n"},
  };
  for (const CASE& c : cases) {
    // The trace reads the third argument, so each case needs at least three.
    SCOPED_TRACE(std::string(c.personality) + " " + c.args[0] + " " + c.args[2]);
    write(home + "/vboxmanage_faults.txt", std::string("personality ") + c.personality + "\n");
    SUBSTITUTE_RUN run = vbm(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
  // The same kind of failure injected into a step that would work.
  write(home + "/vboxmanage_faults.txt",
        "fail modifyvm 1 nocode Could not find a controller named 'X'\n");
  // The injected line serves a single call: this modifyvm fails with the given text, and the same
  // command at the end of the test succeeds.
  SUBSTITUTE_RUN injected = vbm({"modifyvm", "vm", "--memory", "256"});
  EXPECT_EQ(injected.status, 1);
  EXPECT_EQ(injected.err, "VBoxManage: error: Could not find a controller named 'X'\n");
  // The injected failure must come before the change is made, so the memory still has its earlier
  // value.
  EXPECT_EQ(info("vm", "memory"), "128");
  EXPECT_EQ(vbm({"modifyvm", "vm", "--memory", "256"}).status, 0);
}

// Plays a host whose kernel driver is missing. The launcher's warning goes to standard output
// ahead of the real answer; --version and list still succeed, and only startvm fails.
TEST_F(Personality, DistributionLaunchersWarnBeforeEveryOutput) {
  create_machine();
  // version_output serves twice: whole for --version, and without its last line as the warning
  // expected before other output.
  struct CASE {
    const char* distribution;
    const char* personality;
    const char* version_output;  // of --version, whole
  } cases[] = {
      {"ubuntu", "6.1.26",
       "WARNING: The character device /dev/vboxdrv does not exist.\n"
       "\t Please install the virtualbox-dkms package and the appropriate\n"
       "\t headers, most likely linux-headers-generic.\n"
       "\n"
       "\t You will not be able to start VMs until this problem is fixed.\n"
       "6.1.26_Ubuntur145957\n"},
      {"debian", "7.0",
       "WARNING: The character device /dev/vboxdrv does not exist.\n"
       "\t Please install the virtualbox-dkms package and the appropriate\n"
       "\t headers, most likely linux-headers-amd64.\n"
       "\n"
       "\t You will not be able to start VMs until this problem is fixed.\n"
       "7.0.14_Debianr161095\n"},
      {"oracle", "7.0",
       "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
       "         available for the current kernel (6.1.0-18-amd64) or it failed to\n"
       "         load. Please recompile the kernel module and install it by\n"
       "\n"
       "           sudo /sbin/vboxconfig\n"
       "\n"
       "         You will not be able to start VMs until this problem is fixed.\n"
       "7.0.14r161095\n"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.distribution);
    write(home + "/vboxmanage_faults.txt", std::string("personality ") + c.personality +
                                               "\ndistribution " + c.distribution +
                                               "\nkernel_driver missing\n");
    SUBSTITUTE_RUN version = vbm({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, c.version_output);
    // Cuts off the version line. The search starts at size - 2 to skip the final newline, and the
    // + 1 keeps the newline that ends the warning. For "W\n7.0\n", six characters long, it starts
    // at 4, finds index 1 and keeps "W\n".
    std::string warning =
        std::string(c.version_output)
            .substr(0, std::string(c.version_output)
                               .rfind('\n', std::string(c.version_output).size() - 2) +
                           1);
    SUBSTITUTE_RUN vms = vbm({"list", "vms"});
    EXPECT_EQ(vms.out.rfind(warning, 0), 0u) << vms.out;
    EXPECT_NE(vms.out.find("\"vm\" {"), std::string::npos);
    SUBSTITUTE_RUN start = vbm({"startvm", "vm", "--type", "headless"});
    EXPECT_EQ(start.status, 1);
    EXPECT_NE(start.err.find("(VERR_VM_DRIVER_NOT_INSTALLED)"), std::string::npos) << start.err;
  }
  // Installed properly, a distribution build only tags its version.
  write(home + "/vboxmanage_faults.txt", "personality 6.1.26\ndistribution ubuntu\n");
  // No kernel_driver line is written this time, so the output has to be the version alone, with no
  // warning in front.
  EXPECT_EQ(vbm({"--version"}).out, "6.1.26_Ubuntur145957\n");
}

// Runs three commands per case under a fully controlled locale and checks that each switches
// language together with the others.
TEST_F(Personality, LanguageComesFromTheLocaleOn7) {
  create_machine();
  // The rows fix the precedence. LC_MESSAGES=en_US.UTF-8 wins over a Russian LANG, while
  // LC_MESSAGES=C leaves the choice to LC_CTYPE or LANG. LC_ALL beats both, even as C.UTF-8. The
  // 6.1 row stays English under a Russian LANG.
  struct CASE {
    const char* personality;
    std::vector<std::string> env;
    bool russian;
  } cases[] = {
      {"7.0", {"LANG=ru_RU.UTF-8"}, true},
      // C names no language: the other categories decide.
      {"7.0", {"LC_MESSAGES=C", "LANG=ru_RU.UTF-8"}, true},
      {"7.0", {"LC_MESSAGES=C", "LC_CTYPE=ru_RU.UTF-8"}, true},
      {"7.2", {"LC_MESSAGES=C.UTF-8", "LC_CTYPE=ru_RU.UTF-8", "LANG=en_US.UTF-8"}, true},
      {"7.0", {"LC_MESSAGES=en_US.UTF-8", "LANG=ru_RU.UTF-8"}, false},
      {"7.0", {"LC_ALL=C.UTF-8", "LANG=ru_RU.UTF-8"}, false},
      {"7.0", {"LC_ALL=en_US.UTF-8", "LC_CTYPE=ru_RU.UTF-8"}, false},
      {"7.1", {"LANG=C.UTF-8"}, false},
      {"6.1", {"LANG=ru_RU.UTF-8"}, false},
  };
  for (const CASE& c : cases) {
    std::string trace = c.personality;
    for (const std::string& e : c.env) trace += " " + e;
    SCOPED_TRACE(trace);
    write(home + "/vboxmanage_faults.txt", std::string("personality ") + c.personality + "\n");
    std::vector<std::string> env = locale(c.env);
    SUBSTITUTE_RUN host = vbm({"list", "hostinfo"}, env);
    // The leading newline ties the label to the start of a line. With the next check, exactly one
    // of the two languages must be present.
    EXPECT_EQ(host.out.find("\nЧисло процессоров: ") != std::string::npos, c.russian) << host.out;
    EXPECT_EQ(host.out.find("\nProcessor count: ") != std::string::npos, !c.russian);
    SUBSTITUTE_RUN snapshots = vbm({"snapshot", "vm", "list"}, env);
    // Looks for the English sentence and expects it to be missing when the case is Russian, so the
    // test does not depend on the wording of the translation.
    EXPECT_EQ(snapshots.out.find("does not have any snapshots") == std::string::npos, c.russian)
        << snapshots.out;
    // The exit status must not change with the language.
    EXPECT_EQ(snapshots.status, 1);
    SUBSTITUTE_RUN human = vbm({"showvminfo", "vm"}, env);
    EXPECT_EQ(human.out.rfind("Имя:", 0) == 0, c.russian) << human.out;
    // Machine-readable keys are never translated.
    EXPECT_EQ(info("vm", "name"), "vm");
  }
}

// A silent run still exits with 0 and leaves standard error empty, so a caller can notice it only
// by the missing output.
TEST_F(Personality, Some70BuildsAnswerNothingUnderPlainC) {
  // The 7.0 rows show what counts as plain C: C, POSIX, or no variable set at all. C.UTF-8 does
  // not count, and LC_CTYPE=en_US.UTF-8 is enough to get an answer although LANG is C. The 7.1 and
  // 6.1 rows answer under LANG=C.
  struct CASE {
    const char* personality;
    std::vector<std::string> env;
    bool answers;
  } cases[] = {
      {"7.0", {"LANG=C"}, false},
      {"7.0", {"LC_ALL=POSIX"}, false},
      {"7.0", {}, false},
      {"7.0", {"LANG=C.UTF-8"}, true},
      {"7.0", {"LC_ALL=C.UTF-8", "LANG=C"}, true},
      {"7.0", {"LC_CTYPE=en_US.UTF-8", "LANG=C"}, true},
      {"7.1", {"LANG=C"}, true},
      {"6.1", {"LANG=C"}, true},
  };
  for (const CASE& c : cases) {
    std::string trace = c.personality;
    for (const std::string& e : c.env) trace += " " + e;
    SCOPED_TRACE(trace);
    write(home + "/vboxmanage_faults.txt", std::string("personality ") + c.personality + "\n");
    SUBSTITUTE_RUN run = vbm({"list", "hostinfo"}, locale(c.env));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(!run.out.empty(), c.answers) << run.out;
    EXPECT_EQ(run.err, "");
  }
  // The default host answers whatever the locale.
  write(home + "/vboxmanage_faults.txt", "");
  // The default host prints the same version as personality 7.0 but does not share its silence, so
  // the two must not be treated as one.
  EXPECT_NE(vbm({"list", "hostinfo"}, locale({"LANG=C"})).out, "");
  // The silent run still does its work.
  write(home + "/vboxmanage_faults.txt", "personality 7.0\n");
  // Both streams are joined to check in one comparison that neither printed anything.
  SUBSTITUTE_RUN created =
      vbm({"createvm", "--name", "quiet", "--basefolder", slot, "--register"}, locale({"LANG=C"}));
  EXPECT_EQ(created.out + created.err, "");
  // The list is read under C.UTF-8, because under LANG=C it would be empty too and would prove
  // nothing about the new machine.
  EXPECT_NE(vbm({"list", "vms"}, locale({"LANG=C.UTF-8"})).out.find("\"quiet\""),
            std::string::npos);
}

// Makes the service fail for a set number of calls and then recover, as a caller that retries
// would see it.
TEST_F(Personality, UnreachableServiceFailsWithTheLinuxCodeThenComesBack) {
  fault("unreachable * 2");
  // The two rounds match the count in the fault line; one more or one fewer would make the success
  // after the loop fail.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SUBSTITUTE_RUN run = vbm({"list", "vms"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "VBoxManage: error: Failed to create the VirtualBox object!\n"
              "VBoxManage: error: Code NS_ERROR_FACTORY_NOT_REGISTERED (0x80040154) - Class not "
              "registered (extended info not available)\n"
              "VBoxManage: error: Most likely, the VirtualBox COM server is not running or failed "
              "to start.\n");
  }
  EXPECT_EQ(vbm({"list", "vms"}).status, 0);
  // This fault names one command and another code. The test creates no machine, so the error has
  // to arise before "vm" is looked up.
  fault("unreachable showvminfo 1 NS_ERROR_NO_INTERFACE");
  SUBSTITUTE_RUN other = vbm({"showvminfo", "vm"});
  EXPECT_NE(other.err.find("Code NS_ERROR_NO_INTERFACE (0x80004002) - No such interface supported"),
            std::string::npos)
      << other.err;
}

// Sets the sources against each other: the environment works alone, a bad value falls back to the
// default, and the file wins over the environment.
TEST_F(Personality, EnvironmentKnobsAreReadAndTheFileOverridesThem) {
  EXPECT_EQ(vbm({"--version"}, {"VBOXSIM_PERSONALITY=7.1", "VBOXSIM_DISTRIBUTION=ubuntu"}).out,
            "7.1.6_Ubuntur167084\n");
  // The bad value gives a warning on standard error, while standard output still carries the
  // default host's version, so the command is not stopped.
  SUBSTITUTE_RUN bad = vbm({"--version"}, {"VBOXSIM_PERSONALITY=8"});
  EXPECT_NE(bad.err.find("VBoxManage: warning: VBOXSIM_PERSONALITY: expected 6.1"),
            std::string::npos)
      << bad.err;
  EXPECT_EQ(bad.out, "7.0.14r161095\n");
  fault("personality 6.1");
  // The environment asks for 7.2 and the file for 6.1; the answer is the 6.1 build.
  EXPECT_EQ(vbm({"--version"}, {"VBOXSIM_PERSONALITY=7.2"}).out, "6.1.50r161033\n");
  // A version line supplies the text of --version as it stands, build number included.
  fault("version 5.2.6r120293");
  EXPECT_EQ(vbm({"--version"}).out, "5.2.6r120293\n");
}

}  // namespace
