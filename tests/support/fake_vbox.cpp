// The fake VM control object: records, reports, fails on request.
#include "tests/support/fake_vbox.h"

#include <algorithm>
#include <cstdio>

namespace {

// Plays the part of the virtual machine in memory. Most operations go through record(), which logs
// the call and answers with a failure code if the test set one; on a nonzero answer the
// state-changing operations leave the machine as it was, except cleanup. On success run,
// save_and_stop, power_off, pause_vm and resume_vm write state_, and the next successful
// poll_state turns that string into the inherited flags the driver reads.
std::string flag_text(bool value) { return value ? "true" : "false"; }

// %g drops trailing zeros, so 600.0 is recorded as "600"; it keeps six significant digits, so
// 1234567 would become "1.23457e+06".
std::string number_text(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

}  // namespace

FAKE_VBOX::FAKE_VBOX(CLOCK* clock) : VBOX_BASE(nullptr, clock) {}

// Only state_ changes here: polled_state, vm_active and the other flags keep their old values
// until a poll succeeds.
void FAKE_VBOX::reports(const std::string& state) { state_ = state; }

// The key is the bare name, "run" and not "run(false)", because record() looks it up without the
// arguments. A second call for the same operation replaces the first, its count included.
void FAKE_VBOX::fail(const std::string& operation, uint32_t code, int times) {
  failures_[operation] = FAILURE{code, times};
}

void FAKE_VBOX::log_shows(const std::string& what, bool shows_it) {
  if (shows_it) {
    log_shown_.insert(what);
  } else {
    log_shown_.erase(what);
  }
}

// The whole text must match: count("run") does not find "run(false)".
int FAKE_VBOX::count(const std::string& call) const {
  return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
}

int FAKE_VBOX::index_of(const std::string& call) const {
  auto found = std::find(calls_.begin(), calls_.end(), call);
  return found == calls_.end() ? -1 : static_cast<int>(found - calls_.begin());
}

std::vector<std::string> FAKE_VBOX::actions() const {
  std::vector<std::string> result;
  for (const std::string& call : calls_) {
    // rfind from position 0 can match only at the start, so this is a prefix test that drops both
    // poll_state(true) and poll_state(false).
    if (call.rfind("poll_state", 0) != 0 && call != "print_guest_log_entries") {
      result.push_back(call);
    }
  }
  return result;
}

// The call is logged before the failure is looked up, so calls() holds failed calls too.
int FAKE_VBOX::record(const std::string& operation, const std::string& arguments) {
  calls_.push_back(arguments.empty() ? operation : operation + "(" + arguments + ")");
  auto found = failures_.find(operation);
  if (found == failures_.end()) return 0;
  // Copied out first, because the erase below invalidates found. Codes above 0x7FFFFFFF come out
  // negative (0x80BB0007 gives -2135228409), so callers test for nonzero, not for greater than
  // zero.
  int code = static_cast<int>(found->second.code);
  // A count of 0 fails the first test and is never lowered, so that rule stays. With times 2 the
  // count goes 2, 1, 0, the entry is erased on the second call, and the third succeeds.
  if (found->second.remaining > 0 && --found->second.remaining == 0) failures_.erase(found);
  return code;
}

void FAKE_VBOX::set_flags_from_state() {
  static const std::set<std::string> active_states = {"running",
                                                      "paused",
                                                      "starting",
                                                      "stopping",
                                                      "saving",
                                                      "restoring",
                                                      "teleporting",
                                                      "livesnapshotting",
                                                      "deletingsnapshotlive",
                                                      "deletingsnapshotlivepaused"};
  polled_state = state_;
  // "paused" is among the active states, so a paused machine has both vm_active and paused set;
  // "saved", "poweroff" and "aborted" are not, nor is any unknown name.
  vm_active = active_states.count(state_) > 0;
  paused = state_ == "paused";
  is_saving = state_ == "saving";
  is_restoring = state_ == "restoring";
  has_crashed = state_ == "aborted" || state_ == "gurumeditation";
}

int FAKE_VBOX::prepare_host_environment() {
  int retval = record("prepare_host_environment");
  if (retval) return retval;
  vbox_version = version_to_report;
  vbox_version_banner = "VirtualBox VboxManage Interface (Version: " + version_to_report + ")";
  return 0;
}

int FAKE_VBOX::build_vm() { return record("build_vm"); }
int FAKE_VBOX::register_vm_file() { return record("register_vm_file"); }
int FAKE_VBOX::remove_vm(bool delete_media) {
  record("remove_vm", flag_text(delete_media));
  return 0;
}
int FAKE_VBOX::clean_stale_registrations() { return record("clean_stale_registrations"); }

int FAKE_VBOX::poll_state(bool log_changes) {
  // Runs before the failure lookup and before state_ is read, so a reports() or fail() made in the
  // callback already affects this poll.
  if (on_poll) on_poll();
  int retval = record("poll_state", flag_text(log_changes));
  if (retval) return retval;
  set_flags_from_state();
  return 0;
}

int FAKE_VBOX::start_vm() { return record("start_vm"); }

int FAKE_VBOX::save_and_stop() {
  int retval = record("save_and_stop");
  if (!retval) state_ = "saved";
  return retval;
}

int FAKE_VBOX::power_off() {
  int retval = record("power_off");
  if (!retval) state_ = "poweroff";
  return retval;
}

int FAKE_VBOX::pause_vm() {
  int retval = record("pause_vm");
  if (!retval) {
    state_ = "paused";
    // Set at once, so the driver sees the pause without polling; polled_state still waits for the
    // next poll.
    paused = true;
  }
  return retval;
}

int FAKE_VBOX::resume_vm() {
  int retval = record("resume_vm");
  if (!retval) {
    state_ = "running";
    paused = false;
  }
  return retval;
}

int FAKE_VBOX::take_screenshot() { return record("take_screenshot"); }
int FAKE_VBOX::take_snapshot(double elapsed_seconds) {
  return record("take_snapshot", number_text(elapsed_seconds));
}
int FAKE_VBOX::prune_snapshots(bool delete_active) {
  return record("prune_snapshots", flag_text(delete_active));
}
int FAKE_VBOX::restore_current_snapshot() { return record("restore_current_snapshot"); }

int FAKE_VBOX::run(bool restore_snapshot) {
  int retval = record("run", flag_text(restore_snapshot));
  // A failed start leaves both state_ and vm_process_id as they were.
  if (retval) return retval;
  state_ = state_after_start;
  vm_process_id = process_id_after_start;
  return 0;
}

void FAKE_VBOX::cleanup() {
  record("cleanup");
  // Done whatever record() answered, since cleanup has no result to report a failure with.
  state_ = "poweroff";
}

void FAKE_VBOX::write_hypervisor_logs(bool with_details) {
  record("write_hypervisor_logs", flag_text(with_details));
}
void FAKE_VBOX::report_hypervisor_status() { record("report_hypervisor_status"); }
void FAKE_VBOX::print_guest_log_entries() { record("print_guest_log_entries"); }
int FAKE_VBOX::log_screenshot() { return record("log_screenshot"); }

int FAKE_VBOX::is_vm_registered() { return record("is_vm_registered"); }

bool FAKE_VBOX::check_host_ready(std::string& message) {
  // Zero from record() means ready, so fail("check_host_ready", code) with a nonzero code turns
  // the answer to false; message is written only then.
  if (record("check_host_ready") == 0) return true;
  message = host_ready_message;
  return false;
}

bool FAKE_VBOX::has_settings_file() {
  record("has_settings_file");
  return false;
}
bool FAKE_VBOX::is_disk_registered() {
  record("is_disk_registered");
  return false;
}
bool FAKE_VBOX::has_extension_pack() {
  record("has_extension_pack");
  return true;
}

// The recognisers read log_shown_ directly: they leave no trace in calls() and fail() does not
// affect them.
bool FAKE_VBOX::log_shows_hwvirt_disabled() { return shows("hwvirt_disabled"); }
bool FAKE_VBOX::log_shows_hwvirt_in_use() { return shows("hwvirt_in_use"); }
bool FAKE_VBOX::log_shows_hwvirt_unsupported() { return shows("hwvirt_unsupported"); }
bool FAKE_VBOX::log_shows_power_up_failure() { return shows("power_up_failure"); }
bool FAKE_VBOX::log_shows_host_out_of_memory() { return shows("host_out_of_memory"); }
bool FAKE_VBOX::log_shows_guest_out_of_memory() { return shows("guest_out_of_memory"); }

int FAKE_VBOX::find_guest_additions(std::string& path) {
  path.clear();
  return record("find_guest_additions");
}
bool FAKE_VBOX::get_slot_directory(std::string& dir) {
  dir = ".";
  return true;
}
int FAKE_VBOX::find_default_interface(std::string& name) {
  name = "eth0";
  return record("find_default_interface");
}

int FAKE_VBOX::read_bytes_sent(double& bytes) {
  int retval = record("read_bytes_sent");
  // On failure the caller's variable keeps its earlier value.
  if (!retval) bytes = bytes_sent_total;
  return retval;
}

int FAKE_VBOX::read_bytes_received(double& bytes) {
  int retval = record("read_bytes_received");
  if (!retval) bytes = bytes_received_total;
  return retval;
}

// The answer is record()'s code: 0 by default, while a code set with fail(), say 77, comes back as
// the result.
int FAKE_VBOX::find_vm_process_id() { return record("find_vm_process_id"); }

int FAKE_VBOX::reap_vm_process(int& status) {
  record("reap_vm_process");
  status = vm_wait_status;
  return 0;
}

double FAKE_VBOX::read_vm_cpu_time() {
  record("read_vm_cpu_time");
  return vm_cpu_time;
}

// The log readers succeed without touching the text and are not recorded.
int FAKE_VBOX::read_svc_log(std::string&, bool, unsigned) { return 0; }
int FAKE_VBOX::read_vm_log(std::string&, bool, unsigned) { return 0; }
int FAKE_VBOX::read_trace_log(std::string&, bool, unsigned) { return 0; }
int FAKE_VBOX::read_startup_log(std::string&, bool, unsigned) { return 0; }

int FAKE_VBOX::set_network_access(bool enabled) {
  int retval = record("set_network_access", flag_text(enabled));
  if (!retval) network_disabled = !enabled;
  return retval;
}

int FAKE_VBOX::set_cpu_cap(int percent) { return record("set_cpu_cap", number_text(percent)); }
int FAKE_VBOX::set_network_limit(int kilobytes) {
  return record("set_network_limit", number_text(kilobytes));
}

// Any failure code is reduced to 1, and the caller's string is left alone either way.
int FAKE_VBOX::read_floppy(std::string&) { return record("read_floppy") ? 1 : 0; }

int FAKE_VBOX::write_floppy(const std::string& message) {
  int retval = record("write_floppy");
  // Only messages whose write succeeded are kept; a refused one shows in calls() alone.
  if (!retval) floppy_messages.push_back(message);
  return retval;
}

int FAKE_VBOX::lower_vm_priority() { return record("lower_vm_priority"); }
int FAKE_VBOX::reset_vm_priority() { return record("reset_vm_priority"); }
int FAKE_VBOX::start_vbox_service() { return record("start_vbox_service"); }
int FAKE_VBOX::launch_vm_process() { return record("launch_vm_process"); }
