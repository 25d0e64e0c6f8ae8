// hyperwarden_jobcheck on job files a project team might ship: what it
// prints for each and its exit status, which a project's own build can
// stop on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "task/job_file.h"
#include "tests/dist/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

struct CHECK_CASE {
  const char* what;
  std::vector<std::string> extra_arguments;  // before the file
  const char* document;                      // null: no such file
  int status;
  std::vector<std::string> lines;  // printed after "<file>: ", in order
};

const CHECK_CASE CHECK_CASES[] = {
    {"a clean job",
     {},
     "<vbox_job><memory_size_mb>512</memory_size_mb></vbox_job>",
     0,
     {"no problems"}},
    {"warnings: the job runs, the check fails",
     {},
     "<vbox_job><memory_size_mb>512</memory_size_mb><enable_network>yes</enable_network>"
     "<completion_trigger_fle>done</completion_trigger_fle></vbox_job>",
     1,
     {"WARNING: <enable_network> holds 'yes', which is not a flag (write <x/>, true, false, 1 or "
      "0); "
      "enable_network stays false.",
      "WARNING: unknown element <completion_trigger_fle> (holding 'done') in <vbox_job> ignored; "
      "did you mean "
      "<completion_trigger_file>?",
      "2 problem(s); hyperwarden runs this job as described above"}},
    {"a machine without memory is refused",
     {},
     "<vbox_job><memory_size_mb>lots</memory_size_mb></vbox_job>",
     1,
     {"WARNING: <memory_size_mb> holds 'lots', which is not a number; memory_size_mb stays 0.",
      "ERROR: the machine would get 0 MB of memory (memory_size_mb missing, 0 or too small, and no "
      "--memory_size_mb from the client); the job is refused.",
      "2 problem(s); hyperwarden refuses this job"}},
    {"memory from the client",
     {"--memory_size_mb", "2048"},
     "<vbox_job></vbox_job>",
     0,
     {"no problems"}},
    {"a name outside shared/ is refused",
     {},
     "<vbox_job><memory_size_mb>512</memory_size_mb><trickle_trigger_file>/etc/passwd</"
     "trickle_trigger_file>"
     "</vbox_job>",
     1,
     {"ERROR: <trickle_trigger_file> '/etc/passwd' is not a file name beneath shared/: it is "
      "absolute; the job "
      "is refused.",
      "1 problem(s); hyperwarden refuses this job"}},
    {"a file cut off",
     {},
     "<vbox_job><memory_size_mb>512</memory_size_mb>",
     1,
     {"ERROR: the file ends before </vbox_job> (cut off, or an element never closed).",
      "1 problem(s); hyperwarden refuses this job"}},
    {"no such file", {}, nullptr, 1, {"ERROR: cannot open the file: No such file or directory"}},
};

TEST(JobCheckTest, TableOfJobFiles) {
  for (const CHECK_CASE& c : CHECK_CASES) {
    SCOPED_TRACE(c.what);
    TEMP_DIR dir("hw_jobcheck_");
    std::string path = dir.file("vbox_job.xml");
    if (c.document) dir.write("vbox_job.xml", c.document);
    std::vector<std::string> argv = {JOB_CHECK_PATH};
    argv.insert(argv.end(), c.extra_arguments.begin(), c.extra_arguments.end());
    argv.push_back(path);
    PROGRAM_RUN run = run_program(argv);
    EXPECT_EQ(run.status, c.status) << run.output;
    std::string expected;
    for (const std::string& line : c.lines) expected += path + ": " + line + "\n";
    EXPECT_EQ(run.output, expected);
  }
}

// The peak resident memory, in KiB, of the checker run on path, its output
// thrown away; -1 when it could not be run.
long peak_memory_kib(const std::string& path) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execl(JOB_CHECK_PATH, JOB_CHECK_PATH, path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) return -1;
  return usage.ru_maxrss;
}

TEST(JobCheckTest, DeepOrLargeFilesAreRefusedWithinAMemoryBound) {
  TEMP_DIR dir("hw_jobcheck_");
  const std::string job = "<vbox_job><memory_size_mb>512</memory_size_mb>";
  dir.write("small.xml", job + "</vbox_job>");
  // Just under the size bound, nested as deep as that allows: every level
  // used to keep its awaited end tag, some 8 times the file's size.
  const size_t levels = (JOB_FILE_MAX_BYTES - 64) / 7;
  std::string deep = job;
  for (size_t i = 0; i < levels; ++i) deep += "<a>";
  for (size_t i = 0; i < levels; ++i) deep += "</a>";
  dir.write("deep.xml", deep + "</vbox_job>");
  // Over the size bound: only its first megabyte is read.
  std::string large = job;
  while (large.size() < 3 * JOB_FILE_MAX_BYTES) large += "<!-- padding padding padding -->";
  dir.write("large.xml", large + "</vbox_job>");

  PROGRAM_RUN run = run_program({JOB_CHECK_PATH, dir.file("deep.xml")});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("ERROR: elements are nested more than 64 deep; the rest of the file "
                            "is not read."),
            std::string::npos)
      << run.output;
  run = run_program({JOB_CHECK_PATH, dir.file("large.xml")});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("ERROR: the file is larger than the 1048576 bytes a job file may "
                            "have; the rest is not read."),
            std::string::npos)
      << run.output;

  const long baseline = peak_memory_kib(dir.file("small.xml"));
  ASSERT_GT(baseline, 0);
  for (const char* name : {"deep.xml", "large.xml"}) {
    SCOPED_TRACE(name);
    const long peak = peak_memory_kib(dir.file(name));
    ASSERT_GT(peak, 0);
    // The deep file took about 8 MiB more before its nesting was bounded.
    EXPECT_LT(peak - baseline, 4096) << "KiB over a small file's " << baseline;
  }
}

TEST(JobCheckTest, WithoutAFileItShowsItsUsage) {
  PROGRAM_RUN run = run_program({JOB_CHECK_PATH});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.output.find("usage: hyperwarden_jobcheck"), std::string::npos) << run.output;
}

}  // namespace
