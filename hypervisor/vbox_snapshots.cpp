// Snapshots as checkpoints, and the screenshot that goes into the task log
// when a task fails.
//
// Snapshots are named "quarn_" and the task's elapsed seconds; nothing reads
// the name back, since they are found and deleted by UUID.
//
// Threads: main thread only.
#include <cmath>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "hypervisor/call_deadlines.h"
#include "hypervisor/vbox_vm.h"
#include "hypervisor/vboxmanage_output.h"
#include "hypervisor/vboxmanage_runner.h"
#include "lib/base64.h"
#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "lib/md5.h"
#include "lib/untrusted_text.h"
#include "task/wrapper_log.h"

namespace {

// Builds VBoxManage command lines for snapshots and screenshots, hands them to run_vboxmanage, and
// writes a captured picture to stderr. Zero means done or nothing to do; other results go back to
// the caller. Taking and restoring do nothing while disable_automatic_checkpoints is set, but
// pruning does not look at it. The capture and the logging of a screenshot share only this file
// name in the slot directory, so the capture has to come first.
const char SCREENSHOT_FILE[] = "vbox_screenshot.png";

// The name suffix: whole elapsed seconds (0 for a value that is not a
// finite, non-negative number).
std::string snapshot_name(double elapsed_seconds) {
  long long seconds = 0;
  // The upper bound keeps the cast defined: long long ends near 9.22e18, and converting a larger
  // double is undefined. The cast drops the fraction, so 3725.9 gives "quarn_3725".
  if (std::isfinite(elapsed_seconds) && elapsed_seconds > 0 && elapsed_seconds < 9e18) {
    seconds = static_cast<long long>(elapsed_seconds);
  }
  return "quarn_" + std::to_string(seconds);
}

}  // namespace

namespace vboxmanage {

int VBOX_VM::take_snapshot(double elapsed_seconds) {
  if (disable_automatic_checkpoints) return 0;
  wrapper_log("Creating new snapshot for VM.");
  std::string command =
      "snapshot " + quote_value(target_vm) + " take " + snapshot_name(elapsed_seconds) + " ";
  std::string output;
  const int retval =
      run_vboxmanage(command, output, "create new snapshot", true, true, SAVE_DEADLINE, true);
  if (retval) return retval;
  wrapper_log("Checkpoint completed.");
  return 0;
}

// The command runs with its own failure logging off, because a failure may only mean that there is
// no snapshot. The output is examined first, and log_command_failure is called for the other
// failures.
int VBOX_VM::restore_current_snapshot() {
  if (disable_automatic_checkpoints) return 0;
  wrapper_log("Restore from previously saved snapshot.");
  std::string command = "snapshot " + quote_value(target_vm) + " restorecurrent ";
  std::string output;
  const int retval = run_vboxmanage(command, output, "restore current snapshot", false, false,
                                    RESTORE_DEADLINE, true);
  if (retval && snapshot_list_is_empty(retval, output)) {
    wrapper_log("NOTE: The machine has no snapshot to restore; it starts from its disk.");
    return 0;
  }
  if (retval) {
    log_command_failure("restore current snapshot", retval, command, output);
    return retval;
  }
  wrapper_log("Restore completed.");
  return 0;
}

// Lists the machine's snapshots, lets snapshots_to_delete choose from that output, and deletes the
// chosen ones one by one. A failed listing or deletion is still returned when delete_active keeps
// it out of the log.
int VBOX_VM::prune_snapshots(bool delete_active) {
  // During the final removal (delete_active) failures are silent.
  const bool log_failure = !delete_active;
  std::string command = "snapshot " + quote_value(target_vm) + " list ";
  std::string output;
  int retval = run_vboxmanage(command, output, "enumerate snapshot(s)", false, false,
                              LISTING_DEADLINE, true);
  // No snapshots is an empty list, not a failure.
  if (retval && snapshot_list_is_empty(retval, output)) return 0;
  if (retval) {
    if (log_failure) log_command_failure("enumerate snapshot(s)", retval, command, output);
    return retval;
  }

  // The range is evaluated once, before the first deletion, so the body can reuse command and
  // output. The first failed deletion ends the loop and leaves the remaining snapshots in place.
  for (const std::string& uuid : snapshots_to_delete(output, delete_active)) {
    wrapper_log("Deleting stale snapshot.");
    command = "snapshot " + quote_value(target_vm) + " delete " + quote_value(uuid) + " ";
    retval = run_vboxmanage(command, output, "delete stale snapshot", log_failure, false,
                            SNAPSHOT_DELETE_DEADLINE, true);
    if (retval) return retval;
  }
  return 0;
}

int VBOX_VM::take_screenshot() {
  // A release without the screenshot command counts as success, and no file is written.
  if (!release().takes_screenshots()) return 0;
  std::string slot_dir;
  get_slot_directory(slot_dir);
  wrapper_log("Capturing screenshot.");
  std::string command = "controlvm " + quote_value(target_vm) + " screenshotpng " +
                        quote_path(slot_dir + "/" + SCREENSHOT_FILE);
  std::string output;
  const int retval =
      run_vboxmanage(command, output, "capture screenshot", true, true, LISTING_DEADLINE, true);
  if (retval) return retval;
  wrapper_log("Screenshot completed.");
  return 0;
}

}  // namespace vboxmanage

// Takes no picture itself: it reads the file take_screenshot writes in the slot directory, and a
// missing file is a success with nothing logged.
int VBOX_BASE::log_screenshot() {
  std::string path;
  get_slot_directory(path);
  path += "/";
  path += SCREENSHOT_FILE;
  if (!file_exists(path.c_str())) return 0;

  // Room for 32 hexadecimal digits and the terminator. md5_file also supplies the size, which
  // decides below between naming the picture and copying it.
  char digest[33];
  double size = 0;
  int retval = md5_file(path.c_str(), digest, size);
  if (retval) return retval;
  // The guest chose the screen's size: a large picture is named, not
  // copied.
  if (size > SCREENSHOT_LOG_LIMIT) {
    fprintf(stderr,
            "\nScreen Shot Information (PNG of %.0f bytes, over the %.0f put into this log):\n"
            "MD5 Signature: %s\nFile: %s\n\n",
            size, SCREENSHOT_LOG_LIMIT, digest, escape_untrusted(path).c_str());
    return 0;
  }

  std::vector<unsigned char> buffer;
  try {
    // The size was checked against SCREENSHOT_LOG_LIMIT above, so this allocation is bounded.
    // Either exception becomes ERR_MALLOC instead of leaving the function.
    buffer.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    wrapper_log("Failed to allocate buffer for screenshot image dump.");
    return ERR_MALLOC;
  } catch (const std::length_error&) {
    wrapper_log("Failed to allocate buffer for screenshot image dump.");
    return ERR_MALLOC;
  }

  FILE* file = fopen_retry(path.c_str(), "rb");
  if (!file) {
    wrapper_log("Failed to open screenshot image file. (%s)", path.c_str());
    return ERR_FOPEN;
  }
  // An empty vector may have a null data pointer, so fread is skipped for an empty file.
  const size_t got = buffer.empty() ? 0 : fread(buffer.data(), 1, buffer.size(), file);
  // A short read is logged but does not stop the dump: only the bytes that arrived are encoded,
  // while the digest comes from the earlier md5_file pass.
  if (got < buffer.size()) wrapper_log("Failed to read screenshot image file into buffer.");
  const std::string encoded = base64_encode(buffer.data(), got);
  fclose(file);

  fprintf(stderr,
          "\nScreen Shot Information (Base64 Encoded PNG):\nMD5 Signature: %s\nData: %s\n\n",
          digest, encoded.c_str());
  return 0;
}
