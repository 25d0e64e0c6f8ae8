// A HYPERVISOR_RUNTIME for tests of the VM control object: an init data
// record and the client's quit wish, both set by the test.
//
//   FAKE_HYPERVISOR_RUNTIME runtime;
//   runtime.init_data.slot = 3;
//   runtime.quit = true;
//   vboxmanage::VBOX_VM vm(&runner, &clock, &runtime);
//
// Threads: the test's thread only.
#pragma once

#include "hypervisor/hypervisor_runtime.h"
#include "runtime/init_data.h"

class FAKE_HYPERVISOR_RUNTIME : public HYPERVISOR_RUNTIME {
 public:
  TASK_INIT_DATA init_data;  // what copy_init_data hands out
  bool quit = false;         // what quit_requested answers

  void copy_init_data(TASK_INIT_DATA& data) override { data = init_data; }
  bool quit_requested() override { return quit; }
};
