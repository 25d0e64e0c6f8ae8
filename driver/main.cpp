// hyperwarden's entry point: builds the real objects (the VBoxManage VM
// control object, the client runtime, the clock and the runtime's ends of
// the task) and hands them to the task driver.
#include "hypervisor/vbox_vm.h"
#include "lib/clock.h"
#include "driver/task_driver.h"
#include "driver/task_end.h"
#include "driver/task_runtime.h"

int main(int argc, char** argv) {
  QUARN_RUNTIME runtime;
  vboxmanage::VBOX_VM vm(nullptr, nullptr, &runtime);
  RUNTIME_TASK_END end;
  return run_task(argc, argv, vm, runtime, real_clock(), end);
}
