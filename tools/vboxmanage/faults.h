// Fault injection for the VBoxManage substitute: the file
// VBOX_USER_HOME/vboxmanage_faults.txt, written by a test, makes the next N
// commands of a kind fail, hang, slow down or print something else, and
// sets host personality knobs (version string, extension pack, launcher
// warnings, ...). The grammar is documented in the --help text (help.cpp).
//
// Counted rules are consumed while the state lock is held, and the file is
// rewritten with the remaining counts, so concurrent runs share one budget.
// Single-threaded.
#pragma once

#include <functional>
#include <string>
#include <vector>

// What one counted rule does to the command that consumes it.
struct FAULT_ACTION {
  enum KIND {
    NONE,
    FAIL,
    HANG,
    SLOW,
    EMPTY,
    OUTPUT,
    START_FAILURE,
    PARTIAL,
    LIBRARY_WARNING
  } kind = NONE;
  unsigned code = 0;     // FAIL; 0 with no_code
  bool no_code = false;  // FAIL: a one-line error without a code
  std::string message;   // FAIL: replaces the standard message when set
  double seconds = 0;    // HANG (how long before giving up), SLOW
  std::string text;      // OUTPUT; START_FAILURE: kvm, disabled, missing, crash or VERR_...
};

// The settings that are not counted: the host's personality. Those named
// in faults.cpp's environment list can also come from an environment
// variable VBOXSIM_<NAME> (upper case), read before the file, so that a
// line of the file overrides it.
struct FAULT_SETTINGS {
  std::string version = "7.0.14r161095";  // what --version prints
  std::string personality;                // "" (the default host), or the release chosen
  std::string distribution = "oracle";    // oracle, ubuntu, debian, fedora
  std::string extpack = "present";    // present (as the release ships it), vrde, absent, novrde,
                                      // vnc (the VNC pack: VRDE module VBoxVNC)
  std::vector<std::string> warnings;  // kernel, kernel-short, devnode, devnode-ubuntu, deps
  bool driver_missing = false;        // the kernel driver is not there (kernel_driver missing)
  std::vector<std::string> bridged_interfaces = {"eth0"};
  std::string guest_additions = "/usr/share/virtualbox/VBoxGuestAdditions.iso";
  double unlock_delay = 0;           // seconds the machine stays locked after a stop
  std::string translate = "auto";    // auto (7.x translates), on, off
  double vm_lifetime = 7200;         // a VM process ends itself after this many seconds
  std::string startup_failure;       // every startvm fails with this VERR_ code, or the VM
                                     // process dies ("crash", "crash:VERR_...")
  std::string hwvirt = "ok";         // ok, kvm, disabled, missing
  std::string cpu_vendor = "intel";  // intel, amd: which VT-x/AMD-V texts
  bool strict = false;               // refuse what hyperwarden's old ways relied on
  bool check_disk_images = true;     // refuse a hard disk that is no image (off: `strict off`)
  double savestate_seconds = 0;      // how long a savestate takes
  double snapshot_seconds = 0;       // how long a snapshot of a running machine takes
  bool glue_state_line = false;      // each change's first state line follows an unfinished line
};

class FAULTS {
 public:
  // Reads home/vboxmanage_faults.txt (a missing file means no faults).
  // Lines that cannot be read are reported in errors and otherwise ignored.
  void load(const std::string& home);
  const FAULT_SETTINGS& settings() const { return settings_; }
  const std::vector<std::string>& errors() const { return errors_; }

  // Consumes the first counted rule whose kind matches the command
  // ("showvminfo", "controlvm:pause", "*") and rewrites the file. Call with
  // the state lock held.
  FAULT_ACTION take(const std::string& command, const std::string& action);

 private:
  struct RULE {
    size_t line_index;
    std::string verb, kind;
    long count;  // -1: every time
    FAULT_ACTION action;
  };
  void save();
  void apply_setting(const std::string& verb, std::string rest,
                     const std::function<void(const std::string&)>& bad);

  bool version_given_ = false, strict_given_ = false;

  std::string path_;
  std::vector<std::string> lines_;
  std::vector<RULE> rules_;
  FAULT_SETTINGS settings_;
  std::vector<std::string> errors_;
};

// What a start failure's name makes the VM process do: a class of host
// condition (svme, lowmem, ring0, driver, nem) as its code, "crash", a
// VERR_ code or "crash:VERR_..." as it is; "" for anything else.
std::string start_failure_of(const std::string& word);

// Decodes C-style escapes (\n, \t, \\, \", \xHH) in a fault or script text.
std::string unescape_text(const std::string& text);
