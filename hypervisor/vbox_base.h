// VBOX_BASE: the one object through which the task driver controls the
// task's virtual machine.
//
// It carries the whole job configuration (it derives from VBOX_JOB), what
// hyperwarden learns about the VirtualBox installation and the running
// machine, and one virtual operation per thing the driver can ask of the
// hypervisor. The operations that do not depend on how VirtualBox is reached
// (the bring-up sequence, the clean-up, log reading and analysis, the
// screenshot dump, the version comparison, the floppy channel) are
// implemented here; the others are pure and implemented by
// vboxmanage::VBOX_VM (hypervisor/vbox_vm.h), which runs VBoxManage.
//
// The virtual operations are declared in a fixed slot order; add new ones
// only at the end.
//
// Where the base operations live:
//   vbox_base.cpp        constructor, destructor, run, cleanup, read_floppy,
//                        write_floppy, start_vbox_service, has_settings_file,
//                        launch_vm_process, run_vboxmanage
//   diagnostics.cpp      write_hypervisor_logs, print_guest_log_entries, the
//                        log_shows_* recognisers, read_*_log
//   vbox_snapshots.cpp   log_screenshot
//   host_discovery.cpp   release, is_version_newer_than, get_slot_directory
//
// Outside world: every VBoxManage run goes through the COMMAND_RUNNER,
// every pause through the CLOCK and every question to the client runtime
// through the HYPERVISOR_RUNTIME given at construction, so that tests can
// replace all three.
//
// Threads: the task driver's main thread only. run() asks the runtime
// whether the client wants the task to quit, which its timer thread learns.
#pragma once

#include <memory>
#include <string>

#include "hypervisor/vbox_release.h"
#include "task/floppy_io.h"
#include "task/job_file.h"

struct CLOCK;
struct COMMAND_RUNNER;
struct FAILURE_CLASS;
struct HYPERVISOR_RUNTIME;

// Time stamp at the start of a VBox.log line ("%d:%d:%d.%d"); ordered
// lexicographically in field order.
struct GUEST_LOG_TIME {
  int hours = 0;
  int minutes = 0;
  int seconds = 0;
  int fraction = 0;  // the digits after the point, as a number

  friend auto operator<=>(const GUEST_LOG_TIME&, const GUEST_LOG_TIME&) = default;
};

// Result of run() when the client stopped answering or asked the task to
// quit before the machine was started. It has no text in the error table.
inline constexpr int VM_RUN_QUIT_BEFORE_START = -1000;

class VBOX_BASE : public VBOX_JOB {
 public:
  // VirtualBox user home directory (prepare_host_environment).
  std::string vbox_user_home;
  // Host path of the scratch directory: project directory + "/scratch".
  std::string scratch_path;
  // VirtualBox's Guest Additions ISO; empty when there is none.
  std::string guest_additions_iso;
  // "major.minor.release" or "Unknown".
  std::string vbox_version;
  // "VirtualBox VboxManage Interface (Version: ...)"; the driver logs it.
  std::string vbox_version_banner;
  // Floppy-image channel, created by build_vm when enable_floppyio is set.
  std::unique_ptr<FloppyIONS::FloppyIO> floppy_channel;
  // Last 8192 bytes of the VM log, re-read by every poll_state.
  std::string vm_log_tail;
  // Newest "Guest Log:" line already copied into the task log.
  GUEST_LOG_TIME guest_log_mark;
  // Name of the machine, and of its folder in the slot directory.
  std::string machine_name;
  std::string machine_description;
  // Name or UUID every command on the running machine addresses; normally
  // machine_name, a foreign machine's UUID for a moment while stale
  // registrations are cleaned.
  std::string target_vm;
  // Number of virtual CPUs, decimal text.
  std::string cpu_count_text;
  // Media file names, relative to the slot directory.
  std::string disk_image_file;
  std::string iso_image_file;
  std::string cache_disk_file;
  std::string floppy_image_file;
  // Highest CPU time of the VM process tree seen; never decreases.
  double cpu_time_seen = 0.0;
  // The machine state the last successful poll_state read ("running", ...).
  std::string polled_state;
  // State flags, written by poll_state (paused also by pause_vm/resume_vm).
  bool paused = false;
  bool network_disabled = false;  // set by set_network_access once VirtualBox took it
  bool network_limited = false;   // a bandwidth limit of the preferences is set
  bool vm_active = false;         // running, paused, starting, stopping, saving,
                                  // restoring, live snapshot taken or deleted
  bool is_saving = false;
  bool is_restoring = false;
  bool has_crashed = false;      // ended "aborted" or "gurumeditation"
  bool start_confirmed = false;  // start_vm succeeded and found the pid
  // run() stops after registering or creating the machine.
  bool register_only = false;
  // Host port of the remote desktop.
  int remote_desktop_port = 0;
  // The VRDE module that serves the remote desktop ("VBoxVRDP", "VBoxVNC"),
  // or what keeps the extension packs from serving it, as has_extension_pack
  // found them; both empty until it is asked.
  std::string remote_desktop_module;
  std::string remote_desktop_shortfall_text;
  // Start the machine without a window.
  bool headless = true;
  // Process id of the VM process, 0 until found.
  int vm_process_id = 0;
  // What the failed step of run() printed: a failed startvm's own report of
  // the power-up (such as VERR_SVM_IN_USE), or the output of the
  // registration, build or restore command that failed; empty after a
  // successful start. The recognisers read it beside the VM log.
  std::string start_failure_output;

  // runner and clock: the seams to VBoxManage and to time; null means the
  // real ones. runtime: the seam to the client runtime; null means no
  // client (the init data of no task, never a quit request), the program
  // passes its runtime. All must outlive the object.
  explicit VBOX_BASE(COMMAND_RUNNER* runner = nullptr, CLOCK* clock = nullptr,
                     HYPERVISOR_RUNTIME* runtime = nullptr);
  virtual ~VBOX_BASE();
  VBOX_BASE(const VBOX_BASE&) = delete;
  VBOX_BASE& operator=(const VBOX_BASE&) = delete;

  // Integer results: 0 for success, otherwise a negative code of
  // lib/error_codes.h or a VirtualBox result code (such as 0x80BB0007).

  // PATH, VBOX_USER_HOME, the VirtualBox version and Guest Additions ISO.
  virtual int prepare_host_environment() = 0;
  // Creates, registers and configures a new machine; the code of the first
  // mandatory step that failed, ERR_INVALID_PARAM for a 64-bit guest that
  // may not use acceleration, ERR_FWRITE when the floppy image fails.
  virtual int build_vm() = 0;
  // Registers the settings file left in the slot directory.
  virtual int register_vm_file() = 0;
  // Deletes snapshots, bandwidth group, controllers and the machine
  // (target_vm), and closes its media, deleting the files when asked.
  // Best effort: always 0.
  virtual int remove_vm(bool delete_media) = 0;
  // Removes the registrations that still hold this task's disk images.
  virtual int clean_stale_registrations() = 0;
  // Reads the machine state into the flags; refreshes vm_log_tail and copies
  // new guest log lines. 0, or ERR_EXEC with the flags unchanged.
  virtual int poll_state(bool log_changes) = 0;
  // Starts the machine and waits for its process id: 0, the command's code,
  // or ERR_TIMEOUT when the id does not turn up.
  virtual int start_vm() = 0;
  // Save the state / power off, and wait until the machine is down (a
  // crashed machine's process gone too); kill the VM process when it stays
  // up: 300 seconds without progress (a save progresses while its VM
  // process works or its state file grows, and has no other limit), or at
  // once when the command failed and the machine is in no transition.
  // power_off: 0 when down, else the result of the kill. save_and_stop: 0
  // only when the machine ended "saved"; a killed or otherwise stopped
  // machine gives the command's code, ERR_TIMEOUT or ERR_EXEC.
  virtual int save_and_stop() = 0;
  virtual int power_off() = 0;
  virtual int pause_vm() = 0;
  virtual int resume_vm() = 0;
  // PNG screenshot "vbox_screenshot.png" in the slot directory.
  virtual int take_screenshot() = 0;
  virtual int take_snapshot(double elapsed_seconds) = 0;
  // Deletes old snapshots, and the current one too when delete_active.
  virtual int prune_snapshots(bool delete_active) = 0;
  virtual int restore_current_snapshot() = 0;
  // The bring-up sequence: register or create, power off a leftover, restore
  // the snapshot when asked, start. 0; VM_RUN_QUIT_BEFORE_START;
  // ERR_NOT_EXITED when a running machine did not power off; ERR_FOPEN when
  // register_only stopped it; else the failing step's code.
  virtual int run(bool restore_snapshot);
  // Powers off and removes the machine with its media files. Results ignored.
  virtual void cleanup();
  // Copies VirtualBox's logs, the screenshot and the VM exit status into the
  // task log (standard error).
  virtual void write_hypervisor_logs(bool with_details);
  // Periodic hook of the supervision loop; nothing in vboxmanage::VBOX_VM.
  virtual void report_hypervisor_status() = 0;
  // Copies new "Guest Log:" lines of the VM log into the task log.
  virtual void print_guest_log_entries();
  // The screenshot as Base64 with its MD5 on standard error: 0, ERR_MALLOC,
  // ERR_FOPEN or the code of md5_file.
  virtual int log_screenshot();
  // 0 registered, ERR_NOT_FOUND not registered, else the failure code.
  virtual int is_vm_registered() = 0;
  // Sanity check of the installation; message gets a text for the client.
  virtual bool check_host_ready(std::string& message) = 0;
  // The settings file S/N/N.vbox exists in the slot directory.
  virtual bool has_settings_file();
  // VirtualBox already knows the task's disk image (or cache disk).
  virtual bool is_disk_registered() = 0;
  // The extension pack with the remote desktop module is installed.
  virtual bool has_extension_pack() = 0;
  // Recognisers of host and hypervisor conditions; no side effects. They
  // read only what VirtualBox wrote about the machine: the lines of
  // vm_log_tail that are not the guest's (host_condition_text) and
  // start_failure_output. The guest's out-of-memory report is read from the
  // guest's own lines only.
  virtual bool log_shows_hwvirt_disabled();
  virtual bool log_shows_hwvirt_in_use();
  virtual bool log_shows_hwvirt_unsupported();
  virtual bool log_shows_power_up_failure();
  virtual bool log_shows_host_out_of_memory();
  virtual bool log_shows_guest_out_of_memory();
  // vbox_version is strictly newer than major.minor.release ("Unknown"
  // never). What depends on the release asks release() instead.
  virtual bool is_version_newer_than(int major, int minor, int release);
  // VirtualBox's default Guest Additions ISO: 0, or ERR_NOT_FOUND with path
  // empty.
  virtual int find_guest_additions(std::string& path) = 0;
  // The current working directory (the slot directory); false when unknown.
  virtual bool get_slot_directory(std::string& dir);
  // First host interface that can be bridged: 0 or ERR_NOT_FOUND.
  virtual int find_default_interface(std::string& name) = 0;
  // Network traffic totals: 0 with the total, or the code with bytes unchanged.
  virtual int read_bytes_sent(double& bytes) = 0;
  virtual int read_bytes_received(double& bytes) = 0;
  // vm_process_id from the VM log: 0 or ERR_NOT_FOUND.
  virtual int find_vm_process_id() = 0;
  // Non-blocking wait for the VM process; status 0 when it is not our child
  // or still runs. Always 0.
  virtual int reap_vm_process(int& status) = 0;
  // CPU seconds of the VM process tree, never decreasing.
  virtual double read_vm_cpu_time() = 0;
  // Log readers (text unchanged when the file is missing). Only
  // read_trace_log fails, with ERR_NOT_FOUND for a missing file.
  // read_vm_log reads only the log of the machine this process started
  // (see begin_vm_log_of_start): a VBox.log left by an earlier run is as
  // good as missing.
  virtual int read_svc_log(std::string& text, bool tail, unsigned limit);
  virtual int read_vm_log(std::string& text, bool tail, unsigned limit);
  virtual int read_trace_log(std::string& text, bool tail, unsigned limit);
  virtual int read_startup_log(std::string& text, bool tail, unsigned limit);
  // Connects or disconnects the virtual network cable.
  virtual int set_network_access(bool enabled) = 0;
  // CPU execution cap of the running machine, percent.
  virtual int set_cpu_cap(int percent) = 0;
  // Network bandwidth limit in kilobytes per second; 0 = no limit.
  virtual int set_network_limit(int kilobytes) = 0;
  // One message from / to the floppy channel: 0, or 1 when there is no
  // channel (enable_floppyio clear or no channel created). Channel errors
  // surface as FloppyIOException.
  virtual int read_floppy(std::string& message);
  virtual int write_floppy(const std::string& message);
  // Nice value 10 / 0 for the VM process: 0 or the result of setpriority.
  virtual int lower_vm_priority() = 0;
  virtual int reset_vm_priority() = 0;
  // Nothing on this platform: ERR_EXEC.
  virtual int start_vbox_service();
  // Forks and executes the VirtualBox front end directly: 0 or ERR_FORK.
  virtual int launch_vm_process();

  // One VBoxManage command through this object's runner and clock; see
  // run_vboxmanage in hypervisor/vboxmanage_runner.h for the arguments.
  int run_vboxmanage(std::string& command, std::string& output, const char* purpose,
                     bool log_failure, bool retry_all, unsigned timeout, bool trace);

  // The installed release (vbox_version): what hyperwarden does
  // differently by release.
  VBOX_RELEASE release() const { return VBOX_RELEASE(vbox_version); }

  COMMAND_RUNNER& command_runner() const { return *runner_; }
  CLOCK& clock() const { return *clock_; }
  HYPERVISOR_RUNTIME& runtime() const { return *runtime_; }

  // Keeps the tails of the VM's own logs (VBox.log, VBoxStartup.log) in
  // memory. Removing the machine deletes its Logs folder, and the ends of
  // the task that dump the logs do so after the clean-up; the readers fall
  // back to the kept text once the files are gone. cleanup() calls it.
  void keep_machine_logs();

  // Marks the start of a machine by this process: the VBox.log there is now
  // (the previous run's, if any) is not this start's, and read_vm_log will
  // read only a log that replaced it. start_vm calls it before startvm.
  void begin_vm_log_of_start();

  // Re-reads vm_log_tail (the last VM_LOG_TAIL bytes of the VM log) and
  // copies the guest's new lines into the task log: what poll_state does
  // beside asking VirtualBox.
  void refresh_vm_log_tail();
  static constexpr unsigned VM_LOG_TAIL = 8192;

  // The lines of vm_log_tail that VirtualBox wrote about the machine (not
  // the guest's "Guest Log:" lines nor any other VMMDev line, which carry
  // text the guest chose), followed by start_failure_output.
  std::string host_condition_text() const;

  // The class (hypervisor/failure_classes.h) of what run() failed with or
  // of a machine that did not come up: from start_failure_output and
  // VirtualBox's lines of vm_log_tail. Null for a failure of no known class.
  const FAILURE_CLASS* start_failure_class() const;
  // The line of those texts that gave it its class (failure_evidence).
  std::string start_failure_evidence(const FAILURE_CLASS& row) const;

  // Guest log lines are copied into the task log while the task's budget
  // for guest text (guest_log_budget(), all runs together) lasts; after
  // that one line a run says so and a count of the lines left out follows
  // once an hour.
  // The most of the VM log one poll reads for guest lines: the newest bytes
  // written since the last poll. The guest lines in what a guest wrote
  // beyond it are counted and reported as not read, with the others left
  // out (once at the first, then in the hourly count).
  static constexpr size_t GUEST_LOG_READ_LIMIT = 256 * 1024;
  static constexpr double GUEST_LOG_DROP_REPORT_INTERVAL = 3600;
  // The largest screenshot written into the task log; a larger one is
  // named by its digest and stays in the slot directory.
  static constexpr double SCREENSHOT_LOG_LIMIT = 256 * 1024;

 private:
  // Identity of a VM log file: device, inode and its first bytes (which
  // hold the "Log opened" time of its VM process); empty when missing.
  static std::string vm_log_identity(const std::string& path);
  bool started_vm_log_ = false;
  std::string stale_vm_log_;
  long guest_log_lines_dropped_ = 0;
  long guest_log_lines_dropped_reported_ = 0;
  long guest_log_lines_skipped_ = 0;
  long guest_log_lines_skipped_reported_ = 0;
  // Where the guest-line reader goes on in the VM log, and which file that is.
  long guest_log_offset_ = 0;
  std::string guest_log_identity_;
  // Whether the VM log at path is the one this process's start wrote.
  bool vm_log_is_this_starts(const std::string& path);
  // The complete lines of this start's VM log written since the last call
  // (the newest GUEST_LOG_READ_LIMIT bytes of them), and the number of
  // guest lines in what was left out.
  void read_new_vm_log(std::string& text, long& skipped_guest_lines);
  double guest_log_drop_reported_at_ = 0;
  COMMAND_RUNNER* const runner_;
  CLOCK* const clock_;
  HYPERVISOR_RUNTIME* const runtime_;
  std::string kept_vm_log_;
  std::string kept_startup_log_;
  // The output of the last VBoxManage command when it failed, else empty.
  std::string last_failed_output_;
};
