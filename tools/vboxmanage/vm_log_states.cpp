// The state lines of VBox.log; see vm_log_states.h.
#include "tools/vboxmanage/vm_log_states.h"

#include "tools/vboxmanage/command_table.h"

namespace {

// The lines of one change, built in order.
class LINES {
 public:
  explicit LINES(const STATE_LINE_STYLE& style) : style_(style) {}
  LINES& vmm(const char* from, const char* to) {
    lines_.push_back(std::string("Changing the VM state from '") + from + "' to '" + to + "'" +
                     (style_.trailing_period ? "." : ""));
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
  std::vector<std::string> take() { return std::move(lines_); }

 private:
  const STATE_LINE_STYLE& style_;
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

STATE_LINE_STYLE state_line_style(const std::string& version) {
  VERSION v = version_of(version);
  STATE_LINE_STYLE style;
  style.console_names_7 = v.at_least(7, 0, 0);
  style.trailing_period = !v.at_least(5, 0, 0);
  style.acpi_prefix = v.at_least(5, 0, 0);
  return style;
}

std::vector<std::string> state_change_lines(const std::string& from, const std::string& to,
                                            bool by_guest, const STATE_LINE_STYLE& style) {
  LINES lines(style);
  if (to == "aborted" || to == "aborted-saved") return {};  // a crash writes no last line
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
    return lines.vmm("RUNNING", "GURU_MEDITATION")
        .console(style.console_names_7 ? "Stuck" : "GuruMeditation")
        .take();
  }
  if (to == "saving" || (to == "saved" && from != "saving")) {
    lines.console("Saving");
    if (from == "running") lines.vmm("RUNNING", "SUSPENDING").vmm("SUSPENDING", "SUSPENDED");
    lines.vmm("SUSPENDED", "SAVING");
    if (to == "saved") saved_tail(lines);
    return lines.take();
  }
  if (to == "saved") {
    saved_tail(lines);
    return lines.take();
  }
  if (to == "poweroff") {
    if (by_guest) {
      lines.text(style.acpi_prefix ? "ACPI: Entering S5 power state (power down)"
                                   : "Entering S5 power state (power down)");
      lines.vmm(vmm_state(from), "POWERING_OFF").vmm("POWERING_OFF", "OFF").console("Stopping");
    } else {
      lines.console("Stopping").vmm(vmm_state(from), "POWERING_OFF").vmm("POWERING_OFF", "OFF");
    }
    lines.vmm("OFF", "DESTROYING").vmm("DESTROYING", "TERMINATED").console("PoweredOff");
    if (by_guest) lines.text("VBoxHeadless: exiting");
    return lines.take();
  }
  return {};
}
