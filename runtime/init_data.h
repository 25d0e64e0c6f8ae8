// The client's init data: the record TASK_INIT_DATA that the QUARN client
// writes into init_data.xml of the slot directory before it starts a task,
// its parser, its writer, and resolve_soft_link for the other task files
// the client prepares.
//
// The writer produces the client's form of the file; the parser reads all
// of it back (app_file entries excepted, which it skips). The client
// simulator writes its init data with it.
//
// Threads: plain records; the runtime keeps its own instance (see
// runtime.h) and hands copies to the task through quarn_copy_init_data.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/host_prefs.h"

struct TASK_INIT_DATA {
  int major_version;
  int minor_version;
  int release;
  int app_version;
  char app_name[256];
  char symstore[256];
  char acct_mgr_url[256];
  // The whole project_preferences element as read (its own start and end
  // tags included), owned (malloc), or null.
  char* project_preferences;
  int userid;
  int teamid;
  int hostid;
  char user_name[256];
  char team_name[256];
  char project_dir[256];
  char quarn_dir[4096];
  char wu_name[256];
  char result_name[256];
  char authenticator[256];
  int slot;
  int client_pid;  // 0: the client is watched through its heartbeats
  double user_total_credit;
  double user_expavg_credit;
  double host_total_credit;
  double host_expavg_credit;
  double resource_share_fraction;
  HOST_RECORD host_info;
  PROXY_SETTINGS proxy_info;
  GLOBAL_PREFS global_prefs;
  double starting_elapsed_time;  // seconds
  bool using_sandbox;
  bool vm_extensions_disabled;
  double rsc_fpops_est;
  double rsc_fpops_bound;
  double rsc_memory_bound;  // bytes
  double rsc_disk_bound;    // bytes
  double computation_deadline;
  double fraction_done_start;
  double fraction_done_end;
  char gpu_type[64];
  int gpu_device_num;
  int gpu_opencl_dev_index;
  double gpu_usage;
  double ncpus;
  bool vbox_window;
  std::vector<std::string> app_files;  // written only; not touched by reset()
  double checkpoint_period;            // seconds
  int shm_key;                         // System V key, or -1 for the mapped file
  double wu_cpu_time;                  // seconds

  TASK_INIT_DATA();
  ~TASK_INIT_DATA();
  TASK_INIT_DATA(const TASK_INIT_DATA& other);
  TASK_INIT_DATA& operator=(const TASK_INIT_DATA& other);

  // Every field to its reset value; the nested records to their defaults;
  // project_preferences released; app_files kept.
  void reset();
  // Makes this record a copy of other, owning its own project preferences.
  // Nothing happens when other is this record.
  void copy_from(const TASK_INIT_DATA& other);
};

// Reads an open init_data.xml into data. 0, or -112 when the start tag is
// missing or the input ends before "</app_init_data>" (each with a line on
// standard error), -101 when memory runs out, or the preferences reader's
// code. After a failure data holds what was read up to that point.
int parse_init_data_file(FILE* file, TASK_INIT_DATA& data);

// Writes data to an open file in the client's form. 0, or -105 when the
// stream reports a write error.
int write_init_data_file(FILE* file, const TASK_INIT_DATA& data);

// The name of the file to open for a task file given under its logical
// name: the name itself (a plain file, a symbolic link or a missing file),
// or the path a soft-link file names in its first line
// ("<soft_link>path</soft_link>"). 0, or -116 when logical_name is null.
int resolve_soft_link(const char* logical_name, char* buffer, int size);
int resolve_soft_link(const char* logical_name, std::string& result);
