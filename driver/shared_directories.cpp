// The "shared" and scratch directories and the copy_to_shared files.
#include "driver/shared_directories.h"

#include <cerrno>
#include <cstring>

#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "lib/untrusted_text.h"
#include "runtime/init_data.h"
#include "task/job_file.h"
#include "task/wrapper_log.h"

namespace {

// Makes the directory at path unless something of that name is there
// already; what_name names it in the log lines, with the path.
void ensure_directory(const std::string& path, const char* what_name) {
  std::string shown = escape_untrusted(path);
  if (file_exists(path.c_str())) {
    if (!is_directory(path.c_str())) {
      wrapper_log("ERROR: '%s' exists but is not a directory.", shown.c_str());
    }
    return;
  }
  int retval = make_directory(path.c_str());
  if (retval) {
    int error = errno;
    wrapper_log("ERROR: couldn't create %s directory '%s': %s (%s).", what_name, shown.c_str(),
                error_text(retval), std::strerror(error));
  }
}

}  // namespace

bool is_slot_relative_name(const std::string& name) { return shared_name_problem(name) == nullptr; }

void prepare_shared_directories(const VBOX_JOB& job, const std::string& scratch_path) {
  // The scratch directory only for a job that asks for it: the shared
  // folder "scratch" is added only then.
  if (job.enable_scratch_directory) {
    if (scratch_path.empty()) {
      wrapper_log("ERROR: no scratch directory: the client gave no project directory.");
    } else {
      ensure_directory(scratch_path, "scratch");
    }
  }
  if (!job.enable_shared_directory) return;
  ensure_directory("shared", "shared");

  for (const std::string& name : job.copy_to_shared) {
    std::string target = "shared/" + name;
    if (file_exists(target.c_str())) continue;
    if (is_slot_relative_name(name) && copy_file(name.c_str(), target.c_str()) == 0) {
      wrapper_log("Successfully copied '%s' to the shared directory.", name.c_str());
    } else {
      wrapper_log("Failed to copy '%s' to the shared directory.", name.c_str());
    }
  }
}
