// A TASK_RUNTIME for tests of the task driver: a status record of its own
// that the test sets, an init data record the test fills, progress reports
// recorded (and refused on request), and checkpoints that fall due when the
// test says.
//
//   FAKE_TASK_RUNTIME runtime;
//   runtime.status().suspended = 1;
//   runtime.checkpoint_is_due = true;
//   runtime.init_data.global_prefs.cpu_usage_limit = 50;
//
// Threads: the test's thread only.
#pragma once

#include <vector>

#include "runtime/init_data.h"
#include "runtime/runtime.h"
#include "driver/task_runtime.h"

class FAKE_TASK_RUNTIME : public TASK_RUNTIME {
 public:
  struct PROGRESS {
    double cpu_time;
    double checkpoint_cpu_time;
    double fraction_done;
    int vm_process_id;
    double bytes_sent;
    double bytes_received;
  };

  // What the test sets.
  TASK_INIT_DATA init_data;  // what copy_init_data and reload_init_data hand out
  bool standalone = false;
  bool checkpoint_is_due = false;  // cleared by checkpoint_done, as the runtime does
  int refuse_reports = 0;          // the next this many reports return -103

  // What the test reads.
  int starts = 0;
  int reloads = 0;
  int checkpoints_done = 0;
  int graphics_published = 0;
  std::vector<PROGRESS> reports;

  void start() override { ++starts; }
  bool running_standalone() override { return standalone; }
  void reload_init_data(TASK_INIT_DATA& data) override {
    ++reloads;
    data = init_data;
  }
  void copy_init_data(TASK_INIT_DATA& data) override { data = init_data; }
  RUNTIME_STATUS& status() override { return status_; }
  int report_progress(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                      int vm_process_id, double bytes_sent, double bytes_received) override {
    if (refuse_reports > 0) {
      --refuse_reports;
      return -103;
    }
    reports.push_back(
        {cpu_time, checkpoint_cpu_time, fraction_done, vm_process_id, bytes_sent, bytes_received});
    return 0;
  }
  bool checkpoint_due() override { return checkpoint_is_due; }
  void checkpoint_done() override {
    ++checkpoints_done;
    checkpoint_is_due = false;
  }
  void publish_graphics_status(double, double, double) override { ++graphics_published; }

 private:
  RUNTIME_STATUS status_;
};
