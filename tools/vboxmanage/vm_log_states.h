// The state lines the VM process writes into VBox.log at each change of
// the machine's state, as the release the substitute plays writes them:
// the VMM's "Changing the VM state from 'A' to 'B'" lines and the console's
// "Console: Machine state changed to 'X'" lines in the order of each
// change, the ACPI line of a guest that powers off, and the power-down line
// of a save. A crash or a killed process writes none.
//
// Both engines report every change through VM_PROCESS::change_state or
// VM_PROCESS::stop, which write these lines; the engines themselves write
// no state line.
#pragma once

#include <string>
#include <vector>

// How a release writes the lines.
struct STATE_LINE_STYLE {
  bool console_names_7 =
      true;  // 7.0 and later: a guru meditation is 'Stuck', before 'GuruMeditation'
  bool trailing_period = false;  // 4.x ends the VMM lines with a period
  bool acpi_prefix = true;       // 5.0 and later: "ACPI: Entering S5 ..."
};

// The style of the release in a --version text such as "7.0.14r161095".
STATE_LINE_STYLE state_line_style(const std::string& version);

// The lines of the change from the machine state `from` to `to` (the
// substitute's state names: "" for a machine that is being started,
// "saved" for one that is being restored, "running", "paused", "saving",
// "gurumeditation", "poweroff", "saved", "aborted"). by_guest: a power-off
// the guest asked for (its line comes first, then the VMM's, and the
// console says 'Stopping' only once the VM is off).
std::vector<std::string> state_change_lines(const std::string& from, const std::string& to,
                                            bool by_guest, const STATE_LINE_STYLE& style);

// What an unfinished line before a glued state line holds (the glue_state_line knob).
inline constexpr const char* UNFINISHED_LINE = "NAT: fallback virtual nameserver: 50462730";
