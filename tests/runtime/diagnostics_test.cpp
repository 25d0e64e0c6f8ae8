// Diagnostics set-up and the crash handler, each run in a child process of
// its own (they redirect the process's standard streams and end it).
#include "runtime/diagnostics.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "lib/error_codes.h"
#include "tests/support/temp_dir.h"

namespace {

// Runs body in a child process whose working directory is directory; the
// child exits with body's result. Returns the child's wait status.
int in_child(const std::string& directory, const std::function<int()>& body) {
  // Output still waiting in stdio buffers would be copied into the child by fork and printed
  // twice, so it is flushed first.
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    // 120 lies apart from the small numbers the bodies return, so a failed chdir is not mistaken
    // for a failed check.
    if (chdir(directory.c_str()) != 0) _exit(120);
    int result = body();
    fflush(nullptr);
    // _exit skips the exit handlers and static destructors inherited from the test program. It
    // does not flush stdio either, hence the flush before it.
    _exit(result);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

// A child ended by a signal gives -1, which no exit status (0 to 255) can equal.
int exit_code(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

TEST(DiagnosticsTest, StandardErrorIsAppendedToStderrTxt) {
  TEMP_DIR dir;
  dir.write("stderr.txt", "earlier run\n");
  int status = in_child(dir.path(), [] {
    // Assertions made in the child would not reach the parent, so each failed step returns a
    // number of its own and 0 means that all held.
    if (quarn_setup_diagnostics(DIAG_DEFAULT_FLAGS) != 0) return 1;
    fprintf(stderr, "this run\n");
    // A second set-up is refused, but the first stays in force, as the log and
    // diagnostics_set_up() show.
    if (quarn_setup_diagnostics(DIAG_DEFAULT_FLAGS) != ERR_INVALID_PARAM) return 2;
    return diagnostics_set_up() ? 0 : 3;
  });
  EXPECT_EQ(0, exit_code(status));
  EXPECT_EQ("earlier run\nthis run\n", dir.read("stderr.txt"));
}

TEST(DiagnosticsTest, TruncateAndKeepOldCopy) {
  TEMP_DIR dir;
  dir.write("stderr.txt", "earlier run\n");
  int status = in_child(dir.path(), [] {
    if (quarn_setup_diagnostics(DIAG_SAVE_STDERR | DIAG_TRUNCATE_STDERR) != 0) return 1;
    fprintf(stderr, "this run\n");
    return 0;
  });
  EXPECT_EQ(0, exit_code(status));
  // The old text has to be set aside before the truncation, or stderr.old would come out empty.
  EXPECT_EQ("earlier run\n", dir.read("stderr.old"));
  EXPECT_EQ("this run\n", dir.read("stderr.txt"));
}

TEST(DiagnosticsTest, AppendAndTruncateTogetherAreRefused) {
  TEMP_DIR dir;
  int status = in_child(dir.path(), [] {
    if (quarn_setup_diagnostics(DIAG_APPEND_STDOUT | DIAG_TRUNCATE_STDOUT) != ERR_INVALID_PARAM) {
      return 1;
    }
    // Even the refused call counts as set up, although it leaves no stdout.txt behind.
    return diagnostics_set_up() ? 0 : 2;
  });
  EXPECT_EQ(0, exit_code(status));
  EXPECT_FALSE(std::ifstream(dir.file("stdout.txt")).good());
}

TEST(DiagnosticsTest, HomeDirectoryFlagKeepsTheFilesInDotQuarn) {
  TEMP_DIR dir;
  std::string home = dir.make_subdir("home");
  std::string slot = dir.make_subdir("slot");
  // The working directory and HOME differ here, so the place where the file turns up tells which
  // of them was used.
  int status = in_child(slot, [&] {
    setenv("HOME", home.c_str(), 1);
    if (quarn_setup_diagnostics(DIAG_HOME_DIRECTORY | DIAG_APPEND_STDERR) != 0) return 1;
    fprintf(stderr, "in home\n");
    return 0;
  });
  EXPECT_EQ(0, exit_code(status));
  EXPECT_EQ("in home\n", dir.read("home/.QUARN/stderr.txt"));
}

TEST(DiagnosticsTest, PipeSignalLeavesALineAndReturns) {
  TEMP_DIR dir;
  int status = in_child(dir.path(), [] {
    if (quarn_setup_diagnostics(DIAG_DEFAULT_FLAGS) != 0) return 1;
    // By default SIGPIPE ends the process; here the handler logs a line and returns, so the next
    // fprintf is reached.
    raise(SIGPIPE);
    fprintf(stderr, "still here\n");
    return 0;
  });
  EXPECT_EQ(0, exit_code(status));
  EXPECT_EQ("SIGPIPE: write on a pipe with no reader\nstill here\n", dir.read("stderr.txt"));
}

TEST(DiagnosticsTest, IgnoredSignalStaysIgnored) {
  TEMP_DIR dir;
  int status = in_child(dir.path(), [] {
    // The signal is ignored before the set-up runs, which must leave that choice alone while still
    // taking over SIGSEGV.
    signal(SIGPIPE, SIG_IGN);
    if (quarn_setup_diagnostics(DIAG_DEFAULT_FLAGS) != 0) return 1;
    struct sigaction pipe_action, segv_action;
    sigaction(SIGPIPE, nullptr, &pipe_action);
    sigaction(SIGSEGV, nullptr, &segv_action);
    if (pipe_action.sa_handler != SIG_IGN) return 2;
    return segv_action.sa_handler == quarn_catch_signal ? 0 : 3;
  });
  EXPECT_EQ(0, exit_code(status));
}

TEST(DiagnosticsTest, CrashDuringAnExitEndsWithThatExitsStatus) {
  TEMP_DIR dir;
  int status = in_child(dir.path(), [] {
    if (quarn_setup_diagnostics(DIAG_DEFAULT_FLAGS) != 0) return 1;
    diagnostics_exit_begins(5);
    // Had the handler returned, the child would exit with 0; status 5 therefore comes from the
    // exit announced one line earlier.
    raise(SIGBUS);
    return 0;
  });
  EXPECT_EQ(5, exit_code(status));
  std::string log = dir.read("stderr.txt");
  // A position of 0 means that the log begins with this text, with nothing written before the
  // signal's name.
  EXPECT_EQ(0u, log.find("SIGBUS: bus error\nStack trace (")) << log;
  EXPECT_NE(std::string::npos, log.find("\nExiting...\n")) << log;
}

}  // namespace
