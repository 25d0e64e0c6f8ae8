// The state lines of VBox.log; see vm_log_states.h.
#include "tools/vboxmanage/vm_log_states.h"

#include "tools/vboxmanage/host_personality.h"

namespace {

// The lines of one change, built in order.
class LINES {
 public:
  LINES& vmm(const char* from, const char* to) {
    lines_.push_back(std::string("Changing the VM state from '") + from + "' to '" + to + "'");
    return *this;
  }
  LINES& console(const char* state) {
    lines_.push_back(std::string("Console: Machine state changed to '") + state + "'");
    return *this;
  }
  LINES& text(const std::string& line) {
    lines_.push_back(line);
    return *this;
  }
  // Moves the lines out, so a LINES object is done after this call.
  std::vector<std::string> take() { return std::move(lines_); }

 private:
  std::vector<std::string> lines_;
};

// The VMM's name of a running machine's state.
const char* vmm_state(const std::string& state) {
  if (state == "paused" || state == "saving") return "SUSPENDED";
  if (state == "gurumeditation") return "GURU_MEDITATION";
  return "RUNNING";
}

// From SUSPENDED, after the state is written, to the end of the VM.
void saved_tail(LINES& lines) {
  // Both ways to "saved" end here, so the last lines are the same whether or not "saving" was
  // reported first.
  lines.vmm("SAVING", "SUSPENDED")
      .text(
          "Console::powerDown(): A request to power off the VM has been issued "
          "(mMachineState=Saving, InUninit=0)")
      .vmm("SUSPENDED", "POWERING_OFF")
      .vmm("POWERING_OFF", "OFF")
      .vmm("OFF", "DESTROYING")
      .vmm("DESTROYING", "TERMINATED")
      .console("Saved");
}

}  // namespace

// Picks the lines by the target state and looks at from only where the path differs; an unknown
// target gives no lines.
std::vector<std::string> state_change_lines(const std::string& from, const std::string& to,
                                            bool by_guest, const HOST_PERSONALITY& release) {
  LINES lines;
  if (to == "aborted" || to == "aborted-saved") return {};  // a crash writes no last line
  // Must come before the plain "running" case below, which takes the machine as suspended and only
  // resumes it.
  if (to == "running" && (from.empty() || from == "saved")) {
    if (from.empty()) {
      lines.console("Starting").vmm("CREATING", "CREATED").vmm("CREATED", "POWERING_ON");
      lines.vmm("POWERING_ON", "RUNNING");
    } else {
      lines.console("Restoring").vmm("CREATING", "CREATED").vmm("CREATED", "LOADING");
      lines.vmm("LOADING", "SUSPENDED").vmm("SUSPENDED", "RESUMING").vmm("RESUMING", "RUNNING");
    }
    return lines.console("Running").take();
  }
  if (to == "paused") {
    return lines.vmm("RUNNING", "SUSPENDING")
        .vmm("SUSPENDING", "SUSPENDED")
        .console("Paused")
        .take();
  }
  if (to == "running") {
    return lines.vmm("SUSPENDED", "RESUMING").vmm("RESUMING", "RUNNING").console("Running").take();
  }
  if (to == "gurumeditation") {
    return lines.vmm("RUNNING", "GURU_MEDITATION").console(release.console_stuck).take();
  }
  // A save reported in one step, such as "running" to "saved", gets both halves: the suspend,
  // SUSPENDED to SAVING, then the tail. From "paused" the suspend lines are left out, as the VMM
  // is already SUSPENDED.
  if (to == "saving" || (to == "saved" && from != "saving")) {
    lines.console("Saving");
    if (from == "running") lines.vmm("RUNNING", "SUSPENDING").vmm("SUSPENDING", "SUSPENDED");
    lines.vmm("SUSPENDED", "SAVING");
    if (to == "saved") saved_tail(lines);
    return lines.take();
  }
  // Reached only from "saving", whose lines are already out, so just the tail remains.
  if (to == "saved") {
    saved_tail(lines);
    return lines.take();
  }
  if (to == "poweroff") {
    if (by_guest) {
      lines.text("ACPI: Entering S5 power state (power down)");
      // The VMM's first line starts from the state it was in: a power-off from "paused" goes from
      // 'SUSPENDED' to 'POWERING_OFF', one from "gurumeditation" from 'GURU_MEDITATION'.
      lines.vmm(vmm_state(from), "POWERING_OFF").vmm("POWERING_OFF", "OFF").console("Stopping");
    } else {
      lines.console("Stopping").vmm(vmm_state(from), "POWERING_OFF").vmm("POWERING_OFF", "OFF");
    }
    lines.vmm("OFF", "DESTROYING").vmm("DESTROYING", "TERMINATED").console("PoweredOff");
    return lines.take();
  }
  return {};
}
