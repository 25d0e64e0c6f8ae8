// The checkpoint file: what the task driver carries across a restart of the
// task, in vbox_checkpoint.xml of the slot directory (the current
// directory). The VM's own state lives in VirtualBox snapshots; this file
// holds the elapsed run time, the CPU time used so far and the two host
// ports forwarded to the guest's web application and remote desktop; once
// a snapshot was taken, that there is one to restore; and once the task
// has finished, its status, written before the clean-up removes the
// machine, so that a start after a kill during the clean-up finishes with
// it instead of bringing up a machine that is gone.
//
// The file is replaced atomically: a long job that is interrupted while it
// checkpoints (crash, power loss) finds either the old or the new file
// complete, never an empty or half-written one that would restart it from
// zero elapsed time.
//
// Threading: main thread only.
#pragma once

#include <cstdio>
#include <string>

// The checkpoint file's name in the slot directory.
inline constexpr const char* CHECKPOINT_FILENAME = "vbox_checkpoint.xml";

struct VBOX_CHECKPOINT {
  double elapsed_time;      // seconds of elapsed run time at the checkpoint
  double cpu_time;          // seconds of CPU time at the checkpoint
  int webapi_port;          // host port of the guest's web application, 0 = none
  int remote_desktop_port;  // host port of the VM's remote desktop, 0 = none
  // A snapshot of the machine was taken, so a restart restores it.
  // <snapshot_taken>1</snapshot_taken>, written only when set; a file
  // without the element (from before the element existed) counts as one
  // with a snapshot when its CPU time is above 0, as such files were read.
  bool snapshot_taken;
  // The task finished with finish_status: <finish_status>N</finish_status>,
  // written only when finished.
  bool finished;
  int finish_status;
  // Of the task's budget for the guest's text in the task log (all runs
  // together), the bytes taken so far: <guest_log_bytes>N</guest_log_bytes>,
  // written only when above 0 (see task/guest_log_budget.h).
  unsigned long long guest_log_bytes;
  // A bring-up of the task had the machine running (the bring-up's first
  // checkpoint): <brought_up>1</brought_up>. A file with neither it nor
  // <failed_starts> is from before both existed, written only once the
  // machine ran, and counts as brought up.
  bool brought_up;
  // The starts in a row that ended in a temporary exit for the same
  // failure of no known class, and that failure's status:
  // <failed_starts>N</failed_starts> and <failed_start_status>S</...>,
  // written only when N is above 0. A successful bring-up sets N to 0.
  int failed_starts;
  int failed_start_status;

  VBOX_CHECKPOINT() { clear(); }
  // Sets all fields to 0 (false).
  void clear();
  // Fills the record from vbox_checkpoint.xml. Returns 0, -108 (ERR_FOPEN,
  // not logged: a first run has none) when the file cannot be opened,
  // -112 (ERR_XML_SYNTAX) when it is not a complete document. Fields not
  // found keep their values, so after damage the values read before it
  // stay set.
  int parse();
  // The same for a file the caller has opened for reading (and closes);
  // ERR_FOPEN is not returned.
  int parse_open_file(FILE* f);
  // Replaces vbox_checkpoint.xml with the record (atomically, see above)
  // and creates each port file that does not exist yet. A failure is
  // logged and leaves the previous checkpoint file as it was; the result
  // is 0 in every case.
  int write() const;
  // Stores the two times and writes; returns write()'s result.
  int update(double new_elapsed_time, double new_cpu_time);
  // Records that the task finished with status, and writes.
  int record_finish(int status);
  // Writes the file without creating the port files: for a start that
  // ends before the machine ran and its ports were chosen. Same result.
  int write_before_bring_up() const;
};

// A file written under a temporary name in the same directory and then
// renamed over its target, so that readers of the target see the old
// content or the new, whole. Destroying it without commit() removes the
// temporary file and leaves the target untouched.
class REPLACEMENT_FILE {
 public:
  explicit REPLACEMENT_FILE(const char* target_path);
  ~REPLACEMENT_FILE();
  REPLACEMENT_FILE(const REPLACEMENT_FILE&) = delete;
  REPLACEMENT_FILE& operator=(const REPLACEMENT_FILE&) = delete;

  // The open temporary file to write the new content into, or null when
  // it could not be created.
  FILE* file() const { return file_; }
  // Flushes, syncs and closes the temporary file, renames it over the
  // target and syncs the directory. Returns 0, or ERR_FOPEN (no temporary
  // file), ERR_FFLUSH, ERR_FSYNC or ERR_FWRITE (close or rename failed);
  // after a failure the temporary file is removed and the target is as it
  // was. Call it once.
  int commit();

 private:
  void discard();
  std::string target_path_;
  std::string temporary_path_;
  FILE* file_ = nullptr;
};
