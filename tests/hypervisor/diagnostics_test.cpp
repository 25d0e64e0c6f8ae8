// Hypervisor diagnostics: the log readers and their partial-line rule, the
// guest log lines copied once each, the log dump, and the recognisers
// against saved VM log texts.
#include "hypervisor/diagnostics.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "lib/error_codes.h"
#include "tests/hypervisor/fake_vm_fixture.h"

namespace {

using LINES = std::vector<std::string>;

class DiagnosticsTest : public FAKE_VM_TEST {
 protected:
  DiagnosticsTest() { slot_.make_subdir("vm"); slot_.make_subdir("vm/Logs"); }
  void vm_log_is(const std::string& text) { slot_.write("vm/Logs/VBox.log", text); }
};

TEST_F(DiagnosticsTest, ReadersFindTheirFilesAndLeaveTextAloneWhenMissing) {
  vm_.vbox_user_home = slot_.make_subdir("home");
  struct {
    const char* file;
    int (VBOX_BASE::*reader)(std::string&, bool, unsigned);
    int missing_result;
  } cases[] = {
      {"vm/Logs/VBoxStartup.log", &VBOX_BASE::read_startup_log, 0},
      {"vm/Logs/VBox.log", &VBOX_BASE::read_vm_log, 0},
      {"home/VBoxSVC.log", &VBOX_BASE::read_svc_log, 0},
      {"vbox_trace.txt", &VBOX_BASE::read_trace_log, ERR_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string text = "kept";
    EXPECT_EQ((vm_.*c.reader)(text, false, 0), c.missing_result);
    EXPECT_EQ(text, "kept");
    slot_.write(c.file, std::string("line one\nline two\n"));
    EXPECT_EQ((vm_.*c.reader)(text, false, 0), 0);
    EXPECT_EQ(text, "line one\nline two\n");
  }
}

TEST_F(DiagnosticsTest, TailNearItsLimitLosesOnlyThePartialFirstLine) {
  const unsigned limit = 8192;
  struct {
    size_t size;
    bool first_line_dropped;
  } cases[] = {
      {8192 - 116, false},
      {8192 - 115, true},  // 8077 bytes: taken to start inside a line
      {20000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string first = "first line\n";
    std::string content = first + std::string(c.size - first.size() - 1, 'x') + "\n";
    ASSERT_EQ(content.size(), c.size);
    const std::string path = slot_.write("some.log", content);
    std::string text;
    ASSERT_TRUE(read_log_file(path, text, true, limit));
    const std::string read = c.size > limit ? content.substr(c.size - limit) : content;
    const std::string expected = c.first_line_dropped ? read.substr(read.find('\n') + 1) : read;
    EXPECT_EQ(text, expected);
  }
}

TEST(DiagnosticsGuestLines, EachLineOnceInTimeStampOrder) {
  struct {
    const char* name;
    std::string log;
    GUEST_LOG_TIME mark_before;
    LINES lines;
    GUEST_LOG_TIME mark_after;
  } cases[] = {
      {"new lines in order",
       "00:00:01.100000 VMMDev: Guest Log: BIOS: Booting from Hard Disk...\n"
       "00:00:02.000000 Console: Machine state changed to 'Running'\n"
       "00:00:03.250000 VMMDev: Guest Log: 100% done %s %n\n",
       {},
       {"Guest Log: BIOS: Booting from Hard Disk...", "Guest Log: 100% done %s %n"},
       {0, 0, 3, 250000}},
      {"same time stamp twice: only the first", 
       "00:00:05.000001 VMMDev: Guest Log: one\n00:00:05.000001 VMMDev: Guest Log: two\n",
       {},
       {"Guest Log: one"},
       {0, 0, 5, 1}},
      {"already copied", "00:00:05.000001 VMMDev: Guest Log: one\n", {0, 0, 5, 1}, {}, {0, 0, 5, 1}},
      {"restarted machine counts from zero again",
       "00:00:01.000000 VMMDev: Guest Log: early\n01:00:00.000000 VMMDev: Guest Log: late\n",
       {0, 30, 0, 0},
       {"Guest Log: late"},
       {1, 0, 0, 0}},
      {"unfinished last line waits", "00:00:09.000000 VMMDev: Guest Log: half", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GUEST_LOG_TIME mark = c.mark_before;
    EXPECT_EQ(take_new_guest_log_lines(c.log, mark), c.lines);
    EXPECT_TRUE(mark == c.mark_after);
  }
}

TEST_F(DiagnosticsTest, GuestLinesReachTheTaskLogVerbatimAndOnce) {
  vm_log_is("00:00:01.000000 VMMDev: Guest Log: progress 50%d %s\n");
  std::string log = stderr_of([&] { vm_.print_guest_log_entries(); });
  EXPECT_TRUE(text_has(log, "): Guest Log: progress 50%d %s\n")) << log;
  EXPECT_EQ(stderr_of([&] { vm_.print_guest_log_entries(); }), "");
}

TEST_F(DiagnosticsTest, DumpWithoutDetailsShowsOnlyANonZeroExitStatus) {
  vm_log_is("00:00:01.000000 something\n");
  EXPECT_EQ(stderr_of([&] { vm_.write_hypervisor_logs(false); }), "");

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(3);
  // Wait until the child has ended without reaping it.
  siginfo_t info;
  ASSERT_EQ(waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
  vm_.vm_process_id = child;
  EXPECT_EQ(stderr_of([&] { vm_.write_hypervisor_logs(false); }),
            "\n    VM Exit Code: 768 (0x300)\n\n");
}

TEST_F(DiagnosticsTest, DumpWithDetailsHasTheFourLogsInOrder) {
  vm_.vbox_user_home = slot_.make_subdir("home");
  slot_.write("home/VBoxSVC.log", "svc text\n");
  vm_log_is("vm text\n");
  slot_.write("vm/Logs/VBoxStartup.log", "startup text\n");
  slot_.write("vbox_trace.txt", "trace text\n");
  EXPECT_EQ(stderr_of([&] { vm_.write_hypervisor_logs(true); }),
            "\n    Hypervisor System Log:\n\nsvc text\n"
            "\n    VM Execution Log:\n\nvm text\n"
            "\n    VM Startup Log:\n\nstartup text\n"
            "\n    VM Trace Log:\n\ntrace text\n");
}

TEST_F(DiagnosticsTest, DumpWithDetailsIncludesTheScreenshot) {
  slot_.write("vbox_screenshot.png", "png");
  const std::string log = stderr_of([&] { vm_.write_hypervisor_logs(true); });
  EXPECT_TRUE(text_has(log, "Screen Shot Information (Base64 Encoded PNG):\n")) << log;
  EXPECT_LT(log.find("Screen Shot"), log.find("Hypervisor System Log"));
}

TEST_F(DiagnosticsTest, RecognisersOnTheVmLogTail) {
  enum { DISABLED, IN_USE, UNSUPPORTED, POWER_UP, HOST_MEMORY, GUEST_MEMORY, NONE };
  struct {
    const char* tail;
    int expected;
  } cases[] = {
      {"00:00:00.26 VT-x is disabled in the BIOS for all CPU modes (VERR_VMX_MSR_ALL_VMX_DISABLED)\n",
       DISABLED},
      {"AMD-V is disabled in the BIOS (or by the host OS) (VERR_SVM_DISABLED)\n", DISABLED},
      {"aText={...} aResultDetail=VERR_VMX_MSR_LOCKED_OR_DISABLED\n", DISABLED},
      {"VERR_VMX_MSR_VMXON_DISABLED", DISABLED},
      {"VERR_VMX_MSR_SMX_VMXON_DISABLED", DISABLED},
      {"VERR_VMX_MSR_VMX_DISABLED", DISABLED},
      {"VERR_VMX_MSR_LOCKING_FAILED", DISABLED},
      {"Please disable the KVM kernel extension, recompile your kernel and reboot "
       "(VERR_SVM_IN_USE)\n",
       IN_USE},
      {"VERR_VMX_IN_VMX_ROOT_MODE", IN_USE},
      {"00:00:00.267252 VT-x is not available (VERR_VMX_NO_VMX)\n", UNSUPPORTED},
      {"AMD-V is not available (VERR_SVM_NO_SVM)\n", UNSUPPORTED},
      {"00:00:00.3 Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))\n", POWER_UP},
      {"Failed to allocate (VERR_NO_MEMORY)\n", HOST_MEMORY},
      {"VERR_EM_NO_MEMORY", HOST_MEMORY},
      {"VMMDev: Guest Log: EXIT_OUT_OF_MEMORY\n", GUEST_MEMORY},
      {"00:00:01.0 Console: Machine state changed to 'Running'\n", NONE},
      // Other failure texts are not taken for these.
      {"Power up failed (vrc=VERR_VMX_NO_VMX, rc=NS_ERROR_FAILURE (0X80004005))\n", UNSUPPORTED},
      {"Out of memory condition (VERR_NO_LOW_MEMORY)\n", NONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    vm_.vm_log_tail = c.tail;
    const bool answers[] = {vm_.log_shows_hwvirt_disabled(),   vm_.log_shows_hwvirt_in_use(),
                            vm_.log_shows_hwvirt_unsupported(), vm_.log_shows_power_up_failure(),
                            vm_.log_shows_host_out_of_memory(), vm_.log_shows_guest_out_of_memory()};
    for (int i = 0; i < NONE; ++i) EXPECT_EQ(answers[i], i == c.expected) << "recogniser " << i;
  }
}

}  // namespace
