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

// One row of the table: how the checker is called, the job file it gets, and the exact outcome.
// The rows expect status 0 for no problems, 1 when there are only warnings, and 2 when the job or
// file is refused.
struct CHECK_CASE {
  const char* what;
  std::vector<std::string> extra_arguments;  // before the file
  const char* document;                      // null: no such file
  int status;
  std::vector<std::string> lines;  // printed after "<file>: ", in order
};

// lines: printed after "<file>" (":<line>" follows when the problem has one).
const CHECK_CASE CHECK_CASES[] = {
    {"a clean job",
     {},
     "<vbox_job><memory_size_mb>512</memory_size_mb></vbox_job>",
     0,
     {": no problems"}},
    {"warnings: the job runs, the check fails with 1",
     {},
     "<vbox_job><memory_size_mb>512</memory_size_mb>\n<enable_network>yes</enable_network>\n"
     "<completion_trigger_fle>done</completion_trigger_fle></vbox_job>",
     1,
     {":2: WARNING: <enable_network> holds 'yes', which is not a flag (write <x/>, true, false, 1 "
      "or 0); enable_network stays false.",
      ":3: WARNING: unknown element <completion_trigger_fle> (holding 'done') in <vbox_job> "
      "ignored; did you mean <completion_trigger_file>?",
      ": 2 problem(s); hyperwarden runs this job as described above"}},
    {"a machine without memory is refused",
     {},
     "<vbox_job><memory_size_mb>lots</memory_size_mb></vbox_job>",
     2,
     {":1: WARNING: <memory_size_mb> holds 'lots', which is not a number; memory_size_mb stays 0.",
      ":1: ERROR: the machine would get 0 MB of memory, less than the 4 MB VirtualBox gives a "
      "machine (memory_size_mb missing or too small, and no --memory_size_mb from the client); "
      "the job is refused.",
      ": 2 problem(s); hyperwarden refuses this job or file"}},
    {"memory below VirtualBox's least",
     {},
     "<vbox_job>\n<memory_size_mb>3</memory_size_mb></vbox_job>",
     2,
     {":2: ERROR: the machine would get 3 MB of memory, less than the 4 MB VirtualBox gives a "
      "machine (memory_size_mb missing or too small, and no --memory_size_mb from the client); "
      "the job is refused.",
      ": 1 problem(s); hyperwarden refuses this job or file"}},
    {"memory from the client",
     {"--memory_size_mb", "2048"},
     "<vbox_job></vbox_job>",
     0,
     {": no problems"}},
    {"more memory than the host has",
     {"--host-memory", "2048"},
     "<vbox_job>\n<memory_size_mb>3072</memory_size_mb></vbox_job>",
     2,
     {":2: ERROR: the machine would get 3072 MB of memory, more than the host's 2048 MB: "
      "VirtualBox cannot start it there.",
      ": 1 problem(s); hyperwarden refuses this job or file"}},
    {"a name outside shared/ is refused",
     {},
     "<vbox_job><memory_size_mb>512</memory_size_mb><enable_shared_directory/>"
     "<trickle_trigger_file>/etc/passwd</trickle_trigger_file></vbox_job>",
     2,
     {":1: ERROR: <trickle_trigger_file> '/etc/passwd' is not a file name beneath shared/: it is "
      "absolute; the job is refused.",
      ": 1 problem(s); hyperwarden refuses this job or file"}},
    {"a file cut off",
     {},
     "<vbox_job><memory_size_mb>512</memory_size_mb>",
     2,
     {":1: ERROR: the file ends before </vbox_job> (cut off, or an element never closed).",
      ": 1 problem(s); hyperwarden refuses this job or file"}},
    {"no such file",
     {},
     nullptr,
     2,
     {": ERROR: cannot open the file: No such file or directory",
      ": 1 problem(s); hyperwarden refuses this job or file"}},
};

TEST(JobCheckTest, TableOfJobFiles) {
  for (const CHECK_CASE& c : CHECK_CASES) {
    SCOPED_TRACE(c.what);
    // A new directory for every row; otherwise the row without a file would find the one written
    // by the row before.
    TEMP_DIR dir("hw_jobcheck_");
    std::string path = dir.file("vbox_job.xml");
    if (c.document) dir.write("vbox_job.xml", c.document);
    std::vector<std::string> argv = {JOB_CHECK_PATH};
    argv.insert(argv.end(), c.extra_arguments.begin(), c.extra_arguments.end());
    // The file goes last, after the row's extra arguments.
    argv.push_back(path);
    PROGRAM_RUN run = run_program(argv);
    EXPECT_EQ(run.status, c.status) << run.output;
    std::string expected;
    // Every line starts with the path. For the first row this gives the path, ": no problems" and
    // a line break.
    for (const std::string& line : c.lines) expected += path + line + "\n";
    // The whole output is compared, so an extra line, a missing one or another order fails the row
    // as well.
    EXPECT_EQ(run.output, expected);
  }
}

// The peak resident memory, in KiB, of the checker run on path, its output
// thrown away; -1 when it could not be run.
long peak_memory_kib(const std::string& path) {
  // A child of its own for each measurement, because wait4 reports the usage of just the process
  // it collects. getrusage for all children would give the largest so far, and one file's peak
  // could hide the next one's.
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Both streams go to /dev/null, since only the memory matters here.
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execl(JOB_CHECK_PATH, JOB_CHECK_PATH, path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) return -1;
  // Linux gives ru_maxrss in KiB, so no conversion is needed.
  return usage.ru_maxrss;
}

TEST(JobCheckTest, DeepOrLargeFilesAreRefusedWithinAMemoryBound) {
  TEMP_DIR dir("hw_jobcheck_");
  const std::string job = "<vbox_job><memory_size_mb>512</memory_size_mb>";
  // The same job without nesting or padding. It is the yardstick for what the checker needs in any
  // case.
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
  // The padding is nothing but comments, more than three times the bound in all, so it adds size
  // without depth or unknown elements.
  dir.write("large.xml", large + "</vbox_job>");

  PROGRAM_RUN run = run_program({JOB_CHECK_PATH, dir.file("deep.xml")});
  EXPECT_EQ(run.status, 2);  // an ERROR
  // Only this message is looked for, since the checker may print other lines around it.
  EXPECT_NE(run.output.find("ERROR: elements are nested more than 64 deep; the rest of the file "
                            "is not read."),
            std::string::npos)
      << run.output;
  run = run_program({JOB_CHECK_PATH, dir.file("large.xml")});
  EXPECT_EQ(run.status, 2);  // an ERROR
  EXPECT_NE(run.output.find("ERROR: the file is larger than the 1048576 bytes a job file may "
                            "have; the rest is not read."),
            std::string::npos)
      << run.output;

  // Covers the program and its libraries, so that the difference below is what the larger file
  // costs.
  const long baseline = peak_memory_kib(dir.file("small.xml"));
  ASSERT_GT(baseline, 0);
  for (const char* name : {"deep.xml", "large.xml"}) {
    SCOPED_TRACE(name);
    const long peak = peak_memory_kib(dir.file(name));
    // Without this check a failed measurement of -1 would give a negative difference and pass the
    // bound.
    ASSERT_GT(peak, 0);
    // The deep file took about 8 MiB more before its nesting was bounded.
    EXPECT_LT(peak - baseline, 4096) << "KiB over a small file's " << baseline;
  }
}

TEST(JobCheckTest, WithoutAFileItShowsItsUsage) {
  PROGRAM_RUN run = run_program({JOB_CHECK_PATH});
  // A status of its own, apart from 0, 1 and 2, lets a build tell a wrong call from a verdict on a
  // job file.
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.output.find("usage: hyperwarden_jobcheck"), std::string::npos) << run.output;
}

// The shipped images by their headers: a tar.gz is no ISO, a text file no
// disk, and the reason says what the file is instead.
TEST(JobCheckTest, ImagesAreCheckedByTheirHeaders) {
  TEMP_DIR dir("hw_jobcheck_");
  std::string job =
      dir.write("vbox_job.xml", "<vbox_job><memory_size_mb>64</memory_size_mb></vbox_job>");
  // Zeros except for four bytes at offset 64: this is all the checker needs to take the file for a
  // disk image, so no real image has to be shipped with the tests.
  std::string vdi(512, '\0');
  vdi.replace(64, 4, "\x7f\x10\xda\xbe");
  // The volume descriptors begin at 32 KiB, byte 32768, with a type byte before the identifier.
  // CD001 therefore goes to 32769 and ends exactly at the file's size of 32774.
  std::string iso(32774, '\0');
  iso.replace(32769, 5, "CD001");
  // With 603 bytes the file ends long before 32 KiB, so this case also covers an image too short
  // to hold a descriptor. The reason has to come from its first bytes.
  std::string gzip = "\x1f\x8b\x08" + std::string(600, 'x');
  struct {
    const char* option;
    std::string content;
    std::string line;  // after the path; empty: no problem
  } cases[] = {
      {"--disk", vdi, ""},
      {"--disk", "just a text file\n",
       ": ERROR: it has no header of a disk image VirtualBox opens (VDI, VMDK, VHD, VHDX, QCOW, "
       "QED, Parallels); VirtualBox refuses it."},
      {"--iso", iso, ""},
      {"--iso", gzip,
       ": ERROR: it is not an ISO 9660 image (no volume descriptor at 32 KiB): it is a "
       "gzip-compressed file; the machine cannot boot from it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // All the cases use the one name, so each write has to replace the content of the case before.
    std::string image = dir.write("image", c.content);
    // The job is one without problems, so the exit status depends on the image alone.
    PROGRAM_RUN run = run_program({JOB_CHECK_PATH, c.option, image, job});
    EXPECT_EQ(run.status, c.line.empty() ? 0 : 2) << run.output;
    std::string expected = c.line.empty() ? image + ": no problems\n" : image + c.line + "\n";
    // Searched for rather than compared whole, because the same run also checks the job file and
    // may print a line for it.
    EXPECT_NE(run.output.find(expected), std::string::npos) << run.output;
  }
}

TEST(JobCheckTest, JsonListsTheProblemsForAProjectsBuild) {
  TEMP_DIR dir("hw_jobcheck_");
  std::string job = dir.write("vbox_job.xml",
                              "<vbox_job><memory_size_mb>64</memory_size_mb>\n"
                              "<os_name>Linux\"26</os_name></vbox_job>");
  PROGRAM_RUN run = run_program({JOB_CHECK_PATH, "--json", job});
  // A warning alone: the verdict is "runs", yet the status is 1 so that a build can stop on it.
  EXPECT_EQ(run.status, 1);
  // Compared to the last byte, including the exit_status field, which must agree with the real
  // exit status. The path goes in unescaped, so the temporary directory's name must not contain
  // characters that JSON escapes.
  EXPECT_EQ(run.output,
            "{\"files\": [{\"file\": \"" + job +
                "\", \"verdict\": \"runs\", \"problems\": [{\"line\": 2, \"severity\": "
                "\"warning\", \"text\": \"<os_name> 'Linux\\\"26' is not a guest OS type "
                "VirtualBox knows (VBoxManage list ostypes), and it refuses to create a machine "
                "with one it does not know; did you mean 'Linux26'?\"}]}], \"exit_status\": "
                "1}\n");
}

}  // namespace
