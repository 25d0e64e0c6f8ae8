// A watch on the machine for tests of the supervision loop: it reports what
// the test says the VM log and the VM process showed, and records how it
// was started and looked at.
//
//   auto watch = std::make_shared<FAKE_VM_WATCH>();
//   run.state_watch.watch = watch;
//   watch->pending.state_lines = 3;   // the next look sees three state lines
//
// Threads: the test's thread only.
#pragma once

#include <string>
#include <vector>

#include "hypervisor/vm_watch.h"

class FAKE_VM_WATCH : public VM_WATCH {
 public:
  // --- what the test sets ---
  std::string refusal;             // start's answer: empty = the watch works
  std::vector<std::string> notes;  // the parts that fell back, as start reports them
  VM_WATCH_NEWS pending;           // what the next look reports; cleared by it

  // --- what the test reads ---
  std::string started_folder;
  int started_process_id = -1;
  int starts = 0;
  int looks = 0;

  std::string start(const std::string& log_folder, int process_id,
                    std::vector<std::string>& start_notes) override {
    ++starts;
    started_folder = log_folder;
    started_process_id = process_id;
    start_notes = notes;
    return refusal;
  }
  VM_WATCH_NEWS take_news() override {
    ++looks;
    VM_WATCH_NEWS news = pending;
    pending = VM_WATCH_NEWS{};
    return news;
  }
};
