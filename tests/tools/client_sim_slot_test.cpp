// The slot directory as the simulator prepares it: the task's files, the
// end files of an earlier run, init_data.xml written with the runtime's
// writer and read back with its parser, and the lock file at the end.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "lib/slot_lock.h"
#include "runtime/init_data.h"
#include "tests/support/temp_dir.h"
#include "tools/client_sim/slot.h"

namespace {

// lstat looks at the link itself, so a symbolic link with a missing target still counts as
// existing. Whatever makes lstat fail, not only a missing file, reads as absent.
bool exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// The parsed preferences are one element around content (the parser may
// keep an empty first line).
void expect_one_preferences_element(const TASK_INIT_DATA& data, const std::string& content) {
  // In a void helper a failed ASSERT leaves only the helper. It stops here before std::string is
  // built from a null pointer, and the calling test goes on.
  ASSERT_NE(data.project_preferences, nullptr);
  const std::string text = data.project_preferences;
  EXPECT_EQ(text.find("<project_preferences>"), 0u) << text;
  // The search starts at 1 to skip the opening tag just found at 0. A second hit means that text
  // which already had its element was wrapped once more.
  EXPECT_EQ(text.find("<project_preferences>", 1), std::string::npos) << "nested: " << text;
  const std::string end = content + "</project_preferences>\n";
  // The min keeps the start position from wrapping below zero. When text is shorter than end,
  // substr starts at 0 and the comparison fails with a message instead of substr throwing
  // out_of_range.
  EXPECT_EQ(text.substr(text.size() - std::min(text.size(), end.size())), end) << text;
}

class SlotTest : public ::testing::Test {
 protected:
  // Only the path. Tests that need old files there create the directory themselves; the init data
  // tests leave that to prepare_slot, so they also depend on it making the missing directories.
  std::string slot() const { return work_.path() + "/slots/3"; }

  // Parses slot()/init_data.xml with the runtime's parser.
  void read_back(TASK_INIT_DATA& data) {
    FILE* f = fopen((slot() + "/init_data.xml").c_str(), "r");
    ASSERT_NE(f, nullptr);
    // EXPECT rather than ASSERT, so that the file is closed even when parsing fails.
    EXPECT_EQ(parse_init_data_file(f, data), 0);
    fclose(f);
  }

  // GoogleTest builds a new fixture for each test, so files one test writes are not in the way of
  // the next.
  TEMP_DIR work_;
};

TEST_F(SlotTest, PlacesTheTaskFilesAndRemovesTheEndFilesOfAnEarlierRun) {
  const std::string job = work_.write("job.xml", "<vbox_job/>\n");
  // An unusual mode on purpose: a copy made with a usual default such as 0644 would fail the
  // permission check further down.
  chmod(job.c_str(), 0750);
  const std::string disk = work_.write("disk.vdi", "disk");
  work_.make_subdir("slots");
  work_.make_subdir("slots/3");
  // Eight leftovers: five tell how the earlier run ended and must go; the standard error file, the
  // checkpoint and the lock file must stay.
  for (const char* name :
       {"quarn_finish_called", "quarn_temporary_exit", "trickle_up.xml", "quarn_ufr_out.zip",
        "quarn_ufs_out.zip", "stderr.txt", "vbox_checkpoint.xml", "quarn_lockfile"}) {
    work_.write(std::string("slots/3/") + name, "old\n");
  }
  // An earlier run's symbolic link where a copy goes now: the copy must not
  // be written through the link into its target.
  const std::string target = work_.write("untouchable.xml", "keep me\n");
  // The link has the same name as the first entry of options.files, so the copy meets it when it
  // is placed.
  ASSERT_EQ(symlink(target.c_str(), (slot() + "/vbox_job.xml").c_str()), 0);

  SIM_OPTIONS options;
  options.slot_dir = slot();
  // Each entry gives the kind, the source and the name in the slot. The three kinds leave
  // different things behind, which the checks below tell apart.
  options.files = {{SIM_FILE::COPY, job, "vbox_job.xml"},
                   {SIM_FILE::SOFT_LINK, disk, "vm_image.vdi"},
                   {SIM_FILE::SYMLINK, disk, "linked.vdi"}};
  std::vector<std::string> removed;
  std::string error;
  ASSERT_TRUE(prepare_slot(options, removed, error)) << error;

  // The order of removal is not part of what is tested, so the names are sorted to match the
  // alphabetical list. The stale vbox_job.xml link was replaced too, but is not expected in this
  // list.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed,
            (std::vector<std::string>{"quarn_finish_called", "quarn_temporary_exit",
                                      "quarn_ufr_out.zip", "quarn_ufs_out.zip", "trickle_up.xml"}));
  EXPECT_TRUE(exists(slot() + "/stderr.txt"));
  EXPECT_TRUE(exists(slot() + "/vbox_checkpoint.xml"));
  EXPECT_TRUE(exists(slot() + "/quarn_lockfile")) << "a live task may hold it";

  EXPECT_EQ(work_.read("slots/3/vbox_job.xml"), "<vbox_job/>\n");
  EXPECT_EQ(work_.read("untouchable.xml"), "keep me\n");
  struct stat info;
  // lstat again, since stat would follow a link that had survived and report its target as a
  // regular file.
  ASSERT_EQ(lstat((slot() + "/vbox_job.xml").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0750u);
  // SOFT_LINK leaves a small text file that names the source in an element, while SYMLINK makes a
  // real symbolic link.
  EXPECT_EQ(work_.read("slots/3/vm_image.vdi"), "<soft_link>" + disk + "</soft_link>\n");
  // readlink does not terminate what it writes. The zeroed buffer and the size less one leave a
  // zero byte at the end for std::string.
  char link[4096] = {};
  ASSERT_GT(readlink((slot() + "/linked.vdi").c_str(), link, sizeof link - 1), 0);
  EXPECT_EQ(std::string(link), disk);
}

TEST_F(SlotTest, MissingSourceFileIsAnError) {
  SIM_OPTIONS options;
  options.slot_dir = slot();
  // work_.file only forms the path; nothing is written there, so the copy has no source.
  options.files = {{SIM_FILE::COPY, work_.file("nothing.xml"), "vbox_job.xml"}};
  std::vector<std::string> removed;
  std::string error;
  EXPECT_FALSE(prepare_slot(options, removed, error));
  EXPECT_NE(error.find("nothing.xml"), std::string::npos) << error;
}

TEST_F(SlotTest, InitDataReadsBackAsWritten) {
  SIM_OPTIONS options;
  options.slot_dir = slot();
  options.task_program = "/opt/project/bin/hyperwarden";
  // The project-preferences setting takes a path. What must come back at the end is the content of
  // this file, wrapped in its element.
  const std::string prefs = work_.write("prefs.xml", "<mode>fast</mode>\n");
  // Names may be spelled with hyphens or underscores: cpu-usage-limit ends up in cpu_usage_limit,
  // and p_features is accepted as it stands.
  options.init_settings = {{"ncpus", "3"},
                           {"cpu-usage-limit", "40"},
                           {"p_features", "sse2 vmx"},
                           {"user-name", "A & B <c>"},
                           {"project-preferences", prefs},
                           {"app-file", "vbox_job.xml"},
                           {"checkpoint-period", "59.9"}};
  std::vector<std::string> removed;
  std::string error;
  ASSERT_TRUE(prepare_slot(options, removed, error)) << error;
  TASK_INIT_DATA written;
  ASSERT_TRUE(build_init_data(options, 0x51000042, written, error)) << error;
  ASSERT_TRUE(write_init_data(slot(), written, error)) << error;
  // The temporary name must be gone once the write has succeeded.
  EXPECT_FALSE(exists(slot() + "/.init_data.xml.tmp"));

  // A fresh object, so that values left in written cannot pass for parsed ones.
  TASK_INIT_DATA read;
  read_back(read);
  EXPECT_EQ(read.shm_key, 0x51000042);
  // No setting gave this value, nor fraction_done_end, client_pid and the host's processor count
  // and memory: build_init_data has to fill them in. The app name is the last part of
  // task_program.
  EXPECT_EQ(read.major_version, 7);
  EXPECT_STREQ(read.app_name, "hyperwarden");
  EXPECT_EQ(read.ncpus, 3);
  // An exact comparison of doubles: the decimal text in the file must give back the very same
  // value.
  EXPECT_EQ(read.checkpoint_period, 59.9);
  EXPECT_EQ(read.fraction_done_end, 1);
  EXPECT_EQ(read.client_pid, 0);
  EXPECT_EQ(read.global_prefs.cpu_usage_limit, 40);
  EXPECT_STREQ(read.host_info.p_features, "sse2 vmx");
  EXPECT_GT(read.host_info.p_ncpus, 0);
  EXPECT_GT(read.host_info.m_nbytes, 0);
  // The name contains characters that XML reserves, so it survives only if writer and parser agree
  // on escaping.
  EXPECT_STREQ(read.user_name, "A & B <c>");
  expect_one_preferences_element(read, "<mode>fast</mode>\n");
}

TEST_F(SlotTest, TemplateKeepsItsValuesButNotItsClientAndPreferencesStayOneElement) {
  // The template covers three outcomes: user_name is kept, ncpus 2 loses to the setting 4, and
  // client_pid 1234 and shm_key 99 give way to the simulator's 0 and -1.
  const std::string template_path = work_.write("template.xml",
                                                "<app_init_data>\n"
                                                "<user_name>alice</user_name>\n"
                                                "<ncpus>2</ncpus>\n"
                                                "<client_pid>1234</client_pid>\n"
                                                "<shm_key>99</shm_key>\n"
                                                "<project_preferences>\n"
                                                "<mode>slow</mode>\n"
                                                "</project_preferences>\n"
                                                "</app_init_data>\n");
  SIM_OPTIONS options;
  options.slot_dir = slot();
  options.init_data_template = template_path;
  options.init_settings = {{"ncpus", "4"}};
  std::vector<std::string> removed;
  std::string error;
  ASSERT_TRUE(prepare_slot(options, removed, error)) << error;
  TASK_INIT_DATA written;
  ASSERT_TRUE(build_init_data(options, -1, written, error)) << error;
  ASSERT_TRUE(write_init_data(slot(), written, error)) << error;

  TASK_INIT_DATA read;
  read_back(read);
  EXPECT_STREQ(read.user_name, "alice");
  EXPECT_EQ(read.ncpus, 4);
  EXPECT_EQ(read.client_pid, 0);
  EXPECT_EQ(read.shm_key, -1);
  expect_one_preferences_element(read, "<mode>slow</mode>\n");

  // The closing tag is missing. The other options stay as they were, so the template alone makes
  // the build fail, and the message has to name it.
  options.init_data_template = work_.write("broken.xml", "<app_init_data>\n<ncpus>2</ncpus>\n");
  TASK_INIT_DATA broken;
  EXPECT_FALSE(build_init_data(options, -1, broken, error));
  EXPECT_NE(error.find("broken.xml"), std::string::npos) << error;
}

TEST_F(SlotTest, RereadChangesApplyInOrder) {
  TASK_INIT_DATA data;
  std::string error;
  // Changes apply from left to right, so ncpus becomes 2 and then 5, and the last one counts.
  ASSERT_TRUE(apply_init_changes(data, {"ncpus=2", "cpu_usage_limit=30", "ncpus=5"}, error))
      << error;
  EXPECT_EQ(data.ncpus, 5);
  EXPECT_EQ(data.global_prefs.cpu_usage_limit, 30);
  // Refused for want of an equals sign; the next one has the form but names an unknown setting.
  EXPECT_FALSE(apply_init_changes(data, {"ncpus"}, error));
  EXPECT_FALSE(apply_init_changes(data, {"wings=2"}, error));
}

TEST_F(SlotTest, LockFileIsRemovedOnlyWhenNobodyHoldsIt) {
  work_.make_subdir("slots");
  work_.make_subdir("slots/3");
  const std::string lock_path = slot() + "/quarn_lockfile";

  LOCK_FILE_STATE none = clear_lock_file(slot());
  EXPECT_FALSE(none.present);
  EXPECT_FALSE(none.removed);

  // Held by another process: left alone, and the holder named.
  int ready[2];
  // ready carries the child's report to the parent, release the parent's permission to end. Both
  // must exist before the fork so that the two processes share them.
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // The lock is taken in another process so that holder_pid can be checked against a known id.
    // _exit skips the destructors, so the lock object never cleans up and the file stays for the
    // last part, as after a crash.
    SLOT_LOCK lock;
    char byte = lock.acquire(lock_path.c_str()) == 0 ? 'y' : 'n';
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    // Blocks with the lock still held until the parent has made its checks and writes a byte.
    if (read(release[0], &byte, 1) < 0) _exit(1);
    _exit(0);
  }
  char byte = 0;
  // Waits until the child has tried the lock; without this, clear_lock_file could run before there
  // is anything to find.
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  LOCK_FILE_STATE held = clear_lock_file(slot());
  EXPECT_TRUE(held.present);
  EXPECT_TRUE(held.held);
  EXPECT_EQ(held.holder_pid, holder);
  EXPECT_FALSE(held.removed);
  EXPECT_TRUE(exists(lock_path));
  ASSERT_EQ(write(release[1], "x", 1), 1);
  // The child must have ended before the last part, because its end is what lets go of the lock.
  waitpid(holder, nullptr, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);

  // Left by a task that died: removed.
  LOCK_FILE_STATE left = clear_lock_file(slot());
  EXPECT_TRUE(left.present);
  EXPECT_FALSE(left.held);
  EXPECT_TRUE(left.removed);
  EXPECT_FALSE(exists(lock_path));
}

}  // namespace
