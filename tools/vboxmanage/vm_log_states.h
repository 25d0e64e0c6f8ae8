// The state lines the VM process writes into VBox.log at each change of
// the machine's state, as the release the substitute plays writes them:
// the VMM's "Changing the VM state from 'A' to 'B'" lines and the console's
// "Console: Machine state changed to 'X'" lines in the order of each
// change, the ACPI line of a guest that powers off, and the power-down line
// of a save. A crash or a killed process writes none.
//
// Both engines report every change through VM_HOST::set_state, where the
// VM process writes these lines; the engines themselves write no state
// line. What differs by release comes from its personality
// (host_personality.h): the console's name of a guru meditation.
#pragma once

#include <string>
#include <vector>

struct HOST_PERSONALITY;

// The lines of the change from the machine state `from` to `to` (the
// substitute's state names: "" for a machine that is being started,
// "saved" for one that is being restored, "running", "paused", "saving",
// "gurumeditation", "poweroff", "saved", "aborted"). by_guest: a power-off
// the guest asked for (its line comes first, then the VMM's, and the
// console says 'Stopping' only once the VM is off).
std::vector<std::string> state_change_lines(const std::string& from, const std::string& to,
                                            bool by_guest, const HOST_PERSONALITY& release);

// What an unfinished line before a glued state line holds (the glue_state_line knob).
inline constexpr const char* UNFINISHED_LINE = "NAT: fallback virtual nameserver: 50462730";
