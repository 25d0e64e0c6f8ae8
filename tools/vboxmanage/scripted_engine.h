// The scripted engine of the substitute's VM process (the default): it plays
// the guest behaviour script (guest_script.h) on a guest clock of its own
// (seconds run, pauses not counted), writes the guest's files in the
// machine's shared folder, talks to the host over the floppy image and uses
// the CPU the script asks for, within the machine's execution cap.
//
// Single-threaded: the VM process's poll loop drives it.
#pragma once

#include <string>
#include <vector>

#include "tools/vboxmanage/faults.h"
#include "tools/vboxmanage/guest_script.h"
#include "tools/vboxmanage/output.h"
#include "tools/vboxmanage/vm_engine.h"
#include "tools/vboxmanage/vm_link.h"

// Where the scripted guest finds its devices, from the machine's record.
struct SCRIPTED_SETUP {
  std::string shared_dir;   // the shared folder "shared" (or the first one); "" for none
  std::string floppy_path;  // the floppy image; "" for none
  int cpu_cap = 100;        // the execution cap, percent
  bool resuming = false;    // the machine starts from a saved state
  double saved_clock = 0;   // the guest clock of that saved state
};

class SCRIPTED_ENGINE : public VM_ENGINE {
 public:
  // faults: the VM process's, reloaded by it; the release is read from it.
  SCRIPTED_ENGINE(VM_HOST& host, const FAULTS& faults, SCRIPTED_SETUP setup, GUEST_SCRIPT script)
      : host_(host), faults_(faults), setup_(std::move(setup)), script_(std::move(script)) {}

  int power_up() override;
  void run_due() override;
  std::vector<int> poll_fds() const override { return {}; }
  double idle() override;
  void on_readable() override {}
  std::string handle_request(const std::string& request) override;
  void abort_machine(const std::string& why) override;
  void machine_removed() override {}
  double guest_clock() const override {
    return running_ ? base_clock_ + (mono_now() - run_start_) : base_clock_;
  }
  bool keeps_saved_state() const override { return state_kept_; }

 private:
  void run_due_steps();
  void run_step(const GUEST_STEP& step);
  // Ends the machine in state (through the host).
  void end(const std::string& state, const char* console_state, int exit_code, bool lock_after,
           bool by_guest = false);

  std::string shared_path(const std::string& name, bool& ok);
  void touch(const std::string& name);
  // Reads the host's message; false when none is waiting yet.
  bool floppy_read(const GUEST_STEP& step, bool last_try);
  void floppy_write(const std::string& text);

  VM_HOST& host_;
  const FAULTS& faults_;
  SCRIPTED_SETUP setup_;
  GUEST_SCRIPT script_;
  size_t next_step_ = 0;
  bool running_ = false;   // the guest clock moves
  bool stuck_ = false;     // guru meditation: the guest does nothing more
  bool ended_ = false;     // the machine has stopped
  double base_clock_ = 0;  // guest clock when the clock last stopped or started
  double run_start_ = 0;   // mono_now() when it last started
  // A floppy read waiting for the host's message.
  bool floppy_waiting_ = false;
  GUEST_STEP floppy_step_;
  double floppy_give_up_ = 0, floppy_next_check_ = 0;
  std::string heartbeat_file_;
  double heartbeat_period_ = 0, next_heartbeat_ = 0;
  double burn_until_ = 0;  // guest clock until which the guest uses CPU
  // 7.x keeps the saved state the machine started from until it stops cleanly.
  bool state_kept_ = false;
  // A savestate that takes its time (the savestate_seconds knob).
  SAVE_IN_PROGRESS save_;
  // What the guest's traffic counters last were, and at which guest time.
  double net_time_ = 0, net_sent_ = 0, net_received_ = 0;
};
