// The client runtime as the hypervisor layer sees it: the two things the
// VM control object asks of the client, behind one narrow seam.
//
// VBOX_BASE reads the task's init data (the slot number for the log and
// the machine's name, the project directory for the scratch folder and a
// sandboxed VirtualBox home, the host's processor features and the
// client's version for the acceleration rule) and, just before it starts
// the machine, whether the client still wants the task to run. The program
// hands it the real client runtime (the driver's TASK_RUNTIME is one);
// tests hand it FAKE_HYPERVISOR_RUNTIME with values of their own.
//
// Threads: main thread only; quit_requested reads flags the runtime's timer
// thread writes.
#pragma once

struct TASK_INIT_DATA;

struct HYPERVISOR_RUNTIME {
  virtual ~HYPERVISOR_RUNTIME() = default;
  // Copies the runtime's init data into data, without re-reading it.
  virtual void copy_init_data(TASK_INIT_DATA& data) = 0;
  // The client stopped answering (no heartbeat) or asked the task to quit.
  virtual bool quit_requested() = 0;
};
