// The network switch, the throttles and the traffic counters on a fake
// VBoxManage: command lines, log lines, the flag, and the switch through the
// console while the machine runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/hypervisor/fake_vm_fixture.h"

namespace {

using LINES = std::vector<std::string>;

// Checks that requests to vm_ become exact VBoxManage command lines, and that replies and failures
// come back as the right totals, flags and log text. A test scripts runner_ with fail or reply,
// calls vm_, then compares the return code with the recorded commands and the captured stderr. The
// loops that compare commands share one runner_ and one vm_ between rows, so they clear the
// command log and set the fields that choose the command before calling. Pauses between tries land
// in clock_.
class ThrottleTest : public FakeVmTest {};

// vm_active alone picks the tool: modifyvm with cableconnected1 for a stopped machine, controlvm
// with setlinkstate1 for an active one.
TEST_F(ThrottleTest, NetworkSwitchUsesTheConsoleWhileTheMachineIsActive) {
  struct {
    bool active;
    bool enabled;
    const char* command;
    const char* log_line;
  } cases[] = {
      {false, true, "modifyvm 'vm' --cableconnected1 on ", "Enabling network access for VM."},
      {false, false, "modifyvm 'vm' --cableconnected1 off ", "Disabling network access for VM."},
      {true, true, "controlvm 'vm' setlinkstate1 on ", "Enabling network access for VM."},
      {true, false, "controlvm 'vm' setlinkstate1 off ", "Disabling network access for VM."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    runner_.clear_log();
    vm_.vm_active = c.active;
    // With enabled true the flag starts true and must end false, so a call that ran the command
    // but forgot the flag would fail below.
    vm_.network_disabled = c.enabled;  // the opposite of what must follow
    int retval = -1;
    const std::string log = stderr_of([&] { retval = vm_.set_network_access(c.enabled); });
    EXPECT_EQ(retval, 0);
    // Comparing the whole list also proves that a single command ran; the trailing space is part
    // of the expected text.
    EXPECT_EQ(commands(), LINES{c.command});
    EXPECT_EQ(runner_.timeouts(), std::vector<unsigned>{45});
    EXPECT_EQ(vm_.network_disabled, !c.enabled);
    EXPECT_TRUE(text_has(log, c.log_line)) << log;
  }
}

// VirtualBox refuses modifyvm on a running machine with the session-lock
// code; the switch must neither use it nor stall on its retries.
TEST_F(ThrottleTest, RunningMachineIsSwitchedWithoutTheRefusedModifyvm) {
  // If the switch did reach for modifyvm, this fault would show in the return code as well as in
  // the count.
  runner_.fail("modifyvm", 0x80BB0007, 0, "The machine 'vm' is already locked for a session");
  vm_.vm_active = true;
  EXPECT_EQ(vm_.set_network_access(false), 0);
  EXPECT_EQ(runner_.count("modifyvm"), 0);
  EXPECT_TRUE(clock_.sleeps().empty());
  EXPECT_TRUE(vm_.network_disabled);
}

// A refused switch used to be recorded as done, and was never tried again.
TEST_F(ThrottleTest, RefusedSwitchIsNotRecordedSoThatTheNextPassTriesAgain) {
  for (bool active : {false, true}) {
    SCOPED_TRACE(active);
    runner_.clear_log();
    // The fault has to sit on the command that this value of active leads to, or the switch would
    // succeed.
    runner_.fail(active ? "controlvm" : "modifyvm", 0x80004005);
    vm_.vm_active = active;
    vm_.network_disabled = false;
    int retval = 0;
    const std::string log = stderr_of([&] { retval = vm_.set_network_access(false); });
    // The code does not fit a signed int; the cast turns 0x80004005 into -2147467259, the form in
    // which the method returns it.
    EXPECT_EQ(retval, static_cast<int>(0x80004005));
    EXPECT_FALSE(vm_.network_disabled);
    // One try and five repeats. Without the clear_log above, the second pass would count twelve.
    EXPECT_EQ(runner_.commands().size(), 6u);
    EXPECT_TRUE(text_has(log, "Error in disable network for VM: ")) << log;
  }
}

TEST_F(ThrottleTest, TrafficCountersSumEveryDevice) {
  // Two adapters answer in one reply, and 100 + 250 must give 350; reading just the first counter
  // would give 100.
  runner_.reply("TransmitBytes",
                "<Statistics>\n"
                "<Counter c=\"100\" unit=\"bytes\" name=\"/Devices/e1000#0/TransmitBytes\"/>\n"
                "<Counter c=\"250\" unit=\"bytes\" name=\"/Devices/e1000#1/TransmitBytes\"/>\n"
                "</Statistics>\n\n");
  // A reply without counters is a success with total 0. As received starts at -1, the zero must
  // really have been written.
  runner_.reply("ReceiveBytes", "<Statistics>\n</Statistics>\n\n");
  double sent = -1, received = -1;
  EXPECT_EQ(vm_.read_bytes_sent(sent), 0);
  EXPECT_EQ(vm_.read_bytes_received(received), 0);
  EXPECT_DOUBLE_EQ(sent, 350);
  EXPECT_DOUBLE_EQ(received, 0);
  EXPECT_EQ(commands(), (LINES{"debugvm 'vm' statistics --pattern '/Devices/*/TransmitBytes' ",
                               "debugvm 'vm' statistics --pattern '/Devices/*/ReceiveBytes' "}));
}

TEST_F(ThrottleTest, FailedCounterLeavesTheTotalAlone) {
  runner_.fail("statistics", 0x80BB0002, 0, "Machine 'vm' is not currently running.");
  // The preset 42 shows that the output argument is untouched on failure, so a caller keeps its
  // earlier total.
  double bytes = 42;
  EXPECT_EQ(vm_.read_bytes_received(bytes), static_cast<int>(0x80BB0002));
  EXPECT_DOUBLE_EQ(bytes, 42);
  EXPECT_EQ(runner_.count("statistics"), 6);
}

TEST_F(ThrottleTest, CpuCap) {
  int retval = -1;
  const std::string log = stderr_of([&] { retval = vm_.set_cpu_cap(50); });
  EXPECT_EQ(retval, 0);
  EXPECT_EQ(commands(), LINES{"controlvm 'vm' cpuexecutioncap 50 "});
  EXPECT_TRUE(text_has(log, "Setting CPU throttle for VM. (50%)\n")) << log;
}

// The version picks the command and the value picks the argument. A limit of 0 goes out as 0 to
// nicspeed1 but as 1024G to bandwidthctl, and is logged as 1024GB in both cases.
TEST_F(ThrottleTest, NetworkLimitByVersionAndValue) {
  struct {
    const char* version;
    int kilobytes;
    const char* command;
    const char* log_line;
  } cases[] = {
      {"4.2.0", 512, "modifyvm 'vm' --nicspeed1 512 ", "Setting network throttle for VM. (512KB)"},
      {"4.2.0", 0, "modifyvm 'vm' --nicspeed1 0 ", "Setting network throttle for VM. (1024GB)"},
      {"4.3.0", 512, "bandwidthctl 'vm' set 'vm_net' --limit 512K ",
       "Setting network throttle for VM. (512KB)"},
      {"4.3.0", 0, "bandwidthctl 'vm' set 'vm_net' --limit 1024G ",
       "Setting network throttle for VM. (1024GB)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    runner_.clear_log();
    vm_.vbox_version = c.version;
    int retval = -1;
    const std::string log = stderr_of([&] { retval = vm_.set_network_limit(c.kilobytes); });
    EXPECT_EQ(retval, 0);
    EXPECT_EQ(commands(), LINES{c.command});
    EXPECT_TRUE(text_has(log, c.log_line)) << log;
  }
}

// The two limit rows tell apart the branches of set_network_limit: 7 must fail as "set", 0 as "set
// default value". Both rely on the fixture's vbox_version being one that uses bandwidthctl, since
// no version is set here.
TEST_F(ThrottleTest, FailurePurposesNameTheStep) {
  struct {
    const char* pattern;
    const char* purpose;
    // The lambdas capture nothing, so they convert to this plain function pointer; vm_ has to be
    // passed in.
    int (*operation)(vboxmanage::VBOX_VM&);
  } cases[] = {
      {"cpuexecutioncap", "CPU throttle",
       [](vboxmanage::VBOX_VM& vm) { return vm.set_cpu_cap(10); }},
      {"--limit 7K", "network throttle (set)",
       [](vboxmanage::VBOX_VM& vm) { return vm.set_network_limit(7); }},
      {"--limit 1024G", "network throttle (set default value)",
       [](vboxmanage::VBOX_VM& vm) { return vm.set_network_limit(0); }},
      {"TransmitBytes", "get bytes sent",
       [](vboxmanage::VBOX_VM& vm) {
         double b;
         return vm.read_bytes_sent(b);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.purpose);
    runner_.fail(c.pattern, 0x80BB0002, 6);
    const std::string log = stderr_of([&] { c.operation(vm_); });
    EXPECT_TRUE(text_has(log, std::string("Error in ") + c.purpose + " for VM: ")) << log;
  }
}

}  // namespace
