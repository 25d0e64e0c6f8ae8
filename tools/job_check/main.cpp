// hyperwarden_jobcheck: checks job files (vbox_job.xml) before a project
// ships them. Each file is read with the parser and the rule table
// hyperwarden itself uses, so the problems listed are exactly the lines a
// task's log would show, and a job refused here is refused by every task
// that carries it. Optionally it looks at the disk or ISO image shipped
// with the job and compares the job's memory with a host's.
//
// Exit status (the USAGE text below is the reference): 0 no problem, 1
// warnings only, 2 a job hyperwarden refuses or a file that cannot be
// used, 3 a wrong command line.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/vm_settings.h"
#include "lib/error_codes.h"
#include "task/job_file.h"
#include "task/job_rules.h"
#include "tools/job_check/bundle_files.h"

namespace {

// Checks job files and disk or ISO images, and reports what it finds as text or as one JSON
// object. read_options() fills OPTIONS, then each job file goes through check_job_file() and each
// image through check_image(). Both return a FILE_REPORT, so printing and the exit status treat
// jobs and images alike. Output starts only when the reports are complete, because the JSON form
// carries the overall status, which is the worst status of any report.
const char USAGE[] =
    "usage: hyperwarden_jobcheck [--json] [--memory_size_mb MB] [--host-memory MB]\n"
    "                            [--disk FILE] [--iso FILE] JOB_FILE...\n"
    "\n"
    "Reads each job file (vbox_job.xml) with hyperwarden's own parser and rules and\n"
    "lists every problem in it, with its line: the very WARNING and ERROR lines a\n"
    "task's log would show. A WARNING is something hyperwarden does not use as\n"
    "written (an unknown element, a value it cannot use, an element given twice, an\n"
    "element that has no effect without another); an ERROR is what makes\n"
    "hyperwarden refuse the job (a file name outside shared/, a guest file without\n"
    "the shared directory, two rules on one host port, too many forwarded ports,\n"
    "less than 4 MB of memory, a file that is not a whole vbox_job document).\n"
    "\n"
    "  --json               print one JSON object instead of lines: {\"files\": [{\"file\",\n"
    "                       \"verdict\" (\"clean\", \"runs\", \"refused\"), \"problems\": "
    "[{\"line\"\n"
    "                       (0: the file as a whole), \"severity\" (\"warning\", \"error\"),\n"
    "                       \"text\"}]}], \"exit_status\"}\n"
    "  --memory_size_mb MB  the memory the client gives with its own --memory_size_mb\n"
    "                       (the job's memory_size_mb then need not be set)\n"
    "  --host-memory MB     a host's memory: an ERROR when the machine needs more\n"
    "  --disk FILE          the disk image shipped with the job: an ERROR unless it\n"
    "                       has the header of a format VirtualBox opens\n"
    "  --iso FILE           the ISO image shipped with the job: an ERROR unless it is\n"
    "                       an ISO 9660 image\n"
    "\n"
    "Exit status: 0 no problem anywhere, 1 warnings only (hyperwarden runs the jobs,\n"
    "but not all as written), 2 an ERROR (a job hyperwarden refuses, a file that\n"
    "cannot be opened, an image VirtualBox cannot use), 3 a wrong command line.\n";

// The first three values rise with severity, which lets main() take the largest one as the overall
// result. EXIT_USAGE stays out of that comparison: it is returned before any report exists.
constexpr int EXIT_CLEAN = 0;
constexpr int EXIT_WARNINGS = 1;
constexpr int EXIT_ERRORS = 2;
constexpr int EXIT_USAGE = 3;

struct OPTIONS {
  bool json = false;
  double requested_memory_mb = 0;
  double host_memory_mb = 0;  // 0: no host to compare with
  std::vector<std::string> disks;
  std::vector<std::string> isos;
  std::vector<std::string> job_files;
};

// The problems of one file checked.
struct FILE_REPORT {
  std::string file;
  std::vector<JOB_PROBLEM> problems;

  // One refusing problem is enough, however many warnings stand beside it.
  bool refused() const {
    for (const JOB_PROBLEM& problem : problems) {
      if (problem.refuses) return true;
    }
    return false;
  }
  // An empty list gives 0, warnings alone give 1, and a list with two warnings and one refusal
  // gives 2.
  int exit_status() const {
    if (problems.empty()) return EXIT_CLEAN;
    return refused() ? EXIT_ERRORS : EXIT_WARNINGS;
  }
};

// Parses path with the task's log line sent nowhere: the problems are
// printed from the record instead, without the log's time stamps.
int parse_quietly(VBOX_JOB& job, const char* path) {
  // Text still buffered for stderr has to go out before the descriptor is switched, or it would
  // end up in /dev/null.
  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  // The switch is made only when a copy of the old descriptor exists to put back. If either call
  // failed, the parse still runs and its log lines simply stay visible.
  if (saved >= 0 && null >= 0) dup2(null, STDERR_FILENO);
  int result = job.parse_file(path);
  // This flush must come before the descriptor is restored, or log text still in the buffer would
  // appear on the real standard error.
  fflush(stderr);
  if (saved >= 0) {
    dup2(saved, STDERR_FILENO);
    close(saved);
  }
  if (null >= 0) close(null);
  return result;
}

FILE_REPORT check_job_file(const std::string& path, const OPTIONS& options) {
  FILE_REPORT report{path, {}};
  VBOX_JOB job;
  int result = parse_quietly(job, path.c_str());
  // Without an opened file there is nothing to compare, so the report holds this one problem and
  // the memory checks are skipped.
  if (result == ERR_FOPEN) {
    report.problems.push_back({std::string("cannot open the file: ") + std::strerror(errno), true});
    return report;
  }
  report.problems = job.problems;
  // Only 0 and ERR_INVALID_PARAM go on to the memory checks; any other result returns with just
  // the problems the parser recorded.
  if (result != 0 && result != ERR_INVALID_PARAM) return report;
  // Read whole: the memory as start-up settles it, with the client's value.
  double memory = memory_size_mb(job.memory_size_mb, options.requested_memory_mb);
  int memory_line = element_line(job, "memory_size_mb");
  std::string refusal = memory_refusal(memory);
  if (!refusal.empty()) report.problems.push_back({refusal, true, memory_line});
  // At most one memory problem is added, since the host is compared only for an amount
  // memory_refusal() accepts. The host's exact amount still passes: with --host-memory 4096, a
  // machine of 4096 MB is fine and one of 4097 MB is an error.
  if (refusal.empty() && options.host_memory_mb > 0 && memory > options.host_memory_mb) {
    report.problems.push_back(
        {job_formatted("the machine would get %g MB of memory, more than the host's %g MB: "
                       "VirtualBox cannot start it there.",
                       memory, options.host_memory_mb),
         true, memory_line});
  }
  return report;
}

FILE_REPORT check_image(const std::string& path, bool iso) {
  std::string format;
  std::string why = iso ? iso_image_problem(path) : disk_image_problem(path, format);
  FILE_REPORT report{path, {}};
  // The problem is marked as refusing, so one unusable image is enough for exit status 2. The
  // checks return their reason without a full stop, which is added here.
  if (!why.empty()) report.problems.push_back({why + ".", true});
  return report;
}

std::string json_text(const std::string& text) {
  std::string out = "\"";
  // Reading the bytes as unsigned char matters: as a signed char, a byte from 0x80 up would be
  // negative and pass for a control character below. Such bytes are copied unchanged.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void print_lines(const FILE_REPORT& report) {
  const char* file = report.file.c_str();
  for (const JOB_PROBLEM& problem : report.problems) {
    const char* severity = problem.refuses ? "ERROR" : "WARNING";
    if (problem.line > 0) {
      std::printf("%s:%d: %s: %s\n", file, problem.line, severity, problem.text.c_str());
    } else {
      std::printf("%s: %s: %s\n", file, severity, problem.text.c_str());
    }
  }
  if (report.problems.empty()) {
    std::printf("%s: no problems\n", file);
  } else {
    std::printf("%s: %zu problem(s); %s\n", file, report.problems.size(),
                report.refused() ? "hyperwarden refuses this job or file"
                                 : "hyperwarden runs this job as described above");
  }
}

// The verdicts match the exit status of each report: "clean" is 0, "runs" is 1 and "refused" is 2.
// The status passed in covers all reports together.
void print_json(const std::vector<FILE_REPORT>& reports, int status) {
  std::string out = "{\"files\": [";
  for (size_t i = 0; i < reports.size(); i++) {
    const FILE_REPORT& report = reports[i];
    const char* verdict =
        report.problems.empty() ? "clean" : (report.refused() ? "refused" : "runs");
    // The std::string in the middle is needed, because the conditional yields a plain character
    // pointer and two pointers cannot be added. The separator goes before every item but the
    // first.
    out += (i ? ", " : "") + std::string("{\"file\": ") + json_text(report.file) +
           ", \"verdict\": \"" + verdict + "\", \"problems\": [";
    for (size_t j = 0; j < report.problems.size(); j++) {
      const JOB_PROBLEM& problem = report.problems[j];
      out += (j ? ", " : "") + std::string("{\"line\": ") + std::to_string(problem.line) +
             ", \"severity\": \"" + (problem.refuses ? "error" : "warning") +
             "\", \"text\": " + json_text(problem.text) + "}";
    }
    out += "]}";
  }
  out += "], \"exit_status\": " + std::to_string(status) + "}\n";
  std::fputs(out.c_str(), stdout);
}

// The options into options; false on a wrong command line.
bool read_options(int argc, char** argv, OPTIONS& options, bool& help) {
  // The whole argument has to be a number: "512" passes, "512MB" stops at the M and fails, and an
  // empty text leaves end at its start. Negative values and NaN fail the last test. The value is
  // stored even on failure, but the caller then gives up at once.
  auto number = [](const char* text, double& value) {
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0' && value >= 0;
  };
  for (int i = 1; i < argc; i++) {
    std::string option = argv[i];
    bool has_value = i + 1 < argc;
    // Help ends the reading with success and without asking for a job file, so main() must test
    // help before it uses the options. A wrong option that comes earlier on the line still wins.
    if (option == "--help" || option == "-h") {
      help = true;
      return true;
    } else if (option == "--json") {
      options.json = true;
    } else if (option == "--memory_size_mb" || option == "--host-memory") {
      double& value =
          option == "--host-memory" ? options.host_memory_mb : options.requested_memory_mb;
      // has_value is tested before argv is read. Stepping i consumes the value, so that it is not
      // taken for a job file on the next pass.
      if (!has_value || !number(argv[++i], value)) return false;
    } else if (option == "--disk" || option == "--iso") {
      if (!has_value) return false;
      (option == "--disk" ? options.disks : options.isos).push_back(argv[++i]);
    } else if (option.size() > 1 && option[0] == '-') {
      return false;
    } else {
      options.job_files.push_back(option);
    }
  }
  // Images alone are not enough: --disk without a job file is a wrong command line.
  return !options.job_files.empty();
}

}  // namespace

int main(int argc, char** argv) {
  OPTIONS options;
  bool help = false;
  if (!read_options(argc, argv, options, help)) {
    std::fputs(USAGE, stderr);
    return EXIT_USAGE;
  }
  if (help) {
    std::fputs(USAGE, stdout);
    return EXIT_CLEAN;
  }
  // Reports keep the order job files, disks, ISO images, and within each kind the order of the
  // command line. A failed check does not stop the later ones.
  std::vector<FILE_REPORT> reports;
  for (const std::string& path : options.job_files) {
    reports.push_back(check_job_file(path, options));
  }
  for (const std::string& path : options.disks) reports.push_back(check_image(path, false));
  for (const std::string& path : options.isos) reports.push_back(check_image(path, true));
  int status = EXIT_CLEAN;
  for (const FILE_REPORT& report : reports) status = std::max(status, report.exit_status());
  if (options.json) {
    print_json(reports, status);
  } else {
    for (const FILE_REPORT& report : reports) print_lines(report);
  }
  return status;
}
