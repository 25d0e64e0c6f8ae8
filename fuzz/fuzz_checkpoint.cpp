// Fuzz target: the checkpoint file parser (vbox_checkpoint.xml into
// VBOX_CHECKPOINT), read from a FILE as a restarted task reads it.
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "task/checkpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VBOX_CHECKPOINT checkpoint;
  fuzz_parse_document(data, size, checkpoint);
  return 0;
}
