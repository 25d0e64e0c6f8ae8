// Readers of the texts that VBoxManage prints; see the header.
#include "hypervisor/vboxmanage_output.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/error_codes.h"
#include "lib/text_format.h"

namespace {

// Takes text that VBoxManage has already printed and picks values or verdicts out of it by plain
// substring and line scanning. Two cutters, one by label and line feed, the other by start text
// and end character, carry the parsers for process ids, machine states and snapshot UUIDs. The
// extension pack reader fills a structure from which the remote desktop answers are then drawn.
// Functions that return bool write their output parameter only on success, so a caller's old value
// survives a failed read.
bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

bool shows_kernel_driver_warning(const std::string& output) {
  // The launcher's own warnings: Oracle's (module not loaded, no device
  // node, module not built at installation), Debian's and Ubuntu's (no
  // device node, "Please install the virtualbox-dkms package"), and the
  // short form some packages print.
  static const char* const kWarnings[] = {
      "WARNING: The vboxdrv kernel module is not loaded.",
      "WARNING: The VirtualBox kernel modules are not loaded.",
      "WARNING: The character device /dev/vboxdrv does not exist.",
      "WARNING: The compilation of the vboxdrv.ko kernel module failed",
  };
  for (const char* warning : kWarnings) {
    if (contains(output, warning)) return true;
  }
  return false;
}

void parse_version_output(const std::string& output, std::string& version, std::string& banner) {
  // The version has a line of its own; a distribution's launcher may print
  // its warnings on the lines before it.
  version = "Unknown";
  // Setting "Unknown" first means that empty output, or output without a version line, still
  // yields a complete banner.
  size_t begin = 0;
  while (begin < output.size()) {
    size_t end = output.find('\n', begin);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(begin, end - begin);
    // For a last line without a line feed, end is the size, so begin moves past it and the loop
    // stops.
    begin = end + 1;
    int major = 0, minor = 0, release = 0;
    // The digit test comes first because sscanf's %d would skip leading blanks and accept a sign,
    // so an indented or negative number could pass for a version line.
    if (!line.empty() && line[0] >= '0' && line[0] <= '9' &&
        std::sscanf(line.c_str(), "%d.%d.%d", &major, &minor, &release) == 3) {
      // Rebuilding the text from the three numbers drops whatever follows them: "7.0.10r158379" is
      // read as 7, 0 and 10 and becomes "7.0.10".
      version = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(release);
      break;
    }
  }
  banner = "VirtualBox VboxManage Interface (Version: " + version + ")";
}

bool value_after_label(const std::string& output, const char* label, std::string& value) {
  const size_t at = output.find(label);
  if (at == std::string::npos) return false;
  const size_t begin = at + std::strlen(label);
  // A label at the very end of the output leaves begin equal to the size; substr accepts that
  // position and gives an empty value.
  const size_t end = output.find('\n', begin);
  value = output.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  trim_blanks(value);
  return true;
}

// Unlike value_after_label, this neither stops at a line feed nor strips blanks, so the end
// character alone bounds the value.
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
  // Text that does not begin with a number gives 0 here, which the next test rejects along with
  // real zeros and negatives.
  const long value = std::atol(text.c_str());
  // The cast back and forth catches numbers too wide for an int: where long has 64 bits,
  // 4294967297 would be cut to 1, which differs from the original and is refused.
  if (value <= 0 || value != static_cast<int>(value)) return false;
  pid = static_cast<int>(value);
  return true;
}

bool parse_vm_state(const std::string& output, std::string& state) {
  // The opening quote belongs to the start text, so VMState="running" gives running without
  // quotes.
  return text_between(output, "VMState=\"", '"', state);
}

bool parse_vm_state_answer(int result, const std::string& output, std::string& state) {
  if (result == 0) return parse_vm_state(output, state);
  if (result == ERR_TIMEOUT) return false;
  static const std::string key = "VMState=\"";
  // Without an error line, find returns npos and substr keeps the whole output.
  const std::string answered = output.substr(0, output.find("VBoxManage: error:"));
  // The key at position 0 has no line feed before it and needs its own test; elsewhere the line
  // feed is part of the search, so the key inside another line's value is passed over.
  size_t at = answered.compare(0, key.size(), key) == 0 ? 0 : answered.find("\n" + key);
  if (at == std::string::npos) return false;
  if (at > 0) ++at;
  // Cutting at the accepted position matters, since parse_vm_state takes the first occurrence
  // anywhere and could otherwise pick one in the middle of an earlier line.
  return parse_vm_state(answered.substr(at), state);
}

bool showhdinfo_knows_medium(int result, const std::string& output) {
  // Exit status 0 alone is not enough: the output is searched for the error names as well.
  return result == 0 && !contains(output, "VBOX_E_FILE_ERROR") &&
         !contains(output, "VBOX_E_OBJECT_NOT_FOUND") &&
         !contains(output, "does not match the value");
}

std::vector<std::string> snapshots_to_delete(const std::string& list_output, bool delete_active) {
  std::vector<std::string> lines;
  size_t begin = 0;
  // With <= the text after a final line feed is stored as one more, empty line; it holds no UUID
  // and adds nothing to the result.
  while (begin <= list_output.size()) {
    size_t end = list_output.find('\n', begin);
    if (end == std::string::npos) end = list_output.size();
    lines.push_back(list_output.substr(begin, end - begin));
    begin = end + 1;
  }

  std::vector<std::string> uuids;
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    // The walk runs upwards, so this drops the lines above the message, while UUIDs already
    // collected from below it are kept.
    if (contains(*line, "does not have any snapshots")) break;
    if (!delete_active && contains(*line, "*")) continue;
    std::string uuid;
    if (text_between(*line, "(UUID: ", ')', uuid)) uuids.push_back(uuid);
  }
  return uuids;
}

bool snapshot_list_is_empty(int result, const std::string& output) {
  // The English sentence decides by itself, whatever the result; other wordings are recognized
  // below by elimination.
  if (contains(output, "does not have any snapshots")) return true;
  // The answer has no code and is no error report: VBoxManage's own note,
  // on standard output, whatever its language.
  return result != 0 && !contains(output, "(0x") && !contains(output, "error:") &&
         !contains(output, "(UUID: ");
}

double sum_statistics_counters(const std::string& output) {
  static const char marker[] = "c=\"";
  double total = 0;
  size_t at = output.find(marker);
  while (at != std::string::npos) {
    const size_t begin = at + std::strlen(marker);
    const size_t end = output.find('"', begin);
    // atof reads the leading number and gives 0 for text without one, so an unreadable counter
    // leaves the total as it was. Counters "12" and "30" add up to 42.
    total += std::atof(
        output.substr(begin, end == std::string::npos ? std::string::npos : end - begin).c_str());
    // The search resumes at the closing quote; an attribute that is never closed ends the loop
    // after its number has been added.
    at = end == std::string::npos ? end : output.find(marker, end);
  }
  return total;
}

HOST_INFO_CHECK assess_host_info(int result, const std::string& output) {
  HOST_INFO_CHECK check;
  // The result sets the starting verdict, and the tests below can only turn it to false. They are
  // not exclusive: output without "Processor count:" that also carries a driver warning logs three
  // lines and ends with the driver message.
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
  if (shows_kernel_driver_warning(output)) {
    check.log_lines.push_back("WARNING: The VirtualBox kernel modules are not loaded.");
    check.log_lines.push_back("WARNING: Please update/recompile VirtualBox kernel drivers.");
    check.message = "Please update/recompile VirtualBox kernel drivers.";
    check.ready = false;
  }
  // Two fragments are tested because the text between them varies.
  if (contains(output, "Warning: program compiled against ") && contains(output, " using older ")) {
    check.log_lines.push_back("WARNING: VirtualBox incompatible dependencies detected.");
    check.message = "Please update/reinstall VirtualBox";
    check.ready = false;
  }
  return check;
}

EXTENSION_PACKS read_extension_packs(const std::string& output) {
  EXTENSION_PACKS packs;
  size_t begin = 0;
  EXTENSION_PACK* pack = nullptr;
  auto value_of = [](const std::string& line, size_t label_length) {
    std::string value = line.substr(label_length);
    trim_blanks(value);
    return value;
  };
  while (begin < output.size()) {
    size_t end = output.find('\n', begin);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(begin, end - begin);
    begin = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, 8, "Pack no.") == 0) {
      packs.packs.emplace_back();
      // Adding a pack may move the vector's elements, so the pointer is taken afresh after each
      // emplace_back and the former one is not used again.
      pack = &packs.packs.back();
      // The first colon ends the pack's number, so any colon in the name itself stays part of it.
      const size_t colon = line.find(':');
      if (colon != std::string::npos) pack->name = value_of(line, colon + 1);
    } else if (!pack) {
      continue;
    } else if (line.compare(0, 8, "Version:") == 0) {
      pack->version = value_of(line, 8);
    } else if (line.compare(0, 12, "VRDE Module:") == 0) {
      pack->vrde_module = value_of(line, 12);
    } else if (line.compare(0, 7, "Usable:") == 0) {
      // Only the exact word "false" makes a pack unusable; any other value, or a block without
      // this line, leaves it usable.
      pack->usable = value_of(line, 7) != "false";
    }
  }
  for (const EXTENSION_PACK& candidate : packs.packs) {
    if (candidate.usable && !candidate.vrde_module.empty()) {
      // The subtraction gives an index only because candidate refers to the element inside the
      // vector; looping over copies would break it. An index also stays valid when the structure
      // is copied.
      packs.remote_desktop = &candidate - packs.packs.data();
      break;
    }
  }
  return packs;
}

bool lists_remote_desktop_pack(const std::string& output) {
  return read_extension_packs(output).remote_desktop >= 0;
}

std::string remote_desktop_shortfall(const EXTENSION_PACKS& found) {
  if (found.remote_desktop >= 0) return "";
  if (found.packs.empty()) return "no extension pack is installed";
  // No pack serves the remote desktop at this point, so in a result of read_extension_packs a pack
  // that has a module must be an unusable one.
  for (const EXTENSION_PACK& pack : found.packs) {
    if (!pack.vrde_module.empty()) {
      return "the extension pack '" + pack.name + "' has the remote desktop module " +
             pack.vrde_module + " but is not usable";
    }
  }
  // The first pack stands for all of them here; it exists because the empty list returned above.
  return "the installed extension pack '" + found.packs[0].name +
         "' has no remote desktop (VRDE) module";
}

bool vrde_module_speaks_vnc(const std::string& module) {
  // Just these two spellings count; the search is case-sensitive.
  return contains(module, "VNC") || contains(module, "vnc");
}
