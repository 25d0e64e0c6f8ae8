// The job's rules: each entry of RULES looks at the whole record and
// reports what cannot run as written, with the line of the element it is
// about. Values that converted but cannot be what they stand for go back
// to their defaults; what VirtualBox or the guest would fail on late
// (names outside the shared directory, a guest file without a shared
// directory, two rules on one host port) refuses the job.
#include "task/job_rules.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <set>

#include "lib/nearest_name.h"
#include "lib/untrusted_text.h"
#include "task/vbox_os_types.h"

namespace {

// How much of a value a problem shows.
constexpr size_t SHOWN_VALUE_BYTES = 200;

// Highest port number.
constexpr int MAX_PORT = 65535;

// The elements that may be given more than once (each adds an entry); any
// other element given twice is a slip, whose later value wins.
const std::set<std::string> REPEATED_ELEMENTS = {"copy_to_shared", "trickle_trigger_file",
                                                 "intermediate_upload_file", "port_forward"};

// What a rule sees: the record and where its problems go.
struct RULE_CONTEXT {
  VBOX_JOB& job;
  const JOB_PROBLEM_SINK& report;

  void warn(int line, const std::string& text) const { report({text, false, line}); }
  void refuse(int line, const std::string& text) const { report({text, true, line}); }
  int line_of(const char* element) const { return element_line(job, element); }
  // The line of the index-th (from 0) element called name.
  int nth_line(const char* name, size_t index) const {
    for (const JOB_ELEMENT_LINE& seen : job.element_lines) {
      if (seen.name == name && index-- == 0) return seen.line;
    }
    return 0;
  }
};

void attributes(const RULE_CONTEXT& c) {
  for (const JOB_ELEMENT_LINE& seen : c.job.element_lines) {
    if (seen.attributes.empty()) continue;
    c.warn(seen.line, "<" + seen.name + "> carries attributes (" + job_shown(seen.attributes) +
                          "), which job file elements do not have; they are ignored.");
  }
}

// A single-valued element given again, also inside one port_forward.
void repeated_elements(const RULE_CONTEXT& c) {
  std::map<std::string, int> first_line;
  std::map<std::string, int> first_in_rule;
  for (const JOB_ELEMENT_LINE& seen : c.job.element_lines) {
    bool in_rule = seen.name.find('/') != std::string::npos;
    if (seen.name == "port_forward") first_in_rule.clear();
    if (!in_rule && REPEATED_ELEMENTS.count(seen.name)) continue;
    auto& firsts = in_rule ? first_in_rule : first_line;
    auto [earlier, inserted] = firsts.emplace(seen.name, seen.line);
    if (inserted) continue;
    c.warn(seen.line, job_formatted("<%s> is given again (first on line %d); the last usable "
                                    "value is the one used.",
                                    seen.name.c_str(), earlier->second));
  }
}

void port_values(const RULE_CONTEXT& c) {
  auto check_port = [&c](const char* element, int& port) {
    if (port >= 0 && port <= MAX_PORT) return;
    c.warn(c.line_of(element),
           job_formatted("<%s> holds %d, which is not a port (1 to %d, or 0 for none); %s is 0.",
                         element, port, MAX_PORT, element));
    port = 0;
  };
  check_port("pf_guest_port", c.job.pf_guest_port);
  check_port("pf_host_port", c.job.pf_host_port);
}

void negative_times(const RULE_CONTEXT& c) {
  const VBOX_JOB defaults;
  auto check_time = [&c](const char* element, double& seconds, double fallback) {
    if (seconds >= 0) return;
    c.warn(c.line_of(element), job_formatted("<%s> holds %g, a negative time; %s is %g.", element,
                                             seconds, element, fallback));
    seconds = fallback;
  };
  check_time("job_duration", c.job.job_duration, defaults.job_duration);
  check_time("minimum_checkpoint_interval", c.job.minimum_checkpoint_interval,
             defaults.minimum_checkpoint_interval);
  check_time("minimum_heartbeat_interval", c.job.minimum_heartbeat_interval,
             defaults.minimum_heartbeat_interval);
}

// The heartbeat file's time has whole seconds and is looked at once a
// second: below 1 s every look would need a new touch, and a healthy guest
// that touches its file every few seconds would be aborted.
void heartbeat_interval(const RULE_CONTEXT& c) {
  if (c.job.heartbeat_filename.empty() || c.job.minimum_heartbeat_interval >= 1) return;
  const VBOX_JOB defaults;
  c.warn(c.line_of("minimum_heartbeat_interval"),
         job_formatted("<minimum_heartbeat_interval> holds %g: the heartbeat file would have to "
                       "change every second, and a guest that touches it less often would be "
                       "aborted; minimum_heartbeat_interval is %g.",
                       c.job.minimum_heartbeat_interval, defaults.minimum_heartbeat_interval));
  c.job.minimum_heartbeat_interval = defaults.minimum_heartbeat_interval;
}

// The state is asked for at most once a pass.
void state_poll_interval(const RULE_CONTEXT& c) {
  if (c.job.state_poll_interval >= 1) return;
  c.warn(c.line_of("state_poll_interval"),
         job_formatted("<state_poll_interval> holds %g, less than one second; "
                       "state_poll_interval is 1.",
                       c.job.state_poll_interval));
  c.job.state_poll_interval = 1;
}

// Every file name a job gives for the shared directory, with its element
// and line; optional names are left out when empty.
struct SHARED_NAME {
  const char* element;
  std::string name;
  int line;
};

std::vector<SHARED_NAME> shared_names(const RULE_CONTEXT& c) {
  std::vector<SHARED_NAME> names;
  auto single = [&](const char* element, const std::string& name) {
    if (!name.empty()) names.push_back({element, name, c.line_of(element)});
  };
  single("completion_trigger_file", c.job.completion_trigger_file);
  single("temporary_exit_trigger_file", c.job.temporary_exit_trigger_file);
  single("heartbeat_filename", c.job.heartbeat_filename);
  single("fraction_done_filename", c.job.fraction_done_filename);
  for (size_t i = 0; i < c.job.trickle_trigger_files.size(); i++) {
    names.push_back({"trickle_trigger_file", c.job.trickle_trigger_files[i],
                     c.nth_line("trickle_trigger_file", i)});
  }
  for (size_t i = 0; i < c.job.intermediate_upload_files.size(); i++) {
    names.push_back({"intermediate_upload_file", c.job.intermediate_upload_files[i].file,
                     c.nth_line("intermediate_upload_file", i)});
  }
  for (size_t i = 0; i < c.job.copy_to_shared.size(); i++) {
    names.push_back({"copy_to_shared", c.job.copy_to_shared[i], c.nth_line("copy_to_shared", i)});
  }
  return names;
}

void names_beneath_shared(const RULE_CONTEXT& c) {
  for (const SHARED_NAME& entry : shared_names(c)) {
    const char* problem = shared_name_problem(entry.name);
    if (!problem) continue;
    c.refuse(entry.line,
             job_formatted("<%s> %s is not a file name beneath shared/: %s; the job is refused.",
                           entry.element, job_shown(entry.name).c_str(), problem));
  }
}

// An upload's name is also the logical name the client uploads under, and
// the client's request files hold it as a plain file name: a folder in it
// failed only at the upload ("fopen() failed"), with no name.
void upload_names_plain(const RULE_CONTEXT& c) {
  for (size_t i = 0; i < c.job.intermediate_upload_files.size(); i++) {
    const std::string& name = c.job.intermediate_upload_files[i].file;
    if (shared_name_problem(name) || name.find('/') == std::string::npos) continue;
    c.refuse(c.nth_line("intermediate_upload_file", i),
             job_formatted("<intermediate_upload_file> %s is in a folder of shared/; an upload "
                           "name is a plain file name; the job is refused.",
                           job_shown(name).c_str()));
  }
}

// The guest writes its trigger, heartbeat, progress, trickle and upload
// files into the shared directory: without one, the task would wait for a
// completion that never comes or abort for a missing heartbeat.
void files_need_shared_directory(const RULE_CONTEXT& c) {
  if (c.job.enable_shared_directory) return;
  for (const SHARED_NAME& entry : shared_names(c)) {
    if (shared_name_problem(entry.name)) continue;  // refused already, as no name beneath shared/
    c.refuse(entry.line,
             job_formatted("<%s> %s is a file of the shared directory, but the job has no "
                           "<enable_shared_directory/>: the guest has no shared directory to "
                           "write or read it in; the job is refused.",
                           entry.element, job_shown(entry.name).c_str()));
  }
}

void trigger_files_distinct(const RULE_CONTEXT& c) {
  const std::string& completion = c.job.completion_trigger_file;
  if (completion.empty()) return;
  int line = c.line_of("completion_trigger_file");
  if (completion == c.job.temporary_exit_trigger_file) {
    c.refuse(line,
             "<completion_trigger_file> and <temporary_exit_trigger_file> name the same "
             "file " +
                 job_shown(completion) +
                 ": the task cannot tell a finish from a temporary exit; the job is "
                 "refused.");
  }
  for (const std::string& trickle : c.job.trickle_trigger_files) {
    if (trickle != completion) continue;
    c.refuse(line, "<completion_trigger_file> " + job_shown(completion) +
                       " is also a <trickle_trigger_file>: the task would send it as a trickle "
                       "or finish on it, whichever it looks at first; the job is refused.");
  }
}

void progress_with_duration(const RULE_CONTEXT& c) {
  if (c.job.job_duration == 0 || c.job.fraction_done_filename.empty()) return;
  c.warn(c.line_of("fraction_done_filename"),
         "<fraction_done_filename> " + job_shown(c.job.fraction_done_filename) +
             " is not read: with <job_duration> set, the fraction done is the elapsed time "
             "over the duration.");
}

void cache_disk_needs_iso(const RULE_CONTEXT& c) {
  if (!c.job.enable_cache_disk || c.job.enable_isocontextualization) return;
  c.warn(c.line_of("enable_cache_disk"),
         "<enable_cache_disk/> goes with <enable_isocontextualization/> (an ISO boot with a "
         "cache disk); without it no cache disk is attached.");
}

void forwarding_needs_network(const RULE_CONTEXT& c) {
  if (c.job.enable_network) return;
  if (c.job.pf_guest_port != 0) {
    c.warn(c.line_of("pf_guest_port"),
           "<pf_guest_port> asks for a forwarded port, but the job has no <enable_network/>: "
           "no port is forwarded.");
  }
  if (!c.job.port_forwards.empty()) {
    c.warn(c.job.port_forwards.front().line,
           "<port_forward> asks for forwarded ports, but the job has no <enable_network/>: no "
           "port is forwarded.");
  }
}

// VirtualBox refuses a second NAT rule on a host port (late, at start-up).
void host_ports_distinct(const RULE_CONTEXT& c) {
  std::map<int, int> first_line;  // host port -> line of its first rule
  auto add = [&](int host_port, int line, const char* element) {
    if (host_port == 0) return;
    auto [earlier, inserted] = first_line.emplace(host_port, line);
    if (inserted) return;
    c.refuse(line,
             job_formatted("<%s> forwards host port %d, which the rule on line %d forwards "
                           "already: VirtualBox refuses two rules on one host port; the job is "
                           "refused.",
                           element, host_port, earlier->second));
  };
  if (c.job.pf_guest_port != 0) add(c.job.pf_host_port, c.line_of("pf_host_port"), "pf_host_port");
  for (const VBOX_PORT_FORWARD& rule : c.job.port_forwards) {
    add(rule.host_port, rule.line, "port_forward");
  }
}

// The list of types is that of the supported releases; a release that
// knows more may run a type missing here, so this warns instead of
// refusing.
void known_os_type(const RULE_CONTEXT& c) {
  const std::string& os_name = c.job.os_name;
  if (os_name.empty() || is_known_vbox_os_type(os_name)) return;
  std::string nearest = nearest_name(os_name, known_vbox_os_types());
  c.warn(c.line_of("os_name"),
         "<os_name> " + job_shown(os_name) +
             " is not a guest OS type VirtualBox knows (VBoxManage list ostypes), and it "
             "refuses to create a machine with one it does not know" +
             (nearest.empty() ? "." : "; did you mean '" + nearest + "'?"));
}

struct RULE {
  const char* name;
  void (*check)(const RULE_CONTEXT& context);
};

// In the order they are applied: values first (they may be put back to
// defaults), then the rules between elements.
const RULE RULES[] = {
    {"attributes", attributes},
    {"repeated elements", repeated_elements},
    {"port values", port_values},
    {"negative times", negative_times},
    {"heartbeat interval", heartbeat_interval},
    {"state poll interval", state_poll_interval},
    {"names beneath shared/", names_beneath_shared},
    {"upload names plain", upload_names_plain},
    {"files need the shared directory", files_need_shared_directory},
    {"trigger files distinct", trigger_files_distinct},
    {"progress with a duration", progress_with_duration},
    {"cache disk needs an ISO boot", cache_disk_needs_iso},
    {"forwarding needs the network", forwarding_needs_network},
    {"host ports distinct", host_ports_distinct},
    {"known OS type", known_os_type},
};

}  // namespace

void apply_job_rules(VBOX_JOB& job, const JOB_PROBLEM_SINK& report) {
  const RULE_CONTEXT context{job, report};
  for (const RULE& rule : RULES) rule.check(context);
}

std::string job_formatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  return text;
}

std::string job_shown(const std::string& text) {
  std::string quoted = "'";
  quoted += escape_untrusted(text, NEWLINES::ESCAPED, SHOWN_VALUE_BYTES);
  quoted += '\'';
  return quoted;
}
