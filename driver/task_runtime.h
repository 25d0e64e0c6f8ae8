// The client runtime as the task driver sees it, behind one narrow seam.
//
// The driver reaches the runtime for its start, the init data, the client's
// status record, progress reports, checkpoint timing and the graphics
// status through TASK_RUNTIME (the ends of the task go through TASK_END).
// It is also the VM control object's view of the runtime
// (HYPERVISOR_RUNTIME): the init data and the client's quit wish.
// The real implementation calls the quarn_* functions; tests give the
// driver a fake with a status record of its own, so that a checkpoint can
// fall due or a report be refused on the test's say.
//
// Threads: main thread only; the status record is also written by the
// runtime's timer thread.
#pragma once

#include "hypervisor/hypervisor_runtime.h"

struct RUNTIME_STATUS;
struct TASK_INIT_DATA;

struct TASK_RUNTIME : HYPERVISOR_RUNTIME {
  // Sets up diagnostics (standard error appended to stderr.txt, crash
  // handler) and starts the runtime with hyperwarden's options.
  virtual void start() = 0;
  // True when no client is attached.
  virtual bool running_standalone() = 0;
  // Re-reads init_data.xml (a failure leaves what the runtime had) and
  // copies the runtime's init data into data.
  virtual void reload_init_data(TASK_INIT_DATA& data) = 0;
  // Copies the runtime's init data into data, without re-reading it.
  void copy_init_data(TASK_INIT_DATA& data) override = 0;
  // The client's requests, kept by the runtime's timer thread.
  virtual RUNTIME_STATUS& status() = 0;
  // No heartbeat, or a quit request, in status().
  bool quit_requested() override;
  // Status message to the client: 0 when placed (or standalone), -103 when
  // the client has not yet taken the previous one.
  virtual int report_progress(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                              int vm_process_id = 0, double bytes_sent = 0,
                              double bytes_received = 0) = 0;
  // True when the runtime asks for a checkpoint now.
  virtual bool checkpoint_due() = 0;
  // A checkpoint was recorded; the runtime restarts its countdown.
  virtual void checkpoint_done() = 0;
  // Writes the graphics status file for a project's graphics program.
  virtual void publish_graphics_status(double cpu_time, double elapsed_time,
                                       double fraction_done) = 0;
};

// The real runtime (process-wide).
class QUARN_RUNTIME final : public TASK_RUNTIME {
 public:
  void start() override;
  bool running_standalone() override;
  void reload_init_data(TASK_INIT_DATA& data) override;
  void copy_init_data(TASK_INIT_DATA& data) override;
  RUNTIME_STATUS& status() override;
  int report_progress(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                      int vm_process_id, double bytes_sent, double bytes_received) override;
  bool checkpoint_due() override;
  void checkpoint_done() override;
  void publish_graphics_status(double cpu_time, double elapsed_time, double fraction_done) override;
};
