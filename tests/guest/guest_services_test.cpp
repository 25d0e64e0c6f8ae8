// The guest-facing services in a temporary slot directory with its shared
// folder, against the real runtime calls (whose files and state the tests
// inspect) and a real floppy channel.
#include "guest/guest_services.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "hypervisor/vbox_vm.h"
#include "lib/error_codes.h"
#include "runtime/init_data.h"
#include "runtime/runtime.h"
#include "runtime/runtime_state.h"
#include "runtime/shared_memory.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_command_runner.h"
#include "tests/support/slot_directory.h"
#include "task/floppy_io.h"
#include "task/guest_log_budget.h"

namespace {

class GuestServicesTest : public SlotDirectoryTest {
 protected:
  GuestServicesTest() {
    slot_.make_subdir("shared");
    RUNTIME_STATE& state = runtime_state();
    state.standalone = false;
    state.web_graphics_url.pending = false;
    state.web_graphics_url.text[0] = '\0';
    state.remote_desktop_addr.pending = false;
    state.remote_desktop_addr.text[0] = '\0';
    state.have_new_trickle_up = false;
    std::lock_guard<std::mutex> lock(state.upload_lock);
    state.upload_statuses.clear();
  }

  // The guest writes a file into the shared directory.
  void guest_writes(const std::string& name, const std::string& content) {
    write_file("shared/" + name, content);
  }
  bool shared_exists(const std::string& name) { return exists("shared/" + name); }
  // The client reports an upload status for name.
  void client_reports_upload(const std::string& name, int status) {
    RUNTIME_STATE& state = runtime_state();
    std::lock_guard<std::mutex> lock(state.upload_lock);
    state.upload_statuses.emplace_back(name, status);
  }
  std::string trickle_file() { return exists("trickle_up.xml") ? read_file("trickle_up.xml") : ""; }
  void client_takes_trickle() { unlink("trickle_up.xml"); }

  template <typename ACTION>
  std::string log_of(ACTION action) {
    testing::internal::CaptureStderr();
    action();
    return testing::internal::GetCapturedStderr();
  }

  FAKE_CLOCK clock_;
  FAKE_COMMAND_RUNNER runner_{&clock_};
  vboxmanage::VBOX_VM vm_{&runner_, &clock_};
};

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ---- shared directory paths ----

TEST_F(GuestServicesTest, SharedFilesAreNamedInTheSharedDirectory) {
  guest_writes("heartbeat", "x");
  EXPECT_TRUE(shared_file_exists("heartbeat"));
  EXPECT_FALSE(shared_file_exists(""));
  EXPECT_FALSE(shared_file_exists("missing"));
  struct stat status;
  EXPECT_EQ(stat_shared_file("heartbeat", status), 0);
  EXPECT_EQ(status.st_size, 1);
  EXPECT_NE(stat_shared_file("missing", status), 0);
  EXPECT_EQ(delete_shared_file("heartbeat"), 0);
  EXPECT_FALSE(shared_exists("heartbeat"));
  EXPECT_EQ(delete_shared_file("heartbeat"), 0);
}

TEST_F(GuestServicesTest, NameTooLongForThePathBufferIsRefused) {
  std::string name(SHARED_PATH_SIZE, 'a');
  EXPECT_FALSE(is_shared_name(name));
  EXPECT_FALSE(shared_file_exists(name));
  struct stat status;
  EXPECT_EQ(stat_shared_file(name, status), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(delete_shared_file(name), 0);
  vm_.completion_trigger_file = name;
  int exit_status = 5;
  bool notice = false;
  std::string message = "old";
  EXPECT_EQ(read_completion_file(vm_, exit_status, notice, message), TRIGGER_FILE::REFUSED);
  EXPECT_EQ(exit_status, 0);
  EXPECT_EQ(message, "");
}

// ---- trigger files ----

TEST_F(GuestServicesTest, TriggerFilesGiveStatusNoticeAndMessage) {
  std::string long_line(3000, 'x');
  struct {
    const char* what;
    std::string content;
    bool notice_before;
    int value;
    bool notice;
    std::string message;
  } cases[] = {
      {"status only", "0\n", false, 0, false, ""},
      // The line ends at the end of a message are not part of it.
      {"status, notice and message", "3\n1\ndisk full\n", false, 3, true, "disk full"},
      {"every line end at the end goes", "3\n1\ndisk full\r\n\n\n", false, 3, true, "disk full"},
      {"several message lines joined as read", "7\n0\nfirst\nsecond", false, 7, false,
       "first\nsecond"},
      {"notice 0 clears a flag set before", "1\n0\n", true, 1, false, ""},
      {"missing second line keeps the flag", "2\n", true, 2, true, ""},
      {"missing first line", "", false, 0, false, ""},
      {"first line not a number", "soon\n1\nwhy\n", false, 0, true, "why"},
      {"a message longer than a line buffer is not lost", "1\n1\n" + long_line + "\nend\n", false,
       1, true, long_line + "\nend"},
  };
  vm_.completion_trigger_file = "finished";
  vm_.temporary_exit_trigger_file = "later";
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    guest_writes("finished", c.content);
    guest_writes("later", c.content);
    int status = -1;
    bool notice = c.notice_before;
    std::string message = "stale";
    read_completion_file(vm_, status, notice, message);
    EXPECT_EQ(status, c.value);
    EXPECT_EQ(notice, c.notice);
    EXPECT_EQ(message, c.message);

    int delay = -1;
    notice = c.notice_before;
    message = "stale";
    read_temporary_exit_file(vm_, delay, notice, message);
    EXPECT_EQ(delay, c.value);
    EXPECT_EQ(notice, c.notice);
    EXPECT_EQ(message, c.message);
  }
}

// A guest that writes long messages and swaps files for links, restart
// after restart, fills the task log only up to the task's budget.
TEST_F(GuestServicesTest, MessagesAndRefusalsDrawOnTheTasksBudget) {
  guest_log_budget() = GUEST_LOG_BUDGET(300);
  std::string log = log_of([] {
    log_guest_message("VM Temporary Exit Message", std::string(150, 'm'));
    log_refusal("heartbeat", SHARED_ENTRY::SYMLINK, "not taken as a heartbeat");
  });
  EXPECT_TRUE(has(log, "VM Temporary Exit Message: " + std::string(150, 'm') + ".")) << log;
  EXPECT_TRUE(has(log, "WARNING: guest file 'heartbeat' is a symbolic link")) << log;
  const size_t spent = guest_log_budget().spent();
  EXPECT_GT(spent, 150u + 40u);

  log = log_of([] {
    log_guest_message("VM Completion Message", std::string(200, 'n'));
    // The same name as a FIFO, then as a link again: a line each time.
    log_refusal("heartbeat", SHARED_ENTRY::NOT_REGULAR, "not taken as a heartbeat");
    log_refusal("heartbeat", SHARED_ENTRY::SYMLINK, "not taken as a heartbeat");
  });
  EXPECT_TRUE(has(log,
                  "VM Completion Message of 200 bytes not copied into this log: the task's "
                  "budget for the guest's text is spent."))
      << log;
  EXPECT_FALSE(has(log, "nnnn"));
  EXPECT_FALSE(has(log, "WARNING: guest file"));
  EXPECT_TRUE(has(log, "further refusals of guest files are not logged")) << log;
  EXPECT_EQ(guest_log_budget().spent(), spent);
}

// A trigger file of any size was read whole into the message, so a guest
// writing gigabytes into it took all the memory there was.
TEST_F(GuestServicesTest, HugeTriggerFileMessageIsCut) {
  vm_.completion_trigger_file = "finished";
  guest_writes("finished", "5\n1\n" + std::string(3 * TRIGGER_MESSAGE_MAX, 'm') + "\n");
  int status = -1;
  bool notice = false;
  std::string message;
  read_completion_file(vm_, status, notice, message);
  EXPECT_EQ(status, 5);
  EXPECT_TRUE(notice);
  EXPECT_EQ(message, std::string(TRIGGER_MESSAGE_MAX, 'm'));
}

// A trigger or fraction-done file that never ends (here a device full of
// NUL bytes) kept its reader, and with it the supervision loop, reading
// for ever. The readers run in a child that is killed if they do not
// return within seconds.
TEST_F(GuestServicesTest, NeverEndingGuestFilesDoNotHoldUpTheLoop) {
  vm_.completion_trigger_file = "finished";
  vm_.fraction_done_filename = "progress";
  ASSERT_EQ(symlink("/dev/zero", "shared/finished"), 0);
  ASSERT_EQ(symlink("/dev/zero", "shared/progress"), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);
    int status = -1;
    bool notice = false;
    std::string message;
    read_completion_file(vm_, status, notice, message);
    double fraction = -1;
    // A device is no regular file: it is not read at all.
    bool read = read_fraction_done_file(vm_, fraction);
    _exit(status == 0 && message.empty() && !read ? 0 : 1);
  }
  int wait_status = 0;
  ASSERT_EQ(waitpid(child, &wait_status, 0), child);
  ASSERT_TRUE(WIFEXITED(wait_status))
      << "the readers did not return: signal " << WTERMSIG(wait_status);
  EXPECT_EQ(WEXITSTATUS(wait_status), 0);
}

TEST_F(GuestServicesTest, MissingTriggerFileGivesZeroAndEmptyMessage) {
  vm_.temporary_exit_trigger_file = "later";
  int delay = 600;
  bool notice = false;
  std::string message = "stale";
  read_temporary_exit_file(vm_, delay, notice, message);
  EXPECT_EQ(delay, 0);
  EXPECT_FALSE(notice);
  EXPECT_EQ(message, "");
}

// ---- fraction done ----

TEST_F(GuestServicesTest, FractionDoneIsTheLastNumberLimitedToZeroToOne) {
  struct {
    const char* content;
    double fraction;
  } cases[] = {
      {"0.1\n0.2\n0.35\n", 0.35},
      {"1.7\n", 1},
      {"-3\n", 0},
      {"working\n", 0},
      {"", 0},
      {"0.5\nnan\n", 0.5},
      {"0.25\nnot yet\n", 0.25},
      // Only the last 32 bytes are read: earlier lines do not count.
      {"0.9\nprogress unknown for now, sorry\n", 0},
      {"0.01\n0.02\n0.03\n0.04\n0.05\n0.06\n0.07\n0.08\n0.09\n0.10\n0.11\n0.12\n", 0.12},
  };
  vm_.fraction_done_filename = "progress";
  for (auto& c : cases) {
    SCOPED_TRACE(c.content);
    guest_writes("progress", c.content);
    double fraction = -1;
    EXPECT_TRUE(read_fraction_done_file(vm_, fraction));
    EXPECT_DOUBLE_EQ(fraction, c.fraction);
  }
}

TEST_F(GuestServicesTest, MissingFractionDoneFileIsReportedAndLeavesTheValue) {
  vm_.fraction_done_filename = "progress";
  double fraction = 0.4;
  EXPECT_FALSE(read_fraction_done_file(vm_, fraction));
  EXPECT_EQ(fraction, 0.4);
}

// ---- trickles ----

TEST_F(GuestServicesTest, TrickleTriggerFileIsSentOnceAndAgainWhenRewritten) {
  vm_.trickle_trigger_files = {"result_trickle", "never_written"};
  guest_writes("result_trickle", "<score>12</score>\n");
  std::string log = log_of([&] { report_trickles(vm_); });
  EXPECT_TRUE(has(log, "Reporting a trickle. (result_trickle)")) << log;
  EXPECT_FALSE(has(log, "never_written")) << log;
  EXPECT_EQ(trickle_file(), "<variety>result_trickle</variety>\n<score>12</score>\n");
  EXPECT_FALSE(shared_exists("result_trickle"));
  EXPECT_TRUE(runtime_state().have_new_trickle_up);

  client_takes_trickle();
  report_trickles(vm_);
  EXPECT_EQ(trickle_file(), "");

  guest_writes("result_trickle", "<score>13</score>\n");
  report_trickles(vm_);
  EXPECT_EQ(trickle_file(), "<variety>result_trickle</variety>\n<score>13</score>\n");
}

TEST_F(GuestServicesTest, TrickleThatIsNoRegularFileIsRefusedAndRemoved) {
  vm_.trickle_trigger_files = {"broken"};
  // A socket exists but cannot be opened as a file, not even by root.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof(address.sun_path), "shared/broken");
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  close(fd);
  std::string log = log_of([&] { report_trickles(vm_); });
  EXPECT_TRUE(has(log, "WARNING: guest file 'broken' is not a regular file: not sent, removed"))
      << log;
  EXPECT_EQ(trickle_file(), "");
  EXPECT_FALSE(shared_exists("broken"));
}

// A trickle file of any size was read whole into memory, so a guest writing
// gigabytes into one took all the memory there was.
TEST_F(GuestServicesTest, HugeTrickleFileIsRefusedAndDeleted) {
  vm_.trickle_trigger_files = {"huge"};
  guest_writes("huge", "");
  ASSERT_EQ(truncate("shared/huge", 4LL << 30), 0);  // sparse: takes no disk space
  std::string log = log_of([&] { report_trickles(vm_); });
  EXPECT_TRUE(has(log, "ERROR: trickle trigger file huge is larger than 1048576 bytes; not sent"))
      << log;
  EXPECT_EQ(trickle_file(), "");
  EXPECT_FALSE(shared_exists("huge"));
}

// A trickle the runtime failed to write used to be deleted all the same,
// and lost: it stays for a later pass, which sends it.
TEST_F(GuestServicesTest, TrickleTheRuntimeCannotWriteIsKeptForALaterPass) {
  vm_.trickle_trigger_files = {"t"};
  guest_writes("t", "text");
  slot_.make_subdir("trickle_up.xml");  // the runtime cannot create its file
  std::string log = log_of([&] { report_trickles(vm_); });
  EXPECT_TRUE(has(log, "quarn_send_trickle_up() failed for t: ")) << log;
  EXPECT_TRUE(has(log, "(-108)")) << log;
  EXPECT_TRUE(shared_exists("t"));
  ASSERT_EQ(rmdir(slot_.file("trickle_up.xml").c_str()), 0);
  log = log_of([&] { report_trickles(vm_); });
  EXPECT_TRUE(has(log, "Reporting a trickle. (t)")) << log;
  EXPECT_FALSE(shared_exists("t"));
}

// ---- trickles waiting for the client ----

// Two trigger files in one pass, or a guest trickle and the elapsed-time
// trickle, each used to truncate trickle_up.xml: only the last reached the
// client, while both files were deleted and logged as reported. Each now
// waits, in order, until the client has taken the one before.
class TrickleTurnTest : public GuestServicesTest {
 protected:
  TRICKLE_QUEUE queue_{[this] { return !exists("trickle_up.xml"); }};
  // The client takes the waiting trickle: its text.
  std::string client_takes() {
    std::string text = trickle_file();
    client_takes_trickle();
    return text;
  }
};

TEST_F(TrickleTurnTest, TwoTriggerFilesInOnePassGoOneAfterTheOther) {
  vm_.trickle_trigger_files = {"first", "second"};
  guest_writes("first", "1");
  guest_writes("second", "2");
  std::string log = log_of([&] { report_trickles(vm_, queue_); });
  EXPECT_TRUE(has(log, "Reporting a trickle. (first)")) << log;
  EXPECT_FALSE(has(log, "(second)")) << log;
  EXPECT_FALSE(shared_exists("first"));
  EXPECT_TRUE(shared_exists("second"));  // waits for its turn in place
  EXPECT_EQ(queue_.waiting(), 1u);

  // Not taken yet: nothing is written over it.
  log = log_of([&] { report_trickles(vm_, queue_); });
  EXPECT_EQ(log, "");
  EXPECT_EQ(client_takes(), "<variety>first</variety>\n1");

  log = log_of([&] { report_trickles(vm_, queue_); });
  EXPECT_TRUE(has(log, "Reporting a trickle. (second)")) << log;
  EXPECT_EQ(client_takes(), "<variety>second</variety>\n2");
  EXPECT_FALSE(shared_exists("second"));
  EXPECT_EQ(queue_.waiting(), 0u);
}

TEST_F(TrickleTurnTest, GuestTrickleAndElapsedTimeTrickleInOnePassBothArrive) {
  vm_.trickle_trigger_files = {"partial"};
  guest_writes("partial", "<p/>");
  ELAPSED_TIME_TRICKLE elapsed_trickle;
  // One pass: the guest's trickle first, then the elapsed-time one falls due.
  report_trickles(vm_, queue_);
  std::string log = log_of([&] { send_cpu_time_trickle(elapsed_trickle, 600, 600, queue_); });
  EXPECT_FALSE(has(log, "Trickle-Up Event")) << log;
  EXPECT_EQ(client_takes(), "<variety>partial</variety>\n<p/>");
  // A later pass sends it, with that pass's elapsed time; the guest's next
  // trickle waits behind it.
  guest_writes("partial", "<q/>");
  log = log_of([&] {
    send_cpu_time_trickle(elapsed_trickle, 601, 600, queue_);
    report_trickles(vm_, queue_);
  });
  EXPECT_TRUE(has(log, "Status Report: Trickle-Up Event.")) << log;
  EXPECT_FALSE(has(log, "Reporting a trickle.")) << log;
  EXPECT_EQ(client_takes(), "<variety>cpu_time</variety>\n<cpu_time>601.000000</cpu_time>");
  report_trickles(vm_, queue_);
  EXPECT_EQ(client_takes(), "<variety>partial</variety>\n<q/>");
  // The interval counts from the trickle really sent.
  send_cpu_time_trickle(elapsed_trickle, 1200, 600, queue_);
  EXPECT_FALSE(exists("trickle_up.xml"));
  send_cpu_time_trickle(elapsed_trickle, 1201, 600, queue_);
  EXPECT_TRUE(exists("trickle_up.xml"));
}

TEST_F(TrickleTurnTest, WaitingFileThatTheGuestRemovesLeavesTheLine) {
  vm_.trickle_trigger_files = {"first", "second", "third"};
  guest_writes("first", "1");
  guest_writes("second", "2");
  guest_writes("third", "3");
  report_trickles(vm_, queue_);
  EXPECT_EQ(queue_.waiting(), 2u);
  unlink(slot_.file("shared/second").c_str());
  client_takes();
  report_trickles(vm_, queue_);
  EXPECT_EQ(client_takes(), "<variety>third</variety>\n3");
  EXPECT_EQ(queue_.waiting(), 0u);
}

// The channel the queue waits for: free once the notice went out, the
// client read it and moved trickle_up.xml away (or, a client that copies
// the file, left it there for 3 seconds after reading the notice); a file
// an earlier process left is announced again so that it does not block
// every later trickle.
TEST_F(GuestServicesTest, TrickleChannelIsFreeOnlyOnceTheClientTookTheFile) {
  RUNTIME_STATE& state = runtime_state();
  CLIENT_SEGMENT segment = {};
  CLIENT_SEGMENT* const saved = state.segment;
  state.segment = &segment;
  char notice[1024];
  EXPECT_TRUE(trickle_up_taken(state, 100));
  ASSERT_EQ(quarn_send_trickle_up("v", "t"), 0);
  EXPECT_FALSE(trickle_up_taken(state, 100));  // the notice has not gone out
  send_trickle_notice(state);
  EXPECT_FALSE(trickle_up_taken(state, 200));  // the client has not read it
  ASSERT_TRUE(channel_receive(segment.trickle_out, notice));
  EXPECT_FALSE(trickle_up_taken(state, 200));  // nor moved the file yet
  client_takes_trickle();
  EXPECT_TRUE(trickle_up_taken(state, 201));

  // A client that copies the file and leaves it.
  ASSERT_EQ(quarn_send_trickle_up("v", "u"), 0);
  send_trickle_notice(state);
  ASSERT_TRUE(channel_receive(segment.trickle_out, notice));
  EXPECT_FALSE(trickle_up_taken(state, 300));
  EXPECT_FALSE(trickle_up_taken(state, 302.9));
  EXPECT_TRUE(trickle_up_taken(state, 303));
  client_takes_trickle();
  EXPECT_TRUE(trickle_up_taken(state, 311));
  EXPECT_EQ(state.trickle_up_left_since, -1);

  write_file("trickle_up.xml", "<variety>v</variety>\nleft by a killed process");
  announce_left_trickle_up(state);
  EXPECT_TRUE(state.have_new_trickle_up);
  state.have_new_trickle_up = false;
  state.segment = saved;
  // Without a client nothing takes the file: a trickle never waits.
  EXPECT_TRUE(quarn_trickle_up_taken());
}

// ---- the elapsed-time trickle, in elapsed (fake) time ----

TEST_F(GuestServicesTest, ElapsedTimeTrickleAfterARestartAndThenEveryInterval) {
  ELAPSED_TIME_TRICKLE trickle;
  double sent_at[8];
  int sent = 0;
  // A task restarted at 10000 s of elapsed time, one pass per second.
  for (double elapsed = 10000; elapsed <= 17300; elapsed += 1) {
    client_takes_trickle();
    std::string log = log_of([&] { send_cpu_time_trickle(trickle, elapsed, 3600); });
    if (exists("trickle_up.xml")) {
      ASSERT_LT(sent, 8);
      sent_at[sent++] = elapsed;
      EXPECT_TRUE(has(log, "Status Report: Trickle-Up Event.")) << log;
      char expected[128];
      snprintf(expected, sizeof(expected), "<variety>cpu_time</variety>\n<cpu_time>%f</cpu_time>",
               elapsed);
      EXPECT_EQ(trickle_file(), expected);
    } else {
      EXPECT_EQ(log, "");
    }
  }
  ASSERT_EQ(sent, 3);
  EXPECT_EQ(sent_at[0], 10000);
  EXPECT_EQ(sent_at[1], 13600);
  EXPECT_EQ(sent_at[2], 17200);
}

TEST_F(GuestServicesTest, ElapsedTimeTrickleWaitsForTheFirstInterval) {
  ELAPSED_TIME_TRICKLE trickle;
  send_cpu_time_trickle(trickle, 3599, 3600);
  EXPECT_FALSE(exists("trickle_up.xml"));
  send_cpu_time_trickle(trickle, 3600, 3600);
  EXPECT_TRUE(exists("trickle_up.xml"));
}

TEST_F(GuestServicesTest, RefusedElapsedTimeTrickleIsLoggedAndWaitsForTheNextInterval) {
  ELAPSED_TIME_TRICKLE trickle;
  slot_.make_subdir("trickle_up.xml");
  std::string log = log_of([&] { send_cpu_time_trickle(trickle, 600, 600); });
  EXPECT_TRUE(has(log, "Sending Trickle-Up Event failed (-108).")) << log;
  EXPECT_EQ(log_of([&] { send_cpu_time_trickle(trickle, 601, 600); }), "");
}

// ---- intermediate uploads ----

TEST_F(GuestServicesTest, IntermediateUploadIsRequestedOnceAndWatchedUntilDone) {
  INTERMEDIATE_UPLOAD upload;
  upload.file = "partial.out";
  vm_.intermediate_upload_files = {upload};
  const INTERMEDIATE_UPLOAD& state = vm_.intermediate_upload_files[0];

  // Nothing happens before the guest writes the file.
  EXPECT_EQ(log_of([&] { report_intermediate_uploads(vm_); }), "");
  EXPECT_FALSE(exists("quarn_ufr_partial.out"));

  guest_writes("partial.out", "data");
  std::string log = log_of([&] { report_intermediate_uploads(vm_); });
  EXPECT_TRUE(has(log, "Reporting an intermediate file. (partial.out)")) << log;
  EXPECT_TRUE(exists("quarn_ufr_partial.out"));
  EXPECT_TRUE(state.reported);
  EXPECT_FALSE(state.ignore);

  // Requested only once; waits while the client has no status for it.
  unlink("quarn_ufr_partial.out");
  client_reports_upload("other.out", 0);
  EXPECT_EQ(log_of([&] { report_intermediate_uploads(vm_); }), "");
  EXPECT_FALSE(exists("quarn_ufr_partial.out"));

  client_reports_upload("partial.out", 0);
  log = log_of([&] { report_intermediate_uploads(vm_); });
  EXPECT_TRUE(has(log, "Intermediate file uploaded. (partial.out)")) << log;
  EXPECT_TRUE(state.ignore);
  EXPECT_TRUE(shared_exists("partial.out"));

  // Left alone from then on.
  EXPECT_EQ(log_of([&] { report_intermediate_uploads(vm_); }), "");
  EXPECT_FALSE(exists("quarn_ufr_partial.out"));
}

TEST_F(GuestServicesTest, FailedUploadRequestIsNotRetried) {
  INTERMEDIATE_UPLOAD upload;
  upload.file = "partial.out";
  vm_.intermediate_upload_files = {upload};
  guest_writes("partial.out", "data");
  slot_.make_subdir("quarn_ufr_partial.out");  // the request file cannot be created
  std::string log = log_of([&] { report_intermediate_uploads(vm_); });
  EXPECT_TRUE(has(log, "quarn_upload_file() failed for partial.out: ")) << log;
  EXPECT_TRUE(vm_.intermediate_upload_files[0].ignore);
  EXPECT_FALSE(vm_.intermediate_upload_files[0].reported);
  EXPECT_EQ(log_of([&] { report_intermediate_uploads(vm_); }), "");
}

// ---- addresses ----

TEST_F(GuestServicesTest, WebApplicationAddressReachesTheClient) {
  vm_.pf_host_port = 7000;
  std::string log = log_of([&] { report_web_application(vm_); });
  EXPECT_TRUE(has(log, "Detected: Web Application Enabled (http://localhost:7000)")) << log;
  EXPECT_STREQ(runtime_state().web_graphics_url.text, "http://localhost:7000");
  EXPECT_TRUE(runtime_state().web_graphics_url.pending);
}

TEST_F(GuestServicesTest, NoWebApplicationAddressWithoutPortOrWithAGraphicsApp) {
  vm_.pf_host_port = 0;
  EXPECT_EQ(log_of([&] { report_web_application(vm_); }), "");
  vm_.pf_host_port = 7000;
  write_file("graphics_app", "");
  EXPECT_EQ(log_of([&] { report_web_application(vm_); }), "");
  EXPECT_FALSE(runtime_state().web_graphics_url.pending);
}

TEST_F(GuestServicesTest, RemoteDesktopAddressReachesTheClient) {
  vm_.remote_desktop_port = 0;
  EXPECT_EQ(log_of([&] { report_remote_desktop(vm_); }), "");
  EXPECT_FALSE(runtime_state().remote_desktop_addr.pending);
  vm_.remote_desktop_port = 7001;
  std::string log = log_of([&] { report_remote_desktop(vm_); });
  EXPECT_TRUE(has(log, "Detected: Remote Desktop Enabled (localhost:7001)")) << log;
  EXPECT_STREQ(runtime_state().remote_desktop_addr.text, "localhost:7001");
  EXPECT_TRUE(runtime_state().remote_desktop_addr.pending);
  EXPECT_FALSE(has(log, "speaks VNC")) << log;
}

// The client offers the address to an RDP client; the VNC module's desktop
// cannot be reached with one.
TEST_F(GuestServicesTest, RemoteDesktopOfTheVncModuleIsNamedAsVnc) {
  vm_.remote_desktop_port = 7001;
  vm_.remote_desktop_module = "VBoxVNC";
  std::string log = log_of([&] { report_remote_desktop(vm_); });
  EXPECT_TRUE(has(log, "Detected: Remote Desktop Enabled (localhost:7001)")) << log;
  EXPECT_TRUE(has(log,
                  "The remote desktop module is VBoxVNC: the desktop at localhost:7001 "
                  "speaks VNC, not RDP"))
      << log;
}

// ---- floppy payload ----

class FloppyPayloadTest : public GuestServicesTest {
 protected:
  FloppyPayloadTest() {
    vm_.enable_floppyio = true;
    vm_.floppy_channel = std::make_unique<FloppyIONS::FloppyIO>("vm_floppy.img");
    strcpy(init_data_.user_name, "Ada Lovelace");
    strcpy(init_data_.authenticator, "0123abcd");
    init_data_.userid = 42;
    init_data_.hostid = -7;
    init_data_.user_total_credit = 1234.5;
    init_data_.host_total_credit = 0.1;
  }
  // What the guest finds in the host's output region of the image.
  std::string guest_reads() {
    FloppyIONS::FloppyIO guest(
        "vm_floppy.img", FloppyIONS::F_NOCREATE | FloppyIONS::F_NOINIT | FloppyIONS::F_CLIENT);
    std::string text;
    EXPECT_GE(guest.receive(text), 0);
    return text;
  }
  TASK_INIT_DATA init_data_;
};

TEST_F(FloppyPayloadTest, NameValueFormat) {
  vm_.enable_vesk_dataformat = true;
  send_init_data_to_floppy(vm_, init_data_);
  EXPECT_EQ(guest_reads(),
            "QUARN_USERNAME=Ada Lovelace\n"
            "QUARN_AUTHENTICATOR=0123abcd\n"
            "QUARN_USERID=42\n"
            "QUARN_HOSTID=-7\n"
            "QUARN_USER_TOTAL_CREDIT=1234.5\n"
            "QUARN_HOST_TOTAL_CREDIT=0.10000000000000001\n");
}

TEST_F(FloppyPayloadTest, WholeInitDataFile) {
  const std::string init_data_file = "<app_init_data>\n<userid>42</userid>\n</app_init_data>\n";
  write_file("init_data.xml", init_data_file);
  send_init_data_to_floppy(vm_, init_data_);
  EXPECT_EQ(guest_reads(), init_data_file);
}

TEST_F(FloppyPayloadTest, MissingInitDataFileIsLoggedAndSendsNothing) {
  std::string log = log_of([&] { send_init_data_to_floppy(vm_, init_data_); });
  EXPECT_TRUE(has(log, "WARNING: Cannot write init_data.xml to floppy abstration device")) << log;
  EXPECT_EQ(guest_reads(), "");
}

// Init data over the channel's size used to reach the guest cut, as XML
// that ends in the middle of an element: it is logged, and the guest gets
// an empty message instead; up to the limit it goes whole.
TEST_F(FloppyPayloadTest, InitDataLargerThanTheChannelIsNeverSentCut) {
  EXPECT_EQ(FLOPPY_PAYLOAD_MAX, static_cast<size_t>(vm_.floppy_channel->output_size - 1));
  const std::string head = "<app_init_data>\n<project_preferences>";
  const std::string tail = "</project_preferences>\n</app_init_data>\n";
  struct {
    size_t size;
    bool sent_whole;
  } cases[] = {{FLOPPY_PAYLOAD_MAX, true}, {FLOPPY_PAYLOAD_MAX + 1, false}, {40000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string document = head + std::string(c.size - head.size() - tail.size(), 'x') + tail;
    write_file("init_data.xml", document);
    std::string log = log_of([&] { send_init_data_to_floppy(vm_, init_data_); });
    EXPECT_EQ(guest_reads(), c.sent_whole ? document : "");
    EXPECT_EQ(
        has(log, "WARNING: The init data (" + std::to_string(c.size) + " bytes) is larger than"),
        !c.sent_whole)
        << log;
  }
}

// The channel used to exist only when this start built the machine: a
// restarted task whose machine was built earlier sent nothing, and a guest
// that booted afresh waited for its data for ever. The image left by the
// earlier start is opened and the payload sent.
TEST_F(FloppyPayloadTest, RestartOpensTheExistingImageAndSendsThePayload) {
  vm_.floppy_channel.reset();  // as after a restart: the image exists, no channel object
  vm_.floppy_image_file = "vm_floppy.img";
  const std::string init_data_file = "<app_init_data>\n<userid>42</userid>\n</app_init_data>\n";
  write_file("init_data.xml", init_data_file);
  send_init_data_to_floppy(vm_, init_data_);
  ASSERT_TRUE(vm_.floppy_channel);
  EXPECT_EQ(guest_reads(), init_data_file);
}

TEST_F(FloppyPayloadTest, NothingIsSentWithoutTheFloppyChannelEnabled) {
  vm_.enable_floppyio = false;
  vm_.enable_vesk_dataformat = true;
  send_init_data_to_floppy(vm_, init_data_);
  EXPECT_EQ(guest_reads(), "");
}

}  // namespace
