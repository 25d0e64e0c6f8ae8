// The "shared" and scratch directories.
#include "driver/shared_directories.h"

#include <cerrno>
#include <cstring>

#include "guest/shared_copies.h"
#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "lib/untrusted_text.h"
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

void prepare_shared_directories(const VBOX_JOB& job, const std::string& scratch_path) {
  // The scratch directory only for a job that asks for it: the shared
  // folder "scratch" is added only then.
  if (job.enable_scratch_directory) {
    if (scratch_path.empty()) {
      wrapper_log("ERROR: no scratch directory: the client gave no absolute project directory.");
    } else {
      ensure_directory(scratch_path, "scratch");
    }
  }
  if (!job.enable_shared_directory) return;
  ensure_directory("shared", "shared");
  copy_files_to_shared(job.copy_to_shared);
}
