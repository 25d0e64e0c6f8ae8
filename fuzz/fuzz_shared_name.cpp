// Fuzz target: the rule for file names a job file joins to "shared/"
// (shared_name_problem). A name it accepts must stay beneath shared/ when
// the path is resolved by its components alone: never absolute, never a
// ".." component, and naming something other than the directory itself.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "task/job_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string name(reinterpret_cast<const char*>(data), size);
  if (shared_name_problem(name) != nullptr) return 0;
  FUZZ_CHECK(!name.empty() && name[0] != '/' && name.back() != '/');
  FUZZ_CHECK(name.find('\0') == std::string::npos);
  // The depth below shared/ after each component: never below 0, and the
  // last component names an entry.
  int depth = 0;
  size_t start = 0;
  bool names_entry = false;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string component = name.substr(start, end - start);
    FUZZ_CHECK(component != "..");
    if (!component.empty() && component != ".") {
      depth++;
      names_entry = true;
    }
    start = end + 1;
  }
  FUZZ_CHECK(names_entry && depth > 0);
  return 0;
}
