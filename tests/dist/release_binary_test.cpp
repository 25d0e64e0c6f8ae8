// The binary that volunteers get. It goes to every Linux distribution and
// version, so it may need nothing beyond the C library: the release build
// links the C++ runtime in (HW_PORTABLE), or everything (HW_FULLY_STATIC).
// The setup test dist.build_release builds both into HW_DIST_DIR
// (build_release.cmake); these tests ask ldd what each needs, start each in a
// root file system that holds only the C library, and record the sizes.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/dist/run_program.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

struct VARIANT {
  const char* name;  // file name in HW_DIST_DIR
  bool dynamic;      // linked against the shared C library
};

// Names the variant in test output.
void PrintTo(const VARIANT& variant, std::ostream* out) { *out << variant.name; }

const VARIANT VARIANTS[] = {
    {"hyperwarden-portable", true},
    {"hyperwarden-static", false},
};

// One shared object that ldd lists: its name and, where ldd found a file for
// it, the file's path.
struct SHARED_OBJECT {
  std::string name;
  std::string path;
};

// What ldd says about a binary.
struct LDD_REPORT {
  bool ran = false;        // ldd could be run at all
  bool is_static = false;  // "not a dynamic executable" / "statically linked"
  std::vector<SHARED_OBJECT> objects;
  std::string output;
};

LDD_REPORT run_ldd(const std::string& binary) {
  LDD_REPORT report;
  PROGRAM_RUN ldd = run_program({"ldd", binary});
  report.output = ldd.output;
  report.ran = ldd.status != -1 && ldd.status != 127;
  if (ldd.output.find("not a dynamic executable") != std::string::npos ||
      ldd.output.find("statically linked") != std::string::npos) {
    report.is_static = true;
    return report;
  }
  // "\tlibm.so.6 => /lib/x86_64-linux-gnu/libm.so.6 (0x...)",
  // "\t/lib64/ld-linux-x86-64.so.2 (0x...)", "\tlinux-vdso.so.1 (0x...)".
  std::istringstream lines(ldd.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first, second, third;
    words >> first >> second >> third;
    if (first.empty()) continue;
    SHARED_OBJECT object;
    if (second == "=>") {
      object.name = first;
      if (!third.empty() && third[0] == '/') object.path = third;
    } else if (first[0] == '/') {
      object.name = fs::path(first).filename().string();
      object.path = first;
    } else {
      object.name = first;
    }
    report.objects.push_back(object);
  }
  return report;
}

// The C library's own objects: the library, its maths part, the dynamic
// loader and the kernel's virtual object.
bool is_c_library(const std::string& name) {
  for (const char* prefix :
       {"libc.so.", "libm.so.", "ld-linux", "linux-vdso.so.", "linux-gate.so."}) {
    if (name.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

class ReleaseBinaryTest : public testing::TestWithParam<VARIANT> {
 protected:
  void SetUp() override {
    binary_ = std::string(HW_DIST_DIR) + "/" + GetParam().name;
    if (!GetParam().dynamic && !fs::exists(binary_)) {
      std::string note = std::string(HW_DIST_DIR) + "/static-unavailable.txt";
      if (fs::exists(note)) {
        GTEST_SKIP() << "this toolchain cannot link hyperwarden statically; the reason is in "
                     << note;
      }
    }
    ASSERT_TRUE(fs::exists(binary_)) << binary_ << " is missing: the setup test dist.build_release "
                                     << "builds it (ctest runs it first)";
  }

  std::string binary_;
};

TEST_P(ReleaseBinaryTest, NeedsNothingBeyondTheCLibrary) {
  LDD_REPORT ldd = run_ldd(binary_);
  ASSERT_TRUE(ldd.ran) << "ldd could not be run: " << ldd.output;
  if (!GetParam().dynamic) {
    EXPECT_TRUE(ldd.is_static) << ldd.output;
  } else {
    ASSERT_FALSE(ldd.is_static) << "the portable build should use the shared C library\n"
                                << ldd.output;
    bool has_libc = false;
    for (const SHARED_OBJECT& object : ldd.objects) {
      EXPECT_TRUE(is_c_library(object.name)) << object.name << " is not part of the C library\n"
                                             << ldd.output;
      if (object.name.rfind("libc.so.", 0) == 0) has_libc = true;
    }
    EXPECT_TRUE(has_libc) << "ldd's list was not understood\n" << ldd.output;
  }
  auto bytes = fs::file_size(binary_);
  RecordProperty("bytes", std::to_string(bytes));
  std::cout << GetParam().name << ": " << bytes << " bytes" << std::endl;
}

// Copies a file into root at the same absolute path, following links.
void copy_into_root(const std::string& root, const std::string& path) {
  fs::path target = fs::path(root) / fs::path(path).relative_path();
  fs::create_directories(target.parent_path());
  fs::copy_file(fs::canonical(path), target, fs::copy_options::overwrite_existing);
}

// Copies binary into root as inside, with the shared objects that ldd finds
// for it: all of them, or only the C library's (whatever more it needs is
// then missing there).
void copy_with_libraries(const std::string& root, const std::string& binary,
                         const std::string& inside, bool c_library_only) {
  fs::path target = fs::path(root) / fs::path(inside).relative_path();
  fs::create_directories(target.parent_path());
  fs::copy_file(binary, target, fs::copy_options::overwrite_existing);
  for (const SHARED_OBJECT& object : run_ldd(binary).objects) {
    if (object.path.empty() || (c_library_only && !is_c_library(object.name))) continue;
    copy_into_root(root, object.path);
  }
}

// A busybox of the host, so that the root has a shell for the program's
// VBoxManage commands; none is needed for the test.
std::string host_busybox() {
  for (const char* path : {"/bin/busybox", "/usr/bin/busybox"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

// What the child reports through its pipe before exec: the step that failed
// and its errno.
struct CHILD_FAILURE {
  int step;  // 1 = chroot, 2 = chdir, 3 = exec
  int error;
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_P(ReleaseBinaryTest, StartsInARootWithoutTheCxxRuntime) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can chroot; run the tests as root for this check";
  TEMP_DIR root("hw_root_");
  copy_with_libraries(root.path(), binary_, "/hyperwarden", true);
  std::string busybox = host_busybox();
  if (!busybox.empty()) {
    copy_with_libraries(root.path(), busybox, "/bin/busybox", false);
    fs::create_symlink("busybox", root.file("bin/sh"));
  }
  fs::create_directory(root.file("slot"));

  std::string capture = root.file("slot/console.txt");
  int console = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(console, 0);
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  std::string root_path = root.path();
  char program[] = "/hyperwarden";
  char* argv[] = {program, nullptr};
  char path_variable[] = "PATH=/bin:/usr/bin";
  char home_variable[] = "HOME=/slot";
  char* envp[] = {path_variable, home_variable, nullptr};

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(console, STDOUT_FILENO);
    dup2(console, STDERR_FILENO);
    CHILD_FAILURE failure{1, 0};
    if (chroot(root_path.c_str()) == 0) {
      failure.step = 2;
      if (chdir("/slot") == 0) {
        failure.step = 3;
        execve(program, argv, envp);
      }
    }
    failure.error = errno;
    ssize_t ignored = write(report[1], &failure, sizeof failure);
    (void)ignored;
    _exit(127);
  }
  close(console);
  close(report[1]);
  CHILD_FAILURE failure{0, 0};
  ssize_t got = read(report[0], &failure, sizeof failure);
  close(report[0]);

  // Without a client and without VirtualBox the program ends within a
  // second or so; a minute means it hangs.
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pid_t done = 0;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }

  if (got == static_cast<ssize_t>(sizeof failure)) {
    if (failure.step == 1 && (failure.error == EPERM || failure.error == ENOSYS)) {
      GTEST_SKIP() << "chroot is not permitted on this machine: " << std::strerror(failure.error);
    }
    FAIL() << "step " << failure.step
           << " (1 chroot, 2 chdir, 3 exec) failed: " << std::strerror(failure.error);
  }
  fs::path slot = fs::path(root.path()) / "slot";
  std::string log = read_text(slot / "stderr.txt");
  std::string context = "stderr.txt:\n" + log + "\nconsole:\n" + read_text(slot / "console.txt");
  ASSERT_NE(done, 0) << "still running after a minute\n" << context;
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << context;
  // Its first lines, then the end that a machine without VirtualBox gets:
  // a temporary exit that asks to be started again in a day.
  EXPECT_NE(log.find("): hyperwarden (7.7.26193): starting\n"), std::string::npos) << context;
  EXPECT_NE(log.find("Rescheduling execution for a later date."), std::string::npos) << context;
  EXPECT_EQ(WEXITSTATUS(status), 0) << context;
  EXPECT_EQ(read_text(slot / "quarn_temporary_exit").rfind("86400\n", 0), 0u) << context;
}

INSTANTIATE_TEST_SUITE_P(Variants, ReleaseBinaryTest, testing::ValuesIn(VARIANTS),
                         [](const testing::TestParamInfo<VARIANT>& param_info) {
                           return std::string(param_info.param.dynamic ? "Portable"
                                                                       : "FullyStatic");
                         });

}  // namespace
