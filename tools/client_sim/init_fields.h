// The init-data values the simulator can set: one table of fields of
// TASK_INIT_DATA (and of its host, preference and proxy records), each
// with its option name, its kind of value and a line of help.
//
// The same names serve as command-line options ("--cpu-usage-limit 50")
// and as the changes of a scheduled reread_app_info
// ("reread_app_info cpu_usage_limit=50"); dashes and underscores are the
// same in a name.
//
// Threads: plain functions; apply_init_setting may fork (client_pid=gone).
#pragma once

#include <string>
#include <vector>

struct TASK_INIT_DATA;

// True when name (without the leading dashes) is a field of the table.
bool is_init_field(const std::string& name);
// True when the field is an on/off flag, whose value may be left out on
// the command line (it then means on).
bool is_init_flag(const std::string& name);

// Checks value for the field without changing anything. True, or false
// with a message in error (unknown field, value of the wrong form, text too
// long for its field, unreadable preferences file).
bool check_init_setting(const std::string& name, const std::string& value, std::string& error);

// Stores value in the field of data. Same results as check_init_setting.
bool apply_init_setting(TASK_INIT_DATA& data, const std::string& name, const std::string& value,
                        std::string& error);

// One field's entry in the help.
struct INIT_FIELD_HELP {
  std::string option;      // "cpu-usage-limit"
  std::string value_name;  // "NUMBER", "TEXT", ...
  std::string help;
};
// The help entries of the whole table, in its order.
std::vector<INIT_FIELD_HELP> init_fields_help();

// The init data a client would give this machine before any option:
// version 7.7.0, the application's name, one CPU, a checkpoint period of 60
// seconds, fraction_done_end 1, and the host's processor, memory,
// operating system and disk (of slot_dir) as this machine reports them.
void fill_default_init_data(TASK_INIT_DATA& data, const std::string& app_name,
                            const std::string& slot_dir);

// When text is a whole "<project_preferences>...</project_preferences>"
// element, as the init-data parser stores it, its content without the
// empty lines after the start tag; otherwise text itself. The writer adds
// the element's tags again.
std::string project_preferences_content(const std::string& text);
