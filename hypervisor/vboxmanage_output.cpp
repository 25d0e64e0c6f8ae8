// Readers of the texts that VBoxManage prints; see the header.
#include "hypervisor/vboxmanage_output.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/text_format.h"

namespace {

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

void parse_version_output(const std::string& output, std::string& version, std::string& banner) {
  std::string joined;
  for (char c : output) {
    if (c != '\r' && c != '\n') joined += c;
  }
  int major = 0, minor = 0, release = 0;
  if (std::sscanf(joined.c_str(), "%d.%d.%d", &major, &minor, &release) == 3) {
    version = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(release);
  } else {
    version = "Unknown";
  }
  banner = "VirtualBox VboxManage Interface (Version: " + version + ")";
}

bool parse_version_numbers(const std::string& version, int& major, int& minor, int& release) {
  int a = 0, b = 0, c = 0;
  if (std::sscanf(version.c_str(), "%d.%d.%d", &a, &b, &c) != 3) return false;
  major = a;
  minor = b;
  release = c;
  return true;
}

bool version_newer_than(const std::string& version, int major, int minor, int release) {
  int a, b, c;
  if (!parse_version_numbers(version, a, b, c)) return false;
  if (a != major) return a > major;
  if (b != minor) return b > minor;
  return c > release;
}

bool value_after_label(const std::string& output, const char* label, std::string& value) {
  const size_t at = output.find(label);
  if (at == std::string::npos) return false;
  const size_t begin = at + std::strlen(label);
  const size_t end = output.find('\n', begin);
  value = output.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  trim_blanks(value);
  return true;
}

bool text_between(const std::string& output, const char* start, char end, std::string& value) {
  const size_t at = output.find(start);
  if (at == std::string::npos) return false;
  const size_t begin = at + std::strlen(start);
  const size_t stop = output.find(end, begin);
  value = output.substr(begin, stop == std::string::npos ? std::string::npos : stop - begin);
  return true;
}

bool parse_vm_process_id(const std::string& log, int& pid) {
  std::string text;
  if (!value_after_label(log, "Process ID: ", text) || text.empty()) return false;
  const long value = std::atol(text.c_str());
  if (value <= 0 || value != static_cast<int>(value)) return false;
  pid = static_cast<int>(value);
  return true;
}

bool parse_vm_state(const std::string& output, std::string& state) {
  return text_between(output, "VMState=\"", '"', state);
}

bool showhdinfo_knows_medium(int result, const std::string& output) {
  return result == 0 && !contains(output, "VBOX_E_FILE_ERROR") &&
         !contains(output, "VBOX_E_OBJECT_NOT_FOUND") && !contains(output, "does not match the value");
}

std::vector<std::string> snapshots_to_delete(const std::string& list_output, bool delete_active) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin <= list_output.size()) {
    size_t end = list_output.find('\n', begin);
    if (end == std::string::npos) end = list_output.size();
    lines.push_back(list_output.substr(begin, end - begin));
    begin = end + 1;
  }

  std::vector<std::string> uuids;
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (contains(*line, "does not have any snapshots")) break;
    if (!delete_active && contains(*line, "*")) continue;
    std::string uuid;
    if (text_between(*line, "(UUID: ", ')', uuid)) uuids.push_back(uuid);
  }
  return uuids;
}

double sum_statistics_counters(const std::string& output) {
  static const char marker[] = "c=\"";
  double total = 0;
  size_t at = output.find(marker);
  while (at != std::string::npos) {
    const size_t begin = at + std::strlen(marker);
    const size_t end = output.find('"', begin);
    total += std::atof(output.substr(begin, end == std::string::npos ? std::string::npos
                                                                     : end - begin).c_str());
    at = end == std::string::npos ? end : output.find(marker, end);
  }
  return total;
}

HOST_INFO_CHECK assess_host_info(int result, const std::string& output) {
  HOST_INFO_CHECK check;
  check.ready = result == 0;
  if (output.empty()) {
    check.log_lines.push_back(
        "WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).");
    check.message = "Communication with VM Hypervisor failed. (Possibly Out of Memory).";
    check.ready = false;
  }
  if (!contains(output, "Processor count:")) {
    check.log_lines.push_back("WARNING: Communication with VM Hypervisor failed.");
    check.message = "Communication with VM Hypervisor failed.";
    check.ready = false;
  }
  if (contains(output, "WARNING: The vboxdrv kernel module is not loaded.") ||
      contains(output, "WARNING: The VirtualBox kernel modules are not loaded.")) {
    check.log_lines.push_back("WARNING: The VirtualBox kernel modules are not loaded.");
    check.log_lines.push_back("WARNING: Please update/recompile VirtualBox kernel drivers.");
    check.message = "Please update/recompile VirtualBox kernel drivers.";
    check.ready = false;
  }
  if (contains(output, "Warning: program compiled against ") && contains(output, " using older ")) {
    check.log_lines.push_back("WARNING: VirtualBox incompatible dependencies detected.");
    check.message = "Please update/reinstall VirtualBox";
    check.ready = false;
  }
  return check;
}

bool lists_remote_desktop_pack(const std::string& output) {
  return contains(output, "Oracle VM VirtualBox Extension Pack") && contains(output, "VBoxVRDP");
}
