// The supervision loop's timing in fake time: heartbeat checks, status
// reports, checkpoints, suspension, pacing, the CPU-time and traffic reads,
// network suspension, the preference pass and the fraction done.
#include <gtest/gtest.h>

#include <cstdio>

#include "lib/error_codes.h"
#include "tests/driver/driver_fixture.h"
#include "driver/preferences_pass.h"

namespace {

// Any fixed time would do. The heartbeat checks react to the file's time having moved since the
// last check, so SOME_MTIME + 30 counts as fresh while the same time seen twice is stale.
constexpr time_t SOME_MTIME = 1700000000;

// The pass counts below rest on one rule: a quick, running pass adds one second at its end, so
// from a fresh start pass n begins at elapsed n - 1. What is due at elapsed 600 therefore happens
// in pass 601, and a pass that ends the task adds nothing.
class SupervisionLoopTest : public DriverTest {};

// --- heartbeat ---

TEST_F(SupervisionLoopTest, FirstHeartbeatCheckAfter600SecondsThenEveryInterval) {
  vm.heartbeat_filename = "heartbeat";
  vm.minimum_heartbeat_interval = 60;
  guest_writes("heartbeat", "");
  guest_touches("heartbeat", SOME_MTIME);
  CAPTURED_LOG log;

  // The file already there passes the first check (at elapsed 600); its
  // heartbeat is stale at the next one (elapsed 660).
  EXPECT_EQ(run_passes(660), 660);
  EXPECT_FALSE(end.ended());
  // Pass 661 starts at elapsed 660 and finds the file's time unchanged since the check at 600. It
  // ends the task before its second is counted, which is why the elapsed time stays at 660 below.
  EXPECT_EQ(run_passes(1), 1);
  ASSERT_TRUE(end.ended());
  EXPECT_EQ(the_end().kind, FAKE_TASK_END::FINISH);
  EXPECT_EQ(the_end().value, 194);
  EXPECT_EQ(run.elapsed_time, 660);
  EXPECT_TRUE(log.has("VM Heartbeat file specified, but missing heartbeat."));
  std::vector<std::string> expected = {"reset_vm_priority", "take_screenshot", "cleanup",
                                       "write_hypervisor_logs(true)"};
  // Just the tail of the list is compared, as the 660 passes before the end may have asked other
  // things of the machine. The order matters: the screenshot is taken before the clean-up.
  EXPECT_EQ(last_actions(4), expected);
}

TEST_F(SupervisionLoopTest, FreshHeartbeatsKeepTheTaskGoing) {
  vm.heartbeat_filename = "heartbeat";
  vm.minimum_heartbeat_interval = 60;
  guest_writes("heartbeat", "");
  guest_touches("heartbeat", SOME_MTIME);
  // The touch falls between two checks, after the one at 600 and before the one at 660, so it is
  // the check at 660 that sees it.
  ASSERT_EQ(run_passes(630), 630);
  guest_touches("heartbeat", SOME_MTIME + 30);
  // Checks at 660 (fresh) and 720 (stale again).
  EXPECT_EQ(run_passes(720), 720 - 630 + 1);
  EXPECT_EQ(run.elapsed_time, 720);
  // A failed check does not move this time: it still names 660, the last check that found a fresh
  // heartbeat, though the task ended at 720.
  EXPECT_EQ(run.last_heartbeat_elapsed_time, 660);
  EXPECT_EQ(the_end().value, 194);
}

TEST_F(SupervisionLoopTest, MissingHeartbeatFileFailsTheFirstCheck) {
  vm.heartbeat_filename = "heartbeat";
  CAPTURED_LOG log;
  // With no file at all there is nothing for the first check to accept, so the task ends there, in
  // the pass that starts at elapsed 600.
  EXPECT_EQ(run_until_end(), 601);
  EXPECT_EQ(the_end().value, 194);
  EXPECT_TRUE(log.has("VM Heartbeat file specified, but missing."));
}

TEST_F(SupervisionLoopTest, RestartedTaskChecksHeartbeat600SecondsAfterTheRestart) {
  vm.heartbeat_filename = "heartbeat";
  // The two times start equal, as the 600 seconds are counted from the last heartbeat time and not
  // from zero: 7000 + 600 = 7600.
  run.elapsed_time = run.last_heartbeat_elapsed_time = 7000;
  EXPECT_EQ(run_until_end(), 601);
  EXPECT_EQ(run.elapsed_time, 7600);
}

// --- status report ---

TEST_F(SupervisionLoopTest, StatusReportEvery6000SecondsOfElapsedTime) {
  CAPTURED_LOG log;
  // One pass more than 12000, so that the pass starting at elapsed 12000 runs and writes the
  // second report. The pass at elapsed 0 writes none.
  run_passes(12001);
  EXPECT_EQ(log.count("Status Report: CPU Time:"), 2);
  EXPECT_EQ(log.count("Status Report: Elapsed Time: '6000.000000'"), 1);
  EXPECT_EQ(log.count("Status Report: Elapsed Time: '12000.000000'"), 1);
  EXPECT_EQ(vm.count("report_hypervisor_status"), 2);
  // No job duration and no transfer limit: those lines stay out.
  EXPECT_FALSE(log.has("Job Duration"));
  EXPECT_FALSE(log.has("Network Bytes"));
}

TEST_F(SupervisionLoopTest, RestartedTaskReportsOnItsFirstPass) {
  run.elapsed_time = 7000;
  // The duration and the transfer limit bring their lines into the report. The duration lies far
  // beyond 13000, so the job cannot end during the test.
  vm.job_duration = 100000;
  run.init_data.global_prefs.daily_xfer_limit_mb = 10;
  CAPTURED_LOG log;
  run_passes(1);
  EXPECT_EQ(vm.count("report_hypervisor_status"), 1);
  // These passes start at elapsed 7001 to 13000. The next report is due 6000 seconds after the one
  // at 7000, so it comes in the very last of them.
  run_passes(6000);
  EXPECT_TRUE(log.has("Status Report: Job Duration: '100000.000000'"));
  EXPECT_TRUE(log.has("Status Report: Elapsed Time: '7000.000000'"));
  EXPECT_TRUE(log.has("Status Report: Network Bytes Sent (Total): '0.000000'"));
  EXPECT_TRUE(log.has("Status Report: Network Bytes Received (Total): '0.000000'"));
  EXPECT_EQ(log.count("Status Report: CPU Time:"), 2);
  EXPECT_TRUE(log.has("Status Report: Elapsed Time: '13000.000000'"));
}

// --- checkpoints ---

class SupervisionCheckpointTest : public SupervisionLoopTest {
 public:
  // A test can still change the client's period or replace on_poll after this, because nothing
  // here is read before its first pass.
  SupervisionCheckpointTest() {
    // As after the bring-up: the first pass applies the preferences.
    status().reread_app_info = 1;
    runtime.init_data.checkpoint_period = 300;  // below the job's minimum of 600
    // The runtime asks for a checkpoint on every pass after the first (its
    // own countdown never runs out before the preferences are applied).
    vm.on_poll = [this] { runtime.checkpoint_is_due = run.loop_count > 1; };
  }
  // The snapshots asked for, oldest first, with the elapsed time as the argument. The match is
  // tied to the start of the call, so prune_snapshots is not picked up.
  std::vector<std::string> snapshots() const {
    std::vector<std::string> taken;
    for (const std::string& call : vm.calls()) {
      if (call.rfind("take_snapshot", 0) == 0) taken.push_back(call);
    }
    return taken;
  }
};

// The request stands from the second pass on, so the interval alone decides the times: 600 + 100 =
// 700 for the first, then 700 + 600 = 1300 and 1300 + 600 = 1900.
TEST_F(SupervisionCheckpointTest, FirstCheckpointWaitsForIntervalAndOffsetThenTheIntervalAlone) {
  run.checkpoint_offset = 100;
  run_passes(1901);
  std::vector<std::string> expected = {"take_snapshot(700)", "take_snapshot(1300)",
                                       "take_snapshot(1900)"};
  EXPECT_EQ(snapshots(), expected);
  EXPECT_EQ(run.checkpoint_interval, 600);
  // The offset is used up by the first checkpoint. Were it kept, the second would come at 1400
  // instead of 1300.
  EXPECT_EQ(run.checkpoint_offset, 0);
  EXPECT_EQ(runtime.checkpoints_done, 3);
  EXPECT_EQ(run.last_checkpoint_elapsed_time, 1900);
  VBOX_CHECKPOINT written;
  ASSERT_EQ(written.parse(), 0);
  EXPECT_EQ(written.elapsed_time, 1900);
}

TEST_F(SupervisionCheckpointTest, LongerClientPeriodWins) {
  runtime.init_data.checkpoint_period = 900;
  CAPTURED_LOG log;
  run_passes(1801);
  std::vector<std::string> expected = {"take_snapshot(900)", "take_snapshot(1800)"};
  EXPECT_EQ(snapshots(), expected);
  EXPECT_TRUE(
      log.has("Setting checkpoint interval to 900 seconds. (Higher value of "
              "(Preference: 900 seconds) or (Vbox_job.xml: 600 seconds))"));
}

TEST_F(SupervisionCheckpointTest, CheckpointRecordsTheCpuTimeOfTheVm) {
  run.starting_cpu_time = run.current_cpu_time = 100;
  vm.vm_cpu_time = 42;
  // The checkpoint is taken in pass 601, at elapsed 600, with the CPU time 100 + 42 = 142. Pass
  // 602 is there to send the report that follows it.
  run_passes(602);
  EXPECT_EQ(run.last_checkpoint_cpu_time, 142);
  VBOX_CHECKPOINT written;
  ASSERT_EQ(written.parse(), 0);
  EXPECT_EQ(written.cpu_time, 142);
  // The next report carries the checkpoint's CPU time.
  EXPECT_EQ(runtime.reports.back().checkpoint_cpu_time, 142);
}

TEST_F(SupervisionCheckpointTest, WithoutAutomaticCheckpointsEveryRequestIsRecordedAtOnce) {
  vm.disable_automatic_checkpoints = true;
  // The pass is already counted when the poll runs, while its second is not yet added: loop_count
  // 5 goes with elapsed 4, and 9 with 8. The two requests are 4 seconds apart, so no interval is
  // waited for.
  vm.on_poll = [this] { runtime.checkpoint_is_due = run.loop_count == 5 || run.loop_count == 9; };
  run_passes(10);
  std::vector<std::string> expected = {"take_snapshot(4)", "take_snapshot(8)"};
  EXPECT_EQ(snapshots(), expected);
  EXPECT_EQ(runtime.checkpoints_done, 2);
  VBOX_CHECKPOINT written;
  ASSERT_EQ(written.parse(), 0);
  EXPECT_EQ(written.elapsed_time, 8);
}

TEST_F(SupervisionCheckpointTest, OlderSnapshotsAreDeletedAfterEachSnapshotFailureOrNot) {
  // The code is logged as a signed 32-bit number, so 0x80BB0007 appears as -2135228409 in the
  // warning below.
  vm.fail("prune_snapshots", 0x80BB0007);
  CAPTURED_LOG log;
  run_passes(1301);
  // Each snapshot is followed by the deletion of all but the current one,
  // and a failed deletion neither ends the task nor stops the checkpoints.
  std::vector<std::string> calls;
  for (const std::string& call : vm.calls()) {
    // Matching anywhere in the call keeps both take_snapshot and prune_snapshots, so the list
    // shows that each deletion comes after its snapshot and before the next one.
    if (call.find("snapshot") != std::string::npos) calls.push_back(call);
  }
  std::vector<std::string> expected = {"take_snapshot(600)", "prune_snapshots(false)",
                                       "take_snapshot(1200)", "prune_snapshots(false)"};
  EXPECT_EQ(calls, expected);
  EXPECT_FALSE(end.ended());
  EXPECT_EQ(runtime.checkpoints_done, 2);
  EXPECT_TRUE(
      log.has("WARNING: Older snapshots could not be deleted (-2135228409); the task "
              "goes on and they are deleted after the next snapshot."));
}

TEST_F(SupervisionCheckpointTest, WithoutSnapshotsNothingIsDeleted) {
  vm.disable_automatic_checkpoints = true;
  vm.on_poll = [this] { runtime.checkpoint_is_due = run.loop_count == 5; };
  run_passes(10);
  // With automatic checkpoints off, take_snapshot is still called, at elapsed 4 in the fifth pass.
  // What is left out is the deletion after it.
  EXPECT_TRUE(vm.called("take_snapshot(4)"));
  EXPECT_EQ(vm.count("prune_snapshots(false)"), 0);
}

TEST_F(SupervisionCheckpointTest, NoCheckpointWhileTheRuntimeDoesNotAsk) {
  // Without the hook nothing raises checkpoint_is_due. The 3000 passes cover several intervals of
  // 600 seconds, so this shows that an interval running out is not enough by itself.
  vm.on_poll = nullptr;
  run_passes(3000);
  EXPECT_TRUE(snapshots().empty());
  EXPECT_EQ(runtime.checkpoints_done, 0);
}

// --- suspension ---

TEST_F(SupervisionLoopTest, SuspensionPausesTheMachineAndFreezesElapsedTime) {
  runtime.checkpoint_is_due = true;
  vm.disable_automatic_checkpoints = true;  // would checkpoint at once if running
  status().suspended = 1;
  run_passes(100);
  // One call in 100 passes: once the machine is paused the loop does not ask again.
  EXPECT_EQ(vm.count("pause_vm"), 1);
  EXPECT_EQ(run.elapsed_time, 0);
  EXPECT_TRUE(runtime.reports.empty());
  EXPECT_FALSE(vm.called("take_snapshot(0)"));
  EXPECT_EQ(clock.total_slept(), 100);  // still paced

  status().suspended = 0;
  // The pass that resumes the machine is already a full one: it takes the waiting checkpoint at
  // elapsed 0, sends a report and counts its second. Hence ten reports and ten seconds for ten
  // passes.
  run_passes(10);
  EXPECT_EQ(vm.count("resume_vm"), 1);
  EXPECT_EQ(run.elapsed_time, 10);
  EXPECT_TRUE(vm.called("take_snapshot(0)"));
  EXPECT_EQ(runtime.reports.size(), 10u);
}

TEST_F(SupervisionLoopTest, PauseErrorOtherThanSessionLockIsTriedAgain) {
  status().suspended = 1;
  // The first two calls fail and the third works, which gives the three calls below; the remaining
  // passes find the machine paused. The session lock's code, 0x80BB0007, would end the task
  // instead.
  vm.fail("pause_vm", 0x80004005, 2);
  run_passes(5);
  EXPECT_FALSE(end.ended());
  EXPECT_EQ(vm.count("pause_vm"), 3);
  EXPECT_TRUE(vm.paused);
  EXPECT_EQ(run.elapsed_time, 0);
}

// --- pacing ---

TEST_F(SupervisionLoopTest, PassIsPacedToOneSecondAndCountedIntoElapsedTime) {
  struct {
    double pass_takes;  // seconds the clock moves during the pass (negative: set back)
    double sleep;       // expected sleep at the end of the pass, 0 = none
    double counted;     // expected addition to the elapsed time
  } cases[] = {
      {0, 1, 1},     {0.25, 0.75, 1}, {2.5, 0, 2.5},
      {60, 0, 60},   {61, 1, 1},  // longer than a minute: the host slept
      {-3600, 1, 1},              // the clock was set back an hour
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pass_takes);
    double advance = c.pass_takes;
    // The hook moves the clock in the middle of the pass, so the loop sees it as time the pass
    // took. It holds a reference to a variable of this turn, and each turn sets a new hook before
    // running its pass.
    vm.on_poll = [&] { clock.advance(advance); };
    size_t sleeps_before = clock.sleeps().size();
    double elapsed_before = run.elapsed_time;
    run_passes(1);
    if (c.sleep > 0) {
      ASSERT_EQ(clock.sleeps().size(), sleeps_before + 1);
      EXPECT_DOUBLE_EQ(clock.sleeps().back(), c.sleep);
    } else {
      // A pass that took a second or longer must not call sleep at all, not even for zero seconds.
      EXPECT_EQ(clock.sleeps().size(), sleeps_before);
    }
    EXPECT_DOUBLE_EQ(run.elapsed_time - elapsed_before, c.counted);
  }
}

// --- every tenth pass: CPU time ---

TEST_F(SupervisionLoopTest, VmCpuTimeIsReadEveryTenthPass) {
  run.starting_cpu_time = run.current_cpu_time = 100;
  vm.vm_cpu_time = 7;
  run_passes(9);
  EXPECT_FALSE(vm.called("read_vm_cpu_time"));
  EXPECT_EQ(runtime.reports.back().cpu_time, 100);
  // The tenth pass reads the CPU time before it reports, so its own report already has 100 + 7 =
  // 107. The nine before it repeat the old 100.
  run_passes(1);
  EXPECT_EQ(vm.count("read_vm_cpu_time"), 1);
  EXPECT_EQ(runtime.reports.back().cpu_time, 107);
  run_passes(10);
  EXPECT_EQ(vm.count("read_vm_cpu_time"), 2);
}

// --- traffic ---

class SupervisionTrafficTest : public SupervisionLoopTest {
 public:
  SupervisionTrafficTest() {
    run.init_data.global_prefs.daily_xfer_limit_mb = 100;
    vm.enable_network = true;
    vm.bytes_sent_total = 5000;
    vm.bytes_received_total = 7000;
  }
  // Plain reports carry zero for both totals, so one non-zero total is enough to tell a traffic
  // report. FailedReadKeepsTheOldTotal relies on this, with 0 sent and 7000 received.
  std::vector<FAKE_TASK_RUNTIME::PROGRESS> traffic_reports() const {
    std::vector<FAKE_TASK_RUNTIME::PROGRESS> found;
    for (const auto& report : runtime.reports) {
      if (report.bytes_sent != 0 || report.bytes_received != 0) found.push_back(report);
    }
    return found;
  }
};

TEST_F(SupervisionTrafficTest, TotalsAreReadEvery600PassesAndReportedWhenTheyChange) {
  run_passes(599);
  EXPECT_FALSE(vm.called("read_bytes_sent"));
  run_passes(1);
  EXPECT_EQ(vm.count("read_bytes_sent"), 1);
  EXPECT_EQ(vm.count("read_bytes_received"), 1);
  ASSERT_EQ(traffic_reports().size(), 1u);
  EXPECT_EQ(traffic_reports()[0].bytes_sent, 5000);
  EXPECT_EQ(traffic_reports()[0].bytes_received, 7000);
  EXPECT_EQ(traffic_reports()[0].vm_process_id, vm.vm_process_id);

  // Unchanged totals are not reported again.
  run_passes(600);
  EXPECT_EQ(vm.count("read_bytes_sent"), 2);
  EXPECT_EQ(traffic_reports().size(), 1u);
}

TEST_F(SupervisionTrafficTest, RefusedReportIsRepeatedOnTheNextPass) {
  // On pass 600 both the plain report and the traffic report are refused.
  vm.on_poll = [this] {
    if (run.loop_count == 600) runtime.refuse_reports = 2;
  };
  run_passes(600);
  EXPECT_TRUE(traffic_reports().empty());
  // The next read is not due before pass 1200, so pass 601 sends the totals kept from pass 600.
  // Once accepted they are no longer pending, and pass 602 adds no report.
  run_passes(1);
  EXPECT_EQ(traffic_reports().size(), 1u);
  run_passes(1);
  EXPECT_EQ(traffic_reports().size(), 1u);
}

TEST_F(SupervisionTrafficTest, FailedReadKeepsTheOldTotal) {
  // The two totals are read independently: the failed one stays at 0, and the other is still taken
  // and reported.
  vm.fail("read_bytes_sent", 0x80004005);
  run_passes(600);
  EXPECT_EQ(run.bytes_sent, 0);
  EXPECT_EQ(run.bytes_received, 7000);
  EXPECT_EQ(traffic_reports().size(), 1u);
}

TEST_F(SupervisionTrafficTest, NoTrafficCountingWhilePausedOrWithoutALimit) {
  status().suspended = 1;
  run_passes(700);
  EXPECT_FALSE(vm.called("read_bytes_sent"));
  // The countdown stands still while paused. Had it run, the 700 passes would have used up its
  // 600.
  EXPECT_EQ(run.traffic_poll_countdown, 600);

  status().suspended = 0;
  run.init_data.global_prefs.daily_xfer_limit_mb = 0;
  run_passes(700);
  EXPECT_FALSE(vm.called("read_bytes_sent"));
}

// --- network suspension ---

TEST_F(SupervisionLoopTest, NetworkSuspensionTogglesTheCableWhenTheJobUsesTheNetwork) {
  vm.enable_network = true;
  status().network_suspended = 1;
  run_passes(3);
  // The cable is switched when the wish changes, not in every pass, hence one call in three
  // passes.
  EXPECT_EQ(vm.count("set_network_access(false)"), 1);
  // Also while the task is suspended.
  status().suspended = 1;
  status().network_suspended = 0;
  run_passes(3);
  EXPECT_EQ(vm.count("set_network_access(true)"), 1);
  EXPECT_FALSE(vm.network_disabled);
}

TEST_F(SupervisionLoopTest, NetworkSuspensionIsIgnoredWithoutNetwork) {
  status().network_suspended = 1;
  run_passes(3);
  EXPECT_FALSE(vm.called("set_network_access(false)"));
}

// --- preferences ---

TEST(SupervisionPreferences, CpuCapFromTheUsageLimit) {
  struct {
    double cpu_usage_limit;
    int cap;
  } cases[] = {{0, 100}, {0.5, 1}, {1, 1}, {50, 50}, {75.9, 75}, {100, 100}};
  for (const auto& c : cases) {
    GLOBAL_PREFS prefs;
    prefs.cpu_usage_limit = c.cpu_usage_limit;
    EXPECT_EQ(cpu_cap_percent(prefs), c.cap) << c.cpu_usage_limit;
  }
}

TEST(SupervisionPreferences, BandwidthLimitIsTheSmallerNonZeroInKilobytes) {
  struct {
    double up;
    double down;
    int kilobytes;
  } cases[] = {
      {0, 0, 0},
      {0, 102400, 100},
      {204800, 0, 200},
      {204800, 102400, 100},
      {102400, 204800, 100},
      {1500, 0, 1},
      {1000, 0, 0},  // below one kilobyte per second: no limit set
  };
  for (const auto& c : cases) {
    GLOBAL_PREFS prefs;
    prefs.max_bytes_sec_up = c.up;
    prefs.max_bytes_sec_down = c.down;
    EXPECT_EQ(network_limit_kilobytes(prefs), c.kilobytes) << c.up << " " << c.down;
  }
}

TEST_F(SupervisionLoopTest, PreferenceChangeAppliesCapAndLimitOnce) {
  // The changes are made in the runtime's data, and the raised flag makes the loop reload them
  // into run.init_data. The pass that does so clears the flag, so the other two apply nothing.
  runtime.init_data.global_prefs.cpu_usage_limit = 50;
  runtime.init_data.global_prefs.max_bytes_sec_down = 102400;
  status().reread_app_info = 1;
  CAPTURED_LOG log;
  run_passes(3);
  EXPECT_EQ(runtime.reloads, 1);
  EXPECT_EQ(status().reread_app_info, 0);
  EXPECT_EQ(vm.count("set_cpu_cap(50)"), 1);
  EXPECT_EQ(vm.count("set_network_limit(100)"), 1);
  EXPECT_TRUE(log.has("Preference change detected"));
  EXPECT_EQ(run.init_data.global_prefs.cpu_usage_limit, 50);

  // A later change back to no bandwidth limit lifts the machine's limit
  // (it used to stay); one more change without a limit sets nothing.
  runtime.init_data.global_prefs.cpu_usage_limit = 0;
  runtime.init_data.global_prefs.max_bytes_sec_down = 0;
  status().reread_app_info = 1;
  run_passes(1);
  EXPECT_EQ(vm.count("set_cpu_cap(100)"), 1);
  EXPECT_EQ(vm.count("set_network_limit(100)"), 1);
  EXPECT_EQ(vm.count("set_network_limit(0)"), 1);
  // The flag is raised a third time with nothing changed. The limit is already lifted, so
  // set_network_limit(0) is not called again.
  status().reread_app_info = 1;
  run_passes(1);
  EXPECT_EQ(vm.count("set_network_limit(0)"), 1);
}

TEST_F(SupervisionLoopTest, PreferencesWaitWhileSuspended) {
  status().reread_app_info = 1;
  status().suspended = 1;
  // The flag is left raised through the pause, so the change is not lost and the first running
  // pass picks it up.
  run_passes(5);
  EXPECT_EQ(runtime.reloads, 0);
  status().suspended = 0;
  run_passes(1);
  EXPECT_EQ(runtime.reloads, 1);
}

// --- fraction done ---

TEST_F(SupervisionLoopTest, FractionDoneFromJobDurationOrTheGuestFile) {
  struct {
    double job_duration;
    const char* fraction_file;  // null: none named; "": named but missing
    double fraction;
  } cases[] = {
      {1000, nullptr, 0.25}, {0, "0.1\n0.2\n0.35\n", 0.35}, {0, "1.7\n", 1}, {0, "", 0.001},
      {0, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fraction_file ? c.fraction_file : "(no file named)");
    vm.job_duration = c.job_duration;
    vm.fraction_done_filename = c.fraction_file ? "progress" : "";
    if (c.fraction_file && *c.fraction_file) {
      guest_writes("progress", c.fraction_file);
    } else {
      // The case before may have left its file behind: without this, the missing-file case would
      // read the 1.7 written just before it.
      std::remove(slot_.file("shared/progress").c_str());
    }
    run.fraction_done = 0;
    // Set anew in each case, because every pass adds a second and the first case needs exactly
    // 250.
    run.elapsed_time = 250;
    run_passes(1);
    ASSERT_FALSE(runtime.reports.empty());
    EXPECT_DOUBLE_EQ(runtime.reports.back().fraction_done, c.fraction);
  }
}

TEST_F(SupervisionLoopTest, FractionDoneReachesOneAtTheJobDuration) {
  vm.job_duration = 1000;
  // A job ends when the elapsed time is past its duration, not when it equals it. This pass is
  // therefore still a normal one and reports 1000 / 1000 = 1.
  run.elapsed_time = 1000;
  run_passes(1);
  ASSERT_EQ(runtime.reports.size(), 1u);
  EXPECT_EQ(runtime.reports[0].fraction_done, 1);
}

// A failed state poll used to end the task at once, losing the work since
// the last checkpoint: failures are logged, passes wait them out, and only
// FAILED_POLL_LIMIT in a row over FAILED_POLL_SECONDS mean VirtualBox is lost.
TEST_F(SupervisionLoopTest, FailedStatePollsAreWaitedOutUntilTheBudgetIsSpent) {
  {
    CAPTURED_LOG log;
    vm.fail("poll_state", ERR_EXEC, FAILED_POLL_LIMIT - 1);
    run.elapsed_time = 100;
    // Four polls fail and the last two passes are answered. Only those two add a second each, so
    // the elapsed time goes from 100 to 102.
    EXPECT_EQ(run_passes(FAILED_POLL_LIMIT + 1), FAILED_POLL_LIMIT + 1);
    EXPECT_FALSE(end.ended());
    EXPECT_TRUE(log.has("WARNING: VirtualBox did not answer the state poll (4 in a row"))
        << log.text();
    EXPECT_TRUE(log.has("answered the state poll again after 4 failed polls")) << log.text();
    // No elapsed time while the state was unknown.
    EXPECT_DOUBLE_EQ(run.elapsed_time, 102);
    EXPECT_EQ(run.failed_polls, 0);
  }
  CAPTURED_LOG log;
  // Without a count the poll fails from here on.
  vm.fail("poll_state", ERR_EXEC);
  const double first_failure = clock.now();
  run_until_end(200);
  expect_end(FAKE_TASK_END::TEMPORARY_EXIT, 86400, "VM job unmanageable, restarting later.", false);
  // The lower bound also shows that the answered polls cleared the earlier failures: a time kept
  // from the first streak would end the task too soon. The upper bound leaves a few seconds for
  // the passes.
  EXPECT_GE(clock.now() - first_failure, FAILED_POLL_SECONDS);
  EXPECT_LT(clock.now() - first_failure, FAILED_POLL_SECONDS + 3);
  EXPECT_TRUE(log.has("Hyperwarden lost communication with VirtualBox")) << log.text();
}

}  // namespace
