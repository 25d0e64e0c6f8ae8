// The VBoxManage substitute against the samples of what real hosts printed
// (tests/hypervisor/field_outputs/, where hyperwarden's readers read them):
// for each sample whose release and command the substitute can play, the
// substitute run so prints the same shape: the same lines, keys and layout,
// with names, numbers and free text left to differ.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>

#include "tests/tools/vboxmanage_fixture.h"

namespace {

using FieldOutputShape = VBoxManageTest;

// How a sample's lines are compared.
enum class SHAPE {
  LINES,     // every line, names in quotes and numbers aside
  KEYS,      // "Key:   value" lines: the keys in order, and which have a value
  ELIDED,    // as LINES, but the sample leaves out what follows its "Usage:" line
  LOG_LINE,  // the sample's line has the shape of a line of the machine's VBox.log
  MERGED,    // as LINES, of standard output followed by standard error (the sample has
             // both), without startvm's "Waiting for VM" line, which a sample may leave out
};

// A line with what differs from host to host taken out: quoted names
// ('...'), runs of digits, trailing blanks.
std::string line_shape(const std::string& line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\'' && line.find('\'', i + 1) != std::string::npos) {
      out += "'Q'";
      i = line.find('\'', i + 1);
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      out += '0';
      while (i + 1 < line.size() && std::isdigit(static_cast<unsigned char>(line[i + 1]))) ++i;
    } else {
      out += c;
    }
  }
  out.erase(out.find_last_not_of(" \t") + 1);
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> shape_of(const std::string& text, SHAPE shape) {
  std::vector<std::string> out;
  for (const std::string& line : lines_of(text)) {
    if (shape == SHAPE::KEYS) {
      // The key, and whether it has a value ("VRDE Module:" empty on 7.2.6).
      size_t colon = line.find(':');
      bool has_value = colon != std::string::npos &&
                       line.find_first_not_of(" \t", colon + 1) != std::string::npos;
      out.push_back(line.substr(0, colon) + (has_value ? ": V" : ":"));
    } else {
      out.push_back(line_shape(line));
    }
  }
  return out;
}

// The shape of a text of both streams, as MERGED compares it.
std::vector<std::string> merged_shape(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : shape_of(text, SHAPE::LINES)) {
    if (line.rfind("Waiting for VM ", 0) != 0) out.push_back(line);
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

struct SAMPLE {
  const char* file;                // under tests/hypervisor/field_outputs/
  std::vector<const char*> knobs;  // fault-file lines: the host to play
  bool machine;                    // the command needs a registered machine "vm"
  std::vector<std::string> args;
  bool on_stderr;  // the sample is standard error (else standard output)
  SHAPE shape;
};

const std::vector<SAMPLE>& samples() {
  static const std::vector<SAMPLE> table = {
      {"extpacks_7.0.14.txt", {"personality 7.0"}, false, {"list", "extpacks"}, false, SHAPE::KEYS},
      {"extpacks_7.2.4.txt",
       {"personality 7.2.4"},
       false,
       {"list", "extpacks"},
       false,
       SHAPE::KEYS},
      {"extpacks_7.2.6.txt",
       {"personality 7.2.6"},
       false,
       {"list", "extpacks"},
       false,
       SHAPE::KEYS},
      {"version_ubuntu_launcher_warning.txt",
       {"personality 6.1.26", "distribution ubuntu", "kernel_driver missing"},
       false,
       {"--version"},
       false,
       SHAPE::LINES},
      {"startvm_kvm_in_use.txt",
       {"personality 7.0", "hwvirt kvm", "cpu_vendor amd"},
       true,
       {"startvm", "vm", "--type", "headless"},
       true,
       SHAPE::LINES},
      {"startvm_amdv_disabled.txt",
       {"personality 7.0", "hwvirt disabled", "cpu_vendor amd"},
       true,
       {"startvm", "vm", "--type", "headless"},
       true,
       SHAPE::LINES},
      {"startvm_vtx_missing.txt",
       {"personality 7.0", "hwvirt missing"},
       true,
       {"startvm", "vm", "--type", "headless"},
       true,
       SHAPE::LINES},
      {"startvm_vm_process_died.txt",
       {"personality 7.0", "startup_failure crash"},
       true,
       {"startvm", "vm", "--type", "headless"},
       true,
       SHAPE::LINES},
      {"controlvm_not_running.txt",
       {"personality 6.1"},
       true,
       {"controlvm", "vm", "pause"},
       true,
       SHAPE::LINES},
      {"snapshot_list_none.txt",
       {"personality 7.0"},
       true,
       {"snapshot", "vm", "list"},
       false,
       SHAPE::LINES},
      {"storageattach_no_controller.txt",
       {"personality 7.0"},
       true,
       {"storageattach", "vm", "--storagectl", "X", "--port", "0", "--device", "0", "--type", "hdd",
        "--medium", "none"},
       true,
       SHAPE::LINES},
      {"modifyvm_unknown_option_6.1.2.txt",
       {"personality 6.1.2"},
       true,
       {"modifyvm", "vm", "--clipboard", "bidirectional"},
       true,
       SHAPE::ELIDED},
      {"service_unreachable_linux.txt",
       {"unreachable * 1"},
       false,
       {"list", "vms"},
       true,
       SHAPE::LINES},
      {"startvm_svme_not_enabled_7.2.10.txt",
       {"personality 7.2", "startup_failure svme", "cpu_vendor amd"},
       true,
       {"startvm", "vm", "--type", "headless"},
       true,
       SHAPE::LINES},
      {"startvm_hm_ring0_7.2.2.txt",
       {"personality 7.2", "startup_failure ring0"},
       true,
       {"startvm", "vm", "--type", "headless"},
       true,
       SHAPE::MERGED},
      {"startvm_driver_not_accessible.txt",
       {"personality 7.2", "startup_failure driver"},
       true,
       {"startvm", "vm", "--type", "headless"},
       true,
       SHAPE::MERGED},
      {"startvm_no_low_memory.txt",
       {"personality 7.2", "startup_failure lowmem", "libwarn startvm 1"},
       true,
       {"startvm", "vm", "--type", "headless"},
       true,
       SHAPE::MERGED},
      {"step_out_of_memory.txt",
       {"fail list 1 0x8007000E"},
       false,
       {"list", "vms"},
       true,
       SHAPE::LINES},
      {"service_unreachable_code_zero.txt",
       {"unreachable * 1 0x0"},
       false,
       {"list", "vms"},
       true,
       SHAPE::LINES},
      // Named as the sample's machine: the partial answer of a machine that is stopping.
      {"showvminfo_stopping_partial.txt",
       {"partial showvminfo 1"},
       false,
       {"showvminfo", "quarn_vm", "--machinereadable"},
       true,
       SHAPE::MERGED},
      {"extpacks_vnc_6.1.8.txt",
       {"personality 6.1", "extpack vnc"},
       false,
       {"list", "extpacks"},
       false,
       SHAPE::KEYS},
      {"vbox_log_power_up_failed.txt",
       {"personality 7.0", "hwvirt missing"},
       true,
       {"startvm", "vm", "--type", "headless"},
       true,
       SHAPE::LOG_LINE},
  };
  return table;
}

// The samples that the substitute has no personality or command for: what
// hyperwarden reads of a guest's own line is the guest's, not the host's.
const char* const guest_samples[] = {"vbox_log_guest_line.txt"};

std::string sample_path(const std::string& file) {
  return std::string(HW_SOURCE_DIR) + "/tests/hypervisor/field_outputs/" + file;
}

TEST_F(FieldOutputShape, SubstitutePrintsTheShapeOfEachSample) {
  for (const SAMPLE& sample : samples()) {
    SCOPED_TRACE(sample.file);
    std::string expected = read(sample_path(sample.file));
    ASSERT_FALSE(expected.empty()) << "missing sample";
    write(home + "/vboxmanage_faults.txt", "");
    if (sample.machine) create_machine();
    for (const char* knob : sample.knobs) fault(knob);
    SUBSTITUTE_RUN run = vbm(sample.args);
    const std::string& printed = sample.on_stderr ? run.err : run.out;
    if (sample.shape == SHAPE::LOG_LINE) {
      std::vector<std::string> want = shape_of(expected, SHAPE::LINES);
      ASSERT_EQ(want.size(), 1u);
      std::vector<std::string> log = shape_of(vm_log(), SHAPE::LINES);
      EXPECT_NE(std::find(log.begin(), log.end(), want[0]), log.end()) << want[0] << "\nnot in\n"
                                                                       << vm_log();
    } else if (sample.shape == SHAPE::ELIDED) {
      std::vector<std::string> want = shape_of(expected, SHAPE::LINES);
      std::vector<std::string> got = shape_of(printed, SHAPE::LINES);
      auto usage = std::find(want.begin(), want.end(), "Usage:");
      ASSERT_NE(usage, want.end());
      size_t head = static_cast<size_t>(usage - want.begin()) + 1;
      ASSERT_GT(got.size(), head) << printed;
      EXPECT_EQ(joined({got.begin(), got.begin() + static_cast<long>(head)}),
                joined({want.begin(), want.begin() + static_cast<long>(head)}));
      EXPECT_EQ(got.back(), want.back()) << printed;
    } else if (sample.shape == SHAPE::MERGED) {
      EXPECT_EQ(joined(merged_shape(run.out + run.err)), joined(merged_shape(expected)))
          << run.out << run.err;
    } else {
      EXPECT_EQ(joined(shape_of(printed, sample.shape)), joined(shape_of(expected, sample.shape)))
          << printed;
    }
    vbm({"unregistervm", "vm", "--delete"});
  }
}

// Each sample in the folder is either played above or named as the guest's.
TEST_F(FieldOutputShape, EverySampleIsPlayedOrNamedAsTheGuests) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(sample_path(""))) {
    std::string file = entry.path().filename().string();
    if (entry.path().extension() != ".txt") continue;
    ++count;
    bool played = false;
    for (const SAMPLE& sample : samples()) played = played || file == sample.file;
    for (const char* guest : guest_samples) played = played || file == guest;
    EXPECT_TRUE(played) << file;
  }
  EXPECT_GT(count, 0u);
}

}  // namespace
