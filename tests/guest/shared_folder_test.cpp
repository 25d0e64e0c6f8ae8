// The one way into the shared directory, against the real file system: a
// slot directory with its "shared" folder and, beside the slot, a host
// "secret" that guest links and job names aim at. Whatever the guest puts
// under a name, the secret is never read, changed or deleted.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "guest/guest_services.h"
#include "guest/shared_copies.h"
#include "hypervisor/vbox_vm.h"
#include "runtime/runtime_state.h"
#include "task/job_file.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_command_runner.h"
#include "tests/support/slot_directory.h"

namespace {

const char SECRET[] = "host secret: do not send\n";

// What the guest can leave under a name in the shared directory.
enum class PLANT { SYMLINK, LINK_ON_THE_WAY, HARD_LINK, FIFO, SOCKET, DIRECTORY };

class SharedFolderTest : public SlotDirectoryTest {
 protected:
  SharedFolderTest() {
    slot_.make_subdir("shared");
    secret_path_ = outside_.write("secret", SECRET);
    outside_.make_subdir("dir");
    RUNTIME_STATE& state = runtime_state();
    state.standalone = false;
    state.have_new_trickle_up = false;
  }

  // Makes shared/name (or shared/sub_<name>/name for LINK_ON_THE_WAY,
  // where shared/sub_<name> is a link to a host directory holding name).
  // Returns the name to look up.
  std::string plant(PLANT kind, const std::string& name) {
    std::string path = slot_.file("shared/" + name);
    switch (kind) {
      case PLANT::SYMLINK:
        EXPECT_EQ(symlink(secret_path_.c_str(), path.c_str()), 0);
        return name;
      case PLANT::LINK_ON_THE_WAY:
        outside_.write("dir/" + name, SECRET);
        EXPECT_EQ(symlink(outside_.file("dir").c_str(), slot_.file("shared/sub_" + name).c_str()),
                  0);
        return "sub_" + name + "/" + name;
      case PLANT::HARD_LINK:
        // The slot and the secret are on the same file system here.
        EXPECT_EQ(link(secret_path_.c_str(), path.c_str()), 0) << strerror(errno);
        return name;
      case PLANT::FIFO:
        EXPECT_EQ(mkfifo(path.c_str(), 0644), 0);
        return name;
      case PLANT::SOCKET: {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof(address.sun_path), "shared/%s", name.c_str());
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        close(fd);
        return name;
      }
      case PLANT::DIRECTORY:
        slot_.make_subdir("shared/" + name);
        return name;
    }
    return name;
  }

  // The secret is as it was: there, with its content and its one name
  // (the hard link of HARD_LINK aside).
  void expect_secret_untouched() {
    std::string content;
    if (FILE* f = fopen(secret_path_.c_str(), "r")) {
      char buffer[256];
      size_t n = fread(buffer, 1, sizeof buffer, f);
      content.assign(buffer, n);
      fclose(f);
    }
    EXPECT_EQ(content, SECRET);
  }

  std::string captured(const std::function<void()>& action) {
    testing::internal::CaptureStderr();
    action();
    return testing::internal::GetCapturedStderr();
  }

  TEMP_DIR outside_{"hw_host_"};
  std::string secret_path_;
  FAKE_CLOCK clock_;
  FAKE_COMMAND_RUNNER runner_{&clock_};
  vboxmanage::VBOX_VM vm_{&runner_, &clock_};
};

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ---- resolving names beneath the descriptor ----

TEST_F(SharedFolderTest, NamesResolveOnlyBeneathTheSharedDirectoryWithoutLinks) {
  write_file("shared/plain", "p");
  slot_.make_subdir("shared/deeper");
  write_file("shared/deeper/file", "d");
  write_file("beside_shared", "b");
  ASSERT_EQ(symlink(secret_path_.c_str(), slot_.file("shared/link").c_str()), 0);
  ASSERT_EQ(symlink(outside_.file("dir").c_str(), slot_.file("shared/dirlink").c_str()), 0);
  outside_.write("dir/file", SECRET);
  struct {
    std::string name;
    int expected_errno;  // 0: opens
  } cases[] = {
      {"plain", 0},
      {"./plain", 0},
      {"deeper/file", 0},
      {"deeper//file", 0},
      {"missing", ENOENT},
      {"link", ELOOP},
      {"dirlink/file", ELOOP},
      {"../beside_shared", EINVAL},
      {"deeper/../plain", EINVAL},
      {"..", EINVAL},
      {"/etc/passwd", EINVAL},
      // The system sees a name only up to a NUL byte: "..\0/x" is "..".
      {std::string("..\0/plain", 9), EINVAL},
      {"", EINVAL},
      {".", -1},  // the directory itself: opens, and is then no regular file
  };
  int dir_fd = shared_directory_fd();
  ASSERT_GE(dir_fd, 0);
  for (RESOLVE_METHOD method : {RESOLVE_METHOD::AUTOMATIC, RESOLVE_METHOD::PER_COMPONENT}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name +
                   (method == RESOLVE_METHOD::AUTOMATIC ? " (openat2)" : " (per component)"));
      errno = 0;
      int fd = open_beneath(dir_fd, c.name, O_RDONLY | O_NONBLOCK, 0, method);
      if (c.expected_errno == 0) {
        EXPECT_GE(fd, 0) << strerror(errno);
      } else if (c.expected_errno == -1) {
        EXPECT_EQ(fd, -1) << "only names, not the directory itself";
      } else {
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, c.expected_errno) << strerror(errno);
      }
      if (fd >= 0) close(fd);
    }
  }
}

TEST_F(SharedFolderTest, LookUpTellsWhatIsThereWithoutFollowingIt) {
  write_file("shared/plain", "p");
  struct {
    PLANT kind;
    const char* name;
    SHARED_ENTRY entry;
  } cases[] = {
      {PLANT::SYMLINK, "a_link", SHARED_ENTRY::SYMLINK},
      {PLANT::LINK_ON_THE_WAY, "behind", SHARED_ENTRY::SYMLINK},
      {PLANT::HARD_LINK, "second_name", SHARED_ENTRY::HARD_LINKED},
      {PLANT::FIFO, "fifo", SHARED_ENTRY::NOT_REGULAR},
      {PLANT::SOCKET, "socket", SHARED_ENTRY::NOT_REGULAR},
      {PLANT::DIRECTORY, "directory", SHARED_ENTRY::NOT_REGULAR},
  };
  struct stat status;
  EXPECT_EQ(look_up_shared_file("plain", status), SHARED_ENTRY::REGULAR);
  EXPECT_EQ(look_up_shared_file("missing", status), SHARED_ENTRY::MISSING);
  EXPECT_EQ(look_up_shared_file("../shared/plain", status), SHARED_ENTRY::BAD_NAME);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = plant(c.kind, c.name);
    EXPECT_EQ(look_up_shared_file(name, status), c.entry);
    EXPECT_TRUE(shared_file_exists(name));
    EXPECT_EQ(open_shared_file(name), nullptr);
  }
}

// ---- every reader of guest files, against every hostile entry ----

struct PLANT_CASE {
  const char* name;
  PLANT kind;
};

void PrintTo(const PLANT_CASE& c, std::ostream* os) { *os << c.name; }

class HostileEntryTest : public SharedFolderTest,
                         public ::testing::WithParamInterface<PLANT_CASE> {};

// A guest link in the shared directory was followed: a trickle file linked
// to a host file sent that file to the project, a completion file linked to
// one copied it into the task log, and a hard link did the same.
TEST_P(HostileEntryTest, GuestLinksAndSpecialFilesAreRefusedByEveryReader) {
  const PLANT kind = GetParam().kind;
  vm_.completion_trigger_file = plant(kind, "finished");
  vm_.temporary_exit_trigger_file = plant(kind, "later");
  vm_.fraction_done_filename = plant(kind, "fraction");
  vm_.trickle_trigger_files = {plant(kind, "trickle")};
  vm_.heartbeat_filename = plant(kind, "beat");
  INTERMEDIATE_UPLOAD upload;
  upload.file = plant(kind, "partial");
  vm_.intermediate_upload_files = {upload};

  std::string log = captured([&] {
    int status = 5;
    bool notice = false;
    std::string message;
    EXPECT_EQ(read_completion_file(vm_, status, notice, message), TRIGGER_FILE::REFUSED);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(message, "");
    // Due all the same: a completion that cannot be taken ends the task.
    int empty_passes = 0;
    EXPECT_TRUE(completion_file_due(vm_, empty_passes));

    EXPECT_FALSE(temporary_exit_file_due(vm_));
    double fraction = 0.4;
    EXPECT_FALSE(read_fraction_done_file(vm_, fraction));
    EXPECT_FALSE(read_fraction_done_file(vm_, fraction));
    EXPECT_EQ(fraction, 0.4);
    struct stat beat;
    EXPECT_EQ(stat_shared_file(vm_.heartbeat_filename, beat), -1);
    report_trickles(vm_);
    report_intermediate_uploads(vm_);
    report_intermediate_uploads(vm_);
  });
  EXPECT_FALSE(has(log, "host secret")) << log;
  EXPECT_NE(access("trickle_up.xml", F_OK), 0) << "a trickle was sent";
  EXPECT_NE(access(("quarn_ufr_" + upload.file).c_str(), F_OK), 0) << "an upload was asked for";
  EXPECT_FALSE(vm_.intermediate_upload_files[0].reported);
  // One line for each file, naming it; a refusal seen again is not
  // logged again.
  for (const std::string& name :
       {vm_.completion_trigger_file, vm_.temporary_exit_trigger_file, vm_.fraction_done_filename,
        vm_.trickle_trigger_files[0], vm_.heartbeat_filename, upload.file}) {
    std::string line = "WARNING: guest file '" + name + "'";
    size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << name << "\n" << log;
    if (name != vm_.trickle_trigger_files[0] && first != std::string::npos) {
      EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "logged twice: " << name << "\n"
                                                              << log;
    }
  }
  // The temporary-exit and trickle names were removed, not what they
  // pointed to; a directory is never removed, nor a host file behind a
  // link on the way.
  struct stat status;
  bool stays = kind == PLANT::DIRECTORY || kind == PLANT::LINK_ON_THE_WAY;
  EXPECT_EQ(lstat(("shared/" + vm_.temporary_exit_trigger_file).c_str(), &status) == 0, stays);
  EXPECT_EQ(lstat(("shared/" + vm_.trickle_trigger_files[0]).c_str(), &status) == 0, stays);
  expect_secret_untouched();
  if (kind == PLANT::LINK_ON_THE_WAY) {
    EXPECT_EQ(outside_.read("dir/later"), SECRET);
    EXPECT_EQ(outside_.read("dir/trickle"), SECRET);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Plant, HostileEntryTest,
    ::testing::Values(PLANT_CASE{"symlink_to_host_file", PLANT::SYMLINK},
                      PLANT_CASE{"link_to_host_directory_on_the_way", PLANT::LINK_ON_THE_WAY},
                      PLANT_CASE{"hard_link_to_host_file", PLANT::HARD_LINK},
                      PLANT_CASE{"fifo", PLANT::FIFO}, PLANT_CASE{"socket", PLANT::SOCKET},
                      PLANT_CASE{"directory", PLANT::DIRECTORY}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(SharedFolderTest, DeletingAGuestFileRemovesOnlyItsName) {
  std::string link = plant(PLANT::SYMLINK, "link");
  std::string second = plant(PLANT::HARD_LINK, "second");
  EXPECT_EQ(delete_shared_file(link), 0);
  EXPECT_EQ(delete_shared_file(second), 0);
  EXPECT_EQ(delete_shared_file("../../" + std::string(secret_path_)), 0);
  EXPECT_EQ(delete_shared_file(secret_path_), 0);
  EXPECT_EQ(delete_shared_file(plant(PLANT::LINK_ON_THE_WAY, "inside")), 0);
  EXPECT_FALSE(shared_file_exists("link"));
  EXPECT_FALSE(shared_file_exists("second"));
  expect_secret_untouched();
  EXPECT_EQ(outside_.read("dir/inside"), SECRET);
}

// ---- files hyperwarden writes into the shared directory ----

// copy_to_shared followed a dangling link left in the shared directory
// and created a file of the project's choosing wherever the client's user
// can write.
TEST_F(SharedFolderTest, CopyToSharedReplacesAPlantedLinkNeverWritesThroughIt) {
  std::string planted_target = outside_.file("autostart.desktop");
  ASSERT_EQ(symlink(planted_target.c_str(), slot_.file("shared/input.dat").c_str()), 0);
  ASSERT_EQ(symlink(secret_path_.c_str(), slot_.file("shared/other.dat").c_str()), 0);
  write_file("input.dat", "project input\n");
  write_file("other.dat", "other input\n");
  write_file("shared/kept.dat", "the guest's own\n");
  write_file("kept.dat", "project's\n");
  // The guest's own file as a source: a link to a host file there would
  // hand the guest that file.
  ASSERT_EQ(symlink(secret_path_.c_str(), slot_.file("shared/leak").c_str()), 0);
  std::vector<std::string> names = {"input.dat", "other.dat", "kept.dat", "shared/leak"};
  std::string log = captured([&] { copy_files_to_shared(names); });
  EXPECT_NE(access(planted_target.c_str(), F_OK), 0) << "created through the link";
  struct stat status;
  ASSERT_EQ(lstat("shared/input.dat", &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(read_file("shared/input.dat"), "project input\n");
  EXPECT_EQ(read_file("shared/other.dat"), "other input\n");
  EXPECT_EQ(read_file("shared/kept.dat"), "the guest's own\n");
  EXPECT_TRUE(has(log,
                  "WARNING: Failed to copy 'shared/leak' to the shared directory: it names no "
                  "file of the slot outside shared/."))
      << log;
  EXPECT_TRUE(has(log,
                  "WARNING: guest file 'input.dat' is a symbolic link or lies behind one: replaced "
                  "by the copy"))
      << log;
  expect_secret_untouched();
  // No temporary file is left behind.
  std::string hidden;
  if (DIR* listing = opendir("shared")) {
    while (dirent* entry = readdir(listing)) {
      if (entry->d_name[0] == '.' && strcmp(entry->d_name, ".") != 0 &&
          strcmp(entry->d_name, "..") != 0) {
        hidden += entry->d_name;
      }
    }
    closedir(listing);
  }
  EXPECT_EQ(hidden, "");
}

// ---- the completion file caught half-written ----

// The loop acted on the completion file the moment it appeared, and an
// empty one meant status 0: a guest's failure seen between the create and
// the write was reported as a success.
TEST_F(SharedFolderTest, HalfWrittenCompletionFileIsWaitedForAndNeverASuccess) {
  vm_.completion_trigger_file = "finished";
  int empty_passes = 0;
  EXPECT_FALSE(completion_file_due(vm_, empty_passes));
  write_file("shared/finished", "");
  for (int pass = 1; pass <= COMPLETION_EMPTY_PASSES_MAX; ++pass) {
    EXPECT_FALSE(completion_file_due(vm_, empty_passes)) << pass;
  }
  // Written in time: read with its status.
  write_file("shared/finished", "7\n");
  EXPECT_TRUE(completion_file_due(vm_, empty_passes));
  int status = 0;
  bool notice = false;
  std::string message;
  EXPECT_EQ(read_completion_file(vm_, status, notice, message), TRIGGER_FILE::READ);
  EXPECT_EQ(status, 7);

  // Gone and back empty: the count starts again, and an empty file that
  // stays empty is due, read as EMPTY (the task then ends as failed).
  unlink("shared/finished");
  EXPECT_FALSE(completion_file_due(vm_, empty_passes));
  write_file("shared/finished", "");
  for (int pass = 1; pass <= COMPLETION_EMPTY_PASSES_MAX; ++pass)
    EXPECT_FALSE(completion_file_due(vm_, empty_passes));
  EXPECT_TRUE(completion_file_due(vm_, empty_passes));
  EXPECT_EQ(read_completion_file(vm_, status, notice, message), TRIGGER_FILE::EMPTY);
  EXPECT_EQ(status, 0);
}

// ---- guest messages on their way to the log and the client ----

TEST_F(SharedFolderTest, GuestMessagesCannotForgeLogLinesOrMoveTheClientsLines) {
  const std::string message =
      "disk full\n2026-12-26 03:00:00 (1234): called quarn_finish(0)\n\x1b[2Jcleared";
  std::string log = captured([&] { log_guest_message("VM Completion Message", message); });
  EXPECT_FALSE(has(log, "\x1b")) << log;
  EXPECT_FALSE(has(log, "\n2026")) << log;
  EXPECT_TRUE(has(log, "\n    | 2026-12-26 03:00:00 (1234): called quarn_finish(0)")) << log;
  EXPECT_TRUE(has(log, "\\x1B[2Jcleared.")) << log;
  std::string line = client_message(message);
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  EXPECT_EQ(line,
            "disk full\\n2026-12-26 03:00:00 (1234): called quarn_finish(0)\\n\\x1B[2Jcleared");
  EXPECT_EQ(captured([&] { log_guest_message("VM Completion Message", ""); }), "");
}

}  // namespace
