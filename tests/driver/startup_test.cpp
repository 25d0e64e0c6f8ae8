// Start-up: its ends of the task, what it detects and logs, the machine's
// names and sizes, the checkpoint carried over, the shared directories;
// and one whole task driven through the entry function in fake time.
#include "driver/startup.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstdio>
#include <optional>
#include <set>

#include "hypervisor/host_discovery.h"
#include "lib/error_codes.h"
#include "lib/md5.h"
#include "lib/text_format.h"
#include "tests/driver/driver_fixture.h"
#include "guest/shared_copies.h"
#include "driver/task_driver.h"
#include "driver/vm_settings.h"

namespace {

// A job with a root element and no settings. Passed through job_file it gains 64 MB of memory, so
// it is the smallest job here that start-up accepts.
constexpr const char* EMPTY_JOB = "<vbox_job>\n</vbox_job>\n";

// The driver's fake world plus helpers that write the two files start-up reads, the job file and
// the checkpoint, and then call start_up on the shared context. Nothing is reset between calls: a
// test that starts twice keeps the fake machine's fields and the slot's files from the first
// start.
class StartupTest : public DriverTest {
 public:
  // The result name and the slot number feed the machine's names: the name is hashed for the
  // machine name, and slot 3 gives vm_floppy_3.img.
  StartupTest() {
    copy_bounded(runtime.init_data.result_name, "wu_1234_0", sizeof runtime.init_data.result_name);
    runtime.init_data.slot = 3;
  }
  // Puts the program name in front, so callers list only the options. The argument array lives in
  // this call's own copy of the vector, so it is gone once start returns.
  STARTUP_OUTCOME start(std::vector<const char*> arguments = {}) {
    arguments.insert(arguments.begin(), "hyperwarden");
    return start_up(context, static_cast<int>(arguments.size()), arguments.data());
  }
  // These jobs are about start-up, not memory: one without memory_size_mb
  // gets 64 MB, since start-up refuses a machine without memory.
  void job_file(std::string content) {
    // npos here means the content lacks the plain opening tag; it is then written unchanged.
    size_t root = content.find("<vbox_job>");
    if (root != std::string::npos && content.find("memory_size_mb") == std::string::npos) {
      // The 10 is the length of "<vbox_job>", so the element lands directly after the opening tag.
      // No newline is added, which keeps the line numbers that start-up reports for the job file
      // the same as in the test's text.
      content.insert(root + 10, "<memory_size_mb>64</memory_size_mb>");
    }
    write_file("vbox_job.xml", content);
  }
  // Skips the added memory, for the case where its absence is what is tested.
  void job_file_as_written(const std::string& content) { write_file("vbox_job.xml", content); }
  std::string slot_path(const std::string& name) const { return slot_.file(name); }
  // Leaves the checkpoint an earlier run would have left. The ports are set before update because
  // update takes only the two times and stores the object as it then stands. A port of 0 stands
  // for none.
  void checkpoint_file(double elapsed, double cpu, int webapi_port, int desktop_port) {
    VBOX_CHECKPOINT checkpoint;
    checkpoint.webapi_port = webapi_port;
    checkpoint.remote_desktop_port = desktop_port;
    checkpoint.update(elapsed, cpu);
  }
};

// --- ends of the task during start-up ---

struct STARTUP_END_CASE {
  // Also becomes the last part of the generated test's name, so it must be unique and hold only
  // letters, digits and underscores.
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture and reach the world
  // through their argument. It runs after the empty job file is written and may replace or remove
  // that file.
  void (*set_up)(StartupTest& world);
  FAKE_TASK_END::KIND kind;
  // The exit status for FINISH, the delay in seconds for TEMPORARY_EXIT; 86400 is one day.
  int value;
  // nullopt means that the end was given no text at all, which expect_end tells apart from an
  // empty one.
  std::optional<std::string> text;
  bool notice;
  // A part of the expected log; an empty string skips the check.
  const char* log_line;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const STARTUP_END_CASE& test_case, std::ostream* os) { *os << test_case.name; }

// The rows fall into two groups: trouble with the host is a temporary exit, tried again a day
// later, while a job file that cannot be read or is refused finishes the task with an error code,
// since waiting would not change the file.
const STARTUP_END_CASE startup_end_cases[] = {
    {"HypervisorNotDetected",
     [](StartupTest& w) { w.vm.fail("prepare_host_environment", ERR_EXEC); },
     FAKE_TASK_END::TEMPORARY_EXIT, 86400, "Detection of VM Hypervisor failed.", false,
     "Could not detect VM Hypervisor. Rescheduling execution for a later date."},
    {"SandboxWithVmWindow",
     [](StartupTest& w) {
       // It is the two flags together that end the task; LogsWhatItDetects sets the sandbox flag
       // alone and start-up goes on.
       w.runtime.init_data.using_sandbox = true;
       w.runtime.init_data.vbox_window = true;
     },
     FAKE_TASK_END::TEMPORARY_EXIT, 86400, "Incompatible configuration detected.", false,
     "NOTE: QUARN cannot be installed as a service and run VirtualBox in headfull mode at the "
     "same time."},
    {"VirtualBox430", [](StartupTest& w) { w.vm.version_to_report = "4.3.0"; },
     FAKE_TASK_END::TEMPORARY_EXIT, 86400,
     "Incompatible version of VirtualBox detected; please upgrade.", true,
     "Incompatible version of VirtualBox detected. Please upgrade to a later version."},
    {"VirtualBox426", [](StartupTest& w) { w.vm.version_to_report = "4.2.6"; },
     FAKE_TASK_END::TEMPORARY_EXIT, 86400,
     "Incompatible version of VirtualBox detected; please upgrade.", true, ""},
    {"VirtualBox4218", [](StartupTest& w) { w.vm.version_to_report = "4.2.18"; },
     FAKE_TASK_END::TEMPORARY_EXIT, 86400,
     "Incompatible version of VirtualBox detected; please upgrade.", true, ""},
    // Before 6.1.28 nothing keeps a NAT guest from the host's loopback.
    {"NetworkedTaskOnVirtualBoxWithoutTheLoopbackSwitch",
     [](StartupTest& w) {
       // The newest release number tried below the 6.1.28 limit. The job must enable the network,
       // because the same version with an empty job is accepted further down.
       w.vm.version_to_report = "6.1.26";
       w.job_file("<vbox_job><enable_network/></vbox_job>\n");
     },
     FAKE_TASK_END::TEMPORARY_EXIT, 86400,
     "Please update VirtualBox to 6.1.28 or later: this task uses the network, and earlier "
     "releases let it reach this computer's own services.",
     true,
     "ERROR: VirtualBox 6.1.26 cannot keep the guest from the host's loopback services (6.1.28 "
     "and later can), and this task uses the network; it waits for VirtualBox to be updated."},
    {"NetworkedTaskOnVirtualBoxOfUnknownVersion",
     [](StartupTest& w) {
       // A version that cannot be read counts as too old once the network is involved, although
       // without network "Unknown" is accepted.
       w.vm.version_to_report = "Unknown";
       w.job_file("<vbox_job><enable_network/></vbox_job>\n");
     },
     FAKE_TASK_END::TEMPORARY_EXIT, 86400,
     "Please update VirtualBox to 6.1.28 or later: this task uses the network, and earlier "
     "releases let it reach this computer's own services.",
     true, "ERROR: VirtualBox Unknown cannot keep the guest"},
    {"HostNotReady", [](StartupTest& w) { w.vm.fail("check_host_ready", 1); },
     FAKE_TASK_END::TEMPORARY_EXIT, 86400, "VirtualBox is not ready.", false,
     "Could not communicate with VM Hypervisor. Rescheduling execution for a later date."},
    {"JobFileMissing", [](StartupTest& w) { std::remove(w.slot_path("vbox_job.xml").c_str()); },
     FAKE_TASK_END::FINISH, ERR_FOPEN, std::nullopt, false, "ERROR: Cannot parse job file: -108"},
    {"JobFileCutOff",
     [](StartupTest& w) { w.job_file("<vbox_job>\n<os_name>Linux26</os_name>\n"); },
     FAKE_TASK_END::FINISH, ERR_XML_SYNTAX, std::nullopt, false,
     "ERROR: Cannot parse job file: -112"},
    {"JobWithoutMemory",
     [](StartupTest& w) {
       // Written as it stands, because job_file would add the very element whose absence is under
       // test.
       w.job_file_as_written("<vbox_job><os_name>Linux26</os_name></vbox_job>\n");
     },
     FAKE_TASK_END::FINISH, ERR_INVALID_PARAM, std::nullopt, false,
     "ERROR: Job file refused: -178"},
    {"JobWithANameOutsideShared",
     [](StartupTest& w) {
       w.job_file(
           "<vbox_job><trickle_trigger_file>../../account.xml</trickle_trigger_file></vbox_job>\n");
     },
     FAKE_TASK_END::FINISH, ERR_INVALID_PARAM, std::nullopt, false,
     "ERROR: Job file: line 1: <trickle_trigger_file> '../../account.xml' is not a file name "
     "beneath "
     "shared/: "
     "it has a '..' component; the job is refused."},
};

// Joins the start-up world with the table's rows: each row gets a fresh object and so a fresh slot
// directory.
class StartupEndTest : public StartupTest,
                       public ::testing::WithParamInterface<STARTUP_END_CASE> {};

// Checks three things for each row: the end reported, the log line, and that a machine still
// running was powered off first.
TEST_P(StartupEndTest, EndsTheTask) {
  const STARTUP_END_CASE& c = GetParam();
  // Comes before set_up so that a row which says nothing about the job has a valid one, and
  // JobFileMissing has a file to remove.
  job_file(EMPTY_JOB);
  c.set_up(*this);
  // A machine an earlier, killed start left running used to run on
  // unsupervised after every end of the start-up; only when VirtualBox
  // cannot be found is there nothing to ask.
  vm.reports("running");
  // Capturing starts after the world is set up, so the text holds what start-up itself writes.
  CAPTURED_LOG log;
  EXPECT_EQ(start(), STARTUP_OUTCOME::TASK_ENDED);
  expect_end(c.kind, c.value, c.text, c.notice);
  if (*c.log_line) {
    EXPECT_TRUE(log.has(c.log_line)) << log.text();
  }
  // Dumping the hypervisor's logs serves as the sign that detection failed, which saves a further
  // column in the table. Just the HypervisorNotDetected row is expected to have no power_off and
  // no note.
  const bool virtualbox_found = !vm.called("write_hypervisor_logs(true)");
  EXPECT_EQ(vm.called("power_off"), virtualbox_found);
  EXPECT_EQ(log.has("NOTE: The machine of this slot still runs from an earlier start; powering it "
                    "off before exiting."),
            virtualbox_found)
      << log.text();
}

// The lambda names each test after its row in place of the default index, so a single row can be
// picked with a filter.
INSTANTIATE_TEST_SUITE_P(StartupEnds, StartupEndTest, ::testing::ValuesIn(startup_end_cases),
                         [](const ::testing::TestParamInfo<STARTUP_END_CASE>& case_info) {
                           return std::string(case_info.param.name);
                         });

TEST_F(StartupTest, HypervisorNotDetectedDumpsTheVirtualBoxLogs) {
  vm.fail("prepare_host_environment", ERR_EXEC);
  start();
  EXPECT_TRUE(vm.called("write_hypervisor_logs(true)"));
}

// The refused versions are particular releases, not a range: 4.2.16 passes although 4.2.6 and
// 4.2.18 on either side of it are refused. "Unknown" passes because the empty job has no network.
TEST_F(StartupTest, OtherVirtualBoxVersionsAreAccepted) {
  job_file(EMPTY_JOB);
  for (const char* version : {"4.3.2", "Unknown", "7.0.14", "4.2.16"}) {
    SCOPED_TRACE(version);
    vm.version_to_report = version;
    EXPECT_EQ(start(), STARTUP_OUTCOME::READY);
  }
  // One check after the loop is enough, since the fake end keeps what it was given by earlier
  // starts.
  EXPECT_FALSE(end.ended());
}

TEST_F(StartupTest, NetworkedTasksRunWhereTheLoopbackIsKeptFromTheGuest) {
  struct {
    const char* version;
    const char* job;
  } cases[] = {
      {"6.1.28", "<vbox_job><enable_network/></vbox_job>\n"},
      {"7.2.4", "<vbox_job><enable_network/></vbox_job>\n"},
      // Without network, or bridged to the LAN, the guest has no way to it.
      {"6.1.26", EMPTY_JOB},
      {"6.1.26", "<vbox_job><enable_network/><network_bridged_mode/></vbox_job>\n"},
  };
  // Covers both sides of the rule: versions from 6.1.28 on with network, then 6.1.26 with jobs
  // that do not need the switch.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.job);
    // The parse sets only what it finds.
    vm.enable_network = vm.network_bridged_mode = false;
    job_file(c.job);
    vm.version_to_report = c.version;
    EXPECT_EQ(start(), STARTUP_OUTCOME::READY);
  }
  EXPECT_FALSE(end.ended());
}

// --- the job duration ---

TEST_F(StartupTest, JobDurationUsedUpEndsWithoutTouchingAStoppedMachine) {
  job_file("<vbox_job><job_duration>3600</job_duration></vbox_job>\n");
  // Half a second past the duration. The next test, at exactly 3600, shows that the comparison is
  // strict.
  checkpoint_file(3600.5, 10, 0, 0);
  // The fixture's machine reports "running" by default, and a running machine would be powered
  // off, adding to the list of actions below.
  vm.reports("poweroff");
  CAPTURED_LOG log;
  EXPECT_EQ(start(), STARTUP_OUTCOME::JOB_DURATION_USED_UP);
  EXPECT_FALSE(end.ended());
  // The whole list is compared, so any further request to the machine after the readiness check
  // fails the test.
  std::vector<std::string> expected = {"prepare_host_environment", "check_host_ready"};
  EXPECT_EQ(vm.actions(), expected);
  // Status 197 used to come with no line saying why.
  EXPECT_TRUE(
      log.has("ERROR: The checkpoint's elapsed time (3600.500000 s) is past the job's "
              "duration (3600.000000 s), and no end of the task was recorded; exiting "
              "with status 197."))
      << log.text();
}

TEST_F(StartupTest, JobDurationExactlyReachedStillRuns) {
  job_file("<vbox_job><job_duration>3600</job_duration></vbox_job>\n");
  checkpoint_file(3600, 10, 0, 0);
  EXPECT_EQ(start(), STARTUP_OUTCOME::READY);
}

// --- the checkpoint carried over ---

TEST_F(StartupTest, FirstRunStartsFromZeroWhateverTheJobSaysAboutPorts) {
  // The job asks for 8080, yet the machine's host port stays 0: without a checkpoint there is no
  // port carried over from an earlier run.
  job_file("<vbox_job><pf_host_port>8080</pf_host_port></vbox_job>\n");
  ASSERT_EQ(start(), STARTUP_OUTCOME::READY);
  EXPECT_EQ(vm.pf_host_port, 0);
  EXPECT_EQ(vm.remote_desktop_port, 0);
  EXPECT_EQ(run.elapsed_time, 0);
  EXPECT_EQ(run.current_cpu_time, 0);
}

TEST_F(StartupTest, RestartTakesTimesAndPortsFromTheCheckpoint) {
  job_file("<vbox_job><pf_host_port>8080</pf_host_port></vbox_job>\n");
  // 7001 differs from the job's 8080, so the check below shows which of the two the port came
  // from.
  checkpoint_file(7000, 300.5, 7001, 5901);
  ASSERT_EQ(start(), STARTUP_OUTCOME::READY);
  EXPECT_EQ(vm.pf_host_port, 7001);
  EXPECT_EQ(vm.remote_desktop_port, 5901);
  EXPECT_EQ(run.elapsed_time, 7000);
  // The last checkpoint and last heartbeat start at the carried time as well; left at 0, 7000
  // seconds would seem to have passed since each.
  EXPECT_EQ(run.last_checkpoint_elapsed_time, 7000);
  EXPECT_EQ(run.last_heartbeat_elapsed_time, 7000);
  EXPECT_EQ(run.starting_cpu_time, 300.5);
  EXPECT_EQ(run.current_cpu_time, 300.5);
  EXPECT_EQ(run.last_checkpoint_cpu_time, 300.5);
}

// --- names and sizes ---

TEST_F(StartupTest, NamesInClientMode) {
  // The floppy, cache disk and context image names are set for jobs that enable them, so all three
  // are enabled here.
  job_file(
      "<vbox_job><enable_floppyio/><enable_cache_disk/><enable_isocontextualization/>"
      "</vbox_job>\n");
  ASSERT_EQ(start({"--vmimage", "7"}), STARTUP_OUTCOME::READY);
  // The first 16 of the 32 hexadecimal digits of the result name's MD5, so the machine name has a
  // fixed length whatever the result is called.
  EXPECT_EQ(vm.machine_name, "quarn_" + md5_string(std::string("wu_1234_0")).substr(0, 16));
  EXPECT_EQ(vm.machine_description, "wu_1234_0");
  EXPECT_EQ(vm.disk_image_file, "vm_image_7.vdi");
  EXPECT_EQ(vm.floppy_image_file, "vm_floppy_3.img");
  EXPECT_EQ(vm.cache_disk_file, "vm_cache.vdi");
  EXPECT_EQ(vm.iso_image_file, "vm_isocontext.iso");
  EXPECT_TRUE(vm.headless);
}

TEST_F(StartupTest, NamesInStandaloneMode) {
  job_file("<vbox_job><enable_floppyio/></vbox_job>\n");
  // The result name and slot from the constructor are still set; the names below show that
  // standalone mode does not use them.
  runtime.standalone = true;
  CAPTURED_LOG log;
  ASSERT_EQ(start(), STARTUP_OUTCOME::READY);
  EXPECT_EQ(vm.machine_name, "quarn_standalone");
  EXPECT_EQ(vm.machine_description, "standalone");
  EXPECT_EQ(vm.disk_image_file, "vm_image.vdi");
  EXPECT_EQ(vm.floppy_image_file, "vm_floppy.img");
  // This job does not enable the cache disk, so its name stays empty.
  EXPECT_TRUE(vm.cache_disk_file.empty());
  EXPECT_FALSE(vm.headless);
  EXPECT_TRUE(log.has("Detected: Headless Mode Disabled"));
}

TEST_F(StartupTest, CommandLineSizesTheMachineAndSetsRegisterOnly) {
  job_file("<vbox_job><memory_size_mb>2048</memory_size_mb></vbox_job>\n");
  // The command line wins over the job's 2048 MB, and a fraction is rounded up: 4096.2 becomes
  // 4097.
  ASSERT_EQ(start({"--memory_size_mb", "4096.2", "--nthreads", "2", "--register_only"}),
            STARTUP_OUTCOME::READY);
  EXPECT_EQ(vm.memory_size_mb, 4097);
  EXPECT_EQ(vm.cpu_count_text, "2");
  EXPECT_TRUE(vm.register_only);
}

// A request of 0 means none was made and the client's count is used. Fractions round up in both:
// 2.2 requested gives 3, and 2.5 from the client gives 3.
TEST(StartupSettings, CpuCountText) {
  struct {
    double client_ncpus;
    double requested;
    const char* text;
    // The request is passed by reference and lowered when it exceeds the limit: 40 becomes 32.
    // Rounding shows in the text alone, so 2.2 stays 2.2.
    double requested_after;
  } cases[] = {
      {8, 0, "8", 0},     {1, 0, "1", 0},    {1, 0.5, "1", 0.5}, {1, 2, "2", 2},
      {4, 2.2, "3", 2.2}, {1, 40, "32", 32}, {64, 0, "64", 0},  // the limit is the command line's
      {2.5, 0, "3", 0},
  };
  for (const auto& c : cases) {
    // A copy, because the call may change it and the table is const here.
    double requested = c.requested;
    EXPECT_EQ(cpu_count_text(c.client_ncpus, requested), c.text)
        << c.client_ncpus << " " << c.requested;
    EXPECT_EQ(requested, c.requested_after);
  }
}

// A request above 0 replaces the job's size, even with a smaller one: 1 MB with 0.5 requested
// gives 0.5, rounded up to 1. With neither, the result is 0, the size start-up refuses.
TEST(StartupSettings, MemorySize) {
  struct {
    double job;
    double requested;
    double result;
  } cases[] = {{2048, 4096.2, 4097}, {2048, 0, 2048}, {1024.5, 0, 1025}, {0, 0, 0},
               {1, 0.5, 1},          {0, 512, 512}};
  for (const auto& c : cases) {
    EXPECT_EQ(memory_size_mb(c.job, c.requested), c.result) << c.job << " " << c.requested;
  }
}

TEST(StartupSettings, CheckpointOffsetIsAWholeNumberBelow600) {
  std::set<double> seen;
  // A fixed seed makes the draws the same on each run, so the count at the end cannot fail by
  // chance now and then.
  seed_random_generator(1700000000);
  for (int i = 0; i < 2000; ++i) {
    double offset = draw_checkpoint_offset();
    ASSERT_GE(offset, 0);
    ASSERT_LT(offset, 600);
    // The cast drops any fraction, so the two are equal just for whole numbers.
    ASSERT_EQ(offset, static_cast<int>(offset));
    seen.insert(offset);
  }
  // 2000 even draws from 600 values would give about 579 different ones; 300 leaves wide room and
  // still catches a generator that is stuck or covers a small part of the range.
  EXPECT_GT(seen.size(), 300u);
}

// --- what start-up logs ---

TEST_F(StartupTest, LogsWhatItDetects) {
  job_file(
      "<vbox_job><enable_shared_directory/><heartbeat_filename>heartbeat</heartbeat_filename>"
      "<minimum_heartbeat_interval>60</minimum_heartbeat_interval></vbox_job>\n");
  std::string project = slot_.make_subdir("project");
  copy_bounded(runtime.init_data.project_dir, project.c_str(),
               sizeof runtime.init_data.project_dir);
  // The presence of this file in the project directory is what makes start-up report the anonymous
  // platform.
  write_file("project/app_info.xml", "<app_info/>\n");
  runtime.init_data.using_sandbox = true;
  CAPTURED_LOG log;
  ASSERT_EQ(start({"--trickle", "5"}), STARTUP_OUTCOME::READY);
  // Parts of lines, not whole ones: the offset is drawn at random, so its line is matched up to
  // the bracket before the number.
  for (const char* line : {
           "hyperwarden (7.7.26193): starting",
           "Feature: Checkpoint interval offset (",
           "Feature: Enabling trickle-ups (Interval: 5.000000)",
           "Detected: VirtualBox VboxManage Interface (Version: 7.0.14)",
           "Detected: Anonymous Platform Enabled",
           "Detected: Sandbox Configuration Enabled",
           "Detected: Minimum checkpoint interval (600.000000 seconds)",
           "Detected: Heartbeat check (file: 'heartbeat' every 60.000000 seconds)",
       }) {
    EXPECT_TRUE(log.has(line)) << line;
  }
  EXPECT_FALSE(log.has("Headless Mode Disabled"));
  EXPECT_EQ(run.trickle_interval, 5);
}

// --- directories ---

TEST_F(StartupTest, SharedDirectoryGetsTheJobsFilesOnce) {
  // The three names cover the three outcomes: input.dat is copied, kept.dat is already in shared/
  // and stays, missing.dat is not in the slot and gets a warning without ending the task.
  job_file(
      "<vbox_job><enable_shared_directory/><enable_scratch_directory/>"
      "<copy_to_shared>input.dat</copy_to_shared><copy_to_shared>kept.dat</"
      "copy_to_shared><copy_to_shared>missing.dat</copy_to_shared>"
      "</vbox_job>\n");
  std::string project = slot_.make_subdir("project");
  copy_bounded(runtime.init_data.project_dir, project.c_str(),
               sizeof runtime.init_data.project_dir);
  write_file("input.dat", "new input\n");
  write_file("kept.dat", "new content\n");
  slot_.make_subdir("shared");
  // Different content from the slot's kept.dat, so an overwrite would show. On a restart this may
  // be the guest's work.
  write_file("shared/kept.dat", "the guest's own\n");
  CAPTURED_LOG log;
  ASSERT_EQ(start(), STARTUP_OUTCOME::READY);
  EXPECT_EQ(read_file("shared/input.dat"), "new input\n");
  EXPECT_EQ(read_file("shared/kept.dat"), "the guest's own\n");
  EXPECT_TRUE(exists("project/scratch"));
  EXPECT_TRUE(log.has("Successfully copied 'input.dat' to the shared directory."));
  EXPECT_TRUE(log.has(
      "WARNING: Failed to copy 'missing.dat' to the shared directory: the slot has no "
      "such file to copy (No such file or directory); the project sends it with the task."));
  // Leaving an existing file alone is not logged, neither as a copy nor as a failure.
  EXPECT_FALSE(log.has("'kept.dat'"));
}

TEST_F(StartupTest, SharedNameTakenByAFileIsLoggedAndTheTaskGoesOn) {
  job_file("<vbox_job><enable_shared_directory/></vbox_job>\n");
  // A plain file holds the name, so the directory cannot be made. Start-up logs this and still
  // returns READY.
  write_file("shared", "not a directory\n");
  CAPTURED_LOG log;
  EXPECT_EQ(start(), STARTUP_OUTCOME::READY);
  EXPECT_TRUE(log.has("ERROR: 'shared' exists but is not a directory."));
}

TEST_F(StartupTest, NoSharedOrScratchDirectoryUnlessTheJobAsks) {
  std::string project = slot_.make_subdir("project");
  copy_bounded(runtime.init_data.project_dir, project.c_str(),
               sizeof runtime.init_data.project_dir);
  job_file(EMPTY_JOB);
  ASSERT_EQ(start(), STARTUP_OUTCOME::READY);
  EXPECT_FALSE(exists("shared"));
  EXPECT_FALSE(exists("project/scratch"));
  // The shared directory alone does not bring the scratch directory.
  job_file("<vbox_job><enable_shared_directory/></vbox_job>\n");
  // A second start in the same slot; the first made neither directory, so what exists now comes
  // from this job.
  ASSERT_EQ(start(), STARTUP_OUTCOME::READY);
  EXPECT_TRUE(exists("shared"));
  EXPECT_FALSE(exists("project/scratch"));
}

TEST_F(StartupTest, ScratchDirectoryFailureNamesItsPath) {
  // With a plain file as its parent, project/scratch cannot be created, whatever rights the test
  // runs with.
  write_file("project", "a file where the project directory should be\n");
  copy_bounded(runtime.init_data.project_dir, slot_path("project").c_str(),
               sizeof runtime.init_data.project_dir);
  job_file("<vbox_job><enable_scratch_directory/></vbox_job>\n");
  CAPTURED_LOG log;
  ASSERT_EQ(start(), STARTUP_OUTCOME::READY);
  // The expected text stops after the colon, where the system's own reason follows.
  EXPECT_TRUE(
      log.has("ERROR: couldn't create scratch directory '" + slot_path("project/scratch") + "': "))
      << log.text();
}

TEST_F(StartupTest, FilesFromOutsideTheSlotRefuseTheJob) {
  job_file(
      "<vbox_job><enable_shared_directory/><copy_to_shared>../outside.dat</copy_to_shared>"
      "<copy_to_shared>/etc/hostname</copy_to_shared></vbox_job>\n");
  CAPTURED_LOG log;
  // Both names are reported in the one start, so checking does not stop at the first bad name.
  ASSERT_EQ(start(), STARTUP_OUTCOME::TASK_ENDED);
  expect_end(FAKE_TASK_END::FINISH, ERR_INVALID_PARAM, std::nullopt, false);
  EXPECT_TRUE(log.has("<copy_to_shared> '../outside.dat' is not a file name beneath shared/"));
  EXPECT_TRUE(log.has(
      "<copy_to_shared> '/etc/hostname' is not a file name beneath shared/: it is absolute"));
  // The job asks for the shared directory, so its absence shows that the refusal comes before any
  // directory is made.
  EXPECT_FALSE(exists("shared"));
}

// A ".." counts as a whole path component only, so "..data" and "a..b/c" pass, while "a/.." is
// refused even though it stays inside the slot. Names that can mean only a directory, such as "."
// or "x/", are refused too.
TEST(StartupDirectories, SlotRelativeNames) {
  struct {
    const char* name;
    bool allowed;
  } cases[] = {{"input.dat", true},  {"data/input.dat", true},
               {"..data", true},     {"a..b/c", true},
               {"", false},          {"/etc/passwd", false},
               {"..", false},        {"../x", false},
               {"a/../../x", false}, {"a/..", false},
               {"./x", true},        {".", false},
               {"x/", false},        {"./", false}};
  for (const auto& c : cases) EXPECT_EQ(is_slot_relative_name(c.name), c.allowed) << c.name;
}

TEST(StartupDirectories, NoScratchDirectoryWithoutAProjectDirectory) {
  TASK_INIT_DATA init_data;
  // Starts non-empty to show that the failing call clears it instead of leaving an old path
  // behind.
  std::string path = "something";
  EXPECT_FALSE(scratch_directory_of(init_data, path));
  EXPECT_TRUE(path.empty());
  copy_bounded(init_data.project_dir, "/p/x", sizeof init_data.project_dir);
  EXPECT_TRUE(scratch_directory_of(init_data, path));
  EXPECT_EQ(path, "/p/x/scratch");
}

// --- the whole task through the entry function ---

class StartupWholeTaskTest : public StartupTest {
 public:
  // Calls run_task in place of start_up. The fixture's run state is not passed in, so these tests
  // judge by the return value, the fake machine, the runtime and the reported end, not by run or
  // context.
  int run_whole_task(std::vector<const char*> arguments = {}) {
    arguments.insert(arguments.begin(), "hyperwarden");
    return run_task(static_cast<int>(arguments.size()), arguments.data(), vm, runtime, clock, end);
  }
};

TEST_F(StartupWholeTaskTest, GuestCompletesTheTask) {
  job_file(
      "<vbox_job><enable_shared_directory/>"
      "<completion_trigger_file>finished</completion_trigger_file></vbox_job>\n");
  // Distinct from a full 100, so that set_cpu_cap(60) below can be traced to this preference.
  runtime.init_data.global_prefs.cpu_usage_limit = 60;
  // The guest finishes after half a minute of running.
  vm.on_poll = [this] {
    // Testing for exactly 31 polls writes the file once; the hook runs on later polls too.
    if (vm.count("poll_state(true)") == 31) guest_writes("finished", "0\n");
  };
  EXPECT_EQ(run_whole_task(), 0);
  EXPECT_EQ(runtime.starts, 1);
  EXPECT_EQ(the_end().kind, FAKE_TASK_END::FINISH);
  EXPECT_EQ(the_end().value, 0);
  EXPECT_TRUE(vm.called("run(false)"));
  EXPECT_TRUE(vm.called("set_cpu_cap(60)"));
  // Exactly once: the finish must not clean up a second time on its way out.
  EXPECT_EQ(vm.count("cleanup"), 1);
  VBOX_CHECKPOINT written;
  ASSERT_EQ(written.parse(), 0);  // the bring-up's checkpoint
}

// Killed during the clean-up of a finish, a task used to be brought up
// again from a disk image that was gone (or, with its duration used up,
// exit with 197): the recorded outcome is finished with, whatever the
// duration says, and what is left of the machine is cleared.
TEST_F(StartupWholeTaskTest, FinishRecordedBeforeAKillIsFinishedWithOnRestart) {
  // Elapsed 11 is past the duration of 10, so without the recorded finish this would be the 197
  // case tested below.
  job_file("<vbox_job><job_duration>10</job_duration></vbox_job>\n");
  VBOX_CHECKPOINT checkpoint;
  // Set before record_finish so that the time is part of what is recorded.
  checkpoint.elapsed_time = 11;
  checkpoint.record_finish(0);
  CAPTURED_LOG log;
  EXPECT_EQ(run_whole_task(), 0);
  EXPECT_EQ(the_end().kind, FAKE_TASK_END::FINISH);
  EXPECT_EQ(the_end().value, 0);
  EXPECT_TRUE(vm.called("cleanup"));
  // Neither form of run may be called: the disk image may already be gone.
  EXPECT_FALSE(vm.called("run(false)"));
  EXPECT_FALSE(vm.called("run(true)"));
  EXPECT_TRUE(log.has("ended it with status 0 and was stopped during the clean-up")) << log.text();
}

TEST_F(StartupWholeTaskTest, UsedUpJobReturns197) {
  job_file("<vbox_job><job_duration>10</job_duration></vbox_job>\n");
  // The same times as in the test before but with no finish recorded, which is the whole
  // difference between status 0 and 197.
  checkpoint_file(11, 1, 0, 0);
  EXPECT_EQ(run_whole_task(), JOB_DURATION_USED_UP_STATUS);
  // No end is reported to the client's side here; the return value alone carries the result.
  EXPECT_FALSE(end.ended());
  EXPECT_FALSE(vm.called("run(true)"));
}

}  // namespace
