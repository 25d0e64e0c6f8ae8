// The guest and the job file are untrusted, end to end through the real
// binary: a guest that links its shared-folder files to host files (the
// client's account file, say), hard-links them, leaves FIFOs or plants a
// dangling link where hyperwarden will copy a file, a job whose file names
// climb out of the shared folder, and guest messages written to look like
// hyperwarden's own log lines. Each scenario plants a host "secret" outside
// the slot and checks that it never reaches the client (transcript,
// trickles, uploads, end files), the task log or the guest's folder, that
// no host file outside the slot is created, changed or deleted, and that
// the task still ends as it should.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_task.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr const char* COMPLETION = "<completion_trigger_file>finished</completion_trigger_file>";
const std::string SECRET = "QUARN-ACCOUNT-KEY-7f3a9c";

std::string whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Everything under a directory: for each path its kind, content (or link
// target) and modification time, so that any change shows.
std::map<std::string, std::string> tree_of(const std::string& directory) {
  std::map<std::string, std::string> tree;
  std::vector<std::string> pending = {directory};
  while (!pending.empty()) {
    std::string dir = pending.back();
    pending.pop_back();
    DIR* listing = opendir(dir.c_str());
    if (!listing) continue;
    while (dirent* entry = readdir(listing)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::string path = dir + "/" + name;
      struct stat status;
      if (lstat(path.c_str(), &status) != 0) continue;
      std::string what =
          std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec) +
          " mode " + std::to_string(status.st_mode) + " links " + std::to_string(status.st_nlink);
      if (S_ISDIR(status.st_mode)) {
        pending.push_back(path);
      } else if (S_ISREG(status.st_mode)) {
        what += " " + whole_file(path);
      }
      tree[path] = what;
    }
    closedir(listing);
  }
  return tree;
}

// The host beside the slot: a secret account file, a file whose first line
// is a status of 0 (so a followed completion link would be a success), a
// directory to link to, and nothing else that may change.
class HOST_FILES {
 public:
  HOST_FILES() {
    write("account.xml", "<account><key>" + SECRET + "</key></account>\n");
    write("status_zero", "0\n1\n" + SECRET + "\n");
    write("progress", "0.75\n");
    mkdir(dir_.file("config").c_str(), 0755);
    write("config/state.xml", "<state>" + SECRET + "</state>\n");
    before_ = tree_of(dir_.path());
  }
  std::string file(const std::string& name) const { return dir_.file(name); }
  // Expects the host files exactly as they were: nothing created, changed
  // or deleted.
  void expect_untouched() const { EXPECT_EQ(tree_of(dir_.path()), before_); }

 private:
  void write(const std::string& name, const std::string& content) { dir_.write(name, content); }
  TEMP_DIR dir_{"hw_host_"};
  std::map<std::string, std::string> before_;
};

// The secret is nowhere the client, the log or the guest can see it.
void expect_secret_kept(const E2E_TASK& task, const TASK_RESULT& result,
                        const std::string& upload_dir) {
  EXPECT_EQ(result.log.find(SECRET), std::string::npos) << result.log;
  EXPECT_EQ(result.transcript.find(SECRET), std::string::npos) << result.transcript;
  EXPECT_EQ(result.finish_file.value_or("").find(SECRET), std::string::npos);
  EXPECT_EQ(result.temporary_exit_file.value_or("").find(SECRET), std::string::npos);
  for (const auto& [path, what] : tree_of(upload_dir)) {
    EXPECT_EQ(what.find(SECRET), std::string::npos) << "uploaded: " << path;
  }
  // What the guest can read: the regular files of its folder (its own
  // links point at the secret, but hyperwarden put nothing of it there).
  for (const auto& [path, what] : tree_of(task.slot_file("shared"))) {
    EXPECT_EQ(what.find(SECRET), std::string::npos) << "in the guest's folder: " << path;
  }
}

// The lines of a client end file.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A guest links its trickle, upload and fraction-done files to host files,
// hard-links another trickle file to the account file, and finally makes
// its completion file a link to a host file that reads as a success. The
// links were followed: the account file went to the project as a trickle
// and the completion file's content into the log.
TEST(UntrustedGuestE2E, GuestLinksToHostFilesSendNothingAndTheTaskEndsAsFailed) {
  HOST_FILES host;
  TEMP_DIR uploads("hw_uploads_");
  E2E_TASK task("guest_links");
  task.job(std::string(COMPLETION) +
           "<trickle_trigger_file>trickle</trickle_trigger_file>"
           "<trickle_trigger_file>trickle_hard</trickle_trigger_file>"
           "<intermediate_upload_file>partial</intermediate_upload_file>"
           "<fraction_done_filename>fraction</fraction_done_filename>");
  task.guest("0.2 symlink trickle " + host.file("account.xml") + "\n" +
             "0.2 hardlink trickle_hard " + host.file("account.xml") + "\n" +
             "0.2 symlink partial " + host.file("account.xml") + "\n" + "0.2 symlink fraction " +
             host.file("progress") + "\n" + "12 symlink finished " + host.file("status_zero") +
             "\n");
  task.client_options = {"--upload-dir", uploads.path()};
  TASK_RESULT result = task.run();
  ASSERT_TRUE(result.finish_file) << result.summary();
  // Not a success: the completion could not be taken.
  EXPECT_EQ(lines_of(*result.finish_file).at(0), "-108") << *result.finish_file;
  EXPECT_TRUE(
      result.logged("WARNING: guest file 'finished' is a symbolic link or lies behind one: "
                    "the task ends as failed"))
      << result.log;
  EXPECT_TRUE(result.logged(
      "WARNING: guest file 'trickle' is a symbolic link or lies behind one: not sent, removed"));
  // The hard link must have been made for the scenario to mean anything.
  EXPECT_TRUE(result.logged(
      "WARNING: guest file 'trickle_hard' has more than one hard link: not sent, removed"))
      << result.log;
  EXPECT_TRUE(result.logged(
      "WARNING: guest file 'partial' is a symbolic link or lies behind one: no upload asked for"));
  EXPECT_TRUE(result.logged(
      "WARNING: guest file 'fraction' is a symbolic link or lies behind one: read as missing"));
  EXPECT_TRUE(result.events("trickle_up").empty()) << result.transcript;
  EXPECT_TRUE(result.events("upload").empty()) << result.transcript;
  // The progress never showed the host file's 0.75.
  for (const std::string& report : result.received("status_out")) {
    EXPECT_EQ(report.find("<fraction_done>0.75"), std::string::npos) << report;
  }
  // The trickle links were removed, their targets kept.
  EXPECT_FALSE(task.exists("shared/trickle"));
  EXPECT_FALSE(task.exists("shared/trickle_hard"));
  expect_secret_kept(task, result, uploads.path());
  host.expect_untouched();
  task.expect_nothing_left();
}

// Job-file names climbing out of the shared folder read the client's files,
// sent them upward and deleted them. The job is refused at start-up, and
// nothing outside the slot is touched (beneath the job file's rule, the
// shared folder's own look-up refuses such names too: shared_folder_test).
TEST(UntrustedGuestE2E, JobNamesClimbingOutOfTheSharedFolderReachNothing) {
  HOST_FILES host;
  TEMP_DIR uploads("hw_uploads_");
  E2E_TASK task("climbing_names");
  // From shared/ up to / and down to the host files, and absolute.
  std::string up = "../../../../../../../../../../..";
  task.job(std::string(COMPLETION) + "<trickle_trigger_file>" + up + host.file("account.xml") +
           "</trickle_trigger_file><trickle_trigger_file>" + host.file("account.xml") +
           "</trickle_trigger_file><temporary_exit_trigger_file>" + up +
           host.file("config/state.xml") + "</temporary_exit_trigger_file><heartbeat_filename>" +
           up + host.file("progress") + "</heartbeat_filename><fraction_done_filename>" + up +
           host.file("progress") + "</fraction_done_filename><intermediate_upload_file>" + up +
           host.file("account.xml") + "</intermediate_upload_file>");
  task.guest("12 write finished \"0\\n\"\n");
  task.client_options = {"--upload-dir", uploads.path()};
  TASK_RESULT result = task.run();
  ASSERT_TRUE(result.finish_file) << result.summary();
  EXPECT_EQ(lines_of(*result.finish_file).at(0), "-178") << result.summary();
  EXPECT_TRUE(result.logged("ERROR: Job file refused: -178")) << result.log;
  EXPECT_TRUE(result.events("trickle_up").empty()) << result.transcript;
  EXPECT_TRUE(result.events("upload").empty()) << result.transcript;
  EXPECT_FALSE(result.temporary_exit_file) << result.summary();
  expect_secret_kept(task, result, uploads.path());
  host.expect_untouched();
  task.expect_nothing_left();
}

// copy_to_shared followed a dangling link left in the shared folder and
// created a file of the project's choosing anywhere the client's user can
// write; a guest could make it happen at will, asking for a restart with a
// temporary-exit file after planting the link.
TEST(UntrustedGuestE2E, LinkPlantedBeforeARestartIsReplacedByTheCopyNeverFollowed) {
  HOST_FILES host;
  E2E_TASK task("planted_link");
  task.write("input.dat", "project input\n");
  task.job(std::string(COMPLETION) + "<copy_to_shared>input.dat</copy_to_shared>" +
           "<temporary_exit_trigger_file>later</temporary_exit_trigger_file>");
  const std::string autostart = host.file("config/autostart.desktop");
  task.guest("0.5 symlink input.dat " + autostart + "\n1 write later \"0\\n\"\n");
  TASK_RESULT first = task.run();
  ASSERT_TRUE(first.temporary_exit_file) << first.summary();
  struct stat status;
  ASSERT_EQ(lstat(task.slot_file("shared/input.dat").c_str(), &status), 0);
  ASSERT_TRUE(S_ISLNK(status.st_mode)) << "the guest's link is in place for the restart";

  // The restored guest goes on from its clock, about a second in.
  task.guest("5 write finished \"0\\n\"\n");
  TASK_RESULT second = task.run();
  EXPECT_EQ(second.exit_status, 0) << second.summary();
  EXPECT_TRUE(
      second.logged("WARNING: guest file 'input.dat' is a symbolic link or lies behind one: "
                    "replaced by the copy"))
      << second.log;
  EXPECT_TRUE(second.logged("Successfully copied 'input.dat' to the shared directory."));
  ASSERT_EQ(lstat(task.slot_file("shared/input.dat").c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(task.read("shared/input.dat"), "project input\n");
  EXPECT_NE(access(autostart.c_str(), F_OK), 0) << "created through the link";
  host.expect_untouched();
  task.expect_nothing_left();
}

// A guest message's trailing line end moved the client's notice flag to
// the wrong line, and its inner lines went into the log as they were, so a
// guest could write lines that look like hyperwarden's own and terminal
// escapes that rewrite what a volunteer sees.
struct MESSAGE_CASE {
  const char* name;
  const char* job_element;
  const char* file;
  std::string content;
  bool temporary;
  std::vector<std::string> client_lines;  // the client's end file, line by line
  std::string log_part;                   // a part of the task log
};

void PrintTo(const MESSAGE_CASE& c, std::ostream* os) { *os << c.name; }

class GuestMessageE2E : public ::testing::TestWithParam<MESSAGE_CASE> {};

TEST_P(GuestMessageE2E, ReachesTheClientOnItsOwnLineAndTheLogIndented) {
  const MESSAGE_CASE& c = GetParam();
  E2E_TASK task(std::string("message_") + c.name);
  task.job(c.job_element);
  task.guest(std::string("0.5 write ") + c.file + " \"" + c.content + "\"\n");
  TASK_RESULT result = task.run();
  const std::optional<std::string>& end_file =
      c.temporary ? result.temporary_exit_file : result.finish_file;
  ASSERT_TRUE(end_file) << result.summary();
  EXPECT_EQ(lines_of(*end_file), c.client_lines) << *end_file;
  EXPECT_TRUE(result.logged(c.log_part)) << result.log;
  EXPECT_EQ(result.log.find('\x1b'), std::string::npos) << "a raw escape in the log";
  // Every line of the log is one of hyperwarden's (dated) or an indented
  // continuation; none is the guest's forged line.
  for (const std::string& line : lines_of(result.log)) {
    EXPECT_NE(line.rfind("2026-01-01 00:00:00", 0), 0u) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Message, GuestMessageE2E,
    ::testing::Values(
        MESSAGE_CASE{"completion",
                     COMPLETION,
                     "finished",
                     "3\\n1\\nsolver did not converge\\n",
                     false,
                     {"3", "solver did not converge", "notice"},
                     "VM Completion Message: solver did not converge."},
        MESSAGE_CASE{"temporary_exit",
                     "<temporary_exit_trigger_file>later</temporary_exit_trigger_file>",
                     "later",
                     "600\\n1\\ninput server unreachable\\n",
                     true,
                     {"600", "input server unreachable", "notice"},
                     "VM Temporary Exit Message: input server unreachable."},
        MESSAGE_CASE{
            "forged_lines",
            COMPLETION,
            "finished",
            "3\\n1\\nfailed\\n2026-01-01 00:00:00 (1): called quarn_finish(0)\\n\\x1b[2J\\x1b[Hall "
            "well\\r\\n",
            false,
            {"3",
             "failed\\n2026-01-01 00:00:00 (1): called quarn_finish(0)\\n\\x1B[2J\\x1B[Hall well",
             "notice"},
            "VM Completion Message: failed\n    | 2026-01-01 00:00:00 (1): called quarn_finish(0)\n"
            "    | \\x1B[2J\\x1B[Hall well."}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace

namespace {

// The loop acted on the completion file the moment it existed, and an
// empty one meant status 0: a guest writing "7" was seen between the
// create and the write and its failure reported as a success. An empty
// file is looked at again; one that stays empty ends the task as failed.
struct HALF_WRITTEN_CASE {
  const char* name;
  const char* script;
  const char* status;  // the first line of the client's finish file
};

void PrintTo(const HALF_WRITTEN_CASE& c, std::ostream* os) { *os << c.name; }

class HalfWrittenCompletionE2E : public ::testing::TestWithParam<HALF_WRITTEN_CASE> {};

TEST_P(HalfWrittenCompletionE2E, IsNeverReportedAsASuccess) {
  E2E_TASK task(std::string("half_written_") + GetParam().name);
  task.job(COMPLETION);
  task.guest(GetParam().script);
  TASK_RESULT result = task.run();
  ASSERT_TRUE(result.finish_file) << result.summary();
  EXPECT_EQ(lines_of(*result.finish_file).at(0), GetParam().status) << result.summary();
  task.expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(
    Completion, HalfWrittenCompletionE2E,
    ::testing::Values(HALF_WRITTEN_CASE{"written_three_seconds_later",
                                        "0.5 touch finished\n+3 append finished \"7\\n\"\n", "7"},
                      HALF_WRITTEN_CASE{"stays_empty", "0.5 touch finished\n", "-108"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
