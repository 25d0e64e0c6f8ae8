// How often a pass asks VirtualBox for the machine's state: every pass by
// default; with a state_poll_interval above 1 every interval and whenever
// the watch or hyperwarden's own doing tells of a change; every pass again
// where the watch cannot work.
#include <gtest/gtest.h>

#include <memory>

#include "lib/error_codes.h"
#include "tests/driver/driver_fixture.h"
#include "tests/support/fake_vm_watch.h"

namespace {

class StateWatchTest : public DriverTest {
 protected:
  // A job that asks every minute, with the fake watch.
  void watched() {
    vm.state_poll_interval = 60;
    run.state_watch.watch = watch;
  }
  int asks() const { return vm.count("poll_state(true)"); }

  std::shared_ptr<FAKE_VM_WATCH> watch = std::make_shared<FAKE_VM_WATCH>();
};

TEST_F(StateWatchTest, TheDefaultAsksEveryPassAndStartsNoWatch) {
  run.state_watch.watch = watch;
  CAPTURED_LOG log;
  run_passes(120);
  EXPECT_EQ(asks(), 120);
  EXPECT_EQ(watch->starts, 0);
  EXPECT_FALSE(log.has("State watch"));
}

TEST_F(StateWatchTest, AQuietMachineIsAskedForOnceAnInterval) {
  watched();
  vm.vm_process_id = 4242;
  vm.machine_name = "quarn_task_1";
  CAPTURED_LOG log;
  run_passes(121);
  // The first pass, then one every 60 passes.
  EXPECT_EQ(asks(), 3);
  EXPECT_EQ(watch->starts, 1);
  EXPECT_EQ(watch->started_folder, "quarn_task_1/Logs");
  EXPECT_EQ(watch->started_process_id, 4242);
  EXPECT_EQ(watch->looks, 120);
  // The passes that do not ask still copy the guest's lines.
  EXPECT_EQ(vm.count("print_guest_log_entries"), 118);
  EXPECT_EQ(log.count("State watch: the state is asked for every 60 seconds"), 1) << log.text();
}

TEST_F(StateWatchTest, EveryKindOfNewsMakesThePassAsk) {
  struct {
    const char* name;
    VM_WATCH_NEWS news;
  } cases[] = {
      {"state lines", {2, false, false, false}},
      {"a new log", {0, true, false, false}},
      {"lines skipped", {0, false, true, false}},
      {"the process ended", {0, false, false, true}},
  };
  watched();
  run_passes(5);
  // The process's end comes last: from then on every pass asks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_passes(2);
    int before = asks();
    watch->pending = c.news;
    run_passes(1);
    EXPECT_EQ(asks(), before + 1);
  }
}

TEST_F(StateWatchTest, AnAskThatChangedTheStateIsFollowedByAnother) {
  watched();
  run_passes(5);
  // The machine is stopping: the next ask will see it gone.
  vm.reports("stopping");
  watch->pending.state_lines = 1;
  run_passes(1);
  EXPECT_EQ(asks(), 2);
  EXPECT_FALSE(end.ended());
  vm.reports("poweroff");
  EXPECT_EQ(run_passes(3), 1);
  EXPECT_EQ(asks(), 3);
  EXPECT_EQ(the_end().kind, FAKE_TASK_END::FINISH);
}

TEST_F(StateWatchTest, AnEndedProcessIsAskedAboutEveryPassUntilVirtualBoxSeesIt) {
  watched();
  run_passes(5);
  watch->pending.process_ended = true;
  // VirtualBox still calls the machine running for a moment.
  run_passes(3);
  EXPECT_EQ(asks(), 4);
  vm.reports("aborted");
  EXPECT_EQ(run_passes(3), 1);
  EXPECT_EQ(asks(), 5);
}

TEST_F(StateWatchTest, APauseFromOutsideIsResumedAsWithTheAskEveryPass) {
  watched();
  run_passes(5);
  vm.clear_calls();
  vm.reports("paused");
  watch->pending.state_lines = 3;
  run_passes(1);
  EXPECT_EQ(vm.actions(), std::vector<std::string>{"resume_vm"});
  // The resume is hyperwarden's own doing: the next pass asks to confirm it.
  run_passes(1);
  EXPECT_EQ(asks(), 2);
  EXPECT_FALSE(vm.paused);
}

TEST_F(StateWatchTest, HyperwardensOwnPauseResumeAndCheckpointAreConfirmed) {
  watched();
  run_passes(5);
  vm.clear_calls();
  status().suspended = 1;
  run_passes(1);
  ASSERT_TRUE(vm.called("pause_vm"));
  // One ask confirms the pause; it saw a new state, so one more follows.
  run_passes(5);
  EXPECT_EQ(asks(), 2);

  vm.clear_calls();
  status().suspended = 0;
  run_passes(1);
  ASSERT_TRUE(vm.called("resume_vm"));
  run_passes(5);
  EXPECT_EQ(asks(), 2);

  vm.clear_calls();
  runtime.checkpoint_is_due = true;
  vm.disable_automatic_checkpoints = true;
  run_passes(1);
  ASSERT_TRUE(
      vm.called("take_snapshot(" + std::to_string(static_cast<int>(run.elapsed_time - 1)) + ")"))
      << testing::PrintToString(vm.calls());
  runtime.checkpoint_is_due = false;
  run_passes(5);
  EXPECT_EQ(asks(), 1);
}

TEST_F(StateWatchTest, AFailedAskIsAskedAgainEveryPassUntilVirtualBoxAnswers) {
  watched();
  run_passes(5);
  vm.fail("poll_state", ERR_EXEC, 2);
  watch->pending.state_lines = 1;
  run_passes(3);
  EXPECT_EQ(asks(), 1 + 3);  // two that failed, one answered
  EXPECT_FALSE(end.ended());
  run_passes(5);
  EXPECT_EQ(asks(), 4);
}

TEST_F(StateWatchTest, WhereTheWatchCannotWorkEveryPassAsksAndTheLogSaysWhy) {
  watched();
  watch->refusal = "the VM log holds no state line";
  CAPTURED_LOG log;
  run_passes(30);
  EXPECT_EQ(asks(), 30);
  EXPECT_EQ(watch->looks, 0);
  EXPECT_EQ(log.count("State watch: the VM log holds no state line; the state is asked for every "
                      "second."),
            1)
      << log.text();
  EXPECT_EQ(log.count("State watch"), 1);
}

TEST_F(StateWatchTest, APartThatFellBackIsNamedOnce) {
  watched();
  watch->notes = {
      "no pidfd for the VM process (Function not implemented): /proc is looked at "
      "once a pass"};
  CAPTURED_LOG log;
  run_passes(70);
  EXPECT_EQ(asks(), 2);
  EXPECT_EQ(log.count("State watch: no pidfd for the VM process (Function not implemented): /proc "
                      "is looked at once a pass."),
            1)
      << log.text();
}

}  // namespace
