// Fuzz target: the job description parser (vbox_job.xml into VBOX_JOB),
// read from a FILE as the task reads the slot's file. However large the
// ranges it asks for, a job never holds more rules than the cap, and a job
// read whole without a refusal names only files beneath shared/.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "task/job_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VBOX_JOB job;
  int result = fuzz_parse_document(data, size, job);
  FUZZ_CHECK(job.port_forwards.size() <= static_cast<size_t>(MAX_FORWARDED_PORTS));
  if (result == 0) {
    FUZZ_CHECK(job.completion_trigger_file.empty() ||
               !shared_name_problem(job.completion_trigger_file));
    for (const std::string& name : job.trickle_trigger_files)
      FUZZ_CHECK(!shared_name_problem(name));
    for (const std::string& name : job.copy_to_shared) FUZZ_CHECK(!shared_name_problem(name));
  }
  return 0;
}
