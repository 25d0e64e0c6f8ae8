// hyperwarden's own watch of the guest's heartbeat file, against a real
// guest under QEMU. The driver's first heartbeat check comes at 600 s of
// elapsed time and the later ones every minimum_heartbeat_interval, so this
// scenario runs about eleven minutes; the guest idles all that time, at a
// few per cent of a core.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>

#include "tests/e2e/e2e_task.h"
#include "tests/e2e_qemu/qemu_support.h"

namespace {

// The time stamp of the first task-log line holding part, in seconds
// (only differences between two of them mean anything); nullopt when no
// line holds it or its stamp cannot be read.
std::optional<double> logged_at(const std::string& log, const std::string& part) {
  size_t at = log.find(part);
  if (at == std::string::npos) return std::nullopt;
  size_t line = log.rfind('\n', at);
  line = line == std::string::npos ? 0 : line + 1;
  std::tm when{};
  if (std::sscanf(log.c_str() + line, "%d-%d-%d %d:%d:%d", &when.tm_year, &when.tm_mon,
                  &when.tm_mday, &when.tm_hour, &when.tm_min, &when.tm_sec) != 6) {
    return std::nullopt;
  }
  when.tm_year -= 1900;
  when.tm_mon -= 1;
  return static_cast<double>(timegm(&when));
}

int occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(QemuLongE2E, GuestHeartbeatPassesTheChecksWhileItBeatsAndItsLossAbortsTheTask) {
  HW_SKIP_WITHOUT_QEMU();
  constexpr int INTERVAL = 5;
  // A little after the first check (600 s of elapsed time; the guest's
  // work seconds start a few seconds after the machine does).
  constexpr int HEARTBEAT_UNTIL = 630;
  E2E_TASK task("qemu_heartbeat");
  prepare_qemu_task(task);
  task.job(
      "<heartbeat_filename>heartbeat</heartbeat_filename>"
      "<minimum_heartbeat_interval>" +
      std::to_string(INTERVAL) + "</minimum_heartbeat_interval>");
  task.guest_conf("RUN_SECS=100000\nEND=none\nHB_FILE=heartbeat\nHB_SECS=1\nHB_UNTIL=" +
                  std::to_string(HEARTBEAT_UNTIL) + "\n");

  // The place guards the boot, the only time this guest needs a core;
  // idle, it leaves its place to the machines of other scenarios.
  std::optional<QEMU_PLACES> place(std::in_place);
  task.start(800);
  bool booted = wait_until([&] { return task.exists("shared/heartbeat"); }, 120, 0.5);
  place.reset();
  TASK_RESULT result = task.finish();
  ASSERT_TRUE(booted) << result.summary();

  const std::string failure = "VM Heartbeat file specified, but missing heartbeat.";
  const std::string stopped =
      "Guest Log: GUEST: heartbeat stopped after work second " + std::to_string(HEARTBEAT_UNTIL);
  EXPECT_TRUE(result.logged("Detected: Heartbeat check (file: 'heartbeat' every 5.000000 seconds)"))
      << result.log;
  // No check failed while the guest beat, the first one included: the only
  // failure is the one after the heartbeat stopped.
  EXPECT_EQ(occurrences(result.log, "VM Heartbeat file specified, but missing"), 1) << result.log;
  ASSERT_TRUE(result.logged(stopped)) << result.log;
  ASSERT_TRUE(result.logged(failure)) << result.log;
  EXPECT_LT(result.log.find(stopped), result.log.find(failure));

  std::optional<double> machine_up = logged_at(result.log, "Reporting VM Process ID to QUARN.");
  std::optional<double> stop_time = logged_at(result.log, stopped);
  std::optional<double> failure_time = logged_at(result.log, failure);
  ASSERT_TRUE(machine_up && stop_time && failure_time) << result.log;
  std::cout << "machine reported at 0 s, heartbeat stopped at " << *stop_time - *machine_up
            << " s, heartbeat failure logged at " << *failure_time - *machine_up << " s\n";
  // The heartbeat beat past the first check...
  EXPECT_GT(*stop_time - *machine_up, 600) << result.log;
  // ...and its loss was seen by one of the checks that follow every
  // interval: the one after the last fresh file, at most two intervals
  // (and the file time's second) after the last beat.
  EXPECT_GE(*failure_time, *stop_time) << result.log;
  EXPECT_LE(*failure_time - *stop_time, 3 * INTERVAL) << result.log;
  EXPECT_EQ(task.read("shared/heartbeat"), std::to_string(HEARTBEAT_UNTIL) + "\n");

  // The end of a lost heartbeat: an abort, with the screenshot, the
  // machine powered off and removed.
  EXPECT_EQ(result.exit_status, 194) << result.summary();
  EXPECT_EQ(result.finish_file, "194\n");
  EXPECT_TRUE(result.ran_action("controlvm", "screenshotpng"));
  EXPECT_TRUE(result.logged("Screenshot completed."));
  EXPECT_FALSE(result.ran_action("controlvm", "savestate"));
  task.expect_nothing_left();
}

}  // namespace
