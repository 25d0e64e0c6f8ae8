// Hypervisor diagnostics: the log readers and their partial-line rule, the
// guest log lines copied once each, the log dump, and the recognisers
// against saved VM log texts.
#include "hypervisor/diagnostics.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "lib/error_codes.h"
#include "tests/hypervisor/fake_vm_fixture.h"

namespace {

using LINES = std::vector<std::string>;

class DiagnosticsTest : public FakeVmTest {
 protected:
  // The machine was started by this run: its VM log is the one to read.
  DiagnosticsTest() {
    slot_.make_subdir("vm");
    slot_.make_subdir("vm/Logs");
    vm_.begin_vm_log_of_start();
  }
  void vm_log_is(const std::string& text) { slot_.write("vm/Logs/VBox.log", text); }
  // VirtualBox appends to the log it has open.
  void vm_log_grows_by(const std::string& text) {
    std::ofstream(slot_.file("vm/Logs/VBox.log"), std::ios::app | std::ios::binary) << text;
  }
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
      {"already copied",
       "00:00:05.000001 VMMDev: Guest Log: one\n",
       {0, 0, 5, 1},
       {},
       {0, 0, 5, 1}},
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

// Terminal escapes in a guest line rewrote what a volunteer saw with cat.
TEST_F(DiagnosticsTest, GuestLinesReachTheTaskLogEscaped) {
  vm_log_is("00:00:01.000000 VMMDev: Guest Log: \x1b[2J\x1b[Hclean\r2026-01-01 done\n");
  const std::string log = stderr_of([&] { vm_.print_guest_log_entries(); });
  EXPECT_TRUE(text_has(log, "Guest Log: \\x1B[2J\\x1B[Hclean\\x0D2026-01-01 done\n")) << log;
  EXPECT_FALSE(text_has(log, "\x1b"));
}

// A guest printing log lines without end grew the task log by gigabytes a
// day: the task's budget of 1 MiB is copied, one line says so, and the rest
// is counted once an hour.
TEST_F(DiagnosticsTest, GuestLinesBeyondTheTasksBudgetAreCountedNotCopied) {
  const std::string filler(1000, 'g');
  std::string text;
  int second = 0;
  auto guest_writes = [&](int lines) {
    for (int i = 0; i < lines; ++i) {
      char stamp[32];
      ++second;
      snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.000000", second / 3600, second / 60 % 60,
               second % 60);
      text += std::string(stamp) + " VMMDev: Guest Log: " + filler + "\n";
    }
    vm_log_is(text);
  };
  std::string log;
  for (int poll = 0; poll < 80; ++poll) {  // 80 polls of 14 lines, about 1.2 MB
    guest_writes(14);
    log += stderr_of([&] { vm_.print_guest_log_entries(); });
  }
  size_t copied = 0;
  for (size_t at = log.find(filler); at != std::string::npos; at = log.find(filler, at + 1))
    ++copied;
  EXPECT_LE(copied * filler.size(), GUEST_LOG_BUDGET::TASK_LIMIT);
  EXPECT_GT(copied * (filler.size() + 30), GUEST_LOG_BUDGET::TASK_LIMIT - 2000);
  EXPECT_GT(guest_log_budget().spent(), GUEST_LOG_BUDGET::TASK_LIMIT - 2000);
  size_t notes = 0;
  for (size_t at = log.find("its further lines are not copied into this log");
       at != std::string::npos;
       at = log.find("its further lines are not copied into this log", at + 1)) {
    ++notes;
  }
  EXPECT_EQ(notes, 1u);
  EXPECT_FALSE(text_has(log, "guest log lines not copied into this log so far"));

  clock_.advance(3600);
  guest_writes(3);
  log = stderr_of([&] { vm_.print_guest_log_entries(); });
  const size_t dropped = 80 * 14 + 3 - copied;
  EXPECT_TRUE(text_has(log, "NOTE: " + std::to_string(dropped) +
                                " guest log lines not copied into this log so far."))
      << log;
  EXPECT_FALSE(text_has(log, filler));
  // Nothing new dropped, nothing said.
  clock_.advance(7200);
  EXPECT_EQ(stderr_of([&] { vm_.print_guest_log_entries(); }), "");
}

// A guest that wrote faster than the VM log was read lost lines between
// two reads of its tail, with no mark: what is not read is counted, every
// line either copied or in the count.
TEST_F(DiagnosticsTest, GuestLinesWrittenFasterThanTheyAreReadAreCounted) {
  vm_log_is("");
  int second = 0;
  auto guest_writes = [&](int lines, size_t length) {
    std::string text;
    for (int i = 0; i < lines; ++i) {
      char stamp[32];
      ++second;
      snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.000000", second / 3600, second / 60 % 60,
               second % 60);
      text += std::string(stamp) + " VMMDev: Guest Log: " + std::string(length, 'w') + "\n";
      text += std::string(stamp) + " VirtualBox's own line\n";
    }
    vm_log_grows_by(text);
  };
  auto copied_in = [](const std::string& log) {
    size_t lines = 0;
    for (size_t at = log.find("Guest Log: w"); at != std::string::npos;
         at = log.find("Guest Log: w", at + 1)) {
      ++lines;
    }
    return lines;
  };
  guest_writes(3, 10);
  std::string log = stderr_of([&] { vm_.print_guest_log_entries(); });
  EXPECT_EQ(copied_in(log), 3u);
  EXPECT_FALSE(text_has(log, "faster than they are read"));

  // One second's worth of 1000 lines of about 1 KiB: more than one read takes.
  guest_writes(1000, 1000);
  log = stderr_of([&] { vm_.print_guest_log_entries(); });
  const size_t copied = copied_in(log);
  EXPECT_GT(copied, 200u);
  EXPECT_LT(copied, 300u);
  const std::string note = "NOTE: The guest writes log lines faster than they are read: " +
                           std::to_string(1000 - copied) + " of its lines were not read";
  EXPECT_TRUE(text_has(log, note)) << log.substr(0, 400);

  // The next read goes on where this one stopped, and says nothing new.
  guest_writes(2, 10);
  log = stderr_of([&] { vm_.print_guest_log_entries(); });
  EXPECT_EQ(copied_in(log), 2u);
  EXPECT_FALSE(text_has(log, "NOTE:"));

  // The hourly count has both kinds of lines left out.
  guest_writes(1000, 1000);
  clock_.advance(3600);
  log = stderr_of([&] { vm_.print_guest_log_entries(); });
  const size_t skipped = 2000 - copied - copied_in(log);
  EXPECT_TRUE(text_has(log, "NOTE: " + std::to_string(skipped) +
                                " guest log lines not copied into this log so far (0 over the "
                                "task's budget, " +
                                std::to_string(skipped) + " written faster than they were read)."))
      << log.substr(log.size() > 400 ? log.size() - 400 : 0);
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
            "\n    Hypervisor System Log:\n\n    | svc text\n"
            "\n    VM Execution Log:\n\n    | vm text\n"
            "\n    VM Startup Log:\n\n    | startup text\n"
            "\n    VM Trace Log:\n\n    | trace text\n");
}

// A guest line in VBox.log could forge one of hyperwarden's own lines and
// terminal controls in the dump.
TEST_F(DiagnosticsTest, DumpedLogsCannotPassForTheTasksOwnLines) {
  vm_log_is(
      "00:00:02.000000 VMMDev: Guest Log: x\n2026-12-26 03:00:00 (42): called quarn_finish(0)\n"
      "\x1b]0;owned\x07\n");
  const std::string dump = stderr_of([&] { vm_.write_hypervisor_logs(true); });
  EXPECT_TRUE(text_has(dump, "\n    | 2026-12-26 03:00:00 (42): called quarn_finish(0)\n")) << dump;
  EXPECT_TRUE(text_has(dump, "    | \\x1B]0;owned\\x07\n")) << dump;
  EXPECT_FALSE(text_has(dump, "\n2026-12-26"));
}

TEST_F(DiagnosticsTest, LargeScreenshotIsNamedByItsDigestNotCopied) {
  slot_.write("vbox_screenshot.png", std::string(300 * 1024, 'p'));
  const std::string log = stderr_of([&] { EXPECT_EQ(vm_.log_screenshot(), 0); });
  EXPECT_FALSE(text_has(log, "Data:")) << log.substr(0, 300);
  EXPECT_TRUE(text_has(log, "MD5 Signature: "));
  EXPECT_TRUE(text_has(log, "File: " + slot_.path() + "/vbox_screenshot.png"));
  EXPECT_LT(log.size(), 1000u);
}

// The previous run's log (a restart) is not this run's: neither its guest
// lines nor its failure texts are read.
TEST_F(DiagnosticsTest, LogOfAnEarlierRunIsNotRead) {
  vm_log_is("00:10:00.000000 VMMDev: Guest Log: asking to be restarted later\n");
  vm_.begin_vm_log_of_start();
  EXPECT_EQ(stderr_of([&] { vm_.print_guest_log_entries(); }), "");
  std::string text = "untouched";
  vm_.read_vm_log(text, true, 8192);
  EXPECT_EQ(text, "untouched");
  // The start's VM process renames the old log away and writes its own.
  rename(slot_.file("vm/Logs/VBox.log").c_str(), slot_.file("vm/Logs/VBox.log.1").c_str());
  vm_log_is("00:00:01.000000 VMMDev: Guest Log: fresh boot\n");
  const std::string log = stderr_of([&] { vm_.print_guest_log_entries(); });
  EXPECT_TRUE(text_has(log, "fresh boot"));
  EXPECT_FALSE(text_has(log, "restarted later"));
}

TEST_F(DiagnosticsTest, RecognisersOnTheVmLogTail) {
  enum { DISABLED, IN_USE, UNSUPPORTED, POWER_UP, HOST_MEMORY, GUEST_MEMORY, NONE };
  struct {
    const char* tail;
    int expected;
  } cases[] = {
      {"00:00:00.26 VT-x is disabled in the BIOS for all CPU modes "
       "(VERR_VMX_MSR_ALL_VMX_DISABLED)\n",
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
      {"Host API has not enabled SVME bit in EFER MSR. (VERR_SVM_HOST_SVME_NOT_ENABLED)\n", IN_USE},
      {"00:00:00.267252 VT-x is not available (VERR_VMX_NO_VMX)\n", UNSUPPORTED},
      {"AMD-V is not available (VERR_SVM_NO_SVM)\n", UNSUPPORTED},
      {"00:00:00.3 Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))\n", POWER_UP},
      {"Failed to allocate (VERR_NO_MEMORY)\n", HOST_MEMORY},
      {"VERR_EM_NO_MEMORY", HOST_MEMORY},
      {"VMMDev: Guest Log: EXIT_OUT_OF_MEMORY\n", GUEST_MEMORY},
      {"00:00:05 Guest Log: EXIT_OUT_OF_MEMORY\n", GUEST_MEMORY},
      // A guest printing VirtualBox's failure texts picks no outcome.
      {"00:00:05 VMMDev: Guest Log: AMD-V is disabled in the BIOS (VERR_SVM_DISABLED)\n", NONE},
      {"00:00:05 VMMDev: Guest Log: Power up failed (vrc=VERR_SVM_IN_USE)\n", NONE},
      {"00:00:05 VMMDev: Guest Log: (VERR_NO_MEMORY)\n", NONE},
      {"00:00:05 Guest Log: VERR_VMX_NO_VMX\n", NONE},
      {"00:00:05 VMMDev: Guest Additions information report: Version 7.0 "
       "'VERR_VMX_IN_VMX_ROOT_MODE'\n",
       NONE},
      // The guest's own report is not taken from VirtualBox's lines.
      {"00:00:05 EXIT_OUT_OF_MEMORY\n", NONE},
      {"00:00:01.0 Console: Machine state changed to 'Running'\n", NONE},
      // Other failure texts are not taken for these.
      {"Power up failed (vrc=VERR_VMX_NO_VMX, rc=NS_ERROR_FAILURE (0X80004005))\n", UNSUPPORTED},
      {"Out of memory condition (VERR_NO_LOW_MEMORY)\n", HOST_MEMORY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    vm_.vm_log_tail = c.tail;
    vm_.start_failure_output.clear();
    const bool answers[] = {
        vm_.log_shows_hwvirt_disabled(),    vm_.log_shows_hwvirt_in_use(),
        vm_.log_shows_hwvirt_unsupported(), vm_.log_shows_power_up_failure(),
        vm_.log_shows_host_out_of_memory(), vm_.log_shows_guest_out_of_memory()};
    for (int i = 0; i < NONE; ++i) EXPECT_EQ(answers[i], i == c.expected) << "recogniser " << i;
  }
}

// startvm waits for the power-up and prints its failure itself.
TEST_F(DiagnosticsTest, RecognisersReadAFailedStartsOutput) {
  vm_.vm_log_tail = "00:00:01 VMMDev: Guest Log: hello\n";
  vm_.start_failure_output =
      "VBoxManage: error: VirtualBox can't enable the AMD-V extension. Please disable the KVM "
      "kernel extension, recompile your kernel and reboot (VERR_SVM_IN_USE)\n";
  EXPECT_TRUE(vm_.log_shows_hwvirt_in_use());
  EXPECT_FALSE(vm_.log_shows_hwvirt_disabled());
  EXPECT_EQ(vm_.host_condition_text(), vm_.start_failure_output);
}

}  // namespace
