// The VirtualBox releases the VBoxManage substitute can play, in one table:
// for each range of releases, what the real tool of that range prints and
// accepts (product and extension-pack names, option spellings, the
// machine-readable keys, the syntax-error layout, translation, the machine
// states it knows, the console's state names in the VM log). Everything in
// the substitute that differs by release asks a named question of the
// personality of the version being played; nothing else compares versions.
//
// The table has no other dependencies, so that tests can read it.
#pragma once

#include <string>
#include <vector>

// A VirtualBox version: the three numbers of a --version text.
struct VBOX_VERSION {
  int major = 0, minor = 0, build = 0;

  // The first three numbers of text ("6.1.26_Ubuntur145957" -> 6.1.26);
  // zeros where there are none.
  static VBOX_VERSION of(const std::string& text);
  bool at_least(const VBOX_VERSION& other) const;
  // "7.2.4".
  std::string text() const;
};

// How a syntax error is laid out after the logo.
enum class SYNTAX_ERROR_LAYOUT {
  USAGE_THEN_ERROR,  // 5.x/6.x: usage, then the option parser's error (or "Syntax error: ...")
  ERROR_THEN_USAGE,  // 7.x: "VBoxManage: error: ...", a blank line, usage
};

// The traits of one range of releases: from `from` up to the next row's.
struct HOST_PERSONALITY {
  VBOX_VERSION from;  // the first release of the range
  std::vector<const char*>
      names;                 // what the personality knob calls it (none: not playable by name)
  const char* version_text;  // the build a name plays (--version), or nullptr

  // Names.
  const char* product;          // the logo's product name
  const char* copyright;        // the logo's lines after the first
  const char* extension_pack;   // the extension pack's name
  bool pack_has_vrde;           // the pack as shipped carries the remote desktop server
  bool pack_short_description;  // the 7.2 packs' shorter description
  bool pack_crypto_module;      // list extpacks has a "Crypto Module:" line

  // Option spellings of modifyvm.
  bool clipboard_mode_option;  // --clipboard-mode exists
  bool clipboard_refused;      // --clipboard is unknown (renamed to --clipboard-mode for a while)
  bool nat_loopback_option;    // --natlocalhostreachable<N> exists
  bool dashed_options;         // the dashed spellings (--nat-pf, --cpu-execution-cap, ...)
  bool x86_options;            // the platform-prefixed spellings (--x86-hwvirtex)
  bool audio_deprecated;       // --audio warns that it is deprecated

  // Output.
  bool machine_readable_encryption;  // showvminfo --machinereadable has encryption=
  bool machine_readable_platform;    // ... and platformArchitecture=
  SYNTAX_ERROR_LAYOUT syntax_error_layout;
  bool not_running_period;  // "Machine 'X' is not currently running." ends with a period
  bool device_statistics;   // debugvm statistics names /Devices/<device>#N/ (else /Public/Net/...)
  bool translates;          // translate auto: the messages follow the locale
  bool silent_in_c_locale;  // prints nothing at all under a plain C locale (chosen by name)

  // Machine states.
  bool aborted_saved;         // a crash after a restore keeps the saved state (aborted-saved)
  const char* console_stuck;  // the console's name for a guru meditation in the VM log
};

// The table, oldest range first.
const std::vector<HOST_PERSONALITY>& host_personalities();
// The range the version belongs to.
const HOST_PERSONALITY& personality_of(const VBOX_VERSION& version);
const HOST_PERSONALITY& personality_of(const std::string& version_text);

// The version text a personality name stands for ("7.2" -> "7.2.4r170995",
// a full "6.1.26r145957" as it is, "7.0.8" -> "7.0.8r0"); "" for a name
// that is neither.
std::string personality_version(const std::string& name);
// The names the personality knob knows, sorted: "6.1, 6.1.2, ..., 7.2.6".
std::string personality_names();
// The names with the builds they play, for the help text: "6.1.2
// (6.1.2r135662), ..., 7.2 or 7.2.4 (7.2.4r170995), ...".
std::string personality_list();
