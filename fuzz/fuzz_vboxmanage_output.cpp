// Fuzz target: the readers of what VBoxManage and VirtualBox print.
//
// The first byte chooses the reader, the rest is the output:
//   'V' --version            'S' showvminfo --machinereadable (VMState)
//   'D' showhdinfo          'N' snapshot list
//   'C' debugvm statistics   'L' list hostinfo/extpacks/systemproperties/
//                                 bridgedifs
//   'P' VBox.log process id  'G' VBox.log guest lines
//   'R' a log file read back with its tail limit (second byte: limit)
//   'E' the result code of a run (second byte: the exit status)
// Anything else: every text reader on the whole input.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "hypervisor/diagnostics.h"
#include "hypervisor/failure_classes.h"
#include "hypervisor/vbox_release.h"
#include "hypervisor/vboxmanage_output.h"
#include "hypervisor/vboxmanage_runner.h"

namespace {

void read_version(const std::string& output) {
  std::string version, banner;
  parse_version_output(output, version, banner);
  const VBOX_RELEASE release(version);
  VBOX_VERSION numbers;
  if (parse_vbox_version(version, numbers)) {
    // A version that reads as numbers is never newer than itself.
    FUZZ_CHECK(release.known() && !release.is_newer_than(numbers));
  } else {
    FUZZ_CHECK(version == "Unknown" && !release.known());
  }
  FUZZ_CHECK(banner.find(version) != std::string::npos);
  release.is_refused();
}

void read_state(const std::string& output) {
  std::string state = "unchanged";
  if (parse_vm_state(output, state)) FUZZ_CHECK(state.find('"') == std::string::npos);
}

void read_disk_info(const std::string& output) {
  if (showhdinfo_knows_medium(0, output)) {
    FUZZ_CHECK(output.find("VBOX_E_OBJECT_NOT_FOUND") == std::string::npos);
  }
  FUZZ_CHECK(!showhdinfo_knows_medium(1, output));
  std::string holder;
  if (text_between(output, "(UUID: ", ')', holder))
    FUZZ_CHECK(holder.find(')') == std::string::npos);
}

void read_snapshots(const std::string& output) {
  const std::vector<std::string> all = snapshots_to_delete(output, true);
  const std::vector<std::string> inactive = snapshots_to_delete(output, false);
  FUZZ_CHECK(inactive.size() <= all.size());
  for (const std::string& uuid : all) {
    FUZZ_CHECK(uuid.find(')') == std::string::npos && uuid.find('\n') == std::string::npos);
  }
}

void read_counters(const std::string& output) { sum_statistics_counters(output); }

void read_lists(const std::string& output) {
  for (int result : {0, 1}) {
    const HOST_INFO_CHECK check = assess_host_info(result, output);
    if (check.ready) FUZZ_CHECK(result == 0 && check.message.empty());
  }
  const EXTENSION_PACKS packs = read_extension_packs(output);
  FUZZ_CHECK(lists_remote_desktop_pack(output) == (packs.remote_desktop >= 0));
  if (packs.remote_desktop >= 0) {
    FUZZ_CHECK(static_cast<size_t>(packs.remote_desktop) < packs.packs.size());
    FUZZ_CHECK(!packs.packs[packs.remote_desktop].vrde_module.empty());
  }
  shows_kernel_driver_warning(output);
  for (const char* label : {"Default Guest Additions ISO:", "Name:"}) {
    std::string value;
    if (value_after_label(output, label, value)) FUZZ_CHECK(value.find('\n') == std::string::npos);
  }
}

void read_process_id(const std::string& log) {
  int pid = 0;
  if (parse_vm_process_id(log, pid))
    FUZZ_CHECK(pid > 0);
  else
    FUZZ_CHECK(pid == 0);
}

void read_guest_lines(const std::string& log) {
  GUEST_LOG_TIME mark;
  const std::vector<std::string> lines = take_new_guest_log_lines(log, mark);
  for (const std::string& line : lines) FUZZ_CHECK(line.rfind("Guest Log:", 0) == 0);
  // Lines already passed on are never passed on again.
  FUZZ_CHECK(take_new_guest_log_lines(log, mark).empty());
}

void read_log_tail(const std::string& input) {
  if (input.empty()) return;
  fuzz_enter_private_directory();
  const unsigned limit = static_cast<unsigned char>(input[0]) * 2u;
  const std::string content = input.substr(1);
  fuzz_write_file("VBox.log", content);
  std::string text = "unchanged";
  FUZZ_CHECK(read_log_file("VBox.log", text, true, limit));
  FUZZ_CHECK(text.size() <= limit || limit == 0);
  std::string whole;
  FUZZ_CHECK(read_log_file("VBox.log", whole, false, limit));
  FUZZ_CHECK(whole == content.substr(0, content.find('\0')));  // the text ends at a NUL
}

void read_result_code(const std::string& input) {
  if (input.empty()) return;
  const int exit_status = static_cast<unsigned char>(input[0]);
  const std::string output = input.substr(1);
  const int code = result_code_of(output, exit_status);
  // A failed run is never a success, and a success prints no code.
  if (exit_status != 0) FUZZ_CHECK(code != 0);
  uint32_t printed = 0;
  if (code == 0) FUZZ_CHECK(!find_result_code(output, printed) || printed == 0);
  snapshot_list_is_empty(code, output);
  is_service_unreachable(code, output);
  // A state ends at its closing quote.
  std::string state;
  if (parse_vm_state_answer(code, output, state)) FUZZ_CHECK(state.find('"') == std::string::npos);
  const FAILURE_CLASS* found = classify_failure(output, output);
  if (found) FUZZ_CHECK(!failure_evidence(*found, output, output).empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes = fuzz_text(data, size);
  const char kind = size ? bytes[0] : 0;
  const std::string rest = size ? bytes.substr(1) : bytes;
  switch (kind) {
    case 'V':
      read_version(rest);
      break;
    case 'S':
      read_state(rest);
      break;
    case 'D':
      read_disk_info(rest);
      break;
    case 'N':
      read_snapshots(rest);
      break;
    case 'C':
      read_counters(rest);
      break;
    case 'L':
      read_lists(rest);
      break;
    case 'P':
      read_process_id(rest);
      break;
    case 'G':
      read_guest_lines(rest);
      break;
    case 'R':
      read_log_tail(rest);
      break;
    case 'E':
      read_result_code(rest);
      break;
    default:
      read_version(bytes);
      read_state(bytes);
      read_disk_info(bytes);
      read_snapshots(bytes);
      read_counters(bytes);
      read_lists(bytes);
      read_process_id(bytes);
      read_guest_lines(bytes);
      read_result_code(bytes);
  }
  return 0;
}
