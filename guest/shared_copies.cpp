// The copy_to_shared files.
#include "guest/shared_copies.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "guest/shared_files.h"
#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "lib/untrusted_text.h"
#include "task/job_file.h"
#include "task/wrapper_log.h"

namespace {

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
  std::string why = "it names no file of the slot outside shared/";
  if (is_slot_relative_name(name) && !is_inside_shared(name)) {
    if (FILE* source = fopen_retry(name.c_str(), "r")) {
      retval = replace_shared_file(name, source);
      fclose(source);
      why = "writing it into shared/ failed (error " + std::to_string(retval) + ")";
    } else {
      why = std::string("the slot has no such file to copy (") + std::strerror(errno) +
            "); the project sends it with the task";
    }
  }
  if (retval == 0) {
    wrapper_log("Successfully copied '%s' to the shared directory.", shown.c_str());
  } else {
    wrapper_log("WARNING: Failed to copy '%s' to the shared directory: %s.", shown.c_str(),
                why.c_str());
  }
}

}  // namespace

bool is_slot_relative_name(const std::string& name) { return shared_name_problem(name) == nullptr; }

void copy_files_to_shared(const std::vector<std::string>& names) {
  for (const std::string& name : names) copy_to_shared(name);
}
