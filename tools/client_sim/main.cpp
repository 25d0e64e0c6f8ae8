// quarn_client_sim: plays the QUARN client for one task, for tests and for
// project teams who want to run a task without a client. See --help.
#include <cstdio>
#include <string>

#include "tools/client_sim/sim_options.h"
#include "tools/client_sim/simulation.h"

int main(int argc, char** argv) {
  SIM_OPTIONS options;
  std::string error;
  if (!parse_sim_options(argc, argv, options, error)) {
    fprintf(stderr, "quarn_client_sim: %s\n", error.c_str());
    return SIM_USAGE;
  }
  if (options.show_help) {
    fputs(sim_help_text().c_str(), stdout);
    return 0;
  }
  return run_simulation(options);
}
