// hyperwarden's command line: five options read with the C library's
// plain conversions.
#include "driver/command_line.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "lib/untrusted_text.h"
#include "task/wrapper_log.h"

namespace {

// True when argv[*position] is name and a value follows it; the position
// then moves onto the value.
bool take_valued_option(int argc, const char* const* argv, int* position, const char* name) {
  if (std::strcmp(argv[*position], name) != 0 || *position + 1 >= argc) return false;
  ++*position;
  return true;
}

// Every value counts from 0 up: a negative one (a trickle on every pass, a
// CPU count of "-2") or one that is no finite number ("nan", "inf") is a
// mistake in the client's arguments. It is logged and the option is left as
// if it had not been given.
template <typename VALUE>
void take_non_negative(const char* name, const char* text, VALUE value, VALUE& field) {
  if (!(value >= 0) || !std::isfinite(static_cast<double>(value))) {
    wrapper_log(
        "WARNING: Value '%s' of %s is not a number of 0 or more; going on as without the "
        "option.",
        escape_untrusted(text).c_str(), name);
    field = 0;
    return;
  }
  field = value;
}

}  // namespace

COMMAND_LINE parse_command_line(int argc, const char* const* argv) {
  COMMAND_LINE options;
  for (int i = 1; i < argc; ++i) {
    if (take_valued_option(argc, argv, &i, "--trickle")) {
      take_non_negative("--trickle", argv[i], std::atof(argv[i]), options.trickle_interval);
    }
    if (take_valued_option(argc, argv, &i, "--nthreads")) {
      take_non_negative("--nthreads", argv[i], std::atof(argv[i]), options.requested_cpus);
    }
    if (take_valued_option(argc, argv, &i, "--memory_size_mb")) {
      take_non_negative("--memory_size_mb", argv[i], std::atof(argv[i]),
                        options.requested_memory_mb);
    }
    if (take_valued_option(argc, argv, &i, "--vmimage")) {
      take_non_negative("--vmimage", argv[i], std::atoi(argv[i]), options.vm_image_index);
    }
    if (std::strcmp(argv[i], "--register_only") == 0) {
      options.register_only = true;
    }
  }
  return options;
}
