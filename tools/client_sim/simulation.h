// One whole run of the simulator: prepare the slot, create the segment,
// start the task, play the client until the task ends (or the time limit
// or an interruption ends it), then report and clean up, leaving no
// segment, process or lock file behind.
//
// Threads: the main thread; installs handlers for SIGINT, SIGTERM and
// SIGHUP (which end the run) and ignores SIGPIPE.
#pragma once

#include "tools/client_sim/sim_options.h"

// Runs the task under options. Returns the SIM_EXIT_CODE of its outcome.
int run_simulation(const SIM_OPTIONS& options);
