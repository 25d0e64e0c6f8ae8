// What every handler of the VBoxManage substitute shares: the command's
// context (the store, the faults, the arguments), the release it plays, and
// the helpers for syntax errors, lock errors, finding the machine and
// running an injected slow-down once the machine is held.
//
// Single-threaded.
#pragma once

#include <string>
#include <vector>

#include "tools/vboxmanage/faults.h"
#include "tools/vboxmanage/host_personality.h"
#include "tools/vboxmanage/state_store.h"

struct CONTEXT {
  STATE_STORE& store;
  FAULTS& faults;
  std::string command;            // the sub-command, canonical name
  std::vector<std::string> args;  // its arguments
  FAULT_ACTION pending;           // a slow-down or hang not yet served
  std::string start_failure;      // startvm: how this start fails (startfail)
  std::string claimed_uuid;       // machine on which this run holds a session
};

// The release this run plays: the personality of its --version text.
const HOST_PERSONALITY& host_personality(const CONTEXT& ctx);

// A syntax error as the real tool shows it (logo, error line, usage);
// recorded in vboxmanage_syntax_errors.log. Returns the exit status (2; 1
// for modifyvm, whose syntax errors take its API error path).
int syntax_error(CONTEXT& ctx, const std::string& message);
int unknown_option(CONTEXT& ctx, const std::string& option);
int missing_argument(CONTEXT& ctx, const std::string& option);

// The session-lock failure (0x80bb0007) in the wording of the command.
void print_lock_error(const std::string& command, const std::string& machine_name);
// "Could not find a registered machine named 'X'" (or "with UUID {X}").
void print_machine_not_found(const std::string& name_or_uuid, const char* file);
// "Machine 'X' is not currently running." (a one-line error, no code).
void print_not_running(const CONTEXT& ctx, const std::string& name);

// Locks the store (an error is printed on failure).
bool lock_store(CONTEXT& ctx);
// Locks the store and finds the machine; prints the not-found error.
MACHINE* lock_and_find(CONTEXT& ctx, const std::string& name_or_uuid, const char* file);
// With the store locked and machine found: checks the lock rules for kind
// (printing the lock error when they refuse), then serves a pending
// slow-down or hang while holding a session on the machine, the store
// unlocked meanwhile. machine is found again afterwards (nullptr with an
// error printed when it vanished). Returns false when the command must
// fail with EXIT_API_FAILURE.
bool acquire_machine(CONTEXT& ctx, MACHINE*& machine, LOCK_KIND kind);
// Claims a session on the machine for work done with the store unlocked.
void hold_session(CONTEXT& ctx, MACHINE& machine);
// Serves a pending slow-down or hang at once (commands without a machine).
void serve_pending_delay(CONTEXT& ctx);
