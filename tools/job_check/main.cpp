// hyperwarden_jobcheck: checks job files (vbox_job.xml) before a project
// ships them. Each file is read with the parser hyperwarden itself uses, so
// the problems listed are exactly the lines a task's log would show, and a
// job refused here is refused by every task that carries it.
//
//   hyperwarden_jobcheck [--memory_size_mb MB] FILE...
//
// Exit status: 0 when every file is free of problems, 1 when any file has
// one (a warning or a refusal), 2 for a wrong command line.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/vm_settings.h"
#include "lib/error_codes.h"
#include "task/job_file.h"

namespace {

const char USAGE[] =
    "usage: hyperwarden_jobcheck [--memory_size_mb MB] FILE...\n"
    "\n"
    "Reads each job file (vbox_job.xml) with hyperwarden's own parser and lists\n"
    "every problem in it: one WARNING line for each element hyperwarden does not\n"
    "know, each value it cannot use and what it uses instead, one ERROR line for\n"
    "what makes hyperwarden refuse the job (a file name outside shared/, too many\n"
    "forwarded ports, a machine without memory, a file that is not a whole\n"
    "vbox_job document).\n"
    "\n"
    "  --memory_size_mb MB  the memory the client gives with its own\n"
    "                       --memory_size_mb (the job's memory_size_mb then\n"
    "                       need not be set)\n"
    "\n"
    "Exit status: 0 no problem in any file, 1 a problem in some file, 2 usage.\n";

// Parses path with the task's log line sent nowhere: the problems are
// printed from the record instead, without the log's time stamps.
int parse_quietly(VBOX_JOB& job, const char* path) {
  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved >= 0 && null >= 0) dup2(null, STDERR_FILENO);
  int result = job.parse_file(path);
  fflush(stderr);
  if (saved >= 0) {
    dup2(saved, STDERR_FILENO);
    close(saved);
  }
  if (null >= 0) close(null);
  return result;
}

// Checks one file; prints its problems and tells whether there were any.
bool check_file(const char* path, double requested_memory_mb) {
  VBOX_JOB job;
  int result = parse_quietly(job, path);
  if (result == ERR_FOPEN) {
    std::printf("%s: ERROR: cannot open the file: %s\n", path, std::strerror(errno));
    return false;
  }
  std::vector<std::string> lines;
  for (const JOB_PROBLEM& problem : job.problems) {
    lines.push_back((problem.refuses ? "ERROR: " : "WARNING: ") + problem.text);
  }
  if (result == 0 || result == ERR_INVALID_PARAM) {
    // Read whole: the memory as start-up settles it, with the client's
    // value.
    std::string refusal = memory_refusal(memory_size_mb(job.memory_size_mb, requested_memory_mb));
    if (!refusal.empty()) lines.push_back("ERROR: " + refusal);
  }
  for (const std::string& line : lines) std::printf("%s: %s\n", path, line.c_str());
  bool refused = result != 0 || lines.size() > job.problems.size();  // a memory refusal added
  if (lines.empty()) {
    std::printf("%s: no problems\n", path);
  } else {
    std::printf(
        "%s: %zu problem(s); %s\n", path, lines.size(),
        refused ? "hyperwarden refuses this job" : "hyperwarden runs this job as described above");
  }
  return lines.empty();
}

}  // namespace

int main(int argc, char** argv) {
  double requested_memory_mb = 0;
  std::vector<const char*> files;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(USAGE, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--memory_size_mb") == 0) {
      char* end = nullptr;
      if (i + 1 < argc) requested_memory_mb = std::strtod(argv[++i], &end);
      if (!end || *end != '\0') {
        std::fputs(USAGE, stderr);
        return 2;
      }
      continue;
    }
    files.push_back(argv[i]);
  }
  if (files.empty()) {
    std::fputs(USAGE, stderr);
    return 2;
  }
  bool clean = true;
  for (const char* path : files) clean = check_file(path, requested_memory_mb) && clean;
  return clean ? 0 : 1;
}
