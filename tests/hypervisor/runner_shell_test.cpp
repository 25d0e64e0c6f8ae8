// The real command runner through /bin/sh: hostile values reach the tool
// as one argument each and never run anything, the time limit kills a hung
// command with its whole process group, the child's messages are in
// English, and the child starts clean (descriptors, signals, group).
//
// A recording program (tests/hypervisor/argv_recorder.cpp) stands in for
// VBoxManage, first on PATH.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hypervisor/vboxmanage_runner.h"
#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "tests/hypervisor/recording_tool.h"

namespace {

// Processes of group pgid that have not ended (zombies do not count).
int live_members_of_group(int pgid) {
  int count = 0;
  DIR* proc = opendir("/proc");
  // An unreadable /proc gives -1, not 0, so group_gone keeps polling and ends with false instead
  // of reporting a group as gone that nobody could look at.
  if (!proc) return -1;
  while (dirent* entry = readdir(proc)) {
    // Only the directories named by a number are processes; entries such as "self" or "meminfo"
    // are passed over.
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string stat = read_file(std::string("/proc/") + entry->d_name + "/stat");
    // The command name stands in parentheses and may itself hold blanks and a ')', so the fields
    // are counted from the last one. In "12 (a) b) S 1 12" a search from the front would stop
    // inside the name. A text without ')', for instance an empty one, is skipped.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, group = 0;
    // The three fields after the name are the state, the parent and the process group. A line that
    // does not yield all three is skipped, so no stale or zero group is compared.
    if (sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &group) != 3) continue;
    if (group == pgid && state != 'Z' && state != 'X') ++count;
  }
  closedir(proc);
  return count;
}

// The group is gone within a short grace period for the kernel to finish
// the kills.
bool group_gone(int pgid) {
  // Two hundred looks with 10 ms between them give the kernel about two seconds. The loop returns
  // at the first empty look, so a group that is already gone costs no pause.
  for (int i = 0; i < 200; ++i) {
    if (live_members_of_group(pgid) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The steady clock keeps the measured time right even if the wall clock is set during a test.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A single quote cannot be escaped inside single quotes, so the value closes the quotes, adds \'
// and opens them again: it's becomes 'it'\''s'. The empty value becomes '' because a bare blank
// would make the argument vanish from the command.
TEST(QuoteValue, WrapsEveryValueInSingleQuotes) {
  struct CASE {
    const char* value;
    const char* quoted;
  } cases[] = {
      {"", "''"},
      {"quarn_vm", "'quarn_vm'"},
      {"it's", "'it'\\''s'"},
      {"''", "''\\'''\\'''"},
      {"a\"b$c`d\\e", "'a\"b$c`d\\e'"},
  };
  for (const CASE& c : cases) EXPECT_EQ(quote_value(c.value), c.quoted) << c.value;
}

// Only a leading dash gets the "./" prefix: -rf becomes './-rf', which names the same file. An
// absolute path, or a dash after a slash as in dir/-x, is quoted and otherwise unchanged.
TEST(QuotePath, KeepsARelativePathThatStartsWithADashFromLookingLikeAnOption) {
  EXPECT_EQ(quote_path("/slot/vm_image.vdi"), "'/slot/vm_image.vdi'");
  EXPECT_EQ(quote_path("-rf"), "'./-rf'");
  EXPECT_EQ(quote_path("--delete x"), "'./--delete x'");
  EXPECT_EQ(quote_path("dir/-x"), "'dir/-x'");
}

TEST_F(RecordingToolTest, HostileValuesArriveAsOneUnchangedArgumentAndRunNothing) {
  // The values below try to create this file by several shell routes: a separator, both kinds of
  // substitution, a closed quote, a newline, a pipe and a redirection. Its absence at the end
  // shows that none of them ran.
  const std::string canary = dir_.file("CANARY");
  const std::string values[] = {
      "",
      "plain name",
      "double\"quote",
      "\"; touch " + canary + "; \"",
      "back\\slash\\\\ and \\\"",
      "$(touch " + canary + ")",
      "`touch " + canary + "`",
      "x; touch " + canary,
      "'; touch " + canary + "; '",
      "it's",
      "line one\ntouch " + canary + "\nline three",
      "& touch " + canary + " & | touch " + canary + " > " + canary,
      "$HOME ${PATH} * ~ !! %s",
      "-q",
      "--delete --machinereadable",
      "\t leading blanks and trailing \t",
  };
  // The trailing --machinereadable shows that a value neither swallows nor splits what follows it.
  for (const std::string& value : values) {
    std::string output;
    EXPECT_EQ(run("showvminfo " + quote_value(value) + " --machinereadable ", output), 0);
  }
  std::vector<std::vector<std::string>> recorded = runs();
  // The sizes must agree before the loop, since values[i] is matched to the i-th recorded run by
  // position alone.
  ASSERT_EQ(recorded.size(), std::size(values));
  for (size_t i = 0; i < recorded.size(); ++i) {
    // The leading -q does not appear in the command passed to run(), so it is added on the way to
    // the tool. A value that is itself "-q" must still arrive as a separate third argument.
    EXPECT_EQ(recorded[i],
              (std::vector<std::string>{"-q", "showvminfo", values[i], "--machinereadable"}))
        << "value " << i;
  }
  EXPECT_FALSE(file_exists(canary.c_str()));
}

TEST_F(RecordingToolTest, CapturesBothStreamsAndReadsTheCodeFromThem) {
  SCOPED_ENVIRONMENT_VARIABLE out("HW_RECORD_OUTPUT", "Waiting for VM...\n");
  SCOPED_ENVIRONMENT_VARIABLE err(
      "HW_RECORD_STDERR",
      "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n");
  std::string output;
  // The tool prints the code in hexadecimal on standard error, and the result is taken from that
  // captured text. The output checked next holds one copy of the two lines, so the six attempts do
  // not pile up their text.
  EXPECT_EQ(run("startvm 'vm' ", output), VBOX_SESSION_LOCKED);
  EXPECT_EQ(output,
            "Waiting for VM...\n"
            "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n");
  // The session-lock code is retried: six runs, pauses in fake time.
  EXPECT_EQ(runs().size(), 6u);
  // Each pause doubles, and five pauses separate six attempts: 1 + 2 + 4 + 8 + 16 = 31 seconds
  // that pass only on the fake clock.
  EXPECT_EQ(clock_.sleeps(), (std::vector<double>{1, 2, 4, 8, 16}));
}

// A Russian character-type locale made VirtualBox 7 answer in Russian when
// only LC_MESSAGES was C; a plain C made some 7.0 builds print nothing.
TEST_F(RecordingToolTest, ToolRunsUnderOneEnglishUtf8LocaleForEveryCategory) {
  // An empty LC_ALL counts as unset for the locale rules, so the mixed categories below would take
  // effect in a child that inherited them. It is still an entry in the environment, which the
  // count of one LC_ALL further down covers.
  SCOPED_ENVIRONMENT_VARIABLE all("LC_ALL", "");
  SCOPED_ENVIRONMENT_VARIABLE language("LANGUAGE", "ru:de");
  SCOPED_ENVIRONMENT_VARIABLE messages("LC_MESSAGES", "C");
  SCOPED_ENVIRONMENT_VARIABLE ctype("LC_CTYPE", "ru_RU.UTF-8");
  SCOPED_ENVIRONMENT_VARIABLE time_locale("LC_TIME", "ru_RU.UTF-8");
  SCOPED_ENVIRONMENT_VARIABLE lang("LANG", "ru_RU.UTF-8");
  std::string output;
  ASSERT_EQ(run("list vms ", output), 0);
  std::vector<std::string> env = environment();
  auto has = [&](const std::string& entry) {
    return std::find(env.begin(), env.end(), entry) != env.end();
  };
  auto named = [&](const std::string& name) {
    int n = 0;
    // The compared length includes the '=', so LANGUAGE=ru:de is not counted as LANG.
    for (const std::string& entry : env) n += entry.compare(0, name.size() + 1, name + "=") == 0;
    return n;
  };
  const std::string& locale = vboxmanage_locale();
  // Plain C is accepted because a host may have no suitable UTF-8 locale to choose.
  EXPECT_TRUE(locale.find("UTF-8") != std::string::npos ||
              locale.find("utf8") != std::string::npos || locale == "C")
      << locale;
  EXPECT_TRUE(has("LC_ALL=" + locale));
  EXPECT_TRUE(has("LANG=" + locale));
  // With two entries of one name, which one wins is up to the reader of the environment, so
  // exactly one is required.
  EXPECT_EQ(named("LC_ALL"), 1);
  EXPECT_EQ(named("LANG"), 1);
  for (const char* gone : {"LC_MESSAGES", "LC_CTYPE", "LC_TIME", "LANGUAGE"}) {
    EXPECT_EQ(named(gone), 0) << gone;
  }
  // Variables that have nothing to do with the locale must reach the tool unchanged.
  EXPECT_TRUE(has("HW_RECORD_FILE=" + dir_.file("record")));
}

// Entries that stay keep their given order, and LANG and LC_ALL are appended after them, even when
// the input had neither.
TEST(ChildEnvironment, ReplacesEveryLocaleVariableByTheChosenLocale) {
  struct CASE {
    std::vector<const char*> given;
    std::vector<std::string> expected;
  } cases[] = {
      {{"PATH=/bin", "HOME=/h"}, {"PATH=/bin", "HOME=/h", "LANG=C.UTF-8", "LC_ALL=C.UTF-8"}},
      {{"LANG=fr_FR.UTF-8", "LANGUAGE=fr", "LC_MESSAGES=fr_FR"},
       {"LANG=C.UTF-8", "LC_ALL=C.UTF-8"}},
      {{"LC_ALL=ja_JP.eucJP", "LC_CTYPE=ru_RU.UTF-8", "X=1", "LC_NUMERIC=de_DE"},
       {"X=1", "LANG=C.UTF-8", "LC_ALL=C.UTF-8"}},
      // Names that only begin like the locale variables stay.
      {{"LC_ALLX=1", "LANGUAGES=2"},
       {"LC_ALLX=1", "LANGUAGES=2", "LANG=C.UTF-8", "LC_ALL=C.UTF-8"}},
  };
  for (CASE& c : cases) {
    std::vector<char*> env;
    for (const char* entry : c.given) env.push_back(const_cast<char*>(entry));
    // The array ends with a null pointer, as environ does; that is how its length is known.
    env.push_back(nullptr);
    EXPECT_EQ(child_environment(env.data(), "C.UTF-8"), c.expected);
  }
}

// The choice follows a preference, not the order of the host's list: C comes first in each list
// but is taken only when nothing better exists. In the last case ru_RU.UTF-8 is UTF-8 but not
// English, so the result is C.
TEST(ChildEnvironment, ChoosesCUtf8ThenAnEnglishUtf8LocaleThenC) {
  struct CASE {
    std::vector<std::string> host_has;
    const char* expected;
  } cases[] = {
      {{"C", "C.UTF-8", "en_US.UTF-8", "ru_RU.UTF-8"}, "C.UTF-8"},
      {{"C", "C.utf8"}, "C.utf8"},
      {{"C", "ru_RU.UTF-8", "en_US.utf8"}, "en_US.utf8"},
      {{"C", "en_GB.UTF-8"}, "en_GB.UTF-8"},
      {{"C", "POSIX", "ru_RU.UTF-8"}, "C"},
  };
  for (const CASE& c : cases) {
    auto available = [&](const char* name) {
      return std::find(c.host_has.begin(), c.host_has.end(), name) != c.host_has.end();
    };
    EXPECT_EQ(choose_vboxmanage_locale(available), c.expected);
  }
}

TEST_F(RecordingToolTest, ChildStartsWithNoExtraDescriptorsSignalsOrGroup) {
  // Without O_CLOEXEC this descriptor would survive into the tool unless the runner deals with it.
  // It must be 3 or higher, as 0, 1 and 2 are expected in the child.
  int leaked = open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(leaked, 3);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  // A blocked mask and an ignored signal both survive exec, so a child that merely inherits them
  // would show set bits in SigBlk and SigIgn.
  pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
  struct sigaction ignore = {}, old_action = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ignore, &old_action);

  std::string output;
  int code = run("list vms ", output);

  // The state of the test process is put back before the first assertion that can leave the test,
  // so a failure does not carry over into later tests.
  sigaction(SIGUSR2, &old_action, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  close(leaked);

  ASSERT_EQ(code, 0);
  EXPECT_EQ(proc_line("fds="), "0,1,2");
  EXPECT_EQ(proc_line("SigBlk:"), "\t0000000000000000");
  EXPECT_EQ(proc_line("SigIgn:"), "\t0000000000000000");
  // The tool runs in the process group of its shell, not in ours.
  EXPECT_NE(proc_line("pgid="), std::to_string(getpgrp()));
}

TEST(ShellRunner, RunsToTheEndWithinItsLimit) {
  COMMAND_RESULT result = real_command_runner().run("echo hi; echo there >&2; exit 3", 5);
  // The status tells how the runner fared, not the command: exit code 3 appears only in
  // wait_status while status stays 0.
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "hi\nthere\n");
  ASSERT_TRUE(WIFEXITED(result.wait_status));
  EXPECT_EQ(WEXITSTATUS(result.wait_status), 3);
}

TEST(ShellRunner, NoLimitWaitsForTheEnd) {
  // A limit of 0 means no limit, not an immediate timeout.
  COMMAND_RESULT result = real_command_runner().run("sleep 0.3; echo done", 0);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "done\n");
}

TEST(ShellRunner, KillsAHungCommandWithItsWholeGroupAtTheLimit) {
  struct CASE {
    const char* what;
    const char* command;
  } cases[] = {
      {"the shell waits on a tool", "echo $$; sleep 30"},
      {"a background child holds the output open", "sleep 30 & echo $$; wait"},
      {"the output is closed but the shell lives on", "echo $$; exec >/dev/null 2>&1; sleep 30"},
  };
  // Each command prints $$, the shell's process id. The shell leads its own group, so that number
  // is also the group to look for after the kill.
  for (const CASE& c : cases) {
    auto start = std::chrono::steady_clock::now();
    COMMAND_RESULT result = real_command_runner().run(c.command, 1);
    double took = seconds_since(start);
    EXPECT_EQ(result.status, ERR_TIMEOUT) << c.what;
    EXPECT_GE(took, 0.9) << c.what;
    // The commands sleep for 30 seconds, so ending within 5 shows that the limit of 1 second ended
    // them. The lower bound leaves a tenth of a second of slack.
    EXPECT_LT(took, 5) << c.what;
    int pgid = atoi(result.output.c_str());
    // atoi gives 0 for text without a number; the check stops the test before a meaningless group
    // is searched for.
    ASSERT_GT(pgid, 1) << c.what << ": " << result.output;
    EXPECT_TRUE(WIFSIGNALED(result.wait_status)) << c.what;
    EXPECT_TRUE(group_gone(pgid)) << c.what;
  }
}

// The client's quit ends a call long before its deadline, with the call's
// whole group.
TEST(ShellRunner, AnInterruptionKillsAHungCommandWithItsGroup) {
  COMMAND_RUNNER& runner = real_command_runner();
  int asked = 0;
  // The third question is answered with yes. The later check for exactly 3 shows that the runner
  // asks repeatedly while it waits and stops asking after a yes.
  runner.interruption = [&asked] { return ++asked >= 3; };
  COMMAND_RESULT result = runner.run("sleep 600 & echo $$; wait", 3600);
  // The callback refers to the local counter and the runner is shared, so it must be cleared
  // before this function returns.
  runner.interruption = nullptr;
  // An interruption returns the same code as a passed deadline; the interrupted flag tells the two
  // apart.
  EXPECT_EQ(result.status, ERR_TIMEOUT);
  EXPECT_TRUE(result.interrupted);
  EXPECT_EQ(asked, 3);
  const int pgid = atoi(result.output.c_str());
  ASSERT_GT(pgid, 1) << result.output;
  EXPECT_TRUE(WIFSIGNALED(result.wait_status));
  EXPECT_TRUE(group_gone(pgid));
}

TEST_F(RecordingToolTest, AHungVBoxManageFailsTheAttemptWithTheTimeoutCode) {
  SCOPED_ENVIRONMENT_VARIABLE out("HW_RECORD_OUTPUT", "Name: vm\n");
  SCOPED_ENVIRONMENT_VARIABLE hang("HW_RECORD_SLEEP", "30");
  std::string command = "showvminfo 'vm' ";
  std::string output;
  ::testing::internal::CaptureStderr();
  // The tool is told to sleep for 30 seconds against a limit of 1. What it printed before hanging
  // is still handed back in output.
  int code = run_vboxmanage(command, output, "VM state", true, false, 1, false,
                            real_command_runner(), clock_);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, ERR_TIMEOUT);
  EXPECT_EQ(output, "Name: vm\n");
  EXPECT_NE(log.find("Error in VM state for VM: -182\n"), std::string::npos) << log;
  EXPECT_TRUE(group_gone(atoi(proc_line("pgid=").c_str())));
}

}  // namespace
