// The table of VirtualBox releases and the questions it answers.
#include "hypervisor/vbox_release.h"

#include <cstdio>

// All traits that hold from `first` up to the next row's release.
struct RELEASE_TRAITS {
  VBOX_VERSION first;
  bool refused;
  const char* sata_port_count_option;
  bool bandwidth_groups;
  const char* nat_loopback_switch;
  bool screenshots;
  const char* console_guru_meditation_state;
  const char* extension_pack_name;
};

namespace {

constexpr const char* OLD_PORT_COUNT = "--sataportcount";
constexpr const char* PORT_COUNT = "--portcount";
constexpr const char* NO_SWITCH = "";
constexpr const char* OLD_LOOPBACK = "--natlocalhostreachable1";
constexpr const char* LOOPBACK = "--nat-localhostreachable1";
constexpr const char* OLD_GURU = "GuruMeditation";
constexpr const char* GURU = "Stuck";
constexpr const char* OLD_PACK = "Oracle VM VirtualBox Extension Pack";
constexpr const char* PACK = "Oracle VirtualBox Extension Pack";

// Rows in release order; the first row also answers for unknown versions.
// The refused releases are rows of their own, each followed by the release
// after it. The loopback switch came with 6.1.28 (NAT_LOOPBACK_SWITCH_RELEASE);
// 6.2 was never released: between 6.1 and 7.0 no loopback switch is
// assumed.
// clang-format off
constexpr RELEASE_TRAITS RELEASES[] = {
    // first    refused  port count      bandwidth  loopback      screenshots  guru      pack
    {{0, 0, 0},  false,   OLD_PORT_COUNT, false,     NO_SWITCH,    false,       OLD_GURU, OLD_PACK},
    {{4, 2, 1},  false,   OLD_PORT_COUNT, true,      NO_SWITCH,    false,       OLD_GURU, OLD_PACK},
    {{4, 2, 6},  true,    OLD_PORT_COUNT, true,      NO_SWITCH,    false,       OLD_GURU, OLD_PACK},
    {{4, 2, 7},  false,   OLD_PORT_COUNT, true,      NO_SWITCH,    false,       OLD_GURU, OLD_PACK},
    {{4, 2, 18}, true,    OLD_PORT_COUNT, true,      NO_SWITCH,    false,       OLD_GURU, OLD_PACK},
    {{4, 2, 19}, false,   OLD_PORT_COUNT, true,      NO_SWITCH,    false,       OLD_GURU, OLD_PACK},
    {{4, 3, 0},  true,    OLD_PORT_COUNT, true,      NO_SWITCH,    false,       OLD_GURU, OLD_PACK},
    {{4, 3, 1},  false,   PORT_COUNT,     true,      NO_SWITCH,    false,       OLD_GURU, OLD_PACK},
    {{5, 0, 1},  false,   PORT_COUNT,     true,      NO_SWITCH,    true,        OLD_GURU, OLD_PACK},
    {{6, 1, 28}, false,   PORT_COUNT,     true,      OLD_LOOPBACK, true,        OLD_GURU, OLD_PACK},
    {{6, 2, 0},  false,   PORT_COUNT,     true,      NO_SWITCH,    true,        OLD_GURU, OLD_PACK},
    {{7, 0, 0},  false,   PORT_COUNT,     true,      LOOPBACK,     true,        GURU,     OLD_PACK},
    {{7, 1, 0},  false,   PORT_COUNT,     true,      LOOPBACK,     true,        GURU,     PACK},
};
// clang-format on

const RELEASE_TRAITS* traits_of(const VBOX_VERSION& version, bool known) {
  const RELEASE_TRAITS* found = &RELEASES[0];
  if (!known) return found;
  for (const RELEASE_TRAITS& row : RELEASES) {
    if (row.first <= version) found = &row;
  }
  return found;
}

}  // namespace

bool parse_vbox_version(const std::string& text, VBOX_VERSION& version) {
  int major = 0, minor = 0, release = 0;
  if (std::sscanf(text.c_str(), "%d.%d.%d", &major, &minor, &release) != 3) return false;
  version = {major, minor, release};
  return true;
}

VBOX_RELEASE::VBOX_RELEASE(const std::string& version)
    : known_(parse_vbox_version(version, version_)), traits_(traits_of(version_, known_)) {}

bool VBOX_RELEASE::is_newer_than(const VBOX_VERSION& other) const {
  return known_ && version_ > other;
}

bool VBOX_RELEASE::is_refused() const { return traits_->refused; }
const char* VBOX_RELEASE::sata_port_count_option() const { return traits_->sata_port_count_option; }
bool VBOX_RELEASE::has_bandwidth_groups() const { return traits_->bandwidth_groups; }
const char* VBOX_RELEASE::nat_loopback_switch() const { return traits_->nat_loopback_switch; }
bool VBOX_RELEASE::takes_screenshots() const { return traits_->screenshots; }
const char* VBOX_RELEASE::console_guru_meditation_state() const {
  return traits_->console_guru_meditation_state;
}
const char* VBOX_RELEASE::extension_pack_name() const { return traits_->extension_pack_name; }
