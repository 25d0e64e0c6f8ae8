// The engines of the substitute's VM process, behind one interface: the
// scripted engine (scripted_engine.h) plays a guest script, the QEMU engine
// (qemu_engine.h) runs a real guest. The VM process (vm_process.cpp) owns
// the log, the socket and the machine's record; it drives one engine, and
// the engine changes the machine's state only through VM_HOST::set_state.
//
// Single-threaded: the VM process's poll loop drives the engine.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tools/vboxmanage/state_store.h"

// A change of the machine's state, as an engine reports it.
struct STATE_CHANGE {
  enum KIND {
    GOES_ON,     // the machine runs on in the new state (paused, running, saving, ...)
    POWERED_UP,  // the machine has just come up: the start is reported to startvm
    ENDED,       // the machine has stopped; the VM process ends
  };
  KIND kind = GOES_ON;
  std::string state;          // the store's name ("running", "paused", "saved", "aborted", ...)
  const char* console_state;  // the console's name in VBox.log ("Running", "Paused", ...)
  // The VM log gets the change's state lines as the release writes them
  // (vm_log_states.h), from the state it showed before.
  // POWERED_UP.
  int pid = 0;              // the machine's process, as startvm is told it
  std::string pid_note;     // the service log's note ("VM process 12, QEMU 13")
  double guest_clock = 0;   // the guest clock the machine keeps
  bool restored = false;    // it came up from a saved state
  bool state_kept = false;  // the saved state it started from stays until a clean stop
  // ENDED.
  int exit_code = 0;        // the VM process's exit status
  bool lock_after = false;  // the machine stays locked for the unlock delay
  bool by_guest = false;    // a power-off the guest asked for (ACPI)
};

// What an engine needs of the VM process: its log and the machine's record.
class VM_HOST {
 public:
  virtual ~VM_HOST() = default;
  // A VBox.log line with the log's time stamp.
  virtual void log(const std::string& text) = 0;
  // A "Guest Log:" line.
  virtual void guest_log(const std::string& text) = 0;
  // The one way an engine changes the machine's state: the store, the
  // console's line in VBox.log, the service log and, for POWERED_UP, the
  // report to startvm. False when the machine is no longer registered.
  virtual bool set_state(const STATE_CHANGE& change) = 0;
  // Changes the machine's record otherwise (traffic counters, ...).
  virtual bool update_machine(const std::function<void(MACHINE&)>& change) = 0;
  // A power-up that failed with a VERR_ code, as VirtualBox logs and
  // reports it; returns the VM process's exit status.
  virtual int fail_power_up(const std::string& vrc, const std::string& rc_symbol) = 0;
  // Tells startvm that the start failed, with the text it shows.
  virtual void report_start_failure(const std::string& text) = 0;

  void change_state(const std::string& state, const char* console_state) {
    STATE_CHANGE change;
    change.state = state;
    change.console_state = console_state;
    set_state(change);
  }
  // The machine has stopped in state; the VM process ends with exit_code.
  void stop(const std::string& state, const char* console_state, int exit_code, bool lock_after,
            bool by_guest = false) {
    STATE_CHANGE change;
    change.kind = STATE_CHANGE::ENDED;
    change.state = state;
    change.console_state = console_state;
    change.by_guest = by_guest;
    change.exit_code = exit_code;
    change.lock_after = lock_after;
    set_state(change);
  }
};

class VM_ENGINE {
 public:
  virtual ~VM_ENGINE() = default;
  // Powers the machine up and reports it (set_state POWERED_UP), or
  // reports the failure to startvm. The VM process's exit status when it
  // must end at once, or -1 when the machine runs.
  virtual int power_up() = 0;
  // Does what is due (script steps, a finished save, a QEMU that ended).
  virtual void run_due() = 0;
  // The descriptors the VM process polls for the engine.
  virtual std::vector<int> poll_fds() const = 0;
  // How long the VM process may sleep in poll; the engine may use the CPU
  // first, as its guest does.
  virtual double idle() = 0;
  // Serves what became readable on poll_fds().
  virtual void on_readable() = 0;
  // Answers one request of the VM process's protocol (vm_process.h):
  // "ok[ value]" or "error TEXT". A savestate that is to take its time
  // comes as "savestate SECONDS".
  virtual std::string handle_request(const std::string& request) = 0;
  // The VM process gives up on the machine (its lifetime is over).
  virtual void abort_machine(const std::string& why) = 0;
  // The machine's settings file is gone: the VM process ends.
  virtual void machine_removed() = 0;
  // The guest's clock: seconds run, pauses not counted.
  virtual double guest_clock() const = 0;
  // A crash now leaves the saved state the machine started from.
  virtual bool keeps_saved_state() const = 0;
};
