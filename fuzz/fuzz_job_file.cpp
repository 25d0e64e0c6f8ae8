// Fuzz target: the job description parser (vbox_job.xml into VBOX_JOB),
// read from a FILE as the task reads the slot's file.
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "task/job_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VBOX_JOB job;
  fuzz_parse_document(data, size, job);
  return 0;
}
