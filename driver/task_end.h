// The ends of the task, behind one narrow seam.
//
// Every way the task ends (finished with a status, or handed back to the
// client to be restarted later) is one call on TASK_END. The real
// implementation calls the client runtime, whose exit calls end the
// process; a test gives the driver a fake that records the call and
// returns, and the driver code then returns from whatever it was doing, so
// that every end can be examined in-process.
//
// Threads: main thread only.
#pragma once

#include <string>

struct TASK_END {
  virtual ~TASK_END() = default;
  // The task finished with status (quarn_finish).
  virtual void finish(int status) = 0;
  // The task finished with status and a message for the client, shown to
  // the user when notice is set (quarn_finish_with_notice).
  virtual void finish_with_notice(int status, const std::string& message, bool notice) = 0;
  // The client is to restart the task after delay seconds; reason null
  // means none (quarn_exit_temporarily).
  virtual void exit_temporarily(int delay, const char* reason, bool notice) = 0;
};

// When status is a VirtualBox result code (a large negative number, such
// as -2135228411), logs it in hexadecimal with its name beside the
// decimal: "NOTE: Finish status -2135228411 is VirtualBox's result code
// 0x80BB0005 VBOX_E_IPRT_ERROR." Nothing for other statuses. The real
// finishes call it before the runtime's "called quarn_finish" line.
void log_finish_status(int status);

// Exit status of the process when the temporary-exit file cannot be
// written: the client then sees a failed task instead of one that ended
// without saying why.
inline constexpr int TEMPORARY_EXIT_FAILED_STATUS = 1;

// The real ends through the client runtime. None of its calls returns:
// when quarn_exit_temporarily cannot write its file, the process ends with
// TEMPORARY_EXIT_FAILED_STATUS after a log line that says why.
class RUNTIME_TASK_END final : public TASK_END {
 public:
  void finish(int status) override;
  void finish_with_notice(int status, const std::string& message, bool notice) override;
  void exit_temporarily(int delay, const char* reason, bool notice) override;
};
