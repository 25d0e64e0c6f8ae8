// The VM log's state lines; see vm_log_states.h.
#include "hypervisor/vm_log_states.h"

#include <cctype>

namespace {

constexpr std::string_view GUEST_MARK = "Guest Log:";
constexpr std::string_view VMM_MARK = "Changing the VM state from '";
constexpr std::string_view CONSOLE_MARK = "Console: Machine state changed to '";
constexpr std::string_view PROCESS_MARK = "Process ID: ";

// A state name: capitals, small letters, digits and '_', at least one.
bool state_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// The quoted name that starts at text[at] and ends at the next quote, or
// empty when there is none or it is no state name. at moves past the quote.
std::string_view quoted_name(std::string_view text, size_t& at) {
  size_t end = text.find('\'', at);
  if (end == std::string_view::npos) return {};
  std::string_view name = text.substr(at, end - at);
  at = end + 1;
  return state_name(name) ? name : std::string_view{};
}

}  // namespace

bool read_vm_log_state_line(std::string_view text, VM_LOG_STATE_LINE& line) {
  if (text.find(GUEST_MARK) != std::string_view::npos) return false;
  if (size_t at = text.find(VMM_MARK); at != std::string_view::npos) {
    at += VMM_MARK.size();
    std::string_view from = quoted_name(text, at);
    if (from.empty() || text.substr(at, 5) != " to '") return false;
    at += 5;
    std::string_view to = quoted_name(text, at);
    if (to.empty()) return false;
    line = VM_LOG_STATE_LINE{false, std::string(from), std::string(to)};
    return true;
  }
  if (size_t at = text.find(CONSOLE_MARK); at != std::string_view::npos) {
    at += CONSOLE_MARK.size();
    std::string_view to = quoted_name(text, at);
    if (to.empty()) return false;
    line = VM_LOG_STATE_LINE{true, "", std::string(to)};
    return true;
  }
  return false;
}

int read_vm_log_process_id(std::string_view text) {
  if (text.find(GUEST_MARK) != std::string_view::npos) return 0;
  size_t at = text.find(PROCESS_MARK);
  if (at == std::string_view::npos) return 0;
  long pid = 0;
  size_t digits = 0;
  for (at += PROCESS_MARK.size();
       at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
    if (++digits > 9) return 0;
    pid = pid * 10 + (text[at] - '0');
  }
  // Nothing but the number (and a carriage return) may follow.
  if (at < text.size() && text.substr(at) != "\r") return 0;
  return static_cast<int>(pid);
}

void VM_LOG_STATE_READER::read_line(std::string_view text, VM_LOG_NEWS& news) const {
  VM_LOG_STATE_LINE line;
  if (read_vm_log_state_line(text, line)) {
    news.state_lines.push_back(line);
  } else if (int pid = read_vm_log_process_id(text)) {
    news.process_id = pid;
  }
}

void VM_LOG_STATE_READER::feed(std::string_view bytes, VM_LOG_NEWS& news) {
  for (;;) {
    size_t end = bytes.find('\n');
    if (end == std::string_view::npos) break;
    if (pending_.empty()) {
      read_line(bytes.substr(0, end), news);
    } else {
      pending_.append(bytes.substr(0, end));
      if (!pending_guest_) read_line(pending_, news);
      pending_.clear();
    }
    pending_guest_ = false;
    bytes.remove_prefix(end + 1);
  }
  pending_.append(bytes);
  if (pending_.size() > LONGEST_LINE) {
    // The cut may take the guest's mark away: the line stays the guest's.
    if (pending_.find(GUEST_MARK) != std::string::npos) pending_guest_ = true;
    pending_.erase(0, pending_.size() - LONGEST_LINE);
  }
}
