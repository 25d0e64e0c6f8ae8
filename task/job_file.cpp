// The job description parser: vbox_job.xml into VBOX_JOB.
//
// The document is a flat list of simple elements in any order; a later
// occurrence of a single-valued element overrides an earlier one, and the
// repeated elements append to their lists. Every problem the parser finds is
// one line in the task's log, naming the element, what it held and what is
// used instead; problems that leave a job unable to run safely (a file name
// outside the shared directory, too many forwarded ports) refuse the job.
#include "task/job_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <strings.h>

#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "lib/nearest_name.h"
#include "lib/text_format.h"
#include "lib/text_stream.h"
#include "lib/untrusted_text.h"
#include "lib/xml_lines.h"
#include "lib/xml_scanner.h"
#include "runtime/init_data.h"
#include "task/job_rules.h"
#include "task/wrapper_log.h"

namespace {

// Highest port number; an expanded port-forward range stops there.
constexpr long long MAX_PORT = 65535;

// The longest value text taken (a string value may be this long).
constexpr int VALUE_CAPACITY = 262144;

// How much of a name a log line shows.
constexpr size_t SHOWN_VALUE_BYTES = 200;

// The most problems of one file that are logged one by one.
constexpr size_t MAX_LISTED_PROBLEMS = 100;

std::string shown(const std::string& text) { return job_shown(text); }
std::string shown_value(const std::string& value) { return shown(value); }
std::string shown_value(double value) { return job_formatted("%g", value); }
std::string shown_value(int value) { return job_formatted("%d", value); }
std::string shown_value(bool value) { return value ? "true" : "false"; }

// What one element held, as read.
struct RAW_VALUE {
  bool empty_form = false;  // <name/>
  bool has_text = false;    // false for <name></name>
  std::string text;         // entities resolved unless it came from CDATA
};

enum class READ {
  VALUE,    // the element was read whole
  PROBLEM,  // logged by the caller with the reason; the element is consumed
  END,      // the input ended (or an item did not fit): the document is cut off
};

// Converts a value to the field's type; false with the reason otherwise.
bool convert(const RAW_VALUE& raw, std::string& out, std::string&) {
  out = raw.text;
  return true;
}

// What every number's conversion starts with: an empty element is a
// problem and one without text is 0. False when that settles it, with the
// conversion's result in settled; true when the text is to be parsed.
template <typename NUMBER>
bool number_text_follows(const RAW_VALUE& raw, NUMBER& out, std::string& why, bool& settled) {
  if (raw.empty_form) {
    why = "is empty, which is not a number";
    settled = false;
    return false;
  }
  if (!raw.has_text) {
    out = 0;
    settled = true;
    return false;
  }
  return true;
}

bool convert(const RAW_VALUE& raw, double& out, std::string& why) {
  bool settled;
  if (!number_text_follows(raw, out, why, settled)) return settled;
  char* end;
  errno = 0;
  double number = std::strtod(raw.text.c_str(), &end);
  if (errno || *end != '\0' || !std::isfinite(number)) {
    why = "holds " + shown(raw.text) + ", which is not a number";
    return false;
  }
  out = number;
  return true;
}

bool convert(const RAW_VALUE& raw, int& out, std::string& why) {
  bool settled;
  if (!number_text_follows(raw, out, why, settled)) return settled;
  char* end;
  errno = 0;
  long number = std::strtol(raw.text.c_str(), &end, 0);
  if (errno || *end != '\0' || number < INT_MIN || number > INT_MAX) {
    why = "holds " + shown(raw.text) + ", which is not a whole number from " +
          std::to_string(INT_MIN) + " to " + std::to_string(INT_MAX);
    return false;
  }
  out = static_cast<int>(number);
  return true;
}

// A flag: <name/> and <name></name> (the same element in XML) are true;
// true and false as XML Schema writes booleans; otherwise a whole number,
// non-zero for true.
bool convert(const RAW_VALUE& raw, bool& out, std::string& why) {
  if (raw.empty_form || !raw.has_text) {
    out = true;
    return true;
  }
  const char* text = raw.text.c_str();
  if (strcasecmp(text, "true") == 0 || strcasecmp(text, "false") == 0) {
    out = strcasecmp(text, "true") == 0;
    return true;
  }
  char* end;
  long number = std::strtol(text, &end, 0);
  if (end == text || *end != '\0') {
    why = "holds " + shown(raw.text) + ", which is not a flag (write <x/>, true, false, 1 or 0)";
    return false;
  }
  out = number != 0;
  return true;
}

// The parse of one document: reads elements, converts values and records
// every problem, logged as it is found.
class JOB_READER {
 public:
  JOB_READER(XML_SCANNER& xp, VBOX_JOB& job)
      : xp_(xp),
        problems_(job.problems),
        elements_(job.element_lines),
        buffer_(new (std::nothrow) char[VALUE_CAPACITY]) {}

  bool ready() const { return buffer_ != nullptr; }
  XML_SCANNER& scanner() { return xp_; }

  // The next item of the document into the scanner, with the text of a
  // tag's attributes kept for record_element; true at the end of input.
  bool next_item() {
    bool ended = xp_.next_item(attributes_, sizeof attributes_);
    line_ = xp_.stream->newlines_read + 1;
    return ended;
  }

  // The element just started (its tag the current item) is name; prefix
  // says inside which element ("port_forward/"), empty at the top level.
  void record_element(const std::string& prefix, const char* name) {
    if (elements_.size() >= MAX_RECORDED_ELEMENTS) return;
    std::string attributes = attributes_;
    trim_blanks(attributes);
    elements_.push_back({prefix + name, line_, attributes});
  }

  // Problems found while an item is read carry the item's line.
  void warn(const std::string& text) { add({text, false, line_}); }
  void refuse(const std::string& text) { add({text, true, line_}); }
  // Problems of the document as a whole, or of the line given.
  void report(const JOB_PROBLEM& problem) { add(problem); }
  void warn_at(int line, const std::string& text) { add({text, false, line}); }

  bool refused() const { return refused_; }

  // One line for the problems past the listed ones.
  void finish() {
    if (unlisted_ == 0) return;
    JOB_PROBLEM more{job_formatted("%zu more problem(s) not listed.", unlisted_), false};
    wrapper_log("%s", job_problem_line(more).c_str());
    problems_.push_back(more);
  }

  // The element whose start tag is the current item, name being its
  // name: its value into raw. On PROBLEM, why says what was wrong.
  READ read_value(const char* name, RAW_VALUE& raw, std::string& why) {
    raw = RAW_VALUE();
    const std::string end_tag = std::string("/") + name;
    if (xp_.item_is((std::string(name) + "/").c_str())) {
      raw.empty_form = true;
      return READ::VALUE;
    }
    int code = xp_.scan_item(buffer_.get(), VALUE_CAPACITY);
    if (code == SCAN_END || code == SCAN_OVERFLOW) return READ::END;
    if (code == SCAN_TAG) {
      if (end_tag == buffer_.get()) return READ::VALUE;
      return misplaced_tag(name, buffer_.get(), "", why);
    }
    raw.has_text = true;
    if (code == SCAN_TEXT) unescape_xml_text(buffer_.get());
    raw.text = buffer_.get();
    char tag[XML_ITEM_MAX + 10];
    code = xp_.scan_item(tag, sizeof tag);
    if (code == SCAN_END || code == SCAN_OVERFLOW) return READ::END;
    if (code == SCAN_TAG && end_tag == tag) return READ::VALUE;
    if (code == SCAN_TAG) return misplaced_tag(name, tag, raw.text, why);
    why = "holds " + shown(raw.text) + " and then more text";
    return skip_rest(name);
  }

  // Consumes an element the parser does not know (its start tag is the
  // current item) and logs it once, with what it held.
  READ skip_unknown(const char* where, const std::vector<std::string>& known) {
    std::string name = xp_.item;
    std::string held;
    if (!name.empty() && name[0] == '/') {
      warn("the end tag <" + escaped(name) + "> in " + where + " closes no element; ignored.");
      return READ::VALUE;
    }
    if (name.empty() || name.back() != '/') {
      RAW_VALUE raw;
      std::string why;
      READ result = read_value(name.c_str(), raw, why);
      if (result == READ::END) return result;
      held = result == READ::VALUE ? (raw.has_text ? " (holding " + shown(raw.text) + ")" : "")
                                   : " (which " + why + ")";
    } else {
      name.pop_back();
    }
    std::string text =
        "unknown element <" + escaped(name) + ">" + held + " in " + where + " ignored";
    std::string nearest = nearest_name(name, known);
    warn(nearest.empty() ? text + "." : text + "; did you mean <" + nearest + ">?");
    return READ::VALUE;
  }

  static std::string escaped(const std::string& text) {
    return escape_untrusted(text, NEWLINES::ESCAPED, SHOWN_VALUE_BYTES);
  }

  // Ports asked for so far by the port_forward elements.
  long long ports_requested = 0;

 private:
  // A tag where the value or the end tag of name should be.
  READ misplaced_tag(const char* name, const char* tag, const std::string& text, std::string& why) {
    std::string value = text.empty() ? "" : "holds " + shown(text) + " and ";
    if (tag[0] == '/') {
      why = value + "is closed by <" + escaped(tag) + ">";
      return READ::PROBLEM;
    }
    why = value + "holds the element <" + escaped(tag) + ">, where a value belongs";
    if (!std::strchr(tag, '/')) xp_.skip_element(tag, false, "");
    return skip_rest(name);
  }

  // Consumes the rest of the element name.
  READ skip_rest(const char* name) {
    xp_.skip_element(name, false, "");
    return READ::PROBLEM;
  }

  // Logs and keeps the problem; past MAX_LISTED_PROBLEMS only counts it,
  // so that a hostile file cannot fill the task's log.
  void add(const JOB_PROBLEM& problem) {
    refused_ = refused_ || problem.refuses;
    if (problems_.size() >= MAX_LISTED_PROBLEMS) {
      unlisted_++;
      return;
    }
    wrapper_log("%s", job_problem_line(problem).c_str());
    problems_.push_back(problem);
  }

  XML_SCANNER& xp_;
  std::vector<JOB_PROBLEM>& problems_;
  std::vector<JOB_ELEMENT_LINE>& elements_;
  std::unique_ptr<char[]> buffer_;
  char attributes_[XML_ITEM_MAX + 10] = "";
  int line_ = 1;
  bool refused_ = false;
  size_t unlisted_ = 0;
};

// One element the parser knows inside its record's element: take() reads it
// into the record when the scanner's current item is its start tag. The
// tables below are the parser: the parse loops try their entries in order,
// and job_file_element_names() and port_forward_element_names() list them.
template <typename RECORD>
struct ELEMENT {
  const char* name;
  READ (*take)(JOB_READER& reader, const char* name, RECORD& record);
};

// A single-valued element: its value goes into the field; a value that does
// not convert leaves the field as it was, and the line says so.
template <typename RECORD, auto FIELD>
READ take_field(JOB_READER& reader, const char* name, RECORD& record) {
  RAW_VALUE raw;
  std::string why;
  READ result = reader.read_value(name, raw, why);
  if (result == READ::END) return result;
  auto& field = record.*FIELD;
  auto value = field;
  if (result == READ::VALUE && convert(raw, value, why)) {
    field = value;
    return READ::VALUE;
  }
  reader.warn(
      job_formatted("<%s> %s; %s stays %s.", name, why.c_str(), name, shown_value(field).c_str()));
  return READ::PROBLEM;
}
template <auto FIELD>
constexpr auto job_field = take_field<VBOX_JOB, FIELD>;
template <auto FIELD>
constexpr auto rule_field = take_field<VBOX_PORT_FORWARD, FIELD>;

// A repeated element with a string value: the value, or a problem logged.
READ take_list_entry(JOB_READER& reader, const char* name, std::string& value) {
  RAW_VALUE raw;
  std::string why;
  READ result = reader.read_value(name, raw, why);
  if (result == READ::VALUE) {
    value = raw.text;
  } else if (result == READ::PROBLEM) {
    reader.warn(job_formatted("<%s> %s; no entry is added.", name, why.c_str()));
  }
  return result;
}

template <auto LIST>
READ append_string(JOB_READER& reader, const char* name, VBOX_JOB& job) {
  std::string value;
  READ result = take_list_entry(reader, name, value);
  if (result == READ::VALUE) (job.*LIST).push_back(value);
  return result;
}

READ append_intermediate_upload(JOB_READER& reader, const char* name, VBOX_JOB& job) {
  INTERMEDIATE_UPLOAD upload;
  READ result = take_list_entry(reader, name, upload.file);
  if (result == READ::VALUE) job.intermediate_upload_files.push_back(upload);
  return result;
}

READ append_port_forward(JOB_READER& reader, const char* name, VBOX_JOB& job);

// In the order they are tried.
const ELEMENT<VBOX_JOB> JOB_ELEMENTS[] = {
    {"vm_disk_controller_type", job_field<&VBOX_JOB::vm_disk_controller_type>},
    {"vm_disk_controller_model", job_field<&VBOX_JOB::vm_disk_controller_model>},
    {"os_name", job_field<&VBOX_JOB::os_name>},
    {"memory_size_mb", job_field<&VBOX_JOB::memory_size_mb>},
    {"job_duration", job_field<&VBOX_JOB::job_duration>},
    {"minimum_checkpoint_interval", job_field<&VBOX_JOB::minimum_checkpoint_interval>},
    {"minimum_heartbeat_interval", job_field<&VBOX_JOB::minimum_heartbeat_interval>},
    {"state_poll_interval", job_field<&VBOX_JOB::state_poll_interval>},
    {"fraction_done_filename", job_field<&VBOX_JOB::fraction_done_filename>},
    {"heartbeat_filename", job_field<&VBOX_JOB::heartbeat_filename>},
    {"completion_trigger_file", job_field<&VBOX_JOB::completion_trigger_file>},
    {"temporary_exit_trigger_file", job_field<&VBOX_JOB::temporary_exit_trigger_file>},
    {"enable_vesk_dataformat", job_field<&VBOX_JOB::enable_vesk_dataformat>},
    {"enable_network", job_field<&VBOX_JOB::enable_network>},
    {"network_bridged_mode", job_field<&VBOX_JOB::network_bridged_mode>},
    {"enable_shared_directory", job_field<&VBOX_JOB::enable_shared_directory>},
    {"enable_scratch_directory", job_field<&VBOX_JOB::enable_scratch_directory>},
    {"enable_floppyio", job_field<&VBOX_JOB::enable_floppyio>},
    {"enable_cache_disk", job_field<&VBOX_JOB::enable_cache_disk>},
    {"enable_isocontextualization", job_field<&VBOX_JOB::enable_isocontextualization>},
    {"enable_remotedesktop", job_field<&VBOX_JOB::enable_remotedesktop>},
    {"enable_kelm", job_field<&VBOX_JOB::enable_kelm>},
    {"enable_graphics_support", job_field<&VBOX_JOB::enable_graphics_support>},
    {"enable_vm_savestate_usage", job_field<&VBOX_JOB::enable_vm_savestate_usage>},
    {"disable_automatic_checkpoints", job_field<&VBOX_JOB::disable_automatic_checkpoints>},
    {"pf_guest_port", job_field<&VBOX_JOB::pf_guest_port>},
    {"pf_host_port", job_field<&VBOX_JOB::pf_host_port>},
    {"copy_to_shared", append_string<&VBOX_JOB::copy_to_shared>},
    {"trickle_trigger_file", append_string<&VBOX_JOB::trickle_trigger_files>},
    {"intermediate_upload_file", append_intermediate_upload},
    {"port_forward", append_port_forward},
};

const ELEMENT<VBOX_PORT_FORWARD> PORT_FORWARD_ELEMENTS[] = {
    {"is_remote", rule_field<&VBOX_PORT_FORWARD::is_remote>},
    {"host_port", rule_field<&VBOX_PORT_FORWARD::host_port>},
    {"guest_port", rule_field<&VBOX_PORT_FORWARD::guest_port>},
    {"nports", rule_field<&VBOX_PORT_FORWARD::nports>},
};

template <typename RECORD, size_t N>
std::vector<std::string> element_names(const ELEMENT<RECORD> (&elements)[N]) {
  std::vector<std::string> names;
  for (const ELEMENT<RECORD>& element : elements) names.push_back(element.name);
  return names;
}

// The current item against the table: the element's own reading, or the
// unknown element skipped and logged.
template <typename RECORD, size_t N>
READ take_element(JOB_READER& reader, const ELEMENT<RECORD> (&elements)[N], RECORD& record,
                  const char* where, const char* prefix) {
  XML_SCANNER& xp = reader.scanner();
  for (const ELEMENT<RECORD>& element : elements) {
    std::string empty_form = std::string(element.name) + "/";
    if (xp.item_is(element.name) || xp.item_is(empty_form.c_str())) {
      reader.record_element(prefix, element.name);
      return element.take(reader, element.name, record);
    }
  }
  static const std::vector<std::string> known = element_names(elements);
  return reader.skip_unknown(where, known);
}

// Reads the inside of one port_forward element into rule.
READ read_port_forward(JOB_READER& reader, VBOX_PORT_FORWARD& rule) {
  XML_SCANNER& xp = reader.scanner();
  while (!reader.next_item()) {
    if (!xp.item_is_tag) {
      reader.warn("text " + shown(xp.item) + " in <port_forward> outside any element ignored.");
      continue;
    }
    if (xp.item_is("/port_forward")) return READ::VALUE;
    if (take_element(reader, PORT_FORWARD_ELEMENTS, rule, "<port_forward>", "port_forward/") ==
        READ::END)
      break;
  }
  return READ::END;
}

// A port_forward element: the rule, or the single rules of its range, each
// next one with both ports one higher. Rules are added only while the
// job's total stays within MAX_FORWARDED_PORTS, so a hostile range costs
// nothing; the total is checked once the document is read.
READ append_port_forward(JOB_READER& reader, const char*, VBOX_JOB& job) {
  VBOX_PORT_FORWARD rule;
  int line = element_line(job, "port_forward");
  if (reader.scanner().item_is("port_forward/")) {
    reader.warn("<port_forward/> is empty (no host_port, no guest_port); no rule is added.");
    return READ::VALUE;
  }
  if (read_port_forward(reader, rule) == READ::END) return READ::END;
  std::string described = job_formatted("host_port %d, guest_port %d, nports %d", rule.host_port,
                                        rule.guest_port, rule.nports);
  auto outside = [](long long port) { return port < 1 || port > MAX_PORT; };
  if (rule.host_port == 0 || rule.guest_port == 0) {
    reader.warn_at(
        line, job_formatted("<port_forward> has no %s (%s); no rule is added.",
                            rule.host_port == 0 ? "host_port" : "guest_port", described.c_str()));
    return READ::PROBLEM;
  }
  if (rule.nports < 0 || outside(rule.host_port) || outside(rule.guest_port)) {
    reader.warn_at(
        line, job_formatted("<port_forward> (%s) names ports outside 1 to %lld; no rule is added.",
                            described.c_str(), MAX_PORT));
    return READ::PROBLEM;
  }
  long long count = rule.nports == 0 ? 1 : rule.nports;
  long long last = std::max(rule.host_port, rule.guest_port) + count - 1;
  if (last > MAX_PORT) {
    long long kept = count - (last - MAX_PORT);
    reader.warn_at(
        line,
        job_formatted("<port_forward> (%s) passes port %lld; %lld rules are added, %lld are not.",
                      described.c_str(), MAX_PORT, kept, count - kept));
    count = kept;
  }
  reader.ports_requested += count;
  if (reader.ports_requested > MAX_FORWARDED_PORTS) return READ::VALUE;
  for (long long i = 0; i < count; i++) {
    VBOX_PORT_FORWARD single;
    single.host_port = static_cast<int>(rule.host_port + i);
    single.guest_port = static_cast<int>(rule.guest_port + i);
    single.is_remote = rule.is_remote;
    single.nports = 0;
    single.line = line;
    job.port_forwards.push_back(single);
  }
  return READ::VALUE;
}

// The checks once the document is read: the rule table, then the total
// of forwarded ports, which only the parse knows.
void check_job(JOB_READER& reader, VBOX_JOB& job) {
  apply_job_rules(job, [&reader](const JOB_PROBLEM& problem) { reader.report(problem); });
  if (reader.ports_requested > MAX_FORWARDED_PORTS) {
    reader.report(
        {job_formatted("the port_forward elements forward %lld ports in all, more than the %d a "
                       "job may forward; the job is refused.",
                       reader.ports_requested, MAX_FORWARDED_PORTS),
         true});
  }
}

// The body of the parse once the file is open.
int parse_document(XML_SCANNER& xp, VBOX_JOB& job) {
  JOB_READER reader(xp, job);
  if (!reader.ready()) return ERR_MALLOC;
  if (!xp.expect_root("vbox_job")) {
    reader.report({"the file does not start with <vbox_job>; nothing of it is used.", true});
    return ERR_XML_SYNTAX;
  }
  while (!reader.next_item()) {
    if (!xp.item_is_tag) {
      reader.warn("text " + shown(xp.item) + " outside any element ignored.");
      continue;
    }
    if (xp.item_is("/vbox_job")) {
      check_job(reader, job);
      reader.finish();
      return reader.refused() ? ERR_INVALID_PARAM : 0;
    }
    if (take_element(reader, JOB_ELEMENTS, job, "<vbox_job>", "") == READ::END) break;
  }
  if (xp.stream->read_limit_reached) {
    reader.refuse(
        job_formatted("the file is larger than the %zu bytes a job file may have; the rest "
                      "is not read.",
                      JOB_FILE_MAX_BYTES));
  } else if (xp.too_deep) {
    reader.refuse(
        job_formatted("elements are nested more than %zu deep; the rest of the file is "
                      "not read.",
                      XML_DEPTH_MAX));
  } else {
    reader.refuse("the file ends before </vbox_job> (cut off, or an element never closed).");
  }
  reader.finish();
  return ERR_XML_SYNTAX;
}

}  // namespace

std::vector<std::string> job_file_element_names() { return element_names(JOB_ELEMENTS); }

std::vector<std::string> port_forward_element_names() {
  return element_names(PORT_FORWARD_ELEMENTS);
}

const char* shared_name_problem(const std::string& name) {
  if (name.empty()) return "it is empty";
  if (name[0] == '/') return "it is absolute";
  if (name.find('\0') != std::string::npos) return "it holds a zero byte";
  bool names_something = false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string_view component(name.data() + start, end - start);
    if (component == "..") return "it has a '..' component";
    if (!component.empty() && component != ".") names_something = true;
    start = end + 1;
  }
  if (!names_something) return "it names the shared directory itself";
  if (name.back() == '/') return "it ends with '/'";
  return nullptr;
}

std::string memory_refusal(double memory_size_mb) {
  if (memory_size_mb >= MIN_MEMORY_MB) return "";
  return job_formatted(
      "the machine would get %g MB of memory, less than the %g MB VirtualBox gives a machine "
      "(memory_size_mb missing or too small, and no --memory_size_mb from the client); the job "
      "is refused.",
      memory_size_mb, MIN_MEMORY_MB);
}

int element_line(const VBOX_JOB& job, const std::string& name) {
  for (auto seen = job.element_lines.rbegin(); seen != job.element_lines.rend(); ++seen) {
    if (seen->name == name) return seen->line;
  }
  return 0;
}

std::string job_problem_line(const JOB_PROBLEM& problem) {
  std::string line = problem.refuses ? "ERROR: Job file: " : "WARNING: Job file: ";
  if (problem.line > 0) line += job_formatted("line %d: ", problem.line);
  return line + problem.text;
}

void VBOX_PORT_FORWARD::clear() {
  host_port = 0;
  guest_port = 0;
  is_remote = false;
  nports = 0;
  line = 0;
}

void VBOX_JOB::clear() {
  os_name.clear();
  vm_disk_controller_type = "ide";
  vm_disk_controller_model = "PIIX4";
  memory_size_mb = 0;
  enable_vesk_dataformat = false;
  enable_isocontextualization = false;
  enable_cache_disk = false;
  enable_network = false;
  network_bridged_mode = false;
  enable_shared_directory = false;
  enable_scratch_directory = false;
  enable_floppyio = false;
  enable_remotedesktop = false;
  enable_kelm = false;
  enable_graphics_support = false;
  enable_vm_savestate_usage = false;
  disable_automatic_checkpoints = false;
  job_duration = 0;
  fraction_done_filename.clear();
  heartbeat_filename.clear();
  minimum_heartbeat_interval = 600;
  pf_guest_port = 0;
  pf_host_port = 0;
  minimum_checkpoint_interval = 600;
  state_poll_interval = 1;
  completion_trigger_file.clear();
  temporary_exit_trigger_file.clear();
}

int VBOX_JOB::parse() {
  char path[1024];
  resolve_soft_link("vbox_job.xml", path, sizeof(path));
  return parse_file(path);
}

int VBOX_JOB::parse_file(const char* path) {
  FILE* f = fopen_retry(path, "r");
  if (!f) {
    wrapper_log("VBOX_JOB::parse(): can't open job file %s", path);
    return ERR_FOPEN;
  }
  int retval = parse_open_file(f);
  fclose(f);
  return retval;
}

int VBOX_JOB::parse_open_file(FILE* f) {
  problems.clear();
  element_lines.clear();
  TEXT_STREAM stream;
  stream.attach_file(f);
  stream.read_limit = JOB_FILE_MAX_BYTES;
  XML_SCANNER xp(stream);
  return parse_document(xp, *this);
}
