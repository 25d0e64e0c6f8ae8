// End-to-end scenarios of faults a task made on its own: trickles lost to
// one another, the floppy payload missing after a restart, and a restart
// that booted from the disk although a snapshot had been taken. (The
// finishes killed during their clean-up are in
// reliability_crash_restart_test.cpp.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_task.h"

namespace {

constexpr const char* COMPLETION = "<completion_trigger_file>finished</completion_trigger_file>";

// What a later run of the task added to the task log (stderr.txt keeps
// every run's lines).
std::string log_of_later_run(const TASK_RESULT& later, const TASK_RESULT& earlier) {
  return later.log.size() >= earlier.log.size() ? later.log.substr(earlier.log.size()) : later.log;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

int count_containing(const std::vector<std::string>& texts, const std::string& part) {
  int n = 0;
  for (const std::string& text : texts) n += text.find(part) != std::string::npos;
  return n;
}

// Two trigger files seen in the same pass, and the elapsed-time trickle
// due in that pass too, each used to replace trickle_up.xml before the
// client had taken it: only the last arrived, while every one was logged
// as reported. Each now waits for the client to take the one before.
TEST(TaskFaultsE2E, TricklesOfOnePassAllReachTheClient) {
  E2E_TASK task("trickles_in_one_pass");
  task.job(std::string(COMPLETION) + "<trickle_trigger_file>first</trickle_trigger_file>" +
           "<trickle_trigger_file>second</trickle_trigger_file>");
  // Both files are there for the tenth pass, where the elapsed-time
  // trickle (every 9 s) falls due as well.
  task.guest("1 write first \"<a/>\"\n1 write second \"<b/>\"\n15 write finished \"0\\n\"\n");
  task.task_args = {"--trickle", "9"};
  TASK_RESULT result = task.run();
  ASSERT_EQ(result.exit_status, 0) << result.summary();
  std::vector<std::string> trickles = result.events("trickle_up");
  EXPECT_EQ(count_containing(trickles, "\"missing\""), 0) << result.transcript;
  EXPECT_EQ(count_containing(trickles, "\"variety\":\"first\""), 1) << result.transcript;
  EXPECT_EQ(count_containing(trickles, "\"variety\":\"second\""), 1) << result.transcript;
  EXPECT_EQ(count_containing(trickles, "<a/>"), 1);
  EXPECT_EQ(count_containing(trickles, "<b/>"), 1);
  EXPECT_GE(count_containing(trickles, "\"variety\":\"cpu_time\""), 1) << result.transcript;
  // The log says reported exactly what the client got.
  EXPECT_TRUE(result.logged("Reporting a trickle. (first)"));
  EXPECT_TRUE(result.logged("Reporting a trickle. (second)"));
  size_t events = 0;
  for (size_t at = result.log.find("Status Report: Trickle-Up Event."); at != std::string::npos;
       at = result.log.find("Status Report: Trickle-Up Event.", at + 1)) {
    ++events;
  }
  EXPECT_EQ(events, static_cast<size_t>(count_containing(trickles, "\"variety\":\"cpu_time\"")));
  EXPECT_FALSE(task.exists("shared/first"));
  EXPECT_FALSE(task.exists("shared/second"));
  task.expect_nothing_left();
}

// The floppy channel existed only when the start built the machine: a task
// stopped before its first checkpoint boots afresh on restart, and its
// guest waited for the payload for ever. Every start sends it.
TEST(TaskFaultsE2E, RestartedTaskSendsTheFloppyPayloadAgain) {
  E2E_TASK task("floppy_after_restart");
  task.job(std::string(COMPLETION) + "<enable_floppyio/>");
  task.guest("1 floppy_read first_copy.xml\n");
  // The client quits before any checkpoint: no snapshot, so the restart
  // boots from the disk.
  task.client_options = {"--schedule", "4:quit"};
  TASK_RESULT first = task.run();
  ASSERT_EQ(first.sim_exit, SIM_TEMPORARY_EXIT) << first.summary();
  ASSERT_FALSE(task.read("shared/first_copy.xml").empty());

  task.guest("1 floppy_read second_copy.xml\n2 write finished \"0\\n\"\n");
  task.client_options = {};
  TASK_RESULT second = task.run();
  EXPECT_EQ(second.exit_status, 0) << second.summary();
  EXPECT_FALSE(second.ran({"createvm"}));  // the machine of the first start
  EXPECT_TRUE(has(log_of_later_run(second, first),
                  "Starting the machine from its disk: no earlier run took a snapshot."));
  std::string received = task.read("shared/second_copy.xml");
  EXPECT_NE(received.find("<app_init_data>"), std::string::npos) << second.summary();
  EXPECT_EQ(received, task.read("init_data.xml").substr(0, received.size()));
  task.expect_nothing_left();
}

// The restore went by the CPU time recorded, so a temporary exit in the
// first seconds (snapshot taken, CPU time still 0) booted from the disk on
// restart: the snapshot decides, and the log says so.
TEST(TaskFaultsE2E, TemporaryExitInTheFirstSecondsIsRestoredFromItsSnapshot) {
  E2E_TASK task("early_temporary_exit");
  task.job(std::string(COMPLETION) +
           "<temporary_exit_trigger_file>later</temporary_exit_trigger_file>");
  // The restored guest goes on from where its snapshot stopped it and
  // completes; booted afresh it would ask for a later start again.
  task.guest("0.5 write later \"0\\n\"\n3 write finished \"0\\n\"\n");
  TASK_RESULT first = task.run();
  ASSERT_EQ(first.sim_exit, SIM_TEMPORARY_EXIT) << first.summary();
  ASSERT_EQ(task.checkpoint_value("cpu_time"), 0);

  task.guest("0.5 write later \"0\\n\"\n3 write finished \"0\\n\"\n");
  TASK_RESULT second = task.run();
  EXPECT_EQ(second.exit_status, 0) << second.summary();
  const std::string log = log_of_later_run(second, first);
  EXPECT_TRUE(has(log, "Restoring the machine from the snapshot an earlier run took.")) << log;
  EXPECT_TRUE(second.ran({"snapshot"}));
  EXPECT_FALSE(has(log, "VM Temporary Exit File Detected.")) << log;
  task.expect_nothing_left();
}

}  // namespace
