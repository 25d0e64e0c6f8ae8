// File helpers against the real file system in a temporary directory; the
// retry pauses run on a fake clock.
#include "lib/file_helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/error_codes.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace {

// Whether a program started with exec sees descriptor fd open.
bool child_sees_descriptor(int fd) {
  // /proc/self is the process that runs the test command, after the exec, so a close-on-exec
  // descriptor is already gone from its list.
  std::string probe = "test -e /proc/self/fd/" + std::to_string(fd);
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", probe.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit keeps the child from running the parent's exit handlers
    // and flushing its copied stdio buffers; 127 differs from the 0 and 1 with which test answers.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 127) << "no /bin/sh";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

mode_t permissions_of(const std::string& path) {
  struct stat sb;
  EXPECT_EQ(stat(path.c_str(), &sb), 0) << path;
  // Drops the file type bits and keeps the permissions with setuid, setgid and sticky, so that the
  // result compares directly with a value such as 0771.
  return sb.st_mode & 07777;
}

std::vector<std::string> listed_names(const std::string& path) {
  DIRECTORY_LISTING listing(path.c_str());
  std::vector<std::string> names;
  std::string name;
  while (listing.next_name(name)) names.push_back(name);
  // A directory is read in no fixed order, so the names are sorted before the tests compare them.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(FopenRetry, FileIsNotInheritedAcrossExec) {
  TEMP_DIR dir;
  // "w" has to come first, since it creates the file that "r" opens. "re" asks for close-on-exec
  // itself, so the helper must also cope with a mode that has the flag already.
  for (const char* mode : {"w", "r", "a+", "re"}) {
    FILE* f = fopen_retry(dir.file("data").c_str(), mode);
    ASSERT_NE(f, nullptr) << mode;
    EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC) << mode;
    EXPECT_FALSE(child_sees_descriptor(fileno(f))) << mode;
    fclose(f);
  }
  // The probe itself: a descriptor without close-on-exec is seen.
  int inherited = open(dir.file("data").c_str(), O_RDONLY);
  ASSERT_GE(inherited, 0);
  EXPECT_TRUE(child_sees_descriptor(inherited));
  close(inherited);
}

TEST(FopenRetry, MissingFileForReadingFailsWithoutPause) {
  TEMP_DIR dir;
  FAKE_CLOCK clock;
  EXPECT_EQ(fopen_retry(dir.file("missing").c_str(), "r", clock), nullptr);
  EXPECT_EQ(fopen_retry(dir.file("missing").c_str(), "r+", clock), nullptr);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(FopenRetry, OtherFailureGivesUpAfterOnePause) {
  TEMP_DIR dir;
  FAKE_CLOCK clock;
  // Cleared so that the ENOENT below must come from this call and not from an earlier failure.
  errno = 0;
  EXPECT_EQ(fopen_retry(dir.file("no/such/dir").c_str(), "w", clock), nullptr);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(clock.sleeps().size(), 1u);
  EXPECT_GE(clock.sleeps()[0], 0.0);
  EXPECT_LE(clock.sleeps()[0], 1.0);
}

namespace {

// A clock whose pauses end as if a signal had cut them short.
struct INTERRUPTED_CLOCK : FAKE_CLOCK {
  void sleep(double seconds) override {
    // The pause is recorded first and errno set last, so nothing the base class does can overwrite
    // the EINTR that the caller finds after the pause.
    FAKE_CLOCK::sleep(seconds);
    errno = EINTR;
  }
};

}  // namespace

TEST(FopenRetry, InterruptedPausesEarnAtMostSixAttempts) {
  TEMP_DIR dir;
  INTERRUPTED_CLOCK clock;
  EXPECT_EQ(fopen_retry(dir.file("no/such/dir").c_str(), "w", clock), nullptr);
  // Pauses lie between attempts, so five pauses mean six attempts.
  EXPECT_EQ(clock.sleeps().size(), 5u);
}

TEST(CopyFile, CopiesContentEmptyFilesAndReportsMissingSource) {
  TEMP_DIR dir;
  std::string big(200000, '\0');
  // The value wraps modulo 256, and as 7 is odd each run of 256 bytes holds every byte value, zero
  // and newline among them. A copy that treats the data as text would show.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7);
  dir.write("big", big);
  EXPECT_EQ(copy_file(dir.file("big").c_str(), dir.file("big.copy").c_str()), 0);
  EXPECT_EQ(dir.read("big.copy"), big);

  dir.write("empty", "");
  // The target starts with content, so copying an empty file must truncate it and not merely write
  // nothing.
  dir.write("target", "old content");
  EXPECT_EQ(copy_file(dir.file("empty").c_str(), dir.file("target").c_str()), 0);
  EXPECT_EQ(dir.read("target"), "");

  dir.write("kept", "keep me");
  // The source has to be opened before the target: opening the target for writing first would
  // empty it, and "keep me" would be lost although the copy failed.
  EXPECT_EQ(copy_file(dir.file("missing").c_str(), dir.file("kept").c_str()), ERR_FOPEN);
  EXPECT_EQ(dir.read("kept"), "keep me");
}

TEST(CopyFile, ShortWriteIsReported) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  TEMP_DIR dir;
  dir.write("source", std::string(100000, 'x'));
  // /dev/full can be opened, but writes to it fail for lack of space, so the error must come from
  // writing and not from opening.
  EXPECT_EQ(copy_file(dir.file("source").c_str(), "/dev/full"), ERR_FWRITE);
}

TEST(FileSize, SizeOrNotFound) {
  TEMP_DIR dir;
  dir.write("five", "12345");
  double size = -1;
  EXPECT_EQ(file_size(dir.file("five").c_str(), size), 0);
  EXPECT_EQ(size, 5.0);
  EXPECT_EQ(file_size(dir.file("missing").c_str(), size), ERR_NOT_FOUND);
}

TEST(FileTypes, LinksAreNotFollowedByTheTypeTests) {
  TEMP_DIR dir;
  std::string sub = dir.make_subdir("sub");
  dir.write("plain", "x");
  ASSERT_EQ(symlink(sub.c_str(), dir.file("link_to_dir").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("gone").c_str(), dir.file("dangling").c_str()), 0);
  // Existence follows a link while the other two tests look at the name itself. So the link to a
  // directory exists but is no directory, and the dangling link does not exist but is still a
  // link.
  struct {
    const char* name;
    bool exists, directory, link;
  } cases[] = {
      {"sub", true, true, false},         {"plain", true, false, false},
      {"link_to_dir", true, false, true}, {"dangling", false, false, true},
      {"missing", false, false, false},
  };
  for (const auto& c : cases) {
    std::string path = dir.file(c.name);
    EXPECT_EQ(file_exists(path.c_str()), c.exists) << c.name;
    EXPECT_EQ(is_directory(path.c_str()), c.directory) << c.name;
    EXPECT_EQ(is_symlink(path.c_str()), c.link) << c.name;
  }
}

TEST(MakeDirectory, ExactPermissionsExistingKeptFileRefused) {
  TEMP_DIR dir;
  std::string fresh = dir.file("fresh");
  // This mask would turn a plain mkdir with 0771 into 0751, so the 0771 expected below shows that
  // the mask does not reach the result.
  mode_t old_mask = umask(022);
  EXPECT_EQ(make_directory(fresh.c_str()), 0);
  // umask returns the mask it replaces, so one call both checks what make_directory left behind
  // and restores the mask of the test process.
  EXPECT_EQ(umask(old_mask), 022) << "umask not restored";
  EXPECT_EQ(permissions_of(fresh), 0771u);

  std::string existing = dir.make_subdir("existing");
  // 0700 differs from the 0771 of a new directory, so a chmod applied to an existing one would be
  // noticed.
  chmod(existing.c_str(), 0700);
  EXPECT_EQ(make_directory(existing.c_str()), 0);
  EXPECT_EQ(permissions_of(existing), 0700u);

  dir.write("plain", "x");
  EXPECT_EQ(make_directory(dir.file("plain").c_str()), ERR_MKDIR);
  EXPECT_EQ(make_directory(dir.file("no/parent").c_str()), ERR_MKDIR);
}

// make_directory set the umask to 0 around its mkdir, for the whole
// process: a file the timer thread created meanwhile was world-writable.
// Another thread watches the process's umask (in /proc, which reads it
// without changing it) while directories are made.
TEST(MakeDirectory, MakeDirectoryNeverChangesTheProcessUmask) {
  TEMP_DIR dir;
  // A mask that neither the usual 022 nor a temporary 0 can be mistaken for. Under it a plain
  // mkdir with 0771 would give 0700.
  mode_t old_mask = umask(077);
  std::atomic<bool> done{false};
  std::atomic<int> other_masks_seen{0};
  std::thread watcher([&] {
    while (!done) {
      FILE* f = fopen("/proc/self/status", "r");
      if (!f) return;
      char line[256];
      while (fgets(line, sizeof line, f)) {
        unsigned mask = 0;
        // The blank in the format also matches the tab after the colon, and %o reads the mask as
        // octal, as /proc prints it. Other lines convert nothing and are passed over.
        if (sscanf(line, "Umask: %o", &mask) == 1 && mask != 077) other_masks_seen++;
      }
      fclose(f);
    }
  });
  // A changed mask would last only a moment, so many rounds give the watcher many chances to catch
  // it.
  for (int i = 0; i < 300; ++i) {
    std::string path = dir.file("d" + std::to_string(i));
    ASSERT_EQ(make_directory(path.c_str()), 0);
    ASSERT_EQ(permissions_of(path), 0771u) << path;
  }
  done = true;
  watcher.join();
  // The old mask comes back only after the join; a watcher still running would count it as a
  // foreign mask.
  umask(old_mask);
  EXPECT_EQ(other_masks_seen, 0);
}

TEST(DeleteFileAt, RemovesOnlyTheNameNeverALinksTargetOrADirectory) {
  TEMP_DIR dir;
  std::string target = dir.write("target", "keep me");
  ASSERT_EQ(symlink(target.c_str(), dir.file("link").c_str()), 0);
  // A hard link: removing this name must leave the file's content reachable under "target".
  ASSERT_EQ(link(target.c_str(), dir.file("second_name").c_str()), 0);
  dir.make_subdir("subdir");
  int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FAKE_CLOCK clock;
  EXPECT_EQ(delete_file_at(fd, "link", clock), 0);
  EXPECT_EQ(delete_file_at(fd, "second_name", clock), 0);
  // A name that is already gone counts as deleted.
  EXPECT_EQ(delete_file_at(fd, "never_there", clock), 0);
  EXPECT_EQ(delete_file_at(fd, "subdir", clock), ERR_UNLINK);
  close(fd);
  EXPECT_FALSE(is_symlink(dir.file("link").c_str()));
  EXPECT_FALSE(file_exists(dir.file("second_name").c_str()));
  EXPECT_EQ(dir.read("target"), "keep me");
  EXPECT_TRUE(is_directory(dir.file("subdir").c_str()));
}

TEST(DeleteFile, DeletesAndMissingIsSuccess) {
  TEMP_DIR dir;
  FAKE_CLOCK clock;
  dir.write("doomed", "x");
  EXPECT_EQ(delete_file(dir.file("doomed").c_str(), clock), 0);
  EXPECT_FALSE(file_exists(dir.file("doomed").c_str()));
  EXPECT_EQ(delete_file(dir.file("doomed").c_str(), clock), 0);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(DeleteFile, GivesUpAfterFiveSecondsAndRecordsThePath) {
  TEMP_DIR dir;
  // unlink() refuses a directory, even for root.
  std::string stubborn = dir.make_subdir("stubborn");
  FAKE_CLOCK clock;
  double start = clock.now();
  EXPECT_EQ(delete_file(stubborn.c_str(), clock), ERR_UNLINK);
  EXPECT_STREQ(quarn_failed_file, stubborn.c_str());
  EXPECT_GE(clock.now() - start, 5.0);
  // A pause that starts before the five-second mark lasts at most two seconds, so the last one
  // ends before seven: from 4.9 it could reach 6.9. The time passes on the fake clock only.
  EXPECT_LT(clock.now() - start, 7.0);
  ASSERT_FALSE(clock.sleeps().empty());
  for (double s : clock.sleeps()) {
    EXPECT_GE(s, 0.0);
    EXPECT_LE(s, 2.0);
  }
  EXPECT_TRUE(is_directory(stubborn.c_str()));
}

TEST(MakeAbsolutePath, CurrentDirectoryAndRelativePart) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  char buffer[4096];
  make_absolute_path("", buffer);
  EXPECT_STREQ(buffer, cwd);
  make_absolute_path("shared/x", buffer);
  EXPECT_EQ(std::string(buffer), std::string(cwd) + "/shared/x");
  std::string long_name(5000, 'n');
  make_absolute_path(long_name.c_str(), buffer);
  // The caller's buffer has to hold 4096 bytes: a longer result is cut to 4095 characters and the
  // closing zero. The cut takes the end of the path, so the current directory in front stays
  // whole.
  EXPECT_EQ(strlen(buffer), 4095u);
  EXPECT_EQ(std::string(buffer, strlen(cwd)), cwd);
}

TEST(DirectoryListing, SkipsDotNamesAndCopesWithMissingDirectory) {
  TEMP_DIR dir;
  dir.write("b", "");
  dir.write("a", "");
  dir.write(".hidden", "");
  dir.make_subdir("sub");
  EXPECT_EQ(listed_names(dir.path()), (std::vector<std::string>{"a", "b", "sub"}));

  std::string only_hidden = dir.make_subdir("only_hidden");
  dir.write("only_hidden/.hidden", "");
  // A directory with nothing but dot names lists like an empty one, and so does a missing one: the
  // caller gets no names and no error.
  EXPECT_TRUE(listed_names(only_hidden).empty());
  EXPECT_TRUE(listed_names(dir.file("missing")).empty());

  // A listing that was never given a directory: next_name must report the end and leave the
  // caller's string alone, and close must be callable on it.
  DIRECTORY_LISTING listing;
  std::string name = "unchanged";
  EXPECT_FALSE(listing.next_name(name));
  EXPECT_EQ(name, "unchanged");
  listing.close();
}
