// The "shared" and scratch directories and the copy_to_shared files.
#include "driver/shared_directories.h"

#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "runtime/init_data.h"
#include "task/job_file.h"
#include "task/wrapper_log.h"

namespace {

// Makes the directory at path unless something of that name is there
// already; what_name names it in the log lines.
void ensure_directory(const std::string& path, const char* what_name) {
  if (file_exists(path.c_str())) {
    if (!is_directory(path.c_str())) {
      wrapper_log("ERROR: '%s' exists but is not a directory.", what_name);
    }
    return;
  }
  int retval = make_directory(path.c_str());
  if (retval) {
    wrapper_log("ERROR: couldn't create %s directory: %s.", what_name, error_text(retval));
  }
}

}  // namespace

bool is_slot_relative_name(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

void prepare_shared_directories(const VBOX_JOB& job, const std::string& scratch_path) {
  if (!job.enable_shared_directory) return;
  ensure_directory("shared", "shared");
  if (!scratch_path.empty()) ensure_directory(scratch_path, "scratch");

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
