// The network switch, the CPU and bandwidth throttles, and the traffic
// counters of the running machine.
//
// VirtualBox refuses modifyvm while the machine runs (modifyvm needs the
// machine's exclusive lock and fails with the session-lock code, which the
// runner would retry for half a minute in vain), so the network cable of an
// active machine is switched through its console with controlvm
// setlinkstate1; modifyvm serves only a machine that is down.
//
// Threads: main thread only.
#include <string>

#include "hypervisor/call_deadlines.h"
#include "hypervisor/vbox_vm.h"
#include "hypervisor/vboxmanage_output.h"
#include "hypervisor/vboxmanage_runner.h"
#include "task/wrapper_log.h"

namespace {

// Every command of this module: timeout 45, traced, failures retried and
// logged.
constexpr unsigned THROTTLE_TIMEOUT = QUICK_CALL_DEADLINE;

}  // namespace

namespace vboxmanage {

int VBOX_VM::set_network_access(bool enabled) {
  wrapper_log(enabled ? "Enabling network access for VM." : "Disabling network access for VM.");
  const char* state = enabled ? "on " : "off ";
  std::string command = vm_active
                            ? "controlvm " + quote_value(target_vm) + " setlinkstate1 " + state
                            : "modifyvm " + quote_value(target_vm) + " --cableconnected1 " + state;
  std::string output;
  const int retval = run_vboxmanage(command, output, enabled ? "enable network" : "disable network",
                                    true, true, THROTTLE_TIMEOUT, true);
  // Recorded only once VirtualBox took it: a refused switch is tried again
  // on the next pass (the guest's cable stayed connected while the network
  // was meant to be suspended).
  if (retval == 0) network_disabled = !enabled;
  return retval;
}

namespace {

int read_counter(VBOX_VM& vm, const char* pattern, const char* purpose, double& bytes) {
  std::string command = "debugvm " + quote_value(vm.target_vm) + " statistics --pattern " +
                        quote_value(pattern) + " ";
  std::string output;
  const int retval =
      vm.run_vboxmanage(command, output, purpose, true, true, THROTTLE_TIMEOUT, true);
  if (retval) return retval;
  bytes = sum_statistics_counters(output);
  return 0;
}

}  // namespace

int VBOX_VM::read_bytes_sent(double& bytes) {
  return read_counter(*this, "/Devices/*/TransmitBytes", "get bytes sent", bytes);
}

int VBOX_VM::read_bytes_received(double& bytes) {
  return read_counter(*this, "/Devices/*/ReceiveBytes", "get bytes received", bytes);
}

int VBOX_VM::set_cpu_cap(int percent) {
  wrapper_log("Setting CPU throttle for VM. (%d%%)", percent);
  std::string command =
      "controlvm " + quote_value(target_vm) + " cpuexecutioncap " + std::to_string(percent) + " ";
  std::string output;
  return run_vboxmanage(command, output, "CPU throttle", true, true, THROTTLE_TIMEOUT, true);
}

int VBOX_VM::set_network_limit(int kilobytes) {
  if (kilobytes) {
    wrapper_log("Setting network throttle for VM. (%dKB)", kilobytes);
  } else {
    wrapper_log("Setting network throttle for VM. (1024GB)");
  }
  std::string command;
  const char* purpose;
  if (!release().has_bandwidth_groups()) {
    command =
        "modifyvm " + quote_value(target_vm) + " --nicspeed1 " + std::to_string(kilobytes) + " ";
    purpose = "network throttle";
  } else {
    command = "bandwidthctl " + quote_value(target_vm) + " set " + quote_value(target_vm + "_net") +
              " --limit ";
    if (kilobytes) {
      command += std::to_string(kilobytes) + "K ";
      purpose = "network throttle (set)";
    } else {
      command += "1024G ";
      purpose = "network throttle (set default value)";
    }
  }
  std::string output;
  return run_vboxmanage(command, output, purpose, true, true, THROTTLE_TIMEOUT, true);
}

}  // namespace vboxmanage
