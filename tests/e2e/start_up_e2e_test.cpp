// End-to-end scenarios of the start-up: every end of the task before the
// machine is brought up, and a task that runs to its completion file.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_task.h"

namespace {

// The tests prepare a task through E2E_TASK, giving it a job, a guest script, client options or
// VirtualBox faults, run it to its end and compare what TASK_RESULT holds: exit status, files left
// for the client, log lines and VirtualBox commands. Preparation has to come before run(), which
// uses it and hands back the ended task. The ends fall into three groups: a finish file with a
// code, a temporary exit file with a delay and a reason, and an exit that leaves neither.
constexpr const char* COMPLETION = "<completion_trigger_file>finished</completion_trigger_file>";

TEST(StartUpE2E, GuestCompletesTheTask) {
  E2E_TASK task("completes");
  task.job(COMPLETION);
  // Each script line starts with the guest's time in seconds. The file name has to match the one
  // in COMPLETION, or the task would go on waiting; the first line of its content, 0 here, becomes
  // the exit status.
  task.guest("0 guestlog booting\n0.5 write finished \"0\\n\"\n");
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.sim_exit, SIM_FINISHED) << result.summary();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.finish_file, "0\n");
  // Checks that the file is absent; an empty one would fail here too.
  EXPECT_FALSE(result.temporary_exit_file);
  EXPECT_TRUE(result.logged("hyperwarden (7.7.26193): starting"));
  EXPECT_TRUE(result.logged("Guest Log: booting"));
  EXPECT_TRUE(result.logged("VM Completion File Detected."));
  EXPECT_TRUE(result.ran({"createvm"}));
  EXPECT_TRUE(result.ran({"startvm"}));
  EXPECT_LT(result.index_of({"startvm"}), result.index_of({"unregistervm"}));
  // The bring-up's checkpoint: a first run starts from zero.
  EXPECT_NE(task.read("vbox_checkpoint.xml").find("<elapsed_time>0.000000</elapsed_time>"),
            std::string::npos);
  task.expect_nothing_left();
}

TEST(StartUpE2E, RegisterOnlyStopsAfterRegistration) {
  E2E_TASK task("register_only");
  task.job(COMPLETION);
  task.task_args = {"--register_only"};
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.sim_exit, SIM_FINISHED_WITH_ERROR) << result.summary();
  // A process status keeps only the low eight bits, so -108 comes out as 256 - 108 = 148. The
  // finish file holds the full negative code.
  EXPECT_EQ(result.exit_status, 256 - 108);
  EXPECT_EQ(result.finish_file, "-108\n");
  // A missing job file ends with the same -108, so it takes the commands and the checkpoint to
  // show that this run got as far as registration.
  EXPECT_TRUE(result.ran({"createvm"}));
  EXPECT_FALSE(result.ran({"startvm"}));
  EXPECT_TRUE(result.ran({"unregistervm"}));            // cleaned up after the logs were dumped
  EXPECT_EQ(task.checkpoint_value("elapsed_time"), 0);  // recorded before finishing
  task.expect_nothing_left();
}

TEST(StartUpE2E, MissingJobFileFinishesWithItsCode) {
  E2E_TASK task("no_job_file");
  // job() was not called, so the task's directory has no job file.
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.exit_status, 256 - 108) << result.summary();
  EXPECT_EQ(result.finish_file, "-108\n");
  EXPECT_TRUE(result.logged("VBOX_JOB::parse(): can't open job file"));
  EXPECT_TRUE(result.logged("ERROR: Cannot parse job file: -108"));
  EXPECT_FALSE(result.ran({"createvm"}));
  EXPECT_FALSE(task.exists("vbox_checkpoint.xml"));  // no machine was brought up
  task.expect_nothing_left();
}

TEST(StartUpE2E, MalformedJobFileFinishesWithTheSyntaxCode) {
  E2E_TASK task("bad_job_file");
  // Written directly, because job() is given only the elements inside the root. The root element
  // is never closed, which makes this a syntax error (-112, status 144) and not a missing file
  // (-108).
  task.write("vbox_job.xml", "<vbox_job>\n  <os_name>Linux26</os_name>\n");
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.exit_status, 256 - 112) << result.summary();
  EXPECT_EQ(result.finish_file, "-112\n");
  EXPECT_TRUE(result.logged("ERROR: Cannot parse job file: -112"));
  EXPECT_FALSE(task.exists("vbox_checkpoint.xml"));  // no machine was brought up
  task.expect_nothing_left();
}

// Jobs that cannot run safely end before VirtualBox is asked to do anything.
TEST(StartUpE2E, RefusedJobFinishesWithItsReasonBeforeAnyMachineWork) {
  struct {
    const char* name;
    const char* job;
    const char* reason;
  } cases[] = {
      {"refused_name",
       "<vbox_job><memory_size_mb>64</memory_size_mb><enable_shared_directory/>"
       "<temporary_exit_trigger_file>../../client_state.xml</temporary_exit_trigger_file></"
       "vbox_job>\n",
       "ERROR: Job file: line 1: <temporary_exit_trigger_file> '../../client_state.xml' is not a "
       "file name "
       "beneath "
       "shared/: it has a '..' component; the job is refused."},
      {"refused_memory", "<vbox_job><memory_size_mb>lots</memory_size_mb></vbox_job>\n",
       "ERROR: Job file: line 1: the machine would get 0 MB of memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    E2E_TASK task(c.name);
    task.write("vbox_job.xml", c.job);
    TASK_RESULT result = task.run();
    // Both refusals share one code, -178 (status 78); only the logged reason tells them apart.
    EXPECT_EQ(result.exit_status, 256 - 178) << result.summary();
    EXPECT_EQ(result.finish_file, "-178\n");
    EXPECT_TRUE(result.logged(c.reason)) << result.summary();
    EXPECT_TRUE(result.logged("ERROR: Job file refused: -178"));
    EXPECT_FALSE(result.ran({"createvm"}));
    EXPECT_FALSE(task.exists("vbox_checkpoint.xml"));
    task.expect_nothing_left();
  }
}

TEST(StartUpE2E, UsedUpJobDurationExitsWith197BeforeAnyMachineWork) {
  E2E_TASK task("used_up");
  task.job("<job_duration>50</job_duration>");
  // Elapsed time of 50.5 s against a duration of 50 s: the limit is already passed when the task
  // starts.
  task.checkpoint(50.5, 20);
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.sim_exit, SIM_EXIT_WITHOUT_FILE) << result.summary();
  EXPECT_EQ(result.exit_status, 197);
  // With no finish file and no temporary exit file, the status is all that the client gets.
  EXPECT_FALSE(result.finish_file);
  EXPECT_FALSE(result.temporary_exit_file);
  // Only a look at whether a machine of the slot still runs.
  EXPECT_FALSE(result.ran({"createvm"}));
  EXPECT_FALSE(result.ran({"startvm"}));
  EXPECT_TRUE(
      result.logged("is past the job's duration (50.000000 s), and no end of the task was "
                    "recorded; exiting with status 197."))
      << result.summary();
  // Exact comparison works because 50.5 has an exact binary form.
  EXPECT_EQ(task.checkpoint_value("elapsed_time"), 50.5);  // left as it was
  task.expect_nothing_left();
}

TEST(StartUpE2E, SandboxWithVmWindowIsRefusedForNow) {
  E2E_TASK task("sandbox_window");
  task.job(COMPLETION);
  // The refusal is for the two options in combination.
  task.client_options = {"--using-sandbox", "--vbox-window"};
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.sim_exit, SIM_TEMPORARY_EXIT) << result.summary();
  EXPECT_EQ(result.exit_status, 0);
  // The first line is the delay in seconds, 86400 being a day; the second is the reason. The exit
  // status stays 0, so the file alone carries the request to try again.
  EXPECT_EQ(result.temporary_exit_file, "86400\nIncompatible configuration detected.\n");
  EXPECT_TRUE(result.logged("Invalid configuration detected."));
  EXPECT_FALSE(result.ran({"createvm"}));
  EXPECT_FALSE(task.exists("vbox_checkpoint.xml"));  // no machine was brought up
}

TEST(StartUpE2E, IncompatibleVirtualBoxVersionIsANoticeForTheUser) {
  E2E_TASK task("old_virtualbox");
  task.job(COMPLETION);
  // Sets the version that VirtualBox reports. The log line expected below shows 4.3.0, without the
  // revision after the 'r'.
  task.faults("version 4.3.0r91027\n");
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.sim_exit, SIM_TEMPORARY_EXIT) << result.summary();
  // The third line, "notice", marks the reason as one to show to the user; the other temporary
  // exits compared in full here have two lines.
  EXPECT_EQ(result.temporary_exit_file,
            "86400\nIncompatible version of VirtualBox detected; please upgrade.\nnotice\n");
  EXPECT_TRUE(result.logged("Detected: VirtualBox VboxManage Interface (Version: 4.3.0)"));
  EXPECT_FALSE(result.ran({"createvm"}));
  EXPECT_FALSE(task.exists("vbox_checkpoint.xml"));  // no machine was brought up
}

TEST(StartUpE2E, UndetectableVirtualBoxIsRetriedLater) {
  E2E_TASK task("no_virtualbox");
  task.job(COMPLETION);
  // The version query itself fails, so there is no version to judge and the end is a plain retry
  // without a notice.
  task.faults("fail --version * 0x80004005 VirtualBox is not installed\n");
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.sim_exit, SIM_TEMPORARY_EXIT) << result.summary();
  EXPECT_EQ(result.temporary_exit_file, "86400\nDetection of VM Hypervisor failed.\n");
  EXPECT_TRUE(
      result.logged("Could not detect VM Hypervisor. Rescheduling execution for a later date."));
  EXPECT_FALSE(result.ran({"createvm"}));
  EXPECT_FALSE(task.exists("vbox_checkpoint.xml"));  // no machine was brought up
}

TEST(StartUpE2E, UnreadyVirtualBoxIsRetriedLaterWithItsReason) {
  E2E_TASK task("kernel_module_missing");
  task.job(COMPLETION);
  // Here the version can still be read; it is the later readiness check that fails, hence a
  // different log line from that of a failed detection.
  task.faults("warn kernel\n");
  TASK_RESULT result = task.run();
  EXPECT_EQ(result.sim_exit, SIM_TEMPORARY_EXIT) << result.summary();
  // Has to stop the test when the file is absent, since the next checks dereference it.
  ASSERT_TRUE(result.temporary_exit_file);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(result.temporary_exit_file->rfind("86400\n", 0), 0u);
  // "86400\n" takes 6 characters and an empty reason line would make 7, so more than 7 means that
  // the reason has some text.
  EXPECT_GT(result.temporary_exit_file->size(), 7u);  // the check's own reason
  EXPECT_TRUE(result.logged("Could not communicate with VM Hypervisor."));
  EXPECT_FALSE(result.ran({"createvm"}));
  EXPECT_FALSE(task.exists("vbox_checkpoint.xml"));  // no machine was brought up
}

}  // namespace
