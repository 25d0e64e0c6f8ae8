// hyperwarden's command line: five options read with the C library's
// plain conversions.
#include "driver/command_line.h"

#include <cstdlib>
#include <cstring>

namespace {

// True when argv[*position] is name and a value follows it; the position
// then moves onto the value.
bool take_valued_option(int argc, const char* const* argv, int* position, const char* name) {
  if (std::strcmp(argv[*position], name) != 0 || *position + 1 >= argc) return false;
  ++*position;
  return true;
}

}  // namespace

COMMAND_LINE parse_command_line(int argc, const char* const* argv) {
  COMMAND_LINE options;
  for (int i = 1; i < argc; ++i) {
    if (take_valued_option(argc, argv, &i, "--trickle")) {
      options.trickle_interval = std::atof(argv[i]);
    }
    if (take_valued_option(argc, argv, &i, "--nthreads")) {
      options.requested_cpus = std::atof(argv[i]);
    }
    if (take_valued_option(argc, argv, &i, "--memory_size_mb")) {
      options.requested_memory_mb = std::atof(argv[i]);
    }
    if (take_valued_option(argc, argv, &i, "--vmimage")) {
      options.vm_image_index = std::atoi(argv[i]);
    }
    if (std::strcmp(argv[i], "--register_only") == 0) {
      options.register_only = true;
    }
  }
  return options;
}
