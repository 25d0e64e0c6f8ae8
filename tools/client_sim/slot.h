// The slot directory as the client prepares it and finds it afterwards:
// the task's files, init_data.xml, the end files and the lock file.
//
// Threads: plain functions.
#pragma once

#include <string>
#include <vector>

#include "tools/client_sim/sim_options.h"

struct TASK_INIT_DATA;

// Makes path and its missing parents; true when it is a directory.
bool make_directories(const std::string& path);

// Makes the slot directory if needed, removes the end, trickle and upload
// files of an earlier run (names listed in removed) and places the task's
// files. True, or false with a message in error.
bool prepare_slot(const SIM_OPTIONS& options, std::vector<std::string>& removed,
                  std::string& error);

// The init data for the task: the template of --init-data (or the
// simulator's defaults), then the options' changes in order, with the
// segment's key. True, or false with a message in error.
bool build_init_data(const SIM_OPTIONS& options, int shm_key, TASK_INIT_DATA& data,
                     std::string& error);

// Applies reread_app_info's "FIELD=VALUE" changes to data. True, or false
// with a message in error (data may then hold the changes before the bad
// one).
bool apply_init_changes(TASK_INIT_DATA& data, const std::vector<std::string>& changes,
                        std::string& error);

// Writes slot_dir/init_data.xml with the runtime's writer, through a
// temporary file and a rename, so that a task re-reading it never sees half
// a file. True, or false with a message in error (the old file then stays).
bool write_init_data(const std::string& slot_dir, const TASK_INIT_DATA& data, std::string& error);

// The lock file the task leaves, seen at the end of a run.
struct LOCK_FILE_STATE {
  bool present = false;  // "quarn_lockfile" was still there
  bool held = false;     // some process still holds its lock
  int holder_pid = 0;    // that process
  bool removed = false;  // it was not held, so the simulator removed it
};

// Looks at slot_dir/quarn_lockfile and removes it when no process holds
// its lock.
LOCK_FILE_STATE clear_lock_file(const std::string& slot_dir);
