// The QEMU engine of the VBoxManage substitute: instead of playing a guest
// script, the VM process runs a real guest under qemu-system-x86_64
// (software emulation only) and serves the machine's requests through QEMU's
// monitor (QMP).
//
// Chosen per VBoxManage run by VBOXSIM_ENGINE=qemu; VBOXSIM_QEMU_GUEST
// names the guest's directory (vmlinux, initrd.gz), VBOXSIM_QEMU_APPEND
// adds kernel command-line words, VBOXSIM_QEMU_BINARY names QEMU
// (default qemu-system-x86_64 on PATH; qemu-img is looked for beside it).
//
// QEMU is the VM process's child and its pid is the machine's "Process ID",
// so CPU time measured on it is the guest's real cost. Each hard disk runs
// on a qcow2 overlay in the machine's Snapshots folder, over the attached
// image; snapshots are internal disk snapshots of those overlays, and a
// saved machine is its disk (the next start boots the guest afresh).
//
// Single-threaded: the VM process's poll loop drives it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/vboxmanage/qmp_client.h"
#include "tools/vboxmanage/state_store.h"
#include "tools/vboxmanage/vm_engine.h"
#include "tools/vboxmanage/vm_link.h"

// True when this run of the tool uses the QEMU engine.
bool qemu_engine_selected();

// Where QEMU and the guest are, from the environment.
struct QEMU_PATHS {
  std::string binary;     // qemu-system-x86_64, resolved on PATH
  std::string img;        // qemu-img
  std::string guest_dir;  // holds vmlinux and initrd.gz
  std::string append;     // extra kernel command-line words
};
// Fills paths; false with a VirtualBox-style text naming what is missing.
bool qemu_paths_from_environment(QEMU_PATHS& paths, std::string& missing);
// Only qemu-img, for the snapshot commands on a stopped machine.
bool qemu_img_from_environment(std::string& img, std::string& missing);

struct QEMU_DISK {
  std::string image;    // the attached medium
  std::string format;   // its format as QEMU names it (vdi, qcow2, vmdk, raw)
  std::string overlay;  // the qcow2 overlay the guest writes to
};

// The machine as QEMU is to run it.
struct QEMU_SETUP {
  std::string name, uuid, folder;
  int memory_mb = 128;
  int cpus = 1;
  std::vector<QEMU_DISK> disks;
  std::vector<std::string> dvds;
  std::string floppy;
  std::vector<SHARED_FOLDER> folders;
  std::string nic_mode = "nat";  // of network adapter 1
  bool cable_connected = true;
  std::string mac_address;  // 52:54:00:12:34:56 form
  std::vector<PORT_FORWARD> port_forwards;
  bool vrde = false;
  int vrde_port = 0;
  int cpu_cap = 100;
};

// The setup of a registered machine (call with the store locked).
QEMU_SETUP qemu_setup_of(STATE_STORE& store, const MACHINE& machine);
// The hard disks' overlays of a machine, as qemu_setup_of names them.
std::vector<QEMU_DISK> qemu_disks_of(STATE_STORE& store, const MACHINE& machine);

// QEMU's arguments (argv[1..]) for setup. qmp_fd and serial_fd are the
// descriptors QEMU inherits for its monitor and its serial port; net_dump
// is the file for the network packet headers ("" for none). QEMU starts
// with its CPUs stopped (-S).
std::vector<std::string> qemu_arguments(const QEMU_SETUP& setup, const QEMU_PATHS& paths,
                                        int qmp_fd, int serial_fd, const std::string& net_dump);

// Runs qemu-img with args; the exit status (-1 when it could not run) and
// its output (stdout and stderr) in output.
int run_qemu_img(const std::string& img, const std::vector<std::string>& args, std::string& output);
// Creates the disk's overlay when it is missing. False with the reason.
bool ensure_overlay(const std::string& img, const QEMU_DISK& disk, std::string& error);
// Snapshot operations on the overlays of a stopped machine: "-c" take, "-a"
// apply, "-d" delete, under the snapshot's UUID. A deletion of a snapshot
// the overlay does not hold succeeds. False with the reason.
bool overlay_snapshot(const std::string& img, const std::vector<QEMU_DISK>& disks,
                      const char* operation, const std::string& snapshot_uuid, std::string& error);

// Traffic of the guest's first network adapter, from the packet headers
// QEMU dumps: bytes the guest sent and received.
class NET_COUNTER {
 public:
  NET_COUNTER(std::string path, std::string guest_mac)
      : path_(std::move(path)), guest_mac_(std::move(guest_mac)) {}
  // Reads the records added since the last call.
  void update();
  double sent() const { return sent_; }
  double received() const { return received_; }

 private:
  std::string path_;
  std::string guest_mac_;  // six bytes
  long long offset_ = 0;   // next unread byte of the file
  bool swapped_ = false;   // the file's byte order is not ours
  double sent_ = 0, received_ = 0;
};

class QEMU_ENGINE : public VM_ENGINE {
 public:
  QEMU_ENGINE(VM_HOST& host, QEMU_SETUP setup, QEMU_PATHS paths);
  ~QEMU_ENGINE() override;
  QEMU_ENGINE(const QEMU_ENGINE&) = delete;
  QEMU_ENGINE& operator=(const QEMU_ENGINE&) = delete;

  // Prepares the overlays, starts QEMU, sets the cable and the CPU cap and
  // lets the guest run. False with the text startvm shows; QEMU is gone
  // then.
  bool start(std::string& failure);
  pid_t pid() const { return pid_; }
  // The descriptors the VM process polls for reading.
  std::vector<int> poll_fds() const override;
  // Serves what became readable. When QEMU has gone, the machine's end is
  // recorded through the host and ended() turns true.
  void on_readable() override;
  // Notices a QEMU that ended without closing its sockets.
  void check_exit();
  bool ended() const { return ended_; }
  // A savestate that takes its time is in progress (check_exit ends it).
  bool saving() const { return save_.active(); }
  // Answers one request of the VM process's protocol ("pause", "resume",
  // "poweroff", "savestate [SECONDS]", "saveprogress", "acpipowerbutton", "reset" (refused), "link N on|off",
  // "cap N", "clock", "screenshot PATH", "snapshot-take UUID",
  // "snapshot-delete UUID", "netstat", "netstat reset"): "ok[ value]" or
  // "error TEXT".
  std::string handle_request(const std::string& request) override;
  // Ends QEMU at once and records the machine as aborted.
  void abort_machine(const std::string& why) override;

  // The VM process's side (vm_engine.h): start() and the reports around it,
  // check_exit() as what is due, the poll wait.
  int power_up() override;
  void run_due() override { check_exit(); }
  double idle() override { return saving() ? 0.05 : 1.0; }
  void machine_removed() override { abort_machine("the machine's settings file is gone"); }
  // Seconds since QEMU started.
  double guest_clock() const override;
  // A saved QEMU machine is its disk: no saved state to keep.
  bool keeps_saved_state() const override { return false; }

 private:
  bool spawn(std::string& failure);
  bool monitor(const std::string& command, const std::string& arguments, std::string& error,
               JSON_VALUE* result = nullptr);
  void on_event(const std::string& name, const JSON_VALUE& data);
  void drain_serial();
  void drain_stderr(bool to_end);
  // Waits up to timeout seconds for QEMU to end, then kills it; true once
  // it is reaped.
  bool reap(double timeout);
  // Records the machine's end: requested_state ("poweroff", "saved") when
  // QEMU was told to stop, else judged from how it ended.
  void finish(const char* requested_state);
  // Quits QEMU, whose stopped disks are the saved state.
  void end_save();
  void apply_cap(int percent);
  void remove_cgroup();
  std::string take_snapshot(const std::string& uuid);
  std::string delete_snapshot(const std::string& uuid);

  VM_HOST& host_;
  QEMU_SETUP setup_;
  QEMU_PATHS paths_;
  pid_t pid_ = 0;
  bool reaped_ = false;
  int wait_status_ = 0;
  double cpu_seconds_ = 0;
  std::unique_ptr<QMP_CLIENT> qmp_;
  int serial_fd_ = -1, stderr_fd_ = -1;
  std::string serial_text_, stderr_text_;
  bool running_ = false;
  bool ended_ = false;
  std::string shutdown_reason_;  // of QEMU's last SHUTDOWN event
  std::string cgroup_dir_;
  std::unique_ptr<NET_COUNTER> net_;
  double sent_base_ = 0, received_base_ = 0;
  double started_at_ = 0;
  SAVE_IN_PROGRESS save_;
};
