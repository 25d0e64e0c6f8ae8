// End-to-end scenarios of the host conditions of current hosts: the
// substitute fails the start or a step as the field's hosts do, and the
// real hyperwarden gives each the end of its class: a temporary exit with
// an explanation for a condition of the host, a finish at once for the
// task's own error, and for a failure of no known class temporary exits
// counted across the restarts until the budget is spent.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_task.h"

namespace {

constexpr const char* COMPLETION = "<completion_trigger_file>finished</completion_trigger_file>";
constexpr const char* COMPLETES = "0.5 write finished \"0\\n\"\n";

struct HOST_CONDITION_CASE {
  const char* name;
  const char* faults;
  const char* reason;       // of the temporary exit
  const char* explanation;  // a part of what the log says
  const char* evidence;     // what VirtualBox said, in the log
};

void PrintTo(const HOST_CONDITION_CASE& c, std::ostream* os) { *os << c.name; }

const HOST_CONDITION_CASE host_condition_cases[] = {
    // 7.2.10 on a kernel that loads KVM without enabling virtualisation.
    {"SvmeNotEnabled", "startup_failure svme\ncpu_vendor amd\n",
     "Forign VM Hypervisor locked hardware acceleration features.",
     "another hypervisor has locked the hardware acceleration", "VERR_SVM_HOST_SVME_NOT_ENABLED"},
    // With a library's warning line before the output.
    {"NoLowMemory", "startup_failure lowmem\nlibwarn startvm 1\n",
     "VM Hypervisor was unable to allocate enough memory to start VM.",
     "failed to allocate enough memory", "VERR_NO_LOW_MEMORY"},
    // A step, not the start: every try of the creation.
    {"StepOutOfMemory", "fail createvm * 0x8007000E\n",
     "VM Hypervisor was unable to allocate enough memory to start VM.",
     "failed to allocate enough memory", "Code E_OUTOFMEMORY (0x8007000E)"},
    {"OldKernelModules", "startup_failure ring0\n",
     "VirtualBox's kernel modules do not match its installation.", "reload them",
     "HM ring-0 init failed"},
    // The VM process died; its log says why.
    {"KernelDriverNotAccessible", "startup_failure driver\n",
     "VirtualBox's kernel driver is not accessible.", "not loaded or not accessible",
     "has terminated unexpectedly during startup"},
    {"StartWithoutTheKernelDriver", "startup_failure nem\n",
     "VirtualBox runs without its kernel driver.", "(NEM) is not", "VERR_NEM_NOT_AVAILABLE"},
    // The registration query, retried for about 31 s, in both forms.
    {"ServiceNotRegistered", "unreachable showvminfo 6\n",
     "VirtualBox's service (VBoxSVC) cannot be reached.", "could not be reached or started",
     "NS_ERROR_FACTORY_NOT_REGISTERED"},
    {"ServiceFailsWithCodeZero", "unreachable showvminfo 6 0x0\n",
     "VirtualBox's service (VBoxSVC) cannot be reached.", "could not be reached or started",
     "ERROR_SUCCESS (0x0)"},
};

class HostConditionE2E : public ::testing::TestWithParam<HOST_CONDITION_CASE> {};

// Each used to finish the task for good (0x80004005, 0x8007000E, 0x80040154
// or -148); a healthy host runs the same task.
TEST_P(HostConditionE2E, ExitsTemporarilyWithItsExplanation) {
  const HOST_CONDITION_CASE& c = GetParam();
  E2E_TASK task(std::string("host_") + c.name);
  task.job(COMPLETION);
  task.guest(COMPLETES);
  task.faults(c.faults);
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.sim_exit, SIM_TEMPORARY_EXIT) << result.summary();
  EXPECT_FALSE(result.finish_file.has_value());
  EXPECT_EQ(result.temporary_exit_file, "86400\n" + std::string(c.reason) + "\n")
      << result.summary();
  EXPECT_TRUE(result.logged(c.explanation)) << result.log;
  EXPECT_TRUE(result.logged(c.evidence)) << result.log;
  // Not counted: a host condition is no spent budget.
  EXPECT_FALSE(result.logged("of no known class")) << result.log;
}

INSTANTIATE_TEST_SUITE_P(Current, HostConditionE2E, ::testing::ValuesIn(host_condition_cases),
                         [](const ::testing::TestParamInfo<HOST_CONDITION_CASE>& case_info) {
                           return std::string(case_info.param.name);
                         });

// A power-up failure nobody has captured yet: the task exits temporarily
// three times in a row, each restart reading the count from its checkpoint
// file, with a growing delay; the fourth start that fails the same way
// finishes with the code and the logs.
TEST(HostConditionBudgetE2E, UnknownFailureFinishesAfterItsBudgetAcrossRestarts) {
  E2E_TASK task("unknown_budget");
  task.job(COMPLETION);
  task.guest(COMPLETES);
  task.faults("startup_failure VERR_PDM_DEVICE_NOT_FOUND\n");
  const char* delays[] = {"600", "3600", "21600"};
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE(start);
    TASK_RESULT result = task.run();
    ASSERT_EQ(result.sim_exit, SIM_TEMPORARY_EXIT) << result.summary();
    EXPECT_EQ(result.temporary_exit_file,
              std::string(delays[start - 1]) +
                  "\nVirtualBox failed to bring the machine up for a reason of no known class.\n");
    EXPECT_EQ(task.checkpoint_value("failed_starts"), start);
    EXPECT_TRUE(result.logged("VERR_PDM_DEVICE_NOT_FOUND"));
  }
  TASK_RESULT last = task.run();
  EXPECT_EQ(last.sim_exit, SIM_FINISHED_WITH_ERROR) << last.summary();
  EXPECT_EQ(last.finish_file, "-2147467259\n");
  EXPECT_TRUE(last.logged("ended the last 3 starts of this task")) << last.log;
  EXPECT_TRUE(last.logged("VM Execution Log:"));
  task.expect_nothing_left();
}

// The task's own error is no host's: the missing disk image still
// finishes at once, with VirtualBox's code.
TEST(HostConditionBudgetE2E, MissingDiskImageStillFinishesAtOnce) {
  E2E_TASK task("missing_disk");
  task.job(COMPLETION);
  task.guest(COMPLETES);
  ASSERT_EQ(unlink(task.slot_file("vm_image.vdi").c_str()), 0);
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.sim_exit, SIM_FINISHED_WITH_ERROR) << result.summary();
  EXPECT_EQ(result.finish_file, "-2135228412\n");
  EXPECT_TRUE(
      result.logged("Start failure class: disk-image. VirtualBox said: VBoxManage: error: "
                    "Could not find file for the medium"))
      << result.log;
  EXPECT_TRUE(result.logged("disk image is missing"));
  EXPECT_FALSE(result.ran({"startvm"}));
  task.expect_nothing_left();
}

// A machine that is stopping answers with its state and then fails: the
// answer was thrown away and the machine started while still stopping.
// Now it is taken for what it says, and the start waits for it to stop.
TEST(HostConditionBudgetE2E, MachineThatAnswersStoppingIsStoppedBeforeTheStart) {
  E2E_TASK task("partial_answer");
  task.job(COMPLETION);
  task.guest(COMPLETES);
  // A first run leaves the machine registered.
  task.faults("startfail startvm 1 kvm\n");
  TASK_RESULT first = task.run();
  ASSERT_EQ(first.sim_exit, SIM_TEMPORARY_EXIT) << first.summary();
  task.expect_machine_left_stopped();

  task.faults("partial showvminfo 3\n");
  TASK_RESULT second = task.run();
  EXPECT_EQ(second.sim_exit, SIM_FINISHED) << second.summary();
  EXPECT_EQ(second.finish_file, "0\n");
  // The third answer still said "stopping": nothing was started before it.
  int answers = 0;
  int third = -1;
  for (size_t i = 0; i < second.commands.size(); ++i) {
    if (!second.commands[i].empty() && second.commands[i][0] == "showvminfo" && ++answers == 3) {
      third = static_cast<int>(i);
      break;
    }
  }
  ASSERT_GE(third, 0);
  EXPECT_GT(second.index_of({"startvm"}), third);
  // A machine that answers "stopping" is active: it is powered off first.
  const int power_off = second.index_of_action("controlvm", "poweroff");
  ASSERT_GE(power_off, 0) << second.summary();
  EXPECT_LT(power_off, second.index_of({"startvm"}));
  task.expect_nothing_left();
}

}  // namespace
