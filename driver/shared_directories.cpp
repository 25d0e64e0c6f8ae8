// The "shared" and scratch directories and the copy_to_shared files.
#include "driver/shared_directories.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "lib/untrusted_text.h"
#include "runtime/init_data.h"
#include "task/job_file.h"
#include "task/wrapper_log.h"
#include "driver/shared_files.h"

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

// Whether name's first component is "shared": the guest's own files are
// never the source of a copy (one could be a link to a host file).
bool is_inside_shared(const std::string& name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (!part.empty() && part != ".") return part == "shared";
    start = end + 1;
  }
  return false;
}

// Copies the slot file name into "shared" unless a regular file of that
// name is there already. Anything else there (a link the guest left, for
// instance) is replaced, never written through.
void copy_to_shared(const std::string& name) {
  struct stat status;
  SHARED_ENTRY entry = look_up_shared_file(name, status);
  if (entry == SHARED_ENTRY::REGULAR || entry == SHARED_ENTRY::HARD_LINKED) return;
  std::string shown = escape_untrusted(name);
  log_refusal(name, entry, "replaced by the copy");
  int retval = ERR_FOPEN;
  if (is_slot_relative_name(name) && !is_inside_shared(name)) {
    if (FILE* source = fopen_retry(name.c_str(), "r")) {
      retval = replace_shared_file(name, source);
      fclose(source);
    }
  }
  if (retval == 0) {
    wrapper_log("Successfully copied '%s' to the shared directory.", shown.c_str());
  } else {
    wrapper_log("Failed to copy '%s' to the shared directory.", shown.c_str());
  }
}

}  // namespace

bool is_slot_relative_name(const std::string& name) { return shared_name_problem(name) == nullptr; }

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

  for (const std::string& name : job.copy_to_shared) copy_to_shared(name);
}
