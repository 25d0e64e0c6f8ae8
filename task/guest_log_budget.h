// The task's budget for the text the guest chooses in the task log: its
// "Guest Log:" lines, its completion and temporary-exit messages and the
// warnings about files it put in the way (links, FIFOs...). The task log
// (stderr.txt) is appended to by every run of the task, so the budget is
// the task's, not one run's: what the runs spent is kept in the checkpoint
// file, and a guest that floods the log and asks for a restart again and
// again finds it spent. Once it is, such text is left out (the VM log keeps
// the guest's lines) and hyperwarden's own short notes say so.
//
// The checkpoint file records the budget ahead of its use, a step at a
// time: before a byte beyond the recorded amount is logged, the next step
// is recorded. A run killed at any moment has spent at most what the file
// says, so no restart pattern gets past the budget; what a run recorded and
// did not use (less than a step) is lost to it.
//
// Threads: main thread only.
#pragma once

#include <cstddef>

struct VBOX_CHECKPOINT;

class GUEST_LOG_BUDGET {
 public:
  // The budget of one task, over all its runs.
  static constexpr size_t TASK_LIMIT = 1024 * 1024;
  // How much of it one write of the checkpoint file records.
  static constexpr size_t RECORD_STEP = 16 * 1024;

  explicit GUEST_LOG_BUDGET(size_t limit = TASK_LIMIT) : limit_(limit) {}

  // From now on the budget is recorded in checkpoint (which must outlive
  // it), and what earlier runs recorded there counts as spent.
  void keep_in(VBOX_CHECKPOINT& checkpoint);
  // Takes bytes of guest-chosen text that is about to be logged: true when
  // they fit what is left (they are then counted, and recorded first when
  // needed), false when they do not (nothing is counted).
  bool spend(size_t bytes);
  size_t spent() const { return spent_; }
  size_t limit() const { return limit_; }

 private:
  size_t limit_;
  size_t spent_ = 0;
  VBOX_CHECKPOINT* checkpoint_ = nullptr;
};

// The process's budget, which every writer of guest-chosen text draws on.
GUEST_LOG_BUDGET& guest_log_budget();
