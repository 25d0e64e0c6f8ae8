// The task's budget for guest-chosen text in the task log, recorded in the
// checkpoint file ahead of its use.
#include "task/guest_log_budget.h"

#include <algorithm>

#include "task/checkpoint.h"

void GUEST_LOG_BUDGET::keep_in(VBOX_CHECKPOINT& checkpoint) {
  checkpoint_ = &checkpoint;
  const unsigned long long recorded =
      std::min<unsigned long long>(checkpoint.guest_log_bytes, limit_);
  spent_ = std::max(spent_, static_cast<size_t>(recorded));
  if (checkpoint.guest_log_bytes < spent_) checkpoint.guest_log_bytes = spent_;
}

bool GUEST_LOG_BUDGET::spend(size_t bytes) {
  if (bytes > limit_ - spent_) return false;
  const size_t needed = spent_ + bytes;
  if (checkpoint_ && needed > checkpoint_->guest_log_bytes) {
    checkpoint_->guest_log_bytes = std::min(limit_, std::max(needed, spent_ + RECORD_STEP));
    checkpoint_->write_before_bring_up();
  }
  spent_ = needed;
  return true;
}

GUEST_LOG_BUDGET& guest_log_budget() {
  static GUEST_LOG_BUDGET budget;
  return budget;
}
