// What hyperwarden does differently by VirtualBox release.
//
// Every behaviour of hyperwarden that depends on the installed VirtualBox
// release is one question of VBOX_RELEASE, and every answer comes from one
// table of releases in vbox_release.cpp: a row per release where some trait
// begins, each row holding all traits from that release on. "What differs on
// 7.2" is the last row that is not newer than 7.2.0 and the rows after it.
// No other file compares version numbers.
//
// A version that is not three numbers ("Unknown" when VBoxManage --version
// printed none) gets the first row: the oldest command forms and no
// optional feature.
//
// The extension pack is not asked here by name: whether it serves the
// remote desktop is read from the module each pack names (see
// read_extension_packs), because the pack's name changed with 7.1.
//
// Threads: any; the table is constant.
#pragma once

#include <compare>
#include <string>

// A release "major.minor.release", ordered field by field.
struct VBOX_VERSION {
  int major = 0;
  int minor = 0;
  int release = 0;

  friend auto operator<=>(const VBOX_VERSION&, const VBOX_VERSION&) = default;
};

// True when `text` starts with three numbers "M.m.r" ("%d.%d.%d"; a suffix
// after them is ignored), which are stored; false, `version` unchanged,
// otherwise.
bool parse_vbox_version(const std::string& text, VBOX_VERSION& version);

struct RELEASE_TRAITS;

// The first release with a NAT loopback switch, as the volunteer is asked
// to install it.
inline constexpr const char* NAT_LOOPBACK_SWITCH_RELEASE = "6.1.28";

class VBOX_RELEASE {
 public:
  // `version`: the installation's version as VBOX_BASE::vbox_version holds
  // it ("M.m.r", or "Unknown").
  explicit VBOX_RELEASE(const std::string& version);

  // The version is three numbers.
  bool known() const { return known_; }
  // Strictly newer than `other`; false for an unknown version.
  bool is_newer_than(const VBOX_VERSION& other) const;

  // Releases hyperwarden refuses to run on (they corrupt the machine's
  // settings or media); the task asks the user to upgrade.
  bool is_refused() const;
  // The storagectl option that sets a SATA controller's port count:
  // "--portcount", or the older "--sataportcount".
  const char* sata_port_count_option() const;
  // Network bandwidth groups (bandwidthctl) exist; without them the
  // throttle is the network card's speed (modifyvm --nicspeed1).
  bool has_bandwidth_groups() const;
  // The modifyvm option that keeps the first NAT card's guest from the
  // host's loopback services (followed by "off"); "" when the release has
  // no such switch (before NAT_LOOPBACK_SWITCH_RELEASE, and for an unknown
  // version). A task with network access does not run without it.
  const char* nat_loopback_switch() const;
  // controlvm screenshotpng exists.
  bool takes_screenshots() const;
  // The name the VM log's console lines ("Console: Machine state changed
  // to '...'") give a machine stopped by a guru meditation: "Stuck", or the
  // older "GuruMeditation". The other console names are the same on every
  // release.
  const char* console_guru_meditation_state() const;
  // The name of Oracle's extension pack in "list extpacks" ("Oracle VM
  // VirtualBox Extension Pack", "Oracle VirtualBox Extension Pack").
  const char* extension_pack_name() const;

 private:
  VBOX_VERSION version_;
  bool known_ = false;
  const RELEASE_TRAITS* traits_;
};
