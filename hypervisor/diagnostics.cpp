// Hypervisor diagnostics: VirtualBox's logs and the VBoxManage trace copied
// into the task log, the guest's own log lines passed on as they appear,
// and recognisers of the failure codes in the tail of the VM log.
//
// The dumps go straight to standard error, without the time stamp of
// wrapper_log, so that the logs keep their own line format.
//
// Threads: main thread only.
#include "hypervisor/diagnostics.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <string_view>

#include "hypervisor/failure_classes.h"
#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "lib/untrusted_text.h"
#include "lib/time_process.h"
#include "task/guest_log_budget.h"
#include "task/wrapper_log.h"

namespace {

// A tail read this close to its limit is taken to start inside a line.
constexpr long PARTIAL_LINE_MARGIN = 115;
constexpr unsigned DUMP_LIMIT = 8192;
constexpr unsigned GUEST_LOG_LIMIT = 16384;

bool tail_shows_any(const std::string& tail, std::initializer_list<const char*> texts) {
  for (const char* text : texts) {
    if (tail.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool read_log_file(const std::string& path, std::string& text, bool tail, unsigned limit) {
  if (!file_exists(path.c_str())) return false;
  read_whole_file(path.c_str(), text, tail ? limit : 0, tail);
  if (tail && static_cast<long>(text.size()) >= static_cast<long>(limit) - PARTIAL_LINE_MARGIN) {
    const size_t line_feed = text.find('\n');
    if (line_feed != std::string::npos) text.erase(0, line_feed + 1);
  }
  return true;
}

std::vector<std::string> take_new_guest_log_lines(const std::string& log_text,
                                                  GUEST_LOG_TIME& mark) {
  static const char marker[] = "Guest Log:";
  std::vector<std::string> lines;
  // Every poll goes through 16 KiB of log: only the guest's lines are
  // copied out of it.
  const std::string_view text(log_text);
  size_t begin = 0;
  size_t end;
  while ((end = text.find('\n', begin)) != std::string_view::npos) {
    const std::string_view line_view = text.substr(begin, end - begin);
    begin = end + 1;
    const size_t at = line_view.find(marker);
    if (at == std::string_view::npos) continue;
    const std::string line(line_view);
    GUEST_LOG_TIME stamp;
    std::sscanf(line.c_str(), "%d:%d:%d.%d", &stamp.hours, &stamp.minutes, &stamp.seconds,
                &stamp.fraction);
    if (stamp > mark) {
      mark = stamp;
      lines.push_back(line.substr(at));
    }
  }
  return lines;
}

namespace {

// The kept tail of a log whose file is gone, cut to what the caller asked
// for, starting at a whole line.
void take_kept_log(const std::string& kept, std::string& text, bool tail, unsigned limit) {
  if (kept.empty()) return;
  if (!tail || kept.size() <= limit) {
    text = kept;
    return;
  }
  text = kept.substr(kept.size() - limit);
  const size_t line_feed = text.find('\n');
  if (line_feed != std::string::npos) text.erase(0, line_feed + 1);
}

}  // namespace

int VBOX_BASE::read_startup_log(std::string& text, bool tail, unsigned limit) {
  if (!read_log_file(machine_name + "/Logs/VBoxStartup.log", text, tail, limit)) {
    take_kept_log(kept_startup_log_, text, tail, limit);
  }
  return 0;
}

std::string VBOX_BASE::vm_log_identity(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return "";
  std::string head;
  read_whole_file(path.c_str(), head, 256, false);
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + ":" + head;
}

void VBOX_BASE::begin_vm_log_of_start() {
  started_vm_log_ = true;
  stale_vm_log_ = vm_log_identity(machine_name + "/Logs/VBox.log");
  kept_vm_log_.clear();
}

void VBOX_BASE::refresh_vm_log_tail() {
  read_vm_log(vm_log_tail, true, VM_LOG_TAIL);
  print_guest_log_entries();
}

bool VBOX_BASE::vm_log_is_this_starts(const std::string& path) {
  // Until this process starts the machine, and until the start's VM
  // process has replaced the log, the log there is an earlier run's: its
  // guest lines were that run's and its failure texts are no news.
  if (!started_vm_log_) return false;
  if (!stale_vm_log_.empty()) {
    const std::string identity = vm_log_identity(path);
    if (identity == stale_vm_log_) return false;
    if (!identity.empty()) stale_vm_log_.clear();  // replaced: this start's from now on
  }
  return true;
}

int VBOX_BASE::read_vm_log(std::string& text, bool tail, unsigned limit) {
  const std::string path = machine_name + "/Logs/VBox.log";
  if (!vm_log_is_this_starts(path)) return 0;
  if (!read_log_file(path, text, tail, limit)) {
    take_kept_log(kept_vm_log_, text, tail, limit);
  }
  return 0;
}

namespace {

constexpr char GUEST_MARKER[] = "Guest Log:";

// Guest lines among the complete lines of `text`; the part after its last
// line feed is left in `text`, the start of the next line.
long count_guest_lines(std::string& text) {
  long lines = 0;
  size_t begin = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', begin)) {
    if (std::string_view(text).substr(begin, end - begin).find(GUEST_MARKER) !=
        std::string_view::npos) {
      ++lines;
    }
    begin = end + 1;
  }
  text.erase(0, begin);
  return lines;
}

// The guest lines of bytes [from, to) of an open log, read in pieces; the
// line that goes on past `to` is returned in `partial` uncounted.
long count_guest_lines_between(FILE* file, long from, long to, std::string& partial) {
  long lines = 0;
  std::string piece;
  char buffer[65536];
  fseek(file, from, SEEK_SET);
  for (long at = from; at < to;) {
    const size_t want = static_cast<size_t>(std::min<long>(to - at, sizeof buffer));
    const size_t got = fread(buffer, 1, want, file);
    if (got == 0) break;
    at += static_cast<long>(got);
    piece.append(buffer, got);
    lines += count_guest_lines(piece);
    // A line without end is one line however long: keep only whether it
    // has the marker, or the bytes that may begin one.
    if (piece.size() > sizeof buffer) {
      piece = piece.find(GUEST_MARKER) != std::string::npos
                  ? std::string(GUEST_MARKER)
                  : piece.substr(piece.size() - (sizeof GUEST_MARKER - 1));
    }
  }
  partial = piece;
  return lines;
}

}  // namespace

void VBOX_BASE::read_new_vm_log(std::string& text, long& skipped_guest_lines) {
  skipped_guest_lines = 0;
  const std::string path = machine_name + "/Logs/VBox.log";
  if (!vm_log_is_this_starts(path)) return;
  FILE* file = fopen(path.c_str(), "rbe");
  if (!file) {
    // Gone with the machine: what was kept of it.
    take_kept_log(kept_vm_log_, text, true, GUEST_LOG_LIMIT);
    return;
  }
  // A new file (a new VM process, or the log rotated) is read from its
  // start; the same file goes on where the last read stopped.
  struct stat status;
  fstat(fileno(file), &status);
  const std::string identity = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  if (identity != guest_log_identity_) {
    guest_log_identity_ = identity;
    guest_log_offset_ = 0;
  }
  fseek(file, 0, SEEK_END);
  const long size = ftell(file);
  if (size < guest_log_offset_) guest_log_offset_ = 0;
  long from = guest_log_offset_;
  std::string partial;
  // More than one read takes since the last: the lines in between are
  // counted, never read into memory at once.
  if (size - from > static_cast<long>(GUEST_LOG_READ_LIMIT)) {
    const long cut = size - static_cast<long>(GUEST_LOG_READ_LIMIT);
    skipped_guest_lines = count_guest_lines_between(file, from, cut, partial);
    from = cut;
  }
  text.assign(static_cast<size_t>(size - from), '\0');
  fseek(file, from, SEEK_SET);
  text.resize(fread(text.data(), 1, text.size(), file));
  fclose(file);
  if (from != guest_log_offset_) {
    // The line cut in two belongs to the skipped part.
    const size_t line_feed = text.find('\n');
    const std::string rest = text.substr(0, line_feed == std::string::npos ? 0 : line_feed);
    if ((partial + rest).find(GUEST_MARKER) != std::string::npos) ++skipped_guest_lines;
    text.erase(0, line_feed == std::string::npos ? text.size() : line_feed + 1);
  }
  // The next read starts after the last complete line.
  const size_t last_line_feed = text.rfind('\n');
  const size_t complete = last_line_feed == std::string::npos ? 0 : last_line_feed + 1;
  guest_log_offset_ = size - static_cast<long>(text.size() - complete);
}

void VBOX_BASE::keep_machine_logs() {
  // The larger of the two tails any reader asks for.
  const unsigned kept_limit = std::max(DUMP_LIMIT, GUEST_LOG_LIMIT);
  std::string vm_log;
  read_vm_log(vm_log, true, kept_limit);
  kept_vm_log_ = vm_log;
  read_log_file(machine_name + "/Logs/VBoxStartup.log", kept_startup_log_, true, kept_limit);
}

int VBOX_BASE::read_svc_log(std::string& text, bool tail, unsigned limit) {
  read_log_file(vbox_user_home + "/VBoxSVC.log", text, tail, limit);
  return 0;
}

int VBOX_BASE::read_trace_log(std::string& text, bool tail, unsigned limit) {
  return read_log_file("vbox_trace.txt", text, tail, limit) ? 0 : ERR_NOT_FOUND;
}

namespace {

// A log copied into the task log: every line behind the same mark, so that
// no line of it can pass for one of hyperwarden's, and its bytes shown,
// never obeyed, by a terminal.
std::string dump_block(const std::string& text) {
  if (text.empty()) return "";
  std::string body = text;
  if (body.back() == '\n') body.pop_back();
  return std::string(UNTRUSTED_INDENT) +
         escape_untrusted(body, NEWLINES::INDENTED, 2 * GUEST_LOG_LIMIT) + "\n";
}

// Lines of a VM log text, each without its line feed, that pass `keep`.
template <typename KEEP>
std::string lines_where(const std::string& text, KEEP keep) {
  std::string kept;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + begin, end - begin);
    if (keep(line)) {
      kept.append(line);
      kept += '\n';
    }
    begin = end + 1;
  }
  return kept;
}

// A line the guest chose the text of: its "Guest Log:" lines (with or
// without the "VMMDev: " of 5.x and later) and VMMDev's other reports,
// which quote what the guest additions say about themselves.
bool is_guest_line(std::string_view line) {
  return line.find("Guest Log:") != std::string_view::npos ||
         line.find("VMMDev:") != std::string_view::npos;
}

// VirtualBox's own lines of a VM log text.
std::string host_lines_of(const std::string& vm_log) {
  return lines_where(vm_log, [](std::string_view line) { return !is_guest_line(line); });
}

}  // namespace

std::string VBOX_BASE::host_condition_text() const {
  return host_lines_of(vm_log_tail) + start_failure_output;
}

const FAILURE_CLASS* VBOX_BASE::start_failure_class() const {
  return classify_failure(host_lines_of(vm_log_tail), start_failure_output);
}

std::string VBOX_BASE::start_failure_evidence(const FAILURE_CLASS& row) const {
  return failure_evidence(row, host_lines_of(vm_log_tail), start_failure_output);
}

namespace {

bool shows(const VBOX_BASE& vm, FAILURE_ID id) {
  return shows_failure(id, host_lines_of(vm.vm_log_tail), vm.start_failure_output);
}

}  // namespace

void VBOX_BASE::write_hypervisor_logs(bool with_details) {
  std::string svc_log, vm_log, trace_log, startup_log;
  read_svc_log(svc_log, true, DUMP_LIMIT);
  read_vm_log(vm_log, true, DUMP_LIMIT);
  read_trace_log(trace_log, true, DUMP_LIMIT);
  read_startup_log(startup_log, true, DUMP_LIMIT);

  int exit_status = 0;
  reap_vm_process(exit_status);

  if (with_details) {
    log_screenshot();
    fprintf(stderr,
            "\n    Hypervisor System Log:\n\n%s\n    VM Execution Log:\n\n%s\n"
            "    VM Startup Log:\n\n%s\n    VM Trace Log:\n\n%s",
            dump_block(svc_log).c_str(), dump_block(vm_log).c_str(),
            dump_block(startup_log).c_str(), dump_block(trace_log).c_str());
  }
  if (exit_status) {
    fprintf(stderr, "\n    VM Exit Code: %d (0x%x)\n\n", exit_status,
            static_cast<unsigned>(exit_status));
  }
}

void VBOX_BASE::print_guest_log_entries() {
  std::string log_text;
  long skipped = 0;
  read_new_vm_log(log_text, skipped);
  if (skipped > 0) {
    if (guest_log_lines_skipped_ == 0) {
      wrapper_log(
          "NOTE: The guest writes log lines faster than they are read: %ld of its lines were "
          "not read into this log (they stay in the VM log). A count follows once an hour.",
          skipped);
      guest_log_drop_reported_at_ = clock().now();
      guest_log_lines_skipped_reported_ = skipped;
    }
    guest_log_lines_skipped_ += skipped;
  }
  GUEST_LOG_BUDGET& budget = guest_log_budget();
  // The guest's text is data, never a format and never a terminal control.
  for (const std::string& line : take_new_guest_log_lines(log_text, guest_log_mark)) {
    const std::string shown = escape_untrusted(line);
    if (budget.spend(shown.size())) {
      wrapper_log("%s", shown.c_str());
      continue;
    }
    if (guest_log_lines_dropped_ == 0) {
      wrapper_log(
          "NOTE: The guest's text in this task's log has reached the task's budget of %zu "
          "bytes (all its runs together); its further lines are not copied into this log "
          "(they stay in the VM log). A count follows once an hour.",
          budget.limit());
      guest_log_drop_reported_at_ = clock().now();
    }
    ++guest_log_lines_dropped_;
  }
  const bool news = guest_log_lines_dropped_ > guest_log_lines_dropped_reported_ ||
                    guest_log_lines_skipped_ > guest_log_lines_skipped_reported_;
  if (news && clock().now() - guest_log_drop_reported_at_ >= GUEST_LOG_DROP_REPORT_INTERVAL) {
    if (guest_log_lines_skipped_ == 0) {
      wrapper_log("NOTE: %ld guest log lines not copied into this log so far.",
                  guest_log_lines_dropped_);
    } else {
      wrapper_log(
          "NOTE: %ld guest log lines not copied into this log so far (%ld over the task's budget, "
          "%ld written faster than they were read).",
          guest_log_lines_dropped_ + guest_log_lines_skipped_, guest_log_lines_dropped_,
          guest_log_lines_skipped_);
    }
    guest_log_lines_dropped_reported_ = guest_log_lines_dropped_;
    guest_log_lines_skipped_reported_ = guest_log_lines_skipped_;
    guest_log_drop_reported_at_ = clock().now();
  }
}

bool VBOX_BASE::log_shows_hwvirt_disabled() { return shows(*this, FAILURE_ID::HWVIRT_DISABLED); }

bool VBOX_BASE::log_shows_hwvirt_in_use() { return shows(*this, FAILURE_ID::HWVIRT_IN_USE); }

bool VBOX_BASE::log_shows_hwvirt_unsupported() {
  return shows(*this, FAILURE_ID::HWVIRT_UNSUPPORTED);
}

bool VBOX_BASE::log_shows_power_up_failure() {
  return tail_shows_any(host_condition_text(),
                        {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))",
                         "Power up failed (vrc=VINF_SUCCESS, rc=NS_ERROR_FAILURE (0X80004005))"});
}

bool VBOX_BASE::log_shows_host_out_of_memory() {
  return shows(*this, FAILURE_ID::HOST_OUT_OF_MEMORY);
}

bool VBOX_BASE::log_shows_guest_out_of_memory() {
  // The guest's own report, so read from its own lines.
  const std::string guest_lines =
      lines_where(vm_log_tail, [](std::string_view line) { return is_guest_line(line); });
  return tail_shows_any(guest_lines, {"EXIT_OUT_OF_MEMORY"});
}
