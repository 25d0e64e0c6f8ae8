// The simulator's command line; see sim_options.h.
#include "tools/client_sim/sim_options.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "tools/client_sim/init_fields.h"

namespace {

// Sets the message and returns false, so that a check can end with "return fail(...)" or join it
// with ||. An earlier text in error is replaced, not extended.
bool fail(std::string& error, const std::string& message) {
  error = message;
  return false;
}

// Resolves a path against the directory the simulator was started in. The task runs in the slot
// directory, where a relative path from the command line would mean something else. The parts are
// only joined: "../in/a" given in /home/u becomes "/home/u/../in/a".
std::string absolute_path(const std::string& path) {
  // An empty path stays empty, so "--slot=" still meets the "--slot DIR is required" check instead
  // of turning into the current directory.
  if (path.empty() || path[0] == '/') return path;
  char directory[4096];
  // When the current directory cannot be determined the path goes back unchanged, so the result is
  // then still relative.
  if (!getcwd(directory, sizeof directory)) return path;
  return std::string(directory) + "/" + path;
}

// Leaves value alone on failure, so an option's default survives a bad text. errno is cleared
// first because strtod sets it on a range error but never resets it.
bool parse_seconds(const std::string& text, double& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double parsed = strtod(text.c_str(), &end);
  // The end check refuses trailing text such as "5s". The finite check is needed because strtod
  // also reads "inf" and "nan" as numbers.
  if (errno != 0 || *end != '\0' || !std::isfinite(parsed) || parsed < 0) return false;
  value = parsed;
  return true;
}

bool parse_int(const std::string& text, int& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long parsed = strtol(text.c_str(), &end, 10);
  // A number too large for long shows in errno. One that fits a 64-bit long but not an int, such
  // as 3000000000, is caught by the INT_MIN and INT_MAX comparison before the cast.
  if (errno != 0 || *end != '\0' || parsed < INT_MIN || parsed > INT_MAX) return false;
  value = static_cast<int>(parsed);
  return true;
}

// A name the task finds in its slot directory: one path component, and
// none of the files the simulator itself writes there.
bool check_logical_name(const std::string& name, std::string& error) {
  // The name may also have been derived from the source: "dir/" has nothing after its last slash,
  // gives an empty name and is refused here.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return fail(error, "'" + name + "' is not a file name (one path component)");
  }
  if (name == "init_data.xml") {
    return fail(error,
                "init_data.xml is written by the simulator; give a template with --init-data");
  }
  if (name == "quarn_mmap_file")
    return fail(error, "quarn_mmap_file is the simulator's segment file");
  return true;
}

// "SOURCE[=NAME]": split at the last '='; without one, NAME is the
// source's last path component.
bool parse_file_spec(const std::string& text, SIM_FILE::KIND kind, SIM_FILE& file,
                     std::string& error) {
  // Because the last '=' splits, "a=b=c" is source "a=b" and name "c". A source that holds '=' and
  // comes without a name is cut too: "in=1.txt" would be source "in", name "1.txt".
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
  // The record is filled only after source and name have both passed, so a refused text leaves
  // file as it was.
  file.kind = kind;
  file.source = absolute_path(source);
  file.name = name;
  return true;
}

bool parse_upload_status(const std::string& text, SIM_OPTIONS& options, std::string& error) {
  // Splitting at the last '=' lets the file name itself contain one: "a=b=3" sets status 3 for
  // "a=b". Without any '=' the whole text has to be the number.
  const size_t equals = text.rfind('=');
  int status = 0;
  const std::string number = equals == std::string::npos ? text : text.substr(equals + 1);
  if (!parse_int(number, status))
    return fail(error, "--upload-status '" + text + "': expected [NAME=]STATUS");
  if (equals == std::string::npos) {
    options.upload_status = status;
  } else {
    // Assignment through the map index means that a name given twice keeps its last status. The
    // general status behaves the same way.
    options.upload_status_by_name[text.substr(0, equals)] = status;
  }
  return true;
}

// The changes of every reread_app_info must name init-data fields.
bool check_schedule_settings(const std::vector<SCHEDULE_EVENT>& events, std::string& error) {
  // Runs on the collected events of all --schedule and --script options, since the schedule parser
  // only checks the form. It stops at the first bad item.
  for (const SCHEDULE_EVENT& event : events) {
    if (event.action != SIM_ACTION::REREAD_APP_INFO) continue;
    for (const std::string& item : event.args) {
      // The first '=' splits here, unlike in file specifications, so a value may contain more of
      // them: "x=a=b" is field "x" with value "a=b".
      const size_t equals = item.find('=');
      if (equals == std::string::npos) {
        return fail(error, "reread_app_info '" + item + "': expected FIELD=VALUE");
      }
      std::string reason;
      // This is the same check that init-data options on the command line go through, so both
      // places accept the same fields and values.
      if (!check_init_setting(item.substr(0, equals), item.substr(equals + 1), reason)) {
        return fail(error, "reread_app_info: " + reason);
      }
    }
  }
  return true;
}

// Used only to decide whether the argument after a bare flag belongs to it. The spelling is
// case-sensitive: "ON" is not taken as the flag's value. A value attached with '=' does not pass
// through here.
bool is_flag_value(const std::string& text) {
  return text == "1" || text == "0" || text == "true" || text == "false" || text == "yes" ||
         text == "no" || text == "on" || text == "off";
}

bool set_seconds(const std::string& value, double& target, std::string& error) {
  // fail() returns false, so the result is that of parse_seconds, and error is touched only when
  // the text is bad. The target then keeps its previous value.
  return parse_seconds(value, target) ||
         fail(error, "'" + value + "': expected seconds, 0 or more");
}

bool add_file(const std::string& value, SIM_FILE::KIND kind, SIM_OPTIONS& options,
              std::string& error) {
  // A fresh record for each option, appended only once it is complete; files therefore stay in
  // command-line order.
  SIM_FILE file;
  if (!parse_file_spec(value, kind, file, error)) return false;
  options.files.push_back(file);
  return true;
}

// Breaks text into lines of at most width characters; lines after the
// first start with indent blanks. The first line starts at column.
std::string wrapped(const std::string& text, size_t column, size_t indent, size_t width) {
  std::string out;
  size_t pos = 0;
  bool line_empty = true;
  while (pos < text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(pos, end - pos);
    // The 1 is the blank before the word. With width 79 and column 68, a word of 10 characters
    // fits exactly (79); at column 69 it moves to the next line. A word too long for an empty line
    // is written whole, because line_empty prevents the break.
    if (!line_empty && column + 1 + word.size() > width) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
      line_empty = true;
    }
    if (!line_empty) {
      out += ' ';
      column++;
    }
    out += word;
    column += word.size();
    line_empty = false;
    // Steps over the blank. After the last word end is the text's size, so pos passes it and the
    // loop stops.
    pos = end + 1;
  }
  return out;
}

// "  USAGE" padded to the help column, then the help wrapped to 79 columns.
std::string option_help(const std::string& usage, const std::string& help) {
  constexpr size_t HELP_COLUMN = 34;
  std::string line = "  " + usage;
  // Keeps at least one blank between usage and help. A usage of 31 characters makes a line of 33
  // and still fits; one of 32 makes 34, so the help starts on a line of its own, indented to the
  // same column.
  if (line.size() + 1 > HELP_COLUMN) {
    line += "\n" + std::string(HELP_COLUMN, ' ');
  } else {
    line.resize(HELP_COLUMN, ' ');
  }
  return line + wrapped(help, HELP_COLUMN, HELP_COLUMN, 79) + "\n";
}

using APPLY = bool (*)(const std::string& value, SIM_OPTIONS& options, std::string& error);

// One simulator option: its name, the name of its value (null for an
// option without one), its help and what it does. An entry without a name
// starts a section of the help; the one without any text stands for the
// init-data fields.
struct SIM_OPTION {
  // Null for section headings and for the init-data marker. Code that walks the table must test it
  // before comparing or printing.
  const char* name;
  // Also steers the parser: null makes it refuse an attached value, anything else makes it demand
  // one.
  const char* value_name;
  const char* help;
  // A plain function pointer, which works because the lambdas in the table capture nothing. It is
  // null in entries without a name and in "help", which the parser handles before it would call
  // this. An option without a value gets an empty string.
  APPLY apply;
};

// Parser, help text and list of names all read this table, so a new option needs one entry here.
// The order is that of the help. A name used here takes precedence over an init-data field of the
// same name, since the parser looks here first.
const SIM_OPTION OPTIONS_TABLE[] = {
    {nullptr, nullptr, "The task:", nullptr},
    {"slot", "DIR", "the slot directory (made if missing, kept afterwards)",
     [](const std::string& v, SIM_OPTIONS& o, std::string&) {
       o.slot_dir = absolute_path(v);
       return true;
     }},
    {"task", "PROGRAM",
     "the task's program (a name without '/' is looked up in PATH); its arguments follow \"--\"",
     [](const std::string& v, SIM_OPTIONS& o, std::string&) {
       // A bare name must stay bare, or the PATH lookup could not happen. Anything with a slash,
       // such as "./prog", is fixed to the current directory now, because the task starts in the
       // slot.
       o.task_program = v.find('/') != std::string::npos ? absolute_path(v) : v;
       return true;
     }},
    {"file", "SOURCE[=NAME]",
     "copy SOURCE into the slot as NAME (default: SOURCE's file name); may be repeated",
     [](const std::string& v, SIM_OPTIONS& o, std::string& e) {
       return add_file(v, SIM_FILE::COPY, o, e);
     }},
    {"soft-link-file", "SOURCE[=NAME]",
     "write NAME as a soft-link file holding \"<soft_link>/absolute/SOURCE</soft_link>\"",
     [](const std::string& v, SIM_OPTIONS& o, std::string& e) {
       return add_file(v, SIM_FILE::SOFT_LINK, o, e);
     }},
    {"symlink-file", "SOURCE[=NAME]",
     "make NAME a symbolic link to SOURCE (with all three, a SOURCE holding '=' needs the =NAME "
     "part)",
     [](const std::string& v, SIM_OPTIONS& o, std::string& e) {
       return add_file(v, SIM_FILE::SYMLINK, o, e);
     }},
    {"env", "NAME=VALUE", "add to the task's environment; may be repeated",
     [](const std::string& v, SIM_OPTIONS& o, std::string& e) {
       // v[0] is read only once an '=' has been found, so v is not empty there. NAME must have at
       // least one character, while "A=" with an empty value is accepted.
       if (v.find('=') == std::string::npos || v[0] == '=') {
         return fail(e, "--env '" + v + "': expected NAME=VALUE");
       }
       o.task_env.push_back(v);
       return true;
     }},
    {"time-limit", "SECONDS",
     "end the task (SIGTERM, then SIGKILL) if it still runs after this long, with a line saying "
     "so in the slot's stderr.txt and in the transcript (as for SIGINT, SIGTERM, SIGHUP to the "
     "simulator); 0: no limit (default 3600)",
     [](const std::string& v, SIM_OPTIONS& o, std::string& e) {
       return set_seconds(v, o.time_limit, e);
     }},
    {"kill-grace", "SECONDS",
     "from SIGTERM to SIGKILL when the simulator ends the task (default 5)",
     [](const std::string& v, SIM_OPTIONS& o, std::string& e) {
       return set_seconds(v, o.kill_grace, e);
     }},
    {"at-exit", "COMMAND",
     "once the task has ended and before anything it left is ended or removed, run COMMAND "
     "(/bin/sh -c, in the slot, with the task's environment; at most 30 s); its status and output "
     "go to the transcript as the event at_exit",
     [](const std::string& v, SIM_OPTIONS& o, std::string&) {
       o.at_exit = v;
       return true;
     }},
    {"settle", "SECONDS",
     "after the task's end, how long its processes may take to end by themselves before the "
     "simulator kills them and counts them as left behind (default 2)",
     [](const std::string& v, SIM_OPTIONS& o, std::string& e) {
       return set_seconds(v, o.settle, e);
     }},
    {nullptr, nullptr,
     "The init data (init_data.xml, written with the task runtime's own writer):", nullptr},
    {"init-data", "FILE",
     "start from this init_data.xml instead of the simulator's defaults; the options below and the "
     "segment's key still apply, its client_pid does not",
     [](const std::string& v, SIM_OPTIONS& o, std::string&) {
       o.init_data_template = absolute_path(v);
       return true;
     }},
    {"shm-key", "KEY",
     "create the System V segment under KEY; -1: use the mapped file \"quarn_mmap_file\" in the "
     "slot "
     "instead (default: a free key)",
     [](const std::string& v, SIM_OPTIONS& o, std::string& e) {
       // parse_int stores into shm_key before its range is tested, so the tests that follow see
       // the new number. Zero and negative keys other than -1 are refused.
       if (!parse_int(v, o.shm_key) || (o.shm_key <= 0 && o.shm_key != -1)) {
         return fail(e,
                     "--shm-key '" + v + "': expected a positive key, or -1 for the mapped file");
       }
       // Separates a key the user chose from the default 0, which stands for no choice.
       o.shm_key_given = true;
       return true;
     }},
    {nullptr, nullptr, nullptr, nullptr},
    {nullptr, nullptr, "The client's behaviour:", nullptr},
    {"no-heartbeat", nullptr, "send no \"<heartbeat/>\" at all",
     [](const std::string&, SIM_OPTIONS& o, std::string&) {
       o.heartbeat = false;
       return true;
     }},
    {"no-heartbeat-after", "SECONDS", "stop the once-a-second \"<heartbeat/>\" at this time",
     [](const std::string& v, SIM_OPTIONS& o, std::string& e) {
       // Only times from 0 up get through, so the default of -1, meaning never, cannot be given
       // explicitly.
       return set_seconds(v, o.heartbeat_stop_after, e);
     }},
    {"schedule", "LIST",
     "events, comma-separated, e.g. \"5:suspend,10:resume,20:quit\"; may be repeated",
     [](const std::string& v, SIM_OPTIONS& o, std::string& e) {
       // The message is collected in a separate string so that the option's name can be put in
       // front of it. Events are appended, which is what makes repeating the option work.
       std::string reason;
       return parse_schedule_list(v, o.schedule, reason) || fail(e, "--schedule " + reason);
     }},
    {"script", "FILE", "events from FILE, one per line; \"#\" starts a comment",
     [](const std::string& v, SIM_OPTIONS& o, std::string& e) {
       // The file is read while the command line is being parsed, so its path needs no conversion.
       // The message already names file and line and is passed on as it is.
       return read_schedule_script(v, o.schedule, e);
     }},
    {"drain-interval", "SECONDS",
     "take at most one message per outgoing channel (status, graphics, trickle) this often; 0: "
     "whenever "
     "one is there (default 0.1)",
     [](const std::string& v, SIM_OPTIONS& o, std::string& e) {
       return set_seconds(v, o.drain_interval, e);
     }},
    {"upload-status", "[NAME=]STATUS",
     "the status written into \"quarn_ufs_NAME\" in answer to an upload request (default 0); may "
     "be repeated",
     [](const std::string& v, SIM_OPTIONS& o, std::string& e) {
       return parse_upload_status(v, o, e);
     }},
    {"upload-dir", "DIR", "keep a copy of every uploaded file in DIR",
     [](const std::string& v, SIM_OPTIONS& o, std::string&) {
       o.upload_dir = absolute_path(v);
       return true;
     }},
    {"trickle-dir", "DIR",
     "keep every trickle-up file in DIR as trickle_up_<n>.xml (else it is deleted)",
     [](const std::string& v, SIM_OPTIONS& o, std::string&) {
       o.trickle_dir = absolute_path(v);
       return true;
     }},
    {nullptr, nullptr, "Reporting:", nullptr},
    {"transcript", "FILE",
     "write the transcript to FILE (\"-\": standard output; the task's standard output then goes "
     "to "
     "standard error): one JSON object per line with \"t\" (seconds since the simulator started) "
     "and "
     "\"event\": start, task_started, action, send, receive, init_data_rewritten, trickle_up, "
     "upload, "
     "heartbeats_stopped, heartbeats_started, checkpoint_file (the task replaced "
     "vbox_checkpoint.xml), machine_state (state, previous) and task_problem (text) from the "
     "task's stderr.txt, time_limit, interrupted, kill, exit (status, or signal), "
     "finish_file and temporary_exit_file (their content), at_exit (status, output), cleanup "
     "(left_behind_processes: how many processes the task left that the simulator killed, "
     "left_behind: their \"<pid> <name>\"), summary (outcome, seconds, "
     "checkpoints, fraction_done, trickle_ups, upload_requests, client_requests), end (outcome, "
     "exit_code); setup_failed when the task could not be started. Missing directories above "
     "FILE are made. Whatever the transcript, standard error gets a line for each request of "
     "the client, machine state, WARNING or ERROR of the task, progress step, trickle-up, "
     "upload and checkpoint while the task runs, and a closing summary",
     [](const std::string& v, SIM_OPTIONS& o, std::string&) {
       // Kept as written, because absolute_path would turn "-" (standard output) into a file of
       // that name in the current directory.
       o.transcript_path = v;
       return true;
     }},
    {"help", nullptr, "this text", nullptr},
};

const SIM_OPTION* find_option(const std::string& name) {
  for (const SIM_OPTION& option : OPTIONS_TABLE) {
    // The null test comes first because comparing a string with a null pointer is undefined. The
    // returned pointer refers to the static table and stays valid.
    if (option.name && name == option.name) return &option;
  }
  return nullptr;
}

}  // namespace

// Works from left to right in one pass and applies each option at once; checks that need the
// complete picture follow after the loop. Lists are appended to, so options should come in freshly
// constructed. After a failure it may be partly filled.
bool parse_sim_options(int argc, char** argv, SIM_OPTIONS& options, std::string& error) {
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    if (arg == "--") {
      // Everything after "--" goes to the task unread, even a "--help". With nothing behind it the
      // list is empty.
      options.task_args.assign(argv + i + 1, argv + argc);
      break;
    }
    if (arg == "--help" || arg == "-h") {
      // Returns before the checks for required options, so --help works alone. Arguments to its
      // left have been handled by then, and a bad one among them is reported instead.
      options.show_help = true;
      return true;
    }
    if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
      return fail(error, "unexpected argument '" + arg + "' (the task's arguments follow \"--\")");
    }
    std::string name = arg.substr(2);
    std::string value;
    // The first '=' ends the option's name, so "--env=A=B" gives name "env" and value "A=B". The
    // value has to be copied before the name is cut.
    const size_t equals = name.find('=');
    const bool value_attached = equals != std::string::npos;
    if (value_attached) {
      value = name.substr(equals + 1);
      name.erase(equals);
    }
    const SIM_OPTION* option = find_option(name);
    if (!option && !is_init_field(name))
      return fail(error, "unknown option --" + name + " (see --help)");
    // Init-data fields count as taking a value; only flags among them may go without, which the
    // next branch handles.
    const bool takes_value = option ? option->value_name != nullptr : true;
    if (!value_attached && takes_value) {
      // Looks ahead without committing: "--vbox-window off" consumes "off", while in
      // "--vbox-window --slot d" the flag becomes "1" and "--slot" is left for the next round.
      if (!option && is_init_flag(name)) {
        // A flag's value may be left out: "--vbox-window" means on.
        value = i + 1 < argc && is_flag_value(argv[i + 1]) ? argv[++i] : "1";
      } else if (i + 1 < argc) {
        // The next argument is taken whatever it looks like, which lets "--shm-key -1" work. It
        // also means that a "--" in this place is the value and not the end of the options.
        value = argv[++i];
      } else {
        return fail(error, "--" + name + " needs a value");
      }
    } else if (value_attached && !takes_value) {
      // Catches "--help=x" too, so the null apply of "help" is not reached.
      return fail(error, "--" + name + " takes no value");
    }
    if (option) {
      if (!option->apply(value, options, error)) return false;
    } else {
      if (!check_init_setting(name, value, error)) return false;
      // Repeated settings of one field are all kept, in the order given.
      options.init_settings.push_back({name, value});
    }
  }
  // Tested after the loop so that options may come in any order. An empty value counts as missing.
  if (options.slot_dir.empty()) return fail(error, "--slot DIR is required");
  if (options.task_program.empty()) return fail(error, "--task PROGRAM is required");
  // Has to wait until all lists and scripts have been read. Checking before the sort reports the
  // first bad item in the order the user gave.
  if (!check_schedule_settings(options.schedule, error)) return false;
  // Merges the events of all lists and scripts: "10:resume,5:suspend" ends up as 5, 10. Events at
  // the same time keep the order in which they were given.
  sort_schedule(options.schedule);
  return true;
}

// Builds the list from the same two sources the parser consults, the table and the init-data
// fields, skipping the headings. "help" is included, its short form "-h" is not.
std::vector<std::string> sim_option_names() {
  std::vector<std::string> names;
  for (const SIM_OPTION& option : OPTIONS_TABLE) {
    if (option.name) names.push_back(option.name);
  }
  for (const INIT_FIELD_HELP& field : init_fields_help()) names.push_back(field.option);
  return names;
}

std::string sim_help_text() {
  std::string help =
      "Usage: quarn_client_sim --slot DIR --task PROGRAM [OPTION...] [-- TASK_ARG...]\n"
      "\n"
      "Plays the QUARN client for one task: prepares the slot directory DIR\n"
      "(init_data.xml and the task's files), creates the shared-memory segment,\n"
      "starts PROGRAM in DIR with the arguments after \"--\", sends heartbeats and\n"
      "the scheduled control messages, empties the task's channels, takes its\n"
      "trickle-up messages and answers its upload requests, and in the end\n"
      "removes the segment, every process the task left and a lock file nobody\n"
      "holds. DIR is kept, so a second run in it continues the same task (its\n"
      "checkpoint, stderr.txt); the end, trickle and upload files of an earlier\n"
      "run (quarn_finish_called, quarn_temporary_exit, trickle_up.xml,\n"
      "quarn_ufr_*, quarn_ufs_*) are removed first. A --project-dir that does not\n"
      "exist is made, as a client's project directory exists before its tasks run.\n"
      "An upload request is answered for the slot's file of that name, as a client\n"
      "resolves it; the guest's own shared/NAME is not that file, and the\n"
      "transcript's upload event says \"in_shared\":true when only it is there.\n";
  for (const SIM_OPTION& option : OPTIONS_TABLE) {
    // This test must come before the next one: the marker has no help text either, and the heading
    // branch would append a null pointer to a string.
    if (!option.name && !option.help) {
      for (const INIT_FIELD_HELP& field : init_fields_help()) {
        help += option_help("--" + field.option + " " + field.value_name, field.help);
      }
      // An empty usage leaves the left column blank, so the note lines up under the help of the
      // fields above it.
      help += option_help("", "(a flag takes 1 or 0, and means 1 when given alone)");
    } else if (!option.name) {
      help += std::string("\n") + option.help + "\n";
    } else {
      std::string usage = std::string("--") + option.name;
      if (option.value_name) usage += std::string(" ") + option.value_name;
      help += option_help(usage, option.help);
    }
  }
  help +=
      "\n"
      "An event is TIME:ACTION [ARG...] (or TIME ACTION [ARG...]), TIME in seconds\n"
      "since the simulator started. Actions:\n";
  // The action list comes from the schedule code, so that the actions are described in one place
  // only.
  help += schedule_help();
  // These numbers repeat SIM_EXIT_CODE in sim_options.h as plain text; nothing ties the two
  // together, so a change to one has to be made in the other.
  help +=
      "\n"
      "Exit status (the task's outcome; the details are in the transcript):\n"
      "  0  finished: wrote quarn_finish_called and exited with status 0\n"
      "  1  finished with an error: wrote quarn_finish_called, exit status not 0\n"
      "  2  bad command line; nothing was started\n"
      "  3  temporary exit: wrote quarn_temporary_exit\n"
      "  4  exited by itself without writing either file\n"
      "  5  ended by a signal\n"
      "  6  still running at the time limit, and ended by the simulator\n"
      "  7  the simulator was interrupted (SIGINT, SIGTERM, SIGHUP) and ended it\n"
      "  8  the slot, the segment or the task's start failed\n";
  return help;
}
