// The classes of start and build failures: one table of what VirtualBox
// prints or logs when a machine cannot be created, configured or started,
// sorted by what the text says about where the fault lies.
//
// - A host condition (hardware virtualisation taken, disabled or missing,
//   the host short of memory, the kernel side missing or not matching the
//   installation, the service unreachable) is the volunteer's host, not the
//   task: the task exits temporarily with an explanation of what to do.
// - The task's own error (its disk image missing or not a disk, an OS type
//   or a memory size VirtualBox refuses) would fail on every host: the task
//   finishes at once.
// - Anything the table does not know is neither: the task exits
//   temporarily, counted, and finishes after UNKNOWN_FAILURE_BUDGET such
//   exits in a row for the same failure.
//
// A newly captured output is one row here.
//
// Threads: reentrant; the table is constant.
#pragma once

#include <string>

enum class FAILURE_ID {
  HWVIRT_DISABLED,
  HWVIRT_UNSUPPORTED,
  HWVIRT_IN_USE,
  HOST_OUT_OF_MEMORY,
  KERNEL_DRIVER_MISMATCH,
  KERNEL_DRIVER_NOT_ACCESSIBLE,
  KERNEL_DRIVER_ABSENT,
  VM_PROCESS_DIED,
  SERVICE_UNREACHABLE,
  DISK_IMAGE,
  OS_TYPE,
  MEMORY_SIZE,
};

enum class FAILURE_KIND { HOST_CONDITION, TASK_ERROR };

// Where a row's texts are looked for.
enum class FAILURE_SOURCE {
  ANYWHERE,        // the failed command's output or VirtualBox's lines of the VM log
  COMMAND_OUTPUT,  // the failed command's output only: a VM log has benign lines
                   // with the same words (a file not found while probing)
};

struct FAILURE_CLASS {
  FAILURE_ID id;
  const char* name;  // short name for the log, "hwvirt-in-use"
  FAILURE_KIND kind;
  FAILURE_SOURCE source;
  const char* const* texts;  // null-terminated; any one of them identifies the class
  const char* reason;        // the temporary exit's reason (host conditions)
  const char* explanation;   // logged on the lines after the time prefix
  const char* advice;        // what the volunteer can do, logged after it; "" for none
};

// The first row, in table order, one of whose texts occurs: in
// command_output, or (for rows that look anywhere) in vm_log_lines, which
// must hold only VirtualBox's own lines of the VM log, never the guest's.
// Null for a failure the table does not know.
const FAILURE_CLASS* classify_failure(const std::string& vm_log_lines,
                                      const std::string& command_output);

// Whether the texts of one row occur (as classify_failure reads them),
// whatever the rows before it say: the recognisers of single conditions.
bool shows_failure(FAILURE_ID id, const std::string& vm_log_lines,
                   const std::string& command_output);

// The line (without its line feed) that gave row its class: the first line
// of command_output, or else of vm_log_lines when the row looks anywhere,
// with one of its texts; "" when none has.
std::string failure_evidence(const FAILURE_CLASS& row, const std::string& vm_log_lines,
                             const std::string& command_output);

// The row of an id.
const FAILURE_CLASS& failure_class(FAILURE_ID id);

// Temporary exits in a row for the same unknown failure before the next one
// finishes the task.
inline constexpr int UNKNOWN_FAILURE_BUDGET = 3;

// The delay asked of the client after the n-th (1-based) temporary exit in
// a row for the same unknown failure: 10 minutes, 1 hour, 6 hours.
int unknown_failure_delay(int exit_number);
