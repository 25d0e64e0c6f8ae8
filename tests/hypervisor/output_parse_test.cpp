// The readers of VBoxManage output, against saved texts shaped like the
// real tool's.
#include "hypervisor/vboxmanage_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/error_codes.h"

namespace {

// A version is three dotted numbers at the start of a line, and what follows the third number is
// dropped: "7.0.14r161095" gives "7.0.14". Two numbers are too few, so "7.0" gives "Unknown". The
// kernel version 6.5.0 inside a warning must not be taken for it, since it stands in the middle of
// its line.
TEST(OutputParseVersion, ThreeNumbersOrUnknown) {
  struct {
    const char* output;
    const char* version;
  } cases[] = {
      {"7.0.14r161095\n", "7.0.14"},
      {"6.1.4_RPMFusionr136177\r\n", "6.1.4"},
      {"5.2.6r120293", "5.2.6"},
      {"7.1.0\n", "7.1.0"},
      {"", "Unknown"},
      {"7.0\n", "Unknown"},
      // The launcher's warnings come first; the version has its own line.
      {"WARNING: The vboxdrv kernel module is not loaded.\n7.0.14r161095\n", "7.0.14"},
      {"WARNING: The character device /dev/vboxdrv does not exist.\n\t Please install the "
       "virtualbox-dkms package and the appropriate\n\n6.1.26_Ubuntur145957\n",
       "6.1.26"},
      {"         available for the current kernel (6.5.0-15-generic) or it failed to\n", "Unknown"},
      {"VBoxManage: error: Failed to create the VirtualBox object!\n", "Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    // Both strings start as "old" to show that the parser writes them even when it finds no
    // version. Empty output must leave "Unknown" in both, not the text of an earlier call.
    std::string version = "old", banner = "old";
    parse_version_output(c.output, version, banner);
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(banner, std::string("VirtualBox VboxManage Interface (Version: ") + c.version + ")");
  }
}

// The return value and the string answer two questions. A label with only blanks after it is found
// and gives an empty value, while a missing label returns false and leaves the caller's string as
// it was.
TEST(OutputParseLabels, ValueAfterLabelIsTrimmedToTheLineEnd) {
  const std::string properties =
      "Default machine folder:          /home/u/VirtualBox VMs\n"
      "Default Guest Additions ISO:     /usr/share/virtualbox/VBoxGuestAdditions.iso  \r\n"
      "Log history count:               3\n";
  // Two blocks with the same label: the first match wins, so "Name:" gives eth0 and not wlan0.
  const std::string bridged =
      "Name:            eth0\nGUID:            30687465\n\nName:            wlan0\n";
  struct {
    // Rows written as literals bind this reference to temporary strings. Brace initialisation of a
    // plain aggregate keeps those alive as long as the array; with a constructor in this struct
    // they would be gone before the loop runs.
    const std::string& output;
    const char* label;
    bool found;
    const char* value;
  } cases[] = {
      {properties, "Default Guest Additions ISO:", true,
       "/usr/share/virtualbox/VBoxGuestAdditions.iso"},
      {properties, "Log history count:", true, "3"},
      {bridged, "Name:", true, "eth0"},
      {"Default Guest Additions ISO:     \n", "Default Guest Additions ISO:", true, ""},
      {"Name: last-line-without-feed", "Name:", true, "last-line-without-feed"},
      {"", "Name:", false, "unchanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string value = "unchanged";
    EXPECT_EQ(value_after_label(c.output, c.label, value), c.found);
    EXPECT_EQ(value, c.value);
  }
}

// The opening quote belongs to what is searched for, so VMState=running gives no state. The
// closing quote may be missing: output cut off after "poweroff" still gives that state. The
// VMStateChangeTime line must not disturb the result.
TEST(OutputParseState, VmStateLine) {
  struct {
    const char* output;
    bool found;
    const char* state;
  } cases[] = {
      {"name=\"quarn_vm\"\nmemory=2048\nVMState=\"running\"\nVMStateChangeTime=\"x\"\n", true,
       "running"},
      {"VMState=\"deletingsnapshotlivepaused\"\n", true, "deletingsnapshotlivepaused"},
      {"VMState=\"poweroff", true, "poweroff"},
      {"VBoxManage: error: Could not find a registered machine named 'x'\n", false, "unchanged"},
      {"VMState=running\n", false, "unchanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    std::string state = "unchanged";
    EXPECT_EQ(parse_vm_state(c.output, state), c.found);
    EXPECT_EQ(state, c.state);
  }
}

// A failed answer gives a state only when it printed one as its own line
// before its first error line, and never when it timed out.
TEST(OutputParseState, StateOfAPartialAnswer) {
  // The code is larger than the largest int, so the cast turns it into a negative number, the form
  // in which the other results in these tests are compared too.
  constexpr int FAILED = static_cast<int>(0x80070005u);
  const std::string error = "VBoxManage: error: The object is not ready\n";
  struct {
    int result;
    std::string output;
    bool found;
    const char* state;
  } cases[] = {
      {0, "name=\"x\"\nVMState=\"running\"\n", true, "running"},
      {FAILED, "name=\"x\"\nVMState=\"stopping\"\n" + error, true, "stopping"},
      {FAILED, "VMState=\"stopping\"\n" + error, true, "stopping"},
      {FAILED, error, false, "unchanged"},
      {FAILED, error + "VMState=\"running\"\n", false, "unchanged"},
      {FAILED, "description=\"VMState=\\\"running\\\"\"\n" + error, false, "unchanged"},
      {ERR_TIMEOUT, "name=\"x\"\nVMState=\"stopping\"\n", false, "unchanged"},
  };
  for (const auto& c : cases) {
    // The row with the description shows why the line start matters: the guest's own description
    // can hold the text VMState="running" with escaped quotes, and that must not pass for the
    // machine's state.
    SCOPED_TRACE(c.output);
    std::string state = "unchanged";
    EXPECT_EQ(parse_vm_state_answer(c.result, c.output, state), c.found);
    EXPECT_EQ(state, c.state);
  }
}

// The list is indented by depth, children below their parent, and is read from the last line up,
// so a child comes before its parent in the result. The star marks the current snapshot, which is
// left out unless delete_active is set: 300, 200*, 100 gives 300 and 100, or all three.
TEST(OutputParseSnapshots, DeletionOrderAndTheCurrentSnapshot) {
  const std::string three_middle_current =
      "   Name: quarn_100 (UUID: 11111111-aaaa)\n"
      "      Name: quarn_200 (UUID: 22222222-bbbb) *\n"
      "         Name: quarn_300 (UUID: 33333333-cccc)\n";
  // A description line has no UUID and is passed over without ending the walk: from the bottom up,
  // the description is skipped, then u2 is taken or left as the current one, then u1 is taken.
  const std::string with_description =
      "   Name: quarn_1 (UUID: u1)\n"
      "      Name: quarn_2 (UUID: u2) *\n"
      "      Description: no uuid here\n";
  using LIST = std::vector<std::string>;
  struct {
    const std::string output;
    bool delete_active;
    LIST expected;
  } cases[] = {
      {three_middle_current, false, {"33333333-cccc", "11111111-aaaa"}},
      {three_middle_current, true, {"33333333-cccc", "22222222-bbbb", "11111111-aaaa"}},
      {with_description, false, {"u1"}},
      {with_description, true, {"u2", "u1"}},
      {"This machine does not have any snapshots\n", true, {}},
      {"", true, {}},
      // The first line is read like every other one.
      {"Name: only (UUID: first-line)", true, {"first-line"}},
      // A "no snapshots" line stops the walk before anything above it.
      {"   Name: a (UUID: above)\nThis machine does not have any snapshots\n"
       "   Name: b (UUID: below)\n",
       true,
       {"below"}},
  };
  for (const auto& c : cases) {
    // The same listing appears in two rows with different modes, so the mode is added to the
    // trace; the text alone would not tell which row failed.
    SCOPED_TRACE(c.output + (c.delete_active ? " [all]" : " [keep current]"));
    EXPECT_EQ(snapshots_to_delete(c.output, c.delete_active), c.expected);
  }
}

// The c attributes of all counters are added whatever their names: 100 + 250 = 350. The value
// 12345678901 does not fit in 32 bits but is exact in a double. Output cut off inside a number
// still counts the digits that arrived, here 7.
TEST(OutputParseStatistics, SumsEveryCounter) {
  struct {
    const char* output;
    double total;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n"
       "<Counter c=\"100\" unit=\"bytes\" name=\"/Devices/e1000#0/TransmitBytes\"/>\n"
       "<Counter c=\"250\" unit=\"bytes\" name=\"/Devices/e1000#1/TransmitBytes\"/>\n"
       "</Statistics>\n\n",
       350},
      {"<Statistics>\n</Statistics>\n\n", 0},
      {"<Counter c=\"12345678901\" unit=\"bytes\" name=\"/Devices/E1k0/ReceiveBytes\"/>\n",
       12345678901.0},
      {"<Counter c=\"7", 7},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_DOUBLE_EQ(sum_statistics_counters(c.output), c.total);
  }
}

// A failed command is not ready whatever it printed, and it gives neither message nor log lines.
// An empty message therefore does not mean ready; callers have to look at the flag.
TEST(OutputParseHostInfo, ReadinessMessagesAndLogLines) {
  const std::string healthy =
      "Host Information:\n\nProcessor online count: 4\nProcessor count: 4\n"
      "Memory size: 16384 MByte\n";
  // This text has the kernel warning and no processor count, so two checks fail. The log lines of
  // both are kept in order, but there is one message, and the kernel driver advice replaces the
  // communication failure.
  const std::string module_warning =
      "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
      "         available for the current kernel (6.5.0-15-generic) or it failed to\n";
  using LINES = std::vector<std::string>;
  // A processor count alone is not enough for ready: the libxml2 mismatch and the kernel warning
  // each refuse a host whose other lines are healthy. The mismatch needs both halves of its text,
  // so "compiled against" without "using older" passes.
  struct {
    const char* name;
    int result;
    std::string output;
    bool ready;
    const char* message;
    LINES log_lines;
  } cases[] = {
      {"healthy", 0, healthy, true, "", {}},
      {"command failed", static_cast<int>(0x80004005), healthy, false, "", {}},
      {"empty output",
       0,
       "",
       false,
       "Communication with VM Hypervisor failed.",
       {"WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).",
        "WARNING: Communication with VM Hypervisor failed."}},
      {"no processor count",
       0,
       "Host Information:\n",
       false,
       "Communication with VM Hypervisor failed.",
       {"WARNING: Communication with VM Hypervisor failed."}},
      {"kernel module and no count",
       0,
       module_warning,
       false,
       "Please update/recompile VirtualBox kernel drivers.",
       {"WARNING: Communication with VM Hypervisor failed.",
        "WARNING: The VirtualBox kernel modules are not loaded.",
        "WARNING: Please update/recompile VirtualBox kernel drivers."}},
      {"short kernel warning",
       0,
       "WARNING: The VirtualBox kernel modules are not loaded.\n" + healthy,
       false,
       "Please update/recompile VirtualBox kernel drivers.",
       {"WARNING: The VirtualBox kernel modules are not loaded.",
        "WARNING: Please update/recompile VirtualBox kernel drivers."}},
      {"old dependencies",
       0,
       "Warning: program compiled against libxml2 20901 using older 20900\n" + healthy,
       false,
       "Please update/reinstall VirtualBox",
       {"WARNING: VirtualBox incompatible dependencies detected."}},
      {"only half the dependency text",
       0,
       "Warning: program compiled against libxml2 20901\n" + healthy,
       true,
       "",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HOST_INFO_CHECK check = assess_host_info(c.result, c.output);
    EXPECT_EQ(check.ready, c.ready);
    EXPECT_EQ(check.message, c.message);
    // The whole vector is compared, so a line too many, a missing one or a changed order fails the
    // row as well.
    EXPECT_EQ(check.log_lines, c.log_lines);
  }
}

// Three things decide: a pack is listed, its VRDE module is not empty, and it is not marked
// unusable. A missing "Usable" line does not count against the pack, and a second pack can qualify
// when the first does not.
TEST(OutputParseExtensionPack, NeedsThePackAndItsRemoteDesktopModule) {
  struct {
    const char* output;
    bool has;
  } cases[] = {
      {"Extension Packs: 1\nPack no. 0:   Oracle VM VirtualBox Extension Pack\n"
       "Version:        7.0.14\nVRDE Module:    VBoxVRDP\nUsable:         true\n",
       true},
      {"Extension Packs: 1\nPack no. 0:   Oracle VM VirtualBox Extension Pack\n"
       "VRDE Module:    \n",
       false},
      // Decided by the module, not by the name (which 7.1 changed).
      {"Extension Packs: 1\nPack no. 0:   Oracle VirtualBox Extension Pack\n"
       "VRDE Module:    VBoxVRDP\nUsable:         true\n",
       true},
      {"Extension Packs: 1\nPack no. 0:   Oracle VirtualBox Extension Pack\n"
       "VRDE Module:    VBoxVRDP\nUsable:         false\nWhy unusable:   broken\n",
       false},
      {"Extension Packs: 2\nPack no. 0:   Other Pack\nVRDE Module:\n\n"
       "Pack no. 1:   Oracle VM VirtualBox Extension Pack\nVRDE Module:    VBoxVRDP\n",
       true},
      {"VRDE Module:    VBoxVRDP\n", false},  // no pack
      {"Extension Packs: 0\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(lists_remote_desktop_pack(c.output), c.has);
  }
}

}  // namespace
