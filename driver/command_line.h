// hyperwarden's command line.
//
// The client passes a handful of options that tune one run of the task:
// the period of the elapsed-time trickle, the CPU count and memory size of
// the machine, the numbered disk image to use, and a register-only mode
// for preparing a machine without starting it.
//
// Threads: any; no shared state.
#pragma once

struct COMMAND_LINE {
  double trickle_interval = 0;     // --trickle: seconds between elapsed-time trickles; 0 = off
  double requested_cpus = 0;       // --nthreads
  double requested_memory_mb = 0;  // --memory_size_mb
  int vm_image_index = 0;          // --vmimage: selects vm_image_<n>.vdi
  bool register_only = false;      // --register_only: stop after registration
};

// Reads argv[1] to argv[argc - 1]. At each position the argument is
// compared, in turn, with --trickle, --nthreads, --memory_size_mb,
// --vmimage and --register_only; an option that takes a value moves the
// position onto its value, and the options still to be compared are then
// compared with that value. Unknown arguments are ignored; values that are
// not numbers give 0; an option that needs a value but comes last is
// ignored. A negative value, or one that is no finite number, is refused
// with a WARNING line and leaves its field at 0, as without the option.
COMMAND_LINE parse_command_line(int argc, const char* const* argv);
