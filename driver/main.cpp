// hyperwarden's entry point: builds the real objects (the VBoxManage VM
// control object, the client runtime, the clock and the runtime's ends of
// the task) and hands them to the task driver.
#include "hypervisor/vbox_vm.h"
#include "lib/clock.h"
#include "driver/task_driver.h"
#include "driver/task_end.h"
#include "driver/task_runtime.h"
#include "driver/program_version.h"

#include <cstdio>
#include <cstring>

namespace {

const char USAGE[] =
    "usage: hyperwarden [--trickle SECONDS] [--nthreads COUNT] [--memory_size_mb MB]\n"
    "                   [--vmimage N] [--register_only]\n"
    "\n"
    "Runs the VirtualBox machine that vbox_job.xml in the current directory describes,\n"
    "as one task of the QUARN client. The client starts it in a task's slot directory;\n"
    "it is not normally run by hand (quarn_client_sim plays the client for a local\n"
    "run). See man hyperwarden, job-file.md and log-reading.md.\n";

}  // namespace

int main(int argc, char** argv) {
  // For a person at a terminal: answered before anything is opened or
  // written, so that no stderr.txt, trace or exit file is left behind.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(USAGE, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("hyperwarden %d.%d.%d\n", VERSION_MAJOR, VERSION_MINOR, VERSION_RELEASE);
    return 0;
  }
  QUARN_RUNTIME runtime;
  vboxmanage::VBOX_VM vm(nullptr, nullptr, &runtime);
  RUNTIME_TASK_END end;
  return run_task(argc, argv, vm, runtime, real_clock(), end);
}
