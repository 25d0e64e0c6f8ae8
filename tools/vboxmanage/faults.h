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

#include <string>
#include <vector>

// What one counted rule does to the command that consumes it.
struct FAULT_ACTION {
  enum KIND { NONE, FAIL, HANG, SLOW, EMPTY, OUTPUT } kind = NONE;
  unsigned code = 0;        // FAIL
  std::string message;      // FAIL: replaces the standard message when set
  double seconds = 0;       // HANG (how long before giving up), SLOW
  std::string text;         // OUTPUT
};

// The settings that are not counted.
struct FAULT_SETTINGS {
  std::string version = "7.0.14r161095";
  std::string extpack = "present";      // present, absent, novrde
  std::vector<std::string> warnings;    // kernel, kernel-short, devnode, deps
  std::vector<std::string> bridged_interfaces = {"eth0"};
  std::string guest_additions = "/usr/share/virtualbox/VBoxGuestAdditions.iso";
  double unlock_delay = 0;              // seconds the machine stays locked after a stop
  bool translate = false;               // localise messages by the caller's locale
  double vm_lifetime = 7200;            // a VM process ends itself after this many seconds
  std::string startup_failure;          // every startvm fails with this VERR_ code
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

  std::string path_;
  std::vector<std::string> lines_;
  std::vector<RULE> rules_;
  FAULT_SETTINGS settings_;
  std::vector<std::string> errors_;
};

// Decodes C-style escapes (\n, \t, \\, \", \xHH) in a fault or script text.
std::string unescape_text(const std::string& text);
