// A VM control object for tests of the task driver: it records every
// operation asked of it, reports the machine state the test sets, and fails
// the operations the test names. Nothing reaches VirtualBox.
//
//   FAKE_VBOX vm(&clock);
//   vm.reports("running");
//   vm.fail("pause_vm", 0x80BB0007);          // every pause fails from now on
//   vm.log_shows("host_out_of_memory");
//   ... vm.calls() == {"poll_state(true)", "pause_vm", ...}
//
// Operations are recorded as their name, with the arguments in parentheses
// where they take any ("run(false)", "take_snapshot(600)",
// "set_network_access(false)").
//
// Threads: the test's thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "hypervisor/vbox_base.h"

class FAKE_VBOX : public VBOX_BASE {
 public:
  // clock: the clock the object hands out through clock(); null = the real one.
  explicit FAKE_VBOX(CLOCK* clock = nullptr);

  // --- what the test sets ---

  // The machine state poll_state reports from now on, a VirtualBox state
  // name: "running", "paused", "poweroff", "saved", "aborted",
  // "gurumeditation", "restoring", "starting", ...
  void reports(const std::string& state);
  // The state a successful run() leaves the machine in ("running").
  std::string state_after_start = "running";
  // The operation (its name) returns code; times 0 means every time from
  // now on, else for that many calls. A failed poll_state leaves the flags
  // as they were; failed traffic reads leave the value unchanged.
  void fail(const std::string& operation, uint32_t code, int times = 0);
  // The log recogniser log_shows_<what> answers true (or false again).
  void log_shows(const std::string& what, bool shows = true);
  // What prepare_host_environment finds.
  std::string version_to_report = "7.0.14";
  // The message check_host_ready gives when it is made to fail.
  std::string host_ready_message = "VirtualBox is not ready.";
  // Values of the readers.
  double vm_cpu_time = 0;
  double bytes_sent_total = 0;
  double bytes_received_total = 0;
  int vm_wait_status = 0;  // what reap_vm_process collects
  // The VM process id a successful run() finds.
  int process_id_after_start = 4242;
  // Called at the start of every poll_state, before its result is made:
  // lets a test change the world in the middle of a pass.
  std::function<void()> on_poll;

  // --- what the test reads ---

  const std::vector<std::string>& calls() const { return calls_; }
  // How many recorded calls are exactly call.
  int count(const std::string& call) const;
  bool called(const std::string& call) const { return count(call) > 0; }
  // Index of the first recorded call equal to call, or -1.
  int index_of(const std::string& call) const;
  // The calls other than poll_state and the copy of the guest's log lines,
  // in order: what the driver did to the machine.
  std::vector<std::string> actions() const;
  void clear_calls() { calls_.clear(); }
  // Every message handed to write_floppy.
  std::vector<std::string> floppy_messages;

  // --- VBOX_BASE ---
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
  int run(bool restore_snapshot) override;
  void cleanup() override;
  void write_hypervisor_logs(bool with_details) override;
  void report_hypervisor_status() override;
  void print_guest_log_entries() override;
  int log_screenshot() override;
  int is_vm_registered() override;
  bool check_host_ready(std::string& message) override;
  bool has_settings_file() override;
  bool is_disk_registered() override;
  bool has_extension_pack() override;
  bool log_shows_hwvirt_disabled() override;
  bool log_shows_hwvirt_in_use() override;
  bool log_shows_hwvirt_unsupported() override;
  bool log_shows_power_up_failure() override;
  bool log_shows_host_out_of_memory() override;
  bool log_shows_guest_out_of_memory() override;
  int find_guest_additions(std::string& path) override;
  bool get_slot_directory(std::string& dir) override;
  int find_default_interface(std::string& name) override;
  int read_bytes_sent(double& bytes) override;
  int read_bytes_received(double& bytes) override;
  int find_vm_process_id() override;
  int reap_vm_process(int& status) override;
  double read_vm_cpu_time() override;
  int read_svc_log(std::string& text, bool tail, unsigned limit) override;
  int read_vm_log(std::string& text, bool tail, unsigned limit) override;
  int read_trace_log(std::string& text, bool tail, unsigned limit) override;
  int read_startup_log(std::string& text, bool tail, unsigned limit) override;
  int set_network_access(bool enabled) override;
  int set_cpu_cap(int percent) override;
  int set_network_limit(int kilobytes) override;
  int read_floppy(std::string& message) override;
  int write_floppy(const std::string& message) override;
  int lower_vm_priority() override;
  int reset_vm_priority() override;
  int start_vbox_service() override;
  int launch_vm_process() override;

 private:
  struct FAILURE {
    uint32_t code;
    int remaining;  // 0 = for ever
  };
  // Records the call; returns the failure code set for operation, or 0.
  int record(const std::string& operation, const std::string& arguments = "");
  bool shows(const char* what) const { return log_shown_.count(what) > 0; }
  void set_flags_from_state();

  std::string state_ = "poweroff";
  std::vector<std::string> calls_;
  std::map<std::string, FAILURE> failures_;
  std::set<std::string> log_shown_;
};
