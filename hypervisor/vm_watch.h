// The watch on a running machine between two asks of VirtualBox: its VM
// log, read as it grows (hypervisor/vm_log_states.h), and its VM process,
// whose end is seen at once. It only tells that something happened; the
// caller asks VirtualBox before it acts.
//
// The real watch: inotify on the machine's Logs folder (the folder, since
// every power-up renames VBox.log to VBox.log.1 and begins a new file),
// falling back to one stat of the log a pass; pidfd_open on the process id
// (Linux 5.3 and later), falling back to one look at /proc a pass. Tests of
// the supervision loop use a fake (tests/support/fake_vm_watch.h).
//
// Threads: the task driver's main thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

// What happened since the last look.
struct VM_WATCH_NEWS {
  int state_lines = 0;         // state lines the log gained
  bool log_replaced = false;   // a new VBox.log took the place of the one read
  bool log_skipped = false;    // more was written than one look reads: lines may be missed
  bool process_ended = false;  // the VM process watched is gone
};

class VM_WATCH {
 public:
  virtual ~VM_WATCH() = default;
  // Reads the log as it is now (log_folder/VBox.log) and begins to watch it
  // and the process. Empty when the watch works; otherwise why it cannot
  // (no process id, no state line in the log, no log). notes gets one text
  // for each part that fell back to its look once a pass.
  virtual std::string start(const std::string& log_folder, int process_id,
                            std::vector<std::string>& notes) = 0;
  // What happened since start or the last call; never waits.
  virtual VM_WATCH_NEWS take_news() = 0;
};

// The real watch.
std::unique_ptr<VM_WATCH> make_vm_watch();
