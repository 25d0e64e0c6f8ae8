// Fuzz target: the /proc/<pid>/stat line parser of the process table. The
// table reads each file's first line into 1024 bytes, so the input is cut
// the same way (and ends at its first NUL, as the line would).
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "runtime/process_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line = fuzz_text(data, size < 1023 ? size : 1023);
  PROC_ENTRY entry;
  if (parse_proc_stat_line(line.c_str(), entry)) {
    FUZZ_CHECK(strnlen(entry.command_name, sizeof entry.command_name) < sizeof entry.command_name);
    FUZZ_CHECK(entry.user_seconds >= 0 && entry.kernel_seconds >= 0);
  }
  return 0;
}
