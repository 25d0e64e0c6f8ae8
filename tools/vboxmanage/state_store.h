// The substitute's persistent state, kept in VBOX_USER_HOME the way VBoxSVC
// keeps VirtualBox's: a registry of machines and media, and one settings
// file per machine (S/N/N.vbox, made by createvm) holding its configuration,
// its run state, its snapshots and its sessions.
//
// Every run of the tool and every VM process works on the state only while
// holding STATE_STORE's lock (an exclusive flock on a file in
// VBOX_USER_HOME), so concurrent runs see each other's changes whole. A
// command that must let go of the lock while it works (a slowed command, a
// start, a request to a running VM) first claims a session on its machine;
// a second, conflicting command then fails with the session-lock code, as
// with the real service.
//
// Single-threaded; one STATE_STORE per process.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

// A process identified beyond its pid: the start time from /proc guards
// against pid reuse.
struct PROCESS_REF {
  int pid = 0;
  long long start_ticks = 0;
  // True while the process exists and is not a zombie.
  bool alive() const;
  static PROCESS_REF self();
  bool operator==(const PROCESS_REF& other) const {
    return pid == other.pid && start_ticks == other.start_ticks;
  }
};

struct STORAGE_CONTROLLER {
  std::string name;
  std::string bus;   // ide, sata, scsi, floppy, sas, usb, pcie, virtio
  std::string type;  // PIIX4, IntelAhci, I82078, ...
  int port_count = 0;
  bool host_io_cache = true;
  bool bootable = true;
};

struct ATTACHMENT {
  std::string controller;
  int port = 0;
  int device = 0;
  std::string type;    // hdd, dvddrive, fdd
  std::string medium;  // medium UUID; empty for an empty drive
};

struct SHARED_FOLDER {
  std::string name;
  std::string host_path;
  bool readonly = false;
  bool automount = false;
  std::string mount_point;
};

struct BANDWIDTH_GROUP {
  std::string name;
  std::string type;     // Network or Disk
  long long limit = 0;  // bytes per second
};

struct PORT_FORWARD {
  int nic = 1;
  std::string name, proto, host_ip, host_port, guest_ip, guest_port;
};

// Everything a snapshot captures and a restore brings back.
struct MACHINE_CONFIG {
  std::string name;
  std::string ostype;
  std::string description;
  // modifyvm settings by their machine-readable key ("memory", "nic1" ...).
  std::map<std::string, std::string> settings;
  std::vector<STORAGE_CONTROLLER> controllers;
  std::vector<ATTACHMENT> attachments;
  std::vector<SHARED_FOLDER> folders;
  std::vector<BANDWIDTH_GROUP> bandwidth_groups;
  std::vector<PORT_FORWARD> port_forwards;

  std::string setting(const std::string& key, const std::string& fallback) const;
  STORAGE_CONTROLLER* find_controller(const std::string& controller_name);
};

struct SNAPSHOT {
  std::string uuid, name, description, parent;
  double time = 0;
  bool has_state = false;  // taken of a running or saved machine
  double guest_clock = 0;  // the guest's script clock at that moment
  MACHINE_CONFIG config;
};

struct MACHINE {
  std::string uuid;
  std::string settings_file;  // absolute path of N.vbox
  bool accessible = true;     // false when the settings file is gone
  MACHINE_CONFIG config;

  // Run state.
  std::string state = "poweroff";
  double state_time = 0;
  PROCESS_REF vm_process;  // the VM process while it holds the machine
  double guest_clock = 0;  // script clock of a saved machine
  // 7.x keeps the saved state a machine started from until it stops
  // cleanly (guest_clock holds its clock): a crash leaves "aborted-saved".
  bool state_kept = false;
  double bytes_sent = 0, bytes_received = 0;
  std::vector<SHARED_FOLDER> transient_folders;

  std::vector<SNAPSHOT> snapshots;
  std::string current_snapshot;

  // Command sessions that hold the machine while their command works.
  std::vector<PROCESS_REF> sessions;
  // The machine stays locked until then after a stop (see the faults).
  double locked_until = 0;

  bool dirty = false;  // not saved; set by whoever changes the record

  std::string folder() const;  // directory of the settings file
  std::string log_folder() const { return folder() + "/Logs"; }
  SNAPSHOT* find_snapshot(const std::string& name_or_uuid);
  void set_state(const std::string& new_state);
};

// poweroff, saved, aborted, aborted-saved: no VM process holds the machine.
bool stopped_state(const std::string& state);

struct MEDIUM {
  std::string uuid;
  std::string type;  // disk, dvd, floppy
  std::string location;
};

// Which kind of machine lock a command needs.
enum class LOCK_KIND {
  SHARED,    // joins a running VM's session; a write session otherwise
  WRITE,     // exclusive: refused while the VM runs or another session holds it
  SPAWN,     // startvm: refused while any session holds the machine
  REGISTRY,  // unregistervm: refused while the machine is locked
};

class STATE_STORE {
 public:
  // home: the VirtualBox user home, created when missing.
  explicit STATE_STORE(std::string home);
  ~STATE_STORE();
  STATE_STORE(const STATE_STORE&) = delete;
  STATE_STORE& operator=(const STATE_STORE&) = delete;

  // Takes the exclusive lock and loads the registry and every registered
  // machine (a machine whose VM process died becomes "aborted"). False with
  // a message when the home cannot be used.
  bool lock(std::string& error);
  // Saves whatever changed and releases the lock. Safe to call twice.
  void unlock();
  bool locked() const { return lock_fd_ >= 0; }

  const std::string& home() const { return home_; }
  std::string substitute_file(const std::string& name) const;  // file in home()

  std::vector<MACHINE>& machines() { return machines_; }
  // By UUID (with or without braces, any case) first, then by name.
  MACHINE* find_machine(const std::string& name_or_uuid);
  MACHINE* find_machine_by_uuid(const std::string& uuid);
  void add_machine(MACHINE machine);
  void remove_machine(const std::string& uuid);

  std::vector<MEDIUM>& media() { return media_; }
  const std::vector<MEDIUM>& media() const { return media_; }
  // A registered medium of the type by absolute location or UUID.
  MEDIUM* find_medium(const std::string& type, const std::string& location_or_uuid);
  MEDIUM* find_medium_by_uuid(const std::string& uuid);
  void add_medium(MEDIUM medium);
  void remove_medium(const std::string& uuid);
  void media_changed() { registry_dirty_ = true; }
  // Names (and UUIDs) of the machines, and snapshots, that use a medium.
  struct MEDIUM_USER {
    const MACHINE* machine;
    std::vector<const SNAPSHOT*> snapshots;
    bool in_current_state;
  };
  std::vector<MEDIUM_USER> medium_users(const std::string& medium_uuid) const;

  // True when a command wanting the lock kind must fail with the
  // session-lock code now.
  bool machine_locked(const MACHINE& machine, LOCK_KIND kind) const;
  // Claims or drops a session of this process on the machine.
  void claim_session(MACHINE& machine);
  void release_session(MACHINE& machine);

  // Writes a machine settings file (used by createvm without --register as
  // well). False on failure.
  static bool write_settings_file(const MACHINE& machine, const std::vector<MEDIUM>& media);
  // Reads one; the media it names are returned for registration.
  static bool read_settings_file(const std::string& path, MACHINE& machine,
                                 std::vector<MEDIUM>& media, std::string& error);

  // Writes the changes made so far now, instead of at the unlock: for a
  // step whose later part (deleting files) must not be seen without it.
  void save_now() { save(); }

  // Appends a line to VBoxSVC.log in the user home.
  void service_log(const std::string& text);

 private:
  bool load(std::string& error);
  void save();
  void reconcile(MACHINE& machine);

  std::string home_;
  int lock_fd_ = -1;
  bool registry_dirty_ = false;
  std::vector<MACHINE> machines_;
  std::vector<MEDIUM> media_;
};

// Helpers shared by the commands.
std::string new_uuid();
bool looks_like_uuid(const std::string& text);
std::string bare_uuid(const std::string& text);  // without braces, lower case
// The absolute form of a path, relative to the working directory; "." and
// ".." parts and doubled slashes removed.
std::string absolute_path(const std::string& path);
std::string parent_directory(const std::string& path);
bool path_exists(const std::string& path);
bool make_directories(const std::string& path);
// Removes a file or a whole directory tree; true when it is gone.
bool remove_tree(const std::string& path);
// The substitute's user home: VBOX_USER_HOME, else a home of its own,
// $XDG_DATA_HOME/hyperwarden-vboxmanage or ~/.local/share/hyperwarden-vboxmanage,
// never a real VirtualBox's ~/.VirtualBox or ~/.config/VirtualBox.
std::string user_home_directory();
