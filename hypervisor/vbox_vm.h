// vboxmanage::VBOX_VM: VBOX_BASE implemented by running VirtualBox's
// VBoxManage command-line tool, one run per request, through
// run_vboxmanage (hypervisor/vboxmanage_runner.h).
//
// It adds no data and overrides none of the operations VBOX_BASE
// implements. Where each group of operations lives:
//   vm_build.cpp         build_vm
//   vm_registration.cpp  is_vm_registered, register_vm_file,
//                        is_disk_registered, clean_stale_registrations,
//                        remove_vm
//   vm_run_control.cpp   poll_state, start_vm, save_and_stop, power_off,
//                        pause_vm, resume_vm, find_vm_process_id,
//                        reap_vm_process, read_vm_cpu_time,
//                        lower_vm_priority, reset_vm_priority,
//                        report_hypervisor_status, the constructor
//   vbox_snapshots.cpp   take_screenshot, take_snapshot, prune_snapshots,
//                        restore_current_snapshot
//   host_discovery.cpp   prepare_host_environment, check_host_ready,
//                        has_extension_pack, find_guest_additions,
//                        find_default_interface
//   throttles.cpp        read_bytes_sent, read_bytes_received,
//                        set_network_access, set_cpu_cap, set_network_limit
//
// Threads: the task driver's main thread only.
#pragma once

#include <string>

#include "hypervisor/vbox_base.h"

namespace vboxmanage {

// The last machine state a logging poll_state saw; one for the whole
// process, "poweroff" before the first such poll.
extern std::string last_vm_state;

class VBOX_VM : public VBOX_BASE {
 public:
  // runner, clock and runtime as for VBOX_BASE.
  explicit VBOX_VM(COMMAND_RUNNER* runner = nullptr, CLOCK* clock = nullptr,
                   HYPERVISOR_RUNTIME* runtime = nullptr);
  ~VBOX_VM() override;

  int prepare_host_environment() override;
  int build_vm() override;
  int register_vm_file() override;
  int remove_vm(bool delete_media) override;
  int clean_stale_registrations() override;
  int poll_state(bool log_changes) override;
  int start_vm() override;
  int save_and_stop() override;
  int power_off() override;
  int pause_vm() override;
  int resume_vm() override;
  int take_screenshot() override;
  int take_snapshot(double elapsed_seconds) override;
  int prune_snapshots(bool delete_active) override;
  int restore_current_snapshot() override;
  void report_hypervisor_status() override;
  int is_vm_registered() override;
  bool check_host_ready(std::string& message) override;
  bool is_disk_registered() override;
  bool has_extension_pack() override;
  int find_guest_additions(std::string& path) override;
  int find_default_interface(std::string& name) override;
  int read_bytes_sent(double& bytes) override;
  int read_bytes_received(double& bytes) override;
  int find_vm_process_id() override;
  int reap_vm_process(int& status) override;
  double read_vm_cpu_time() override;
  int set_network_access(bool enabled) override;
  int set_cpu_cap(int percent) override;
  int set_network_limit(int kilobytes) override;
  int lower_vm_priority() override;
  int reset_vm_priority() override;

 private:
  // The slot number of the task, from the init data.
  int slot_number();
  // save_and_stop and power_off: one pattern, differing in the command,
  // three log lines and whether the state must end saved.
  struct STOP {
    const char* first_line;
    const char* command_tail;
    const char* purpose;
    const char* stays_up_line;
    bool saves;
  };
  int stop_machine(const STOP& stop);
  // Not active and not saving, and not a crashed machine whose process
  // still runs.
  bool machine_is_down() const;
  // The state the last successful poll read.
  std::string polled_state_;
};

}  // namespace vboxmanage
