// The simulator's command line: what to prepare, what to run, what the
// client does on which schedule, and how the simulator reports.
//
// quarn_client_sim --slot DIR --task PROGRAM [OPTION...] [-- TASK_ARG...]
//
// sim_help_text() explains every option; it is what --help prints.
//
// Threads: plain functions and records.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tools/client_sim/schedule.h"

// The simulator's exit codes: the task's outcome.
enum SIM_EXIT_CODE {
  SIM_FINISHED = 0,             // quarn_finish_called written and exit status 0
  SIM_FINISHED_WITH_ERROR = 1,  // quarn_finish_called written, exit status not 0
  SIM_USAGE = 2,                // bad command line; nothing was started
  SIM_TEMPORARY_EXIT = 3,       // quarn_temporary_exit written
  SIM_EXIT_WITHOUT_FILE = 4,    // exited by itself without either file
  SIM_KILLED_BY_SIGNAL = 5,     // ended by a signal it did not catch
  SIM_TIME_LIMIT = 6,           // still running at the time limit; killed
  SIM_INTERRUPTED = 7,          // the simulator was told to stop; task ended
  SIM_SETUP_FAILED = 8,         // slot, segment or task start failed
};

struct SIM_FILE {
  enum KIND { COPY, SOFT_LINK, SYMLINK };
  KIND kind = COPY;
  std::string source;  // absolute once parsed
  std::string name;    // the logical name in the slot directory
};

struct INIT_SETTING {
  std::string field;  // a field of init_fields.h
  std::string value;
};

struct SIM_OPTIONS {
  std::string slot_dir;  // absolute once parsed
  std::string task_program;
  std::vector<std::string> task_args;
  std::vector<std::string> task_env;  // NAME=VALUE added to the environment
  std::vector<SIM_FILE> files;
  std::string init_data_template;           // an init_data.xml to start from
  std::vector<INIT_SETTING> init_settings;  // in command-line order
  bool shm_key_given = false;
  int shm_key = 0;  // -1: the mapped file
  bool heartbeat = true;
  double heartbeat_stop_after = -1;      // seconds; -1: never
  std::vector<SCHEDULE_EVENT> schedule;  // sorted by time
  double drain_interval = 0.1;           // seconds between takes per channel
  int upload_status = 0;                 // status for every upload request
  std::map<std::string, int> upload_status_by_name;
  std::string upload_dir;       // copies of uploaded files
  std::string trickle_dir;      // trickle-up files kept here
  std::string transcript_path;  // empty: none, "-": standard output
  double time_limit = 3600;     // seconds; 0: none
  double kill_grace = 5;        // seconds from SIGTERM to SIGKILL
  std::string at_exit;          // shell command run before the clean-up; empty: none
  double settle = 2;            // seconds left to the task's processes to end by themselves
  bool show_help = false;
};

// Reads argv into options. True, or false with a message in error. With
// --help, true with show_help set and nothing else checked.
bool parse_sim_options(int argc, char** argv, SIM_OPTIONS& options, std::string& error);

// The --help text.
std::string sim_help_text();

// The name of every option (without the dashes), init-data fields
// included.
std::vector<std::string> sim_option_names();
