// Hostile input, end to end through the real binary: client and job values
// with shell metacharacters run nothing (a canary command inside them never
// leaves its file) and reach VirtualBox as one argument each; over-long
// values are cut, never overflowed (the sanitizer build runs the same
// scenarios); and a guest that writes huge, empty, binary or never-ending
// trigger, trickle and fraction-done files neither crashes the task nor
// stalls its loop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tests/e2e/e2e_task.h"
#include "tests/e2e/reliability_support.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr const char* COMPLETION = "<completion_trigger_file>finished</completion_trigger_file>";

// Shell tricks, each ending in a command that makes a file named after it
// in directory (relative names land in the shell's working directory, the
// slot).
std::string payload(const std::string& directory) {
  std::string c = directory.empty() ? "canary_" : directory + "/canary_";
  return "x $(touch " + c + "1) `touch " + c + "2` '; touch " + c + "3; ' \"; touch " + c +
         "4; \" | touch " + c + "5 && touch " + c + "6 ; touch " + c + "7 \\$HOME\ntouch " + c +
         "8";
}

// Files whose name begins with "canary_" anywhere under directory.
std::vector<std::string> canaries_under(const std::string& directory) {
  std::vector<std::string> found;
  std::string command = "find '" + directory + "' -name 'canary_*' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return found;
  char line[4096];
  while (fgets(line, sizeof line, pipe)) found.push_back(line);
  pclose(pipe);
  return found;
}

// The argument that follows option in the first run of sub_command that has
// it, or "" when none has.
std::string argument_after(const TASK_RESULT& result, const std::string& sub_command,
                           const std::string& option) {
  for (const auto& args : result.commands) {
    if (args.empty() || args[0] != sub_command) continue;
    auto at = std::find(args.begin(), args.end(), option);
    if (at != args.end() && at + 1 != args.end()) return *(at + 1);
  }
  return "";
}

std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

TEST(HostileE2E, ShellMetacharactersInClientAndJobValuesRunNothing) {
  // The client refuses values over 255 characters: relative canaries.
  const std::string result_name = "wu " + payload("");
  E2E_TASK task(result_name);
  // A project directory whose name carries the tricks too (no '/' inside a
  // name: its canaries are relative).
  std::string project = parent_of(task.slot()) + "/proj " + payload("");
  ASSERT_EQ(mkdir(project.c_str(), 0755), 0);
  const std::string copied = "in $(touch canary_9) `touch canary_10`.txt";
  const std::string trickle = "tr;touch canary_11";
  task.write(copied, "copied\n");
  task.job(std::string(COMPLETION) + "<enable_scratch_directory/><copy_to_shared>" + copied +
           "</copy_to_shared><trickle_trigger_file>" + trickle + "</trickle_trigger_file>");
  task.guest("13 write finished \"7\\n\"\n");
  task.client_options = {"--project-dir", project, "--user-name", payload("")};
  task.start();
  ASSERT_TRUE(task.wait_for_log("Setting checkpoint interval"));
  task.write("shared/" + trickle, "<hello/>\n");
  TASK_RESULT result = task.finish();
  EXPECT_EQ(result.exit_status, 7) << result.summary();
  EXPECT_TRUE(canaries_under(parent_of(task.slot())).empty())
      << canaries_under(parent_of(task.slot()))[0];
  // Each value arrived whole, as one argument.
  EXPECT_EQ(argument_after(result, "modifyvm", "--description"), result_name);
  bool scratch_whole = false;
  for (const auto& args : result.commands) {
    if (std::find(args.begin(), args.end(), project + "/scratch") != args.end()) {
      scratch_whole = true;
    }
  }
  EXPECT_TRUE(scratch_whole) << result.summary();
  EXPECT_TRUE(task.exists("shared/" + copied));
  bool trickled = false;
  for (const std::string& event : result.events("trickle_up")) {
    trickled |= event.find("<hello/>") != std::string::npos;
  }
  EXPECT_TRUE(trickled);
  task.expect_nothing_left();
}

// Job values that VirtualBox then refuses: the task fails, and still the
// command inside the value never ran.
struct HOSTILE_JOB_VALUE {
  const char* name;
  const char* element;
};

class HostileJobValueE2E : public ::testing::TestWithParam<HOSTILE_JOB_VALUE> {};

TEST_P(HostileJobValueE2E, RunsNothing) {
  TEMP_DIR canary_dir("hw_canary_");
  E2E_TASK task(std::string("hostile_") + GetParam().name);
  std::string element = GetParam().element;
  task.write("vbox_job.xml",
             "<vbox_job>\n  <memory_size_mb>64</memory_size_mb>\n"
             "  <enable_shared_directory/>\n  <" +
                 element + ">" + payload(canary_dir.path()) + "</" + element + ">\n" +
                 (element == "os_name" ? "" : "  <os_name>Linux26</os_name>\n") + "  " +
                 COMPLETION + "\n</vbox_job>\n");
  task.guest("1 write finished \"7\\n\"\n");
  TASK_RESULT result = task.run();
  EXPECT_TRUE(result.finish_file || result.temporary_exit_file) << result.summary();
  EXPECT_TRUE(canaries_under(canary_dir.path()).empty());
  EXPECT_TRUE(canaries_under(parent_of(task.slot())).empty());
}

INSTANTIATE_TEST_SUITE_P(Element, HostileJobValueE2E,
                         ::testing::Values(HOSTILE_JOB_VALUE{"os", "os_name"},
                                           HOSTILE_JOB_VALUE{"controller",
                                                             "vm_disk_controller_type"},
                                           HOSTILE_JOB_VALUE{"model", "vm_disk_controller_model"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The client hands over init data values of at most 255 characters (the
// longest the task's buffers hold), so those come at their full length;
// job values have no such bound, and file names past the 4096-byte path
// buffer are refused. The sanitizer build runs the same scenario.
TEST(HostileE2E, LongestValuesFitAndOverLongNamesAreRefusedNotOverflowed) {
  const std::string longest_name(255, 'r');
  E2E_TASK task(longest_name);
  const std::string long_file(5000, 'f');
  task.job(std::string(COMPLETION) + "<enable_floppyio/><enable_vesk_dataformat/>" +
           "<copy_to_shared>" + long_file + "</copy_to_shared>" + "<trickle_trigger_file>" +
           long_file + "</trickle_trigger_file>" + "<fraction_done_filename>" + long_file +
           "</fraction_done_filename>" + "<heartbeat_filename>" + long_file +
           "</heartbeat_filename>" + "<temporary_exit_trigger_file>" + long_file +
           "</temporary_exit_trigger_file>" + "<copy_to_shared>" + std::string(100000, 'c') +
           "</copy_to_shared>");
  task.guest("0.5 floppy_read floppy_copy.txt\n12 write finished \"7\\n\"\n");
  task.client_options = {"--project-dir",       "/" + std::string(254, 'p'), "--user-name",
                         std::string(255, 'u'), "--authenticator",           std::string(255, 'a'),
                         "--wu-name",           std::string(255, 'w')};
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.exit_status, 7) << result.summary();
  EXPECT_EQ(argument_after(result, "modifyvm", "--description"), longest_name);
  // The guest got the whole user name and authenticator through the floppy.
  std::string floppy = task.read("shared/floppy_copy.txt");
  EXPECT_NE(floppy.find("QUARN_USERNAME=" + std::string(255, 'u') + "\n"), std::string::npos)
      << floppy.substr(0, 600);
  EXPECT_NE(floppy.find("QUARN_AUTHENTICATOR=" + std::string(255, 'a') + "\n"), std::string::npos);
  // The name reaches the log cut, with a mark that says so.
  EXPECT_TRUE(result.logged("Failed to copy '" + long_file.substr(0, 4096) +
                            " [cut: 904 more bytes]' to the shared directory: "))
      << result.log.substr(0, 20000);
  task.expect_nothing_left();
}

// --- what the guest writes into the shared directory ---

enum class KIND { HUGE, EMPTY, BINARY, FIFO, ENDLESS };

struct GUEST_FILES_CASE {
  const char* name;
  KIND kind;
  bool as_completion;  // the completion file itself, else the trickle and fraction-done files
};

// Makes shared/name into a file of the given kind.
void make_guest_file(const E2E_TASK& task, const std::string& name, KIND kind) {
  std::string path = task.slot_file("shared/" + name);
  std::mt19937 random(7);
  switch (kind) {
    case KIND::HUGE: {
      std::string text;
      text.reserve(32u << 20);
      while (text.size() < (32u << 20)) text += "0.25 a line of a huge guest file\n";
      task.write("shared/" + name, text);
      break;
    }
    case KIND::EMPTY:
      task.write("shared/" + name, "");
      break;
    case KIND::BINARY: {
      std::string bytes(1 << 20, '\0');
      for (char& c : bytes) c = static_cast<char>(random());
      task.write("shared/" + name, bytes);
      break;
    }
    case KIND::FIFO:
      // Nobody ever writes into it: reading it would wait for ever.
      ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
      break;
    case KIND::ENDLESS:
      ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
      break;
  }
}

class GuestFilesE2E : public ::testing::TestWithParam<GUEST_FILES_CASE> {};

TEST_P(GuestFilesE2E, NeitherCrashNorStallTheTask) {
  const GUEST_FILES_CASE& c = GetParam();
  E2E_TASK task(std::string("guest_files_") + c.name);
  task.job(std::string(COMPLETION) +
           "<trickle_trigger_file>trickle</trickle_trigger_file>"
           "<fraction_done_filename>fraction</fraction_done_filename>");
  // The completion comes after the tenth pass, which reads the trickle.
  if (!c.as_completion) task.guest("12 write finished \"7\\n\"\n");
  task.start(90);
  ASSERT_TRUE(task.wait_for_log("Setting checkpoint interval"));
  if (c.as_completion) {
    make_guest_file(task, "finished", c.kind);
  } else {
    make_guest_file(task, "trickle", c.kind);
    make_guest_file(task, "fraction", c.kind);
  }
  TASK_RESULT result = task.finish();
  // It ended by itself, well before the simulator's time limit.
  ASSERT_TRUE(result.finish_file) << result.summary().substr(0, 20000);
  if (!c.as_completion) {
    EXPECT_EQ(result.exit_status, 7) << result.summary().substr(0, 20000);
    // The loop went on through its tenth pass: the trickle file was taken
    // (reported only when it could be sent, else logged as not sent; a
    // FIFO or a link is refused there).
    EXPECT_FALSE(task.exists("shared/trickle"));
    EXPECT_TRUE(result.logged("Reporting a trickle. (trickle)") ||
                result.logged("trickle trigger file trickle") ||
                result.logged("WARNING: guest file 'trickle'"))
        << result.summary().substr(0, 20000);
  }
  task.expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(
    Kind, GuestFilesE2E,
    ::testing::Values(GUEST_FILES_CASE{"huge", KIND::HUGE, false},
                      GUEST_FILES_CASE{"empty", KIND::EMPTY, false},
                      GUEST_FILES_CASE{"binary", KIND::BINARY, false},
                      GUEST_FILES_CASE{"fifo", KIND::FIFO, false},
                      GUEST_FILES_CASE{"endless", KIND::ENDLESS, false},
                      GUEST_FILES_CASE{"huge_completion", KIND::HUGE, true},
                      GUEST_FILES_CASE{"binary_completion", KIND::BINARY, true},
                      GUEST_FILES_CASE{"fifo_completion", KIND::FIFO, true},
                      GUEST_FILES_CASE{"endless_completion", KIND::ENDLESS, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
