// The table of settable init-data fields; see init_fields.h.
#include "tools/client_sim/init_fields.h"

#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include "lib/text_format.h"
#include "lib/time_process.h"
#include "runtime/init_data.h"
#include "tools/client_sim/task_process.h"

namespace {

// Turns a setting, given as a name and a text, into a value stored in TASK_INIT_DATA, and gives
// that record its starting values from this machine. One table drives the settings: a row holds
// the name, the KIND of value and a function that finds the member in a record. The public
// functions go through set_field, which parses the text by KIND and then stores it, in a scratch
// record when only a check is wanted. Defaults have to be filled in before settings are applied,
// because they overwrite members such as app_name and ncpus. A new KIND needs a case in both
// switches of set_field and an entry in VALUE_NAMES.
enum class KIND {
  INT,
  DOUBLE,
  FLAG,
  TEXT,
  PERCENT,           // given in percent, stored as a fraction
  PID,               // a process id, "self" or "gone"
  PREFERENCES_FILE,  // the project preferences, read from a file
  APP_FILE,          // one more app_file entry
};

// An untyped reference to one member. The KIND in the same table row decides which type address is
// cast to; size matters for TEXT, where it is the capacity of the character array including the
// terminating zero.
struct FIELD_REF {
  void* address;
  size_t size;
};

// One row of the table. locate takes the record as an argument, so the same row serves the
// caller's data and the scratch record of a check.
struct INIT_FIELD {
  const char* name;
  KIND kind;
  FIELD_REF (*locate)(TASK_INIT_DATA&);
  const char* help;
};

// The lambda captures nothing and therefore converts to the plain function pointer in INIT_FIELD.
// member may be a nested path such as host_info.p_ncpus, and sizeof sees the member's declared
// type, so a character array yields its full size and not that of a pointer.
#define AT(member) [](TASK_INIT_DATA& d) { return FIELD_REF{&d.member, sizeof d.member}; }

// The kind of a row must match the member's C++ type, because set_field casts the address without
// a further check: int for INT and PID, double for DOUBLE and PERCENT, bool for FLAG, a char array
// for TEXT, a vector of strings for APP_FILE and a char pointer for PREFERENCES_FILE. Names are
// written with underscores, the form find_field compares. The order of the rows is also the order
// of the help.
const INIT_FIELD FIELDS[] = {
    // The task and its work unit.
    {"slot_number", KIND::INT, AT(slot), "the slot's number (element slot; default 0)"},
    {"client_pid", KIND::PID, AT(client_pid),
     "the client's process id: a number, self (the simulator) or gone (a process that has "
     "ended); default 0, the client is then watched through its heartbeats"},
    {"checkpoint_period", KIND::DOUBLE, AT(checkpoint_period),
     "seconds between checkpoints (default 60)"},
    {"wu_cpu_time", KIND::DOUBLE, AT(wu_cpu_time), "CPU seconds of earlier runs of the task"},
    {"starting_elapsed_time", KIND::DOUBLE, AT(starting_elapsed_time),
     "elapsed seconds of earlier runs"},
    {"ncpus", KIND::DOUBLE, AT(ncpus), "CPUs the task may use (default 1)"},
    {"project_dir", KIND::TEXT, AT(project_dir), "the project's directory"},
    {"quarn_dir", KIND::TEXT, AT(quarn_dir), "the client's data directory"},
    {"app_name", KIND::TEXT, AT(app_name),
     "the application's name (default: the task program's name)"},
    {"app_version", KIND::INT, AT(app_version), "the application's version number"},
    {"wu_name", KIND::TEXT, AT(wu_name), "the work unit's name"},
    {"result_name", KIND::TEXT, AT(result_name), "the result's name"},
    {"user_name", KIND::TEXT, AT(user_name), "the user's name"},
    {"team_name", KIND::TEXT, AT(team_name), "the team's name"},
    {"userid", KIND::INT, AT(userid), "the user's id"},
    {"teamid", KIND::INT, AT(teamid), "the team's id"},
    {"hostid", KIND::INT, AT(hostid), "the host's id"},
    {"authenticator", KIND::TEXT, AT(authenticator), "the account's authenticator"},
    {"using_sandbox", KIND::FLAG, AT(using_sandbox),
     "the client runs tasks under a separate account"},
    {"vm_extensions_disabled", KIND::FLAG, AT(vm_extensions_disabled),
     "the client found hardware virtualisation unusable"},
    {"vbox_window", KIND::FLAG, AT(vbox_window), "the user wants to see the VM's window"},
    {"rsc_fpops_est", KIND::DOUBLE, AT(rsc_fpops_est), "estimated floating-point operations"},
    {"rsc_fpops_bound", KIND::DOUBLE, AT(rsc_fpops_bound), "limit on floating-point operations"},
    {"rsc_memory_bound", KIND::DOUBLE, AT(rsc_memory_bound), "memory limit, bytes"},
    {"rsc_disk_bound", KIND::DOUBLE, AT(rsc_disk_bound), "disk limit, bytes"},
    {"computation_deadline", KIND::DOUBLE, AT(computation_deadline),
     "deadline, seconds since the epoch"},
    {"fraction_done_start", KIND::DOUBLE, AT(fraction_done_start),
     "this task's share of a job: start"},
    {"fraction_done_end", KIND::DOUBLE, AT(fraction_done_end),
     "this task's share of a job: end (default 1)"},
    {"gpu_type", KIND::TEXT, AT(gpu_type), "the GPU's type"},
    {"gpu_device_num", KIND::INT, AT(gpu_device_num), "the GPU's device number"},
    {"gpu_usage", KIND::DOUBLE, AT(gpu_usage), "GPUs the task may use"},
    {"app_file", KIND::APP_FILE, AT(app_files), "an app_file entry (may be repeated)"},
    {"project_preferences", KIND::PREFERENCES_FILE, AT(project_preferences),
     "FILE holding the project preferences' content (without the element's own tags)"},
    // The host.
    {"p_features", KIND::TEXT, AT(host_info.p_features),
     "the processor's feature list, blank-separated (default: this machine's)"},
    {"p_ncpus", KIND::INT, AT(host_info.p_ncpus),
     "the host's processors (default: this machine's)"},
    {"p_vendor", KIND::TEXT, AT(host_info.p_vendor), "the processor's vendor"},
    {"p_model", KIND::TEXT, AT(host_info.p_model), "the processor's model"},
    {"m_nbytes", KIND::DOUBLE, AT(host_info.m_nbytes), "the host's memory, bytes"},
    {"m_swap", KIND::DOUBLE, AT(host_info.m_swap), "the host's swap space, bytes"},
    {"d_total", KIND::DOUBLE, AT(host_info.d_total), "the disk's size, bytes"},
    {"d_free", KIND::DOUBLE, AT(host_info.d_free), "the disk's free space, bytes"},
    {"os_name", KIND::TEXT, AT(host_info.os_name), "the operating system's name"},
    {"os_version", KIND::TEXT, AT(host_info.os_version), "the operating system's version"},
    {"virtualbox_version", KIND::TEXT, AT(host_info.virtualbox_version),
     "the VirtualBox version the client found"},
    {"timezone", KIND::INT, AT(host_info.timezone), "the host's offset from UTC, seconds"},
    {"domain_name", KIND::TEXT, AT(host_info.domain_name), "the host's name"},
    // The user's computing preferences.
    {"cpu_usage_limit", KIND::DOUBLE, AT(global_prefs.cpu_usage_limit),
     "percent of CPU time tasks may use (default 100)"},
    {"max_ncpus_pct", KIND::DOUBLE, AT(global_prefs.max_ncpus_pct), "percent of the CPUs to use"},
    {"max_cpus", KIND::INT, AT(global_prefs.max_cpus), "most CPUs to use"},
    {"max_bytes_sec_up", KIND::DOUBLE, AT(global_prefs.max_bytes_sec_up),
     "upload limit, bytes per second"},
    {"max_bytes_sec_down", KIND::DOUBLE, AT(global_prefs.max_bytes_sec_down),
     "download limit, bytes per second"},
    {"daily_xfer_limit_mb", KIND::DOUBLE, AT(global_prefs.daily_xfer_limit_mb),
     "transfer limit per period, megabytes"},
    {"daily_xfer_period_days", KIND::INT, AT(global_prefs.daily_xfer_period_days),
     "the transfer limit's period, days"},
    {"ram_max_used_busy_pct", KIND::PERCENT, AT(global_prefs.ram_max_used_busy_pct),
     "percent of memory to use while the user is active"},
    {"ram_max_used_idle_pct", KIND::PERCENT, AT(global_prefs.ram_max_used_idle_pct),
     "percent of memory to use while the user is away"},
    {"vm_max_used_pct", KIND::PERCENT, AT(global_prefs.vm_max_used_pct),
     "percent of virtual memory to use"},
    {"disk_max_used_gb", KIND::DOUBLE, AT(global_prefs.disk_max_used_gb),
     "disk space to use, gigabytes"},
    {"disk_interval", KIND::DOUBLE, AT(global_prefs.disk_interval), "seconds between disk writes"},
    {"network_wifi_only", KIND::FLAG, AT(global_prefs.network_wifi_only),
     "use the network only on Wi-Fi"},
    {"leave_apps_in_memory", KIND::FLAG, AT(global_prefs.leave_apps_in_memory),
     "keep suspended tasks in memory"},
    // The proxy.
    {"use_http_proxy", KIND::FLAG, AT(proxy_info.use_http_proxy), "use the HTTP proxy below"},
    {"http_server_name", KIND::TEXT, AT(proxy_info.http_server_name), "the HTTP proxy's host"},
    {"http_server_port", KIND::INT, AT(proxy_info.http_server_port), "the HTTP proxy's port"},
    {"no_proxy", KIND::TEXT, AT(proxy_info.no_proxy), "hosts reached without the proxy"},
};

#undef AT

// Brings a name to the table's spelling: "cpu-usage-limit" becomes "cpu_usage_limit". A name that
// already has underscores passes through unchanged.
std::string normalized(const std::string& name) {
  std::string result = name;
  for (char& c : result) {
    if (c == '-') c = '_';
  }
  return result;
}

// "--cpu-usage-limit" for the field cpu_usage_limit.
std::string option_name(const INIT_FIELD& field) {
  std::string option = std::string("--") + field.name;
  for (char& c : option) {
    if (c == '_') c = '-';
  }
  return option;
}

// Returns null for an unknown name. The pointer leads into the static table, so it stays valid and
// is not to be freed.
const INIT_FIELD* find_field(const std::string& name) {
  const std::string key = normalized(name);
  for (const INIT_FIELD& field : FIELDS) {
    if (key == field.name) return &field;
  }
  return nullptr;
}

// Accepts a decimal number that fits an int, since that is where set_field stores it. strtol
// reports a value too large for long through errno, which is why errno is cleared first, and the
// test on end refuses trailing text such as "12x". value may be overwritten even when the result
// is false.
bool parse_long(const std::string& text, long& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  value = strtol(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0' && value >= INT_MIN && value <= INT_MAX;
}

// Works like parse_long, with one more test: strtod also reads "inf" and "nan" without setting
// errno, so the result is passed to is_finite_number as well. A number beyond the range of double,
// such as "1e999", already fails on errno.
bool parse_finite(const std::string& text, double& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  value = strtod(text.c_str(), &end);
  return errno == 0 && *end == '\0' && is_finite_number(value);
}

// The words are compared exactly, so "True" is refused. value keeps its old content when the text
// is none of them.
bool parse_flag(const std::string& text, bool& value) {
  if (text == "1" || text == "true" || text == "yes" || text == "on") {
    value = true;
  } else if (text == "0" || text == "false" || text == "no" || text == "off") {
    value = false;
  } else {
    return false;
  }
  return true;
}

// Replaces text with the whole file, byte for byte. When the file cannot be opened, text stays as
// it was.
bool read_text_file(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Returns false so that a caller can set the message and leave in one statement.
bool fail(std::string& error, const std::string& message) {
  error = message;
  return false;
}

// Checks value and stores it in data, or only checks it when data is null.
bool set_field(const std::string& name, const std::string& value, TASK_INIT_DATA* data,
               std::string& error) {
  const INIT_FIELD* field = find_field(name);
  if (!field) return fail(error, "unknown init-data field '" + name + "'");
  const std::string what = option_name(*field) + " '" + value + "': ";
  long number = 0;
  double real = 0;
  bool flag = false;
  std::string text;
  // The first switch only parses into local variables. A value of the wrong form thus returns
  // before the record has been touched.
  switch (field->kind) {
    case KIND::INT:
      if (!parse_long(value, number)) return fail(error, what + "expected a whole number");
      break;
    case KIND::DOUBLE:
    case KIND::PERCENT:
      if (!parse_finite(value, real)) return fail(error, what + "expected a number");
      break;
    case KIND::FLAG:
      if (!parse_flag(value, flag)) return fail(error, what + "expected 1 or 0");
      break;
    case KIND::PID:
      // The two words skip the number test; otherwise 0 is allowed and a negative number is
      // refused.
      if (value != "self" && value != "gone" && (!parse_long(value, number) || number < 0)) {
        return fail(error, what + "expected a process id, self or gone");
      }
      break;
    case KIND::TEXT:
    case KIND::APP_FILE:
      break;
    case KIND::PREFERENCES_FILE:
      // The file is read during a mere check too, so an unreadable path is reported at that point.
      if (!read_text_file(value, text)) return fail(error, what + "cannot be read");
      break;
  }
  // A check runs through the same store code on this throwaway record. That gives it the real
  // field sizes, which the length test for TEXT needs.
  TASK_INIT_DATA scratch;
  const FIELD_REF ref = field->locate(data ? *data : scratch);
  switch (field->kind) {
    case KIND::INT:
      *static_cast<int*>(ref.address) = static_cast<int>(number);
      break;
    case KIND::DOUBLE:
      *static_cast<double*>(ref.address) = real;
      break;
    // Given in percent and kept as a fraction: "50" is stored as 0.5.
    case KIND::PERCENT:
      *static_cast<double*>(ref.address) = real / 100;
      break;
    case KIND::FLAG:
      *static_cast<bool*>(ref.address) = flag;
      break;
    case KIND::PID:
      if (value == "self") {
        number = getpid();
      } else if (value == "gone") {
        // ended_process_pid is called only when the value will be kept; a check makes do with 0
        // and so has no need of a process.
        number = data ? ended_process_pid() : 0;
      }
      *static_cast<int*>(ref.address) = static_cast<int>(number);
      break;
    case KIND::TEXT:
      // The array needs one byte for the terminating zero, so a text as long as the array is
      // already too long: an array of 256 bytes takes at most 255 characters. Refusing it here
      // keeps copy_bounded from having to shorten it.
      if (value.size() >= ref.size) {
        return fail(error, what + "longer than " + std::to_string(ref.size - 1) + " characters");
      }
      copy_bounded(static_cast<char*>(ref.address), value.c_str(), ref.size);
      break;
    case KIND::APP_FILE:
      // Repeating this setting adds an entry, whereas repeating one of the other kinds replaces
      // the earlier value.
      static_cast<std::vector<std::string>*>(ref.address)->push_back(value);
      break;
    case KIND::PREFERENCES_FILE: {
      // The member owns a C string from the heap. The reference lets the old string be freed and
      // the pointer replaced in place; free accepts null, and strdup matches the free of the next
      // round.
      char*& stored = *static_cast<char**>(ref.address);
      free(stored);
      // A last line without a newline gets one, while an empty file stays empty.
      if (!text.empty() && text.back() != '\n') text += '\n';
      stored = strdup(project_preferences_content(text).c_str());
      break;
    }
  }
  return true;
}

// The value after "name<blanks>:" on one /proc/cpuinfo line, or empty.
std::string cpuinfo_value(const std::string& line, const char* name) {
  // The line has to begin with name. For "model name\t: X" the colon is at index 11, the loop
  // below finds only the tab at index 10, and the result is "X" with the blank after the colon
  // skipped.
  if (line.compare(0, strlen(name), name) != 0) return std::string();
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return std::string();
  // Anything but blanks before the colon means that name is just the beginning of a longer key,
  // which must not match.
  for (size_t i = strlen(name); i < colon; i++) {
    if (line[i] != ' ' && line[i] != '\t') return std::string();
  }
  size_t start = colon + 1;
  while (start < line.size() && line[start] == ' ') start++;
  return line.substr(start);
}

// /proc/cpuinfo repeats its block for each processor, so the first value found is kept and a field
// that already holds text is left alone. The caller's record must therefore start with these
// fields empty. If the file cannot be opened, they stay as they are. The feature list is called
// "flags" on x86 and "Features" on ARM.
void fill_processor(HOST_RECORD& host) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::string value;
    if (!(value = cpuinfo_value(line, "vendor_id")).empty() && !host.p_vendor[0]) {
      copy_bounded(host.p_vendor, value.c_str(), sizeof host.p_vendor);
    } else if (!(value = cpuinfo_value(line, "model name")).empty() && !host.p_model[0]) {
      copy_bounded(host.p_model, value.c_str(), sizeof host.p_model);
    } else if ((!(value = cpuinfo_value(line, "flags")).empty() ||
                !(value = cpuinfo_value(line, "Features")).empty()) &&
               !host.p_features[0]) {
      copy_bounded(host.p_features, value.c_str(), sizeof host.p_features);
    }
  }
}

}  // namespace

bool is_init_field(const std::string& name) { return find_field(name) != nullptr; }

// An unknown name gives false, the same as a known field of another kind.
bool is_init_flag(const std::string& name) {
  const INIT_FIELD* field = find_field(name);
  return field && field->kind == KIND::FLAG;
}

// The null record is what makes set_field check without keeping anything.
bool check_init_setting(const std::string& name, const std::string& value, std::string& error) {
  return set_field(name, value, nullptr, error);
}

// When this returns false, data is unchanged, because the failing returns in set_field all come
// before the store of their kind.
bool apply_init_setting(TASK_INIT_DATA& data, const std::string& name, const std::string& value,
                        std::string& error) {
  return set_field(name, value, &data, error);
}

std::vector<INIT_FIELD_HELP> init_fields_help() {
  // Indexed by the number of the KIND, so the entries must stay in the order of the enum: INT is 0
  // and shows "N", PERCENT is 4 and shows "PERCENT".
  static const char* const VALUE_NAMES[] = {"N",       "NUMBER", "[1|0]", "TEXT",
                                            "PERCENT", "PID",    "FILE",  "NAME"};
  std::vector<INIT_FIELD_HELP> entries;
  for (const INIT_FIELD& field : FIELDS) {
    // option_name gives "--cpu-usage-limit"; the entry holds the name without the two leading
    // dashes.
    entries.push_back(
        {option_name(field).substr(2), VALUE_NAMES[static_cast<int>(field.kind)], field.help});
  }
  return entries;
}

// The system calls below are each tested on their own. Where memory, swap, disk, system name or
// time zone cannot be found out, the field keeps the value it had on entry and the rest is still
// filled in.
void fill_default_init_data(TASK_INIT_DATA& data, const std::string& app_name,
                            const std::string& slot_dir) {
  data.major_version = 7;
  data.minor_version = 7;
  data.release = 0;
  copy_bounded(data.app_name, app_name.c_str(), sizeof data.app_name);
  copy_bounded(data.wu_name, "client_sim_wu", sizeof data.wu_name);
  copy_bounded(data.result_name, "client_sim_wu_0", sizeof data.result_name);
  data.ncpus = 1;
  data.checkpoint_period = 60;
  data.fraction_done_start = 0;
  data.fraction_done_end = 1;

  HOST_RECORD& host = data.host_info;
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure; one processor is then assumed, so the count is never below 1.
  host.p_ncpus = processors > 0 ? static_cast<int>(processors) : 1;
  fill_processor(host);
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  // The product is formed in double, so it cannot overflow a long: 4194304 pages of 4096 bytes are
  // 17179869184 bytes.
  if (pages > 0 && page_size > 0) host.m_nbytes = static_cast<double>(pages) * page_size;
  struct sysinfo info {};
  // totalswap counts units of mem_unit bytes, not bytes.
  if (sysinfo(&info) == 0) host.m_swap = static_cast<double>(info.totalswap) * info.mem_unit;
  struct statvfs disk {};
  if (statvfs(slot_dir.c_str(), &disk) == 0) {
    // The block counts of statvfs are in units of f_frsize. f_bavail leaves out the blocks
    // reserved for privileged users, so d_free is what an ordinary process can still write.
    host.d_total = static_cast<double>(disk.f_blocks) * disk.f_frsize;
    host.d_free = static_cast<double>(disk.f_bavail) * disk.f_frsize;
  }
  struct utsname name {};
  if (uname(&name) == 0) {
    copy_bounded(host.os_name, name.sysname, sizeof host.os_name);
    copy_bounded(host.os_version, name.release, sizeof host.os_version);
    copy_bounded(host.domain_name, name.nodename, sizeof host.domain_name);
  }
  const time_t now = time(nullptr);
  struct tm local {};
  // tm_gmtoff is in seconds east of UTC and includes daylight saving time: one hour ahead of UTC
  // is 3600.
  if (localtime_r(&now, &local)) host.timezone = static_cast<int>(local.tm_gmtoff);
  copy_bounded(host.host_cpid, "quarn_client_sim", sizeof host.host_cpid);
}

std::string project_preferences_content(const std::string& text) {
  static const std::string START = "<project_preferences>";
  static const std::string END = "</project_preferences>";
  // begin and end mark the text without surrounding white space, so that blanks or newlines around
  // the element do not hide its tags. They serve the comparison only; a text that is not a whole
  // element is returned with its white space.
  size_t begin = 0;
  while (begin < text.size() && isspace(static_cast<unsigned char>(text[begin]))) begin++;
  size_t end = text.size();
  while (end > begin && isspace(static_cast<unsigned char>(text[end - 1]))) end--;
  // The tags are 21 and 22 characters long, so fewer than 43 characters cannot hold both. This
  // length test must precede the comparison with END: on a short text the subtraction there could
  // wrap around, or the two tags could overlap.
  if (text.compare(begin, START.size(), START) != 0 || end < begin + START.size() + END.size() ||
      text.compare(end - END.size(), END.size(), END) != 0) {
    return text;
  }
  // The parser keeps the rest of the start tag's line as a first, empty
  // line; dropping the empty lines there keeps a template from growing by
  // one at every round.
  size_t content = begin + START.size();
  while (content < end - END.size() && text[content] == '\n') content++;
  // For the start tag, a newline, "<a/>", a newline and the end tag, content moves from 21 to 22
  // and end is 49, which leaves 49 - 22 - 22 = 5 characters: "<a/>" and its newline.
  return text.substr(content, end - END.size() - content);
}
