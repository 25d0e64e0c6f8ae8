// The simulator's command line; see sim_options.h.
#include "tools/client_sim/sim_options.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "tools/client_sim/init_fields.h"

namespace {

bool fail(std::string& error, const std::string& message) {
  error = message;
  return false;
}

std::string absolute_path(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char directory[4096];
  if (!getcwd(directory, sizeof directory)) return path;
  return std::string(directory) + "/" + path;
}

bool parse_seconds(const std::string& text, double& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double parsed = strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(parsed) || parsed < 0) return false;
  value = parsed;
  return true;
}

bool parse_int(const std::string& text, int& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long parsed = strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || parsed < INT_MIN || parsed > INT_MAX) return false;
  value = static_cast<int>(parsed);
  return true;
}

// A name the task finds in its slot directory: one path component, and
// none of the files the simulator itself writes there.
bool check_logical_name(const std::string& name, std::string& error) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return fail(error, "'" + name + "' is not a file name (one path component)");
  }
  if (name == "init_data.xml") {
    return fail(error, "init_data.xml is written by the simulator; give a template with --init-data");
  }
  if (name == "quarn_mmap_file") return fail(error, "quarn_mmap_file is the simulator's segment file");
  return true;
}

// "SOURCE[=NAME]": split at the last '='; without one, NAME is the
// source's last path component.
bool parse_file_spec(const std::string& text, SIM_FILE::KIND kind, SIM_FILE& file,
                     std::string& error) {
  const size_t equals = text.rfind('=');
  std::string source = equals == std::string::npos ? text : text.substr(0, equals);
  std::string name;
  if (equals != std::string::npos) {
    name = text.substr(equals + 1);
  } else {
    const size_t slash = source.rfind('/');
    name = slash == std::string::npos ? source : source.substr(slash + 1);
  }
  if (source.empty()) return fail(error, "'" + text + "': no source file");
  if (!check_logical_name(name, error)) return false;
  file.kind = kind;
  file.source = absolute_path(source);
  file.name = name;
  return true;
}

bool parse_upload_status(const std::string& text, SIM_OPTIONS& options, std::string& error) {
  const size_t equals = text.rfind('=');
  int status = 0;
  const std::string number = equals == std::string::npos ? text : text.substr(equals + 1);
  if (!parse_int(number, status)) return fail(error, "--upload-status '" + text + "': expected [NAME=]STATUS");
  if (equals == std::string::npos) {
    options.upload_status = status;
  } else {
    options.upload_status_by_name[text.substr(0, equals)] = status;
  }
  return true;
}

// The changes of every reread_app_info must name init-data fields.
bool check_schedule_settings(const std::vector<SCHEDULE_EVENT>& events, std::string& error) {
  for (const SCHEDULE_EVENT& event : events) {
    if (event.action != SIM_ACTION::REREAD_APP_INFO) continue;
    for (const std::string& item : event.args) {
      const size_t equals = item.find('=');
      if (equals == std::string::npos) {
        return fail(error, "reread_app_info '" + item + "': expected FIELD=VALUE");
      }
      std::string reason;
      if (!check_init_setting(item.substr(0, equals), item.substr(equals + 1), reason)) {
        return fail(error, "reread_app_info: " + reason);
      }
    }
  }
  return true;
}

bool is_flag_value(const std::string& text) {
  return text == "1" || text == "0" || text == "true" || text == "false" || text == "yes" ||
         text == "no" || text == "on" || text == "off";
}

// One option with its value; false with error when it is unknown or its
// value is bad.
bool apply_option(const std::string& name, const std::string& value, SIM_OPTIONS& options,
                  std::string& error) {
  const std::string what = "--" + name + " '" + value + "': ";
  if (name == "slot") {
    options.slot_dir = absolute_path(value);
  } else if (name == "task") {
    options.task_program = value.find('/') != std::string::npos ? absolute_path(value) : value;
  } else if (name == "file" || name == "soft-link-file" || name == "symlink-file") {
    SIM_FILE file;
    const SIM_FILE::KIND kind = name == "file"             ? SIM_FILE::COPY
                                : name == "soft-link-file" ? SIM_FILE::SOFT_LINK
                                                           : SIM_FILE::SYMLINK;
    if (!parse_file_spec(value, kind, file, error)) return false;
    options.files.push_back(file);
  } else if (name == "env") {
    if (value.find('=') == std::string::npos || value[0] == '=') {
      return fail(error, what + "expected NAME=VALUE");
    }
    options.task_env.push_back(value);
  } else if (name == "init-data") {
    options.init_data_template = absolute_path(value);
  } else if (name == "shm-key") {
    if (!parse_int(value, options.shm_key) || (options.shm_key <= 0 && options.shm_key != -1)) {
      return fail(error, what + "expected a positive key, or -1 for the mapped file");
    }
    options.shm_key_given = true;
  } else if (name == "no-heartbeat-after") {
    if (!parse_seconds(value, options.heartbeat_stop_after)) return fail(error, what + "expected seconds");
  } else if (name == "schedule") {
    std::string reason;
    if (!parse_schedule_list(value, options.schedule, reason)) return fail(error, "--schedule " + reason);
  } else if (name == "script") {
    if (!read_schedule_script(value, options.schedule, error)) return false;
  } else if (name == "drain-interval") {
    if (!parse_seconds(value, options.drain_interval)) return fail(error, what + "expected seconds");
  } else if (name == "upload-status") {
    if (!parse_upload_status(value, options, error)) return false;
  } else if (name == "upload-dir") {
    options.upload_dir = absolute_path(value);
  } else if (name == "trickle-dir") {
    options.trickle_dir = absolute_path(value);
  } else if (name == "transcript") {
    options.transcript_path = value;
  } else if (name == "time-limit") {
    if (!parse_seconds(value, options.time_limit)) return fail(error, what + "expected seconds");
  } else if (name == "kill-grace") {
    if (!parse_seconds(value, options.kill_grace)) return fail(error, what + "expected seconds");
  } else if (is_init_field(name)) {
    if (!check_init_setting(name, value, error)) return false;
    options.init_settings.push_back({name, value});
  } else {
    return fail(error, "unknown option --" + name + " (see --help)");
  }
  return true;
}

}  // namespace

bool parse_sim_options(int argc, char** argv, SIM_OPTIONS& options, std::string& error) {
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    if (arg == "--") {
      options.task_args.assign(argv + i + 1, argv + argc);
      break;
    }
    if (arg == "--help" || arg == "-h") {
      options.show_help = true;
      return true;
    }
    if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
      return fail(error, "unexpected argument '" + arg + "' (task arguments follow \"--\")");
    }
    std::string name = arg.substr(2);
    std::string value;
    const size_t equals = name.find('=');
    if (equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.erase(equals);
    } else if (name == "no-heartbeat") {
      options.heartbeat = false;
      continue;
    } else if (is_init_flag(name)) {
      // A flag's value may be left out: "--vbox-window" means on.
      if (i + 1 < argc && is_flag_value(argv[i + 1])) {
        value = argv[++i];
      } else {
        value = "1";
      }
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return fail(error, "--" + name + " needs a value");
    }
    if (!apply_option(name, value, options, error)) return false;
  }
  if (options.slot_dir.empty()) return fail(error, "--slot DIR is required");
  if (options.task_program.empty()) return fail(error, "--task PROGRAM is required");
  if (!check_schedule_settings(options.schedule, error)) return false;
  sort_schedule(options.schedule);
  return true;
}

std::string sim_help_text() {
  std::string help =
      "Usage: quarn_client_sim --slot DIR --task PROGRAM [OPTION...] [-- TASK_ARG...]\n"
      "\n"
      "Plays the QUARN client for one task: prepares the slot directory DIR\n"
      "(init_data.xml and the task's files), creates the shared-memory segment,\n"
      "starts PROGRAM in DIR with the arguments after \"--\", sends heartbeats\n"
      "and the scheduled control messages, empties the task's channels, takes\n"
      "its trickle-up messages and answers its upload requests, and in the end\n"
      "removes the segment and every process the task left. DIR is kept, so a\n"
      "second run in the same DIR continues the same task (its checkpoint files,\n"
      "stderr.txt); the end files of an earlier run (quarn_finish_called,\n"
      "quarn_temporary_exit, trickle and upload files) are removed first.\n"
      "\n"
      "The task:\n"
      "  --slot DIR                      the slot directory (made if missing)\n"
      "  --task PROGRAM                  the task's program (a name without '/' is\n"
      "                                  looked up in PATH)\n"
      "  --file SOURCE[=NAME]            copy SOURCE into the slot as NAME (default:\n"
      "                                  SOURCE's file name); may be repeated\n"
      "  --soft-link-file SOURCE[=NAME]  write NAME as a soft-link file\n"
      "                                  (\"<soft_link>/abs/SOURCE</soft_link>\")\n"
      "  --symlink-file SOURCE[=NAME]    make NAME a symbolic link to SOURCE\n"
      "                                  (a SOURCE holding '=' needs the =NAME part)\n"
      "  --env NAME=VALUE                add to the task's environment; may be repeated\n"
      "  --time-limit SECONDS            kill the task (SIGTERM, then SIGKILL) if it\n"
      "                                  still runs after this long; 0: no limit\n"
      "                                  (default 3600)\n"
      "  --kill-grace SECONDS            from SIGTERM to SIGKILL (default 5)\n"
      "\n"
      "The init data (init_data.xml, written with the task runtime's own writer):\n"
      "  --init-data FILE                start from this init_data.xml instead of the\n"
      "                                  simulator's defaults; the options below and\n"
      "                                  the segment's key still apply\n"
      "  --shm-key KEY                   create the System V segment under KEY; -1:\n"
      "                                  use the mapped file \"quarn_mmap_file\" in the\n"
      "                                  slot instead (default: a free key)\n";
  help += init_fields_help();
  help +=
      "  A flag option takes 1 or 0 and means 1 when given alone.\n"
      "\n"
      "The client's behaviour:\n"
      "  --no-heartbeat                  send no \"<heartbeat/>\" at all\n"
      "  --no-heartbeat-after SECONDS    stop the once-a-second \"<heartbeat/>\" then\n"
      "  --schedule LIST                 events, comma-separated, e.g.\n"
      "                                  \"5:suspend,10:resume,20:quit\"; may be repeated\n"
      "  --script FILE                   events from FILE, one per line, \"#\" comments\n"
      "  --drain-interval SECONDS        take at most one message per outgoing channel\n"
      "                                  (status, graphics, trickle) this often; 0:\n"
      "                                  whenever one is there (default 0.1)\n"
      "  --upload-status [NAME=]STATUS   the status written into \"quarn_ufs_NAME\" for\n"
      "                                  an upload request (default 0); may be repeated\n"
      "  --upload-dir DIR                keep a copy of every uploaded file in DIR\n"
      "  --trickle-dir DIR               keep every trickle-up file in DIR as\n"
      "                                  trickle_up_<n>.xml (else they are deleted)\n"
      "\n"
      "An event is TIME:ACTION [ARG...] (or TIME ACTION [ARG...]); TIME is seconds\n"
      "since the simulator started. Actions:\n";
  help += schedule_help();
  help +=
      "\n"
      "Reporting:\n"
      "  --transcript FILE               write the transcript to FILE (\"-\": standard\n"
      "                                  output): one JSON object per line with \"t\"\n"
      "                                  (seconds since start) and \"event\": start,\n"
      "                                  task_started, action, send, receive,\n"
      "                                  init_data_rewritten, trickle_up, upload,\n"
      "                                  heartbeats_stopped, heartbeats_started,\n"
      "                                  time_limit, interrupted, exit (status or\n"
      "                                  signal), finish_file, temporary_exit_file\n"
      "                                  (their contents), cleanup, end\n"
      "  --help                          this text\n"
      "\n"
      "Exit status (the task's outcome; the details are in the transcript):\n"
      "  0  finished: wrote quarn_finish_called and exited with status 0\n"
      "  1  finished with an error: wrote quarn_finish_called, exit status not 0\n"
      "  2  bad command line; nothing was started\n"
      "  3  temporary exit: wrote quarn_temporary_exit\n"
      "  4  exited by itself without writing either file\n"
      "  5  ended by a signal\n"
      "  6  still running at the time limit, and killed\n"
      "  7  the simulator was interrupted (SIGINT, SIGTERM, SIGHUP) and ended it\n"
      "  8  the slot, the segment or the task's start failed\n";
  return help;
}
