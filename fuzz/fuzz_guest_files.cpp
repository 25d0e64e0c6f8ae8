// Fuzz target: the guest's report files in the shared directory, read by
// the supervision loop: the completion and temporary-exit trigger files
// and the fraction-done file. The readers take their files by name, so the
// input is written to shared/<name> in a private working directory.
//
// The first byte chooses the reader: 'F' the fraction-done file, 'X' the
// temporary-exit file, anything else the completion file (with the whole
// input as its content).
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "guest/guest_files.h"
#include "task/job_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool prepared = false;
  if (!prepared) {
    fuzz_enter_private_directory();
    FUZZ_CHECK(mkdir("shared", 0755) == 0);
    prepared = true;
  }
  std::string bytes = fuzz_text(data, size);
  const char kind = size ? bytes[0] : 0;
  if (kind == 'F' || kind == 'X') bytes.erase(0, 1);

  VBOX_JOB job;
  job.completion_trigger_file = "finished";
  job.temporary_exit_trigger_file = "temporary_exit";
  job.fraction_done_filename = "fraction_done";
  if (kind == 'F') {
    fuzz_write_file("shared/fraction_done", bytes);
    double fraction = -1;
    FUZZ_CHECK(read_fraction_done_file(job, fraction));
    // The client is told a fraction, never NaN or one out of range.
    FUZZ_CHECK(fraction >= 0 && fraction <= 1);
    return 0;
  }
  int value = -1;
  bool notice = false;
  std::string message = "left over";
  if (kind == 'X') {
    fuzz_write_file("shared/temporary_exit", bytes);
    read_temporary_exit_file(job, value, notice, message);
  } else {
    fuzz_write_file("shared/finished", bytes);
    read_completion_file(job, value, notice, message);
  }
  // The message is what follows the first two lines, never more.
  FUZZ_CHECK(message.size() <= bytes.size());
  return 0;
}
