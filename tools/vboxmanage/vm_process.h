// The substitute's VM process: what VirtualBox's headless front end
// (VBoxHeadless) is to the real tool. startvm launches it as a separate
// process, not a child of the caller (double fork and setsid); it writes the
// machine's Logs/VBox.log, holds the machine's session while it runs, plays
// the guest behaviour script and answers the requests of controlvm and
// snapshot over a local socket.
//
// The VM process sleeps in poll() between script steps, so many of them can
// run side by side; it keeps the guest clock (seconds run, not counting
// pauses) and saves it when the machine is saved, so a restored guest goes
// on where it was. With the QEMU engine (qemu_engine.h) it runs a real
// guest under QEMU instead of the script, and QEMU's pid is the machine's
// process id.
#pragma once

#include <string>
#include <vector>

#include "tools/vboxmanage/state_store.h"

struct LAUNCH_RESULT {
  bool up = false;
  std::string message;  // the failure text startvm prints, when not up
  bool died = false;    // not up: the VM process ended without a report
  int pid = 0;          // the VM process
};

// Starts the VM process of a registered machine and waits until it has
// powered the machine up or failed. extra_env: VAR=VALUE settings for the
// VM process (startvm --putenv). Call with the store unlocked.
LAUNCH_RESULT launch_vm_process(const std::string& home, const MACHINE& machine,
                                const std::vector<std::string>& extra_env);

// Sends one request ("pause", "resume", "poweroff", "savestate",
// "saveprogress", "clock", "reset", "acpipowerbutton", "link <nic> on|off",
// "cap <percent>") to the
// machine's VM process and waits up to timeout seconds for the answer.
// True when it answered "ok ..."; reply holds the answer (or why it could not
// be reached). Call with the store unlocked: the VM process takes it.
bool vm_request(const std::string& home, const std::string& uuid, const std::string& request,
                std::string& reply, double timeout = 30);

// True when this process was started as a VM process.
bool is_vm_process_invocation(int argc, char** argv);
// The VM process's main function.
int vm_process_main(int argc, char** argv);
