// What the reliability scenarios need beyond one end-to-end run: the task
// log of one run among several in the same slot, hyperwarden's own process
// (to kill it where a crash would), the checkpoint file as a restart reads
// it, a disk image time that keeps the first checkpoint of a run close, and
// small file-system helpers for hostile guests and full disks.
//
// Threads: the test's thread, except where a function says otherwise.
#pragma once

#include <csignal>

#include <sys/types.h>

#include <optional>
#include <string>

#include "tests/e2e/e2e_task.h"

// The four values of vbox_checkpoint.xml, when it is a complete document
// (its end tag and every element present).
struct CHECKPOINT_VALUES {
  double elapsed_time = 0;
  double cpu_time = 0;
  int webapi_port = 0;
  int remote_desktop_port = 0;
};
// nullopt when the file is missing or not complete.
std::optional<CHECKPOINT_VALUES> read_checkpoint_file(const E2E_TASK& task);

// The length of the task log (stderr.txt) now: where a run started next
// begins to write. 0 when there is none yet.
size_t task_log_size(const E2E_TASK& task);
// The task log from offset on.
std::string task_log_since(const E2E_TASK& task, size_t offset);
// Waits until the task log after offset holds part. False after timeout
// seconds, or soon after the task's process has gone without writing it.
bool wait_for_log_since(const E2E_TASK& task, size_t offset, const std::string& part,
                        double timeout);

// The process id of hyperwarden running in the task's slot, or -1.
pid_t find_task_process(const E2E_TASK& task);
// Sends that process a signal: SIGKILL, as a kill of the host program
// would end it, or a fatal signal its crash handler catches (SIGSEGV);
// false when none was running.
bool kill_task_process(const E2E_TASK& task, int signal_number = SIGKILL);

// Gives the disk image a modification time with which the checkpoint
// offset that hyperwarden draws at start-up (seeded with the current second
// times that time) is at most max_offset seconds, for a start in this
// second or the next. Call it right before starting a run; without a disk
// image it does nothing.
void make_checkpoint_offset_short(const E2E_TASK& task, int max_offset = 1);
// The offset a run logged, or -1 when its log has no such line.
int logged_checkpoint_offset(const std::string& log);

// How many runs of sub_command carry action among their arguments.
int count_action(const TASK_RESULT& result, const std::string& sub_command,
                 const std::string& action);

// The largest elapsed time the run sent in its elapsed-time trickles
// (hyperwarden started with --trickle), -1 without any.
double largest_trickled_elapsed(const TASK_RESULT& result);

// Turns off the leak check at exit of every process the test starts from
// now on (the simulator, hyperwarden, VBoxManage) under AddressSanitizer,
// for as long as it lives. Scenarios that kill processes in the middle of
// whatever they do, that check included, use it: the check then only
// reports that it could not stop a thread. Leaks are the other scenarios'
// business.
class NO_LEAK_CHECK_IN_CHILDREN {
 public:
  NO_LEAK_CHECK_IN_CHILDREN();
  ~NO_LEAK_CHECK_IN_CHILDREN();
  NO_LEAK_CHECK_IN_CHILDREN(const NO_LEAK_CHECK_IN_CHILDREN&) = delete;
  NO_LEAK_CHECK_IN_CHILDREN& operator=(const NO_LEAK_CHECK_IN_CHILDREN&) = delete;

 private:
  std::string saved_;
  bool had_ = false;
};

// A tmpfs of size_kib mounted on directory (made if missing) for as long as
// the object lives; mounted() is false (with the reason in why()) where the
// test may not mount, for instance without root or in a container that
// forbids it.
class SMALL_FILESYSTEM {
 public:
  SMALL_FILESYSTEM(const std::string& directory, unsigned size_kib);
  ~SMALL_FILESYSTEM();
  SMALL_FILESYSTEM(const SMALL_FILESYSTEM&) = delete;
  SMALL_FILESYSTEM& operator=(const SMALL_FILESYSTEM&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  // Fills the file system with one file (name in it) until no byte is left.
  void fill(const std::string& name) const;

 private:
  std::string directory_;
  bool mounted_ = false;
  std::string why_;
};
