// The command table of the VBoxManage substitute: what each sub-command is
// called, which handler runs it and its usage text, and the helpers every
// handler shares (syntax errors, lock errors, finding the machine, running
// an injected slow-down once the machine is held).
//
// Single-threaded.
#pragma once

#include <string>
#include <vector>

#include "tools/vboxmanage/faults.h"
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

// Runs the sub-command ctx.command; returns the process exit status.
int dispatch_command(CONTEXT& ctx);
// True when a sub-command of this name exists (aliases included); sets the
// canonical name.
bool find_command(const std::string& name, std::string& canonical);
// The fault-matching action of a command line: "pause" for controlvm,
// "take" for snapshot, "hostinfo" for list, ...
std::string command_action(const std::string& command, const std::vector<std::string>& args);
// The usage synopsis of one sub-command, or of all when name is empty.
std::string usage_text(const std::string& name);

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

// Walks a command's arguments the way the real option parser does: an
// option's value is the part after '=' ("--memory=128") or the next
// argument, whatever it looks like (a value may start with a dash).
class OPTION_CURSOR {
 public:
  OPTION_CURSOR(const std::vector<std::string>& args, size_t start) : args_(args), next_(start) {}
  // Moves to the next argument; false at the end.
  bool next();
  // The option name ("--memory") or the positional argument.
  const std::string& name() const { return name_; }
  // Takes the option's value; false when there is none.
  bool value(std::string& out);

 private:
  const std::vector<std::string>& args_;
  size_t next_;
  std::string name_;
  std::string inline_value_;
  bool has_inline_ = false;
};

// Strict on/off values.
bool parse_on_off(const std::string& text, bool& value);
bool parse_uint(const std::string& text, unsigned long long& value);

// The version personality: the three numbers of the --version text.
struct VERSION {
  int major = 0, minor = 0, build = 0;
  bool at_least(int a, int b, int c) const;
};
VERSION current_version(const CONTEXT& ctx);
// The numbers of a version text ("6.1.26_Ubuntur145957" -> 6.1.26).
VERSION version_of(const std::string& text);

// NAT port-forwarding rules ("name,tcp,host-ip,host-port,guest-ip,guest-port")
// of modifyvm --natpfN and controlvm natpfN. EXIT_OK, or the exit status
// after the error was printed.
int add_port_forward(CONTEXT& ctx, MACHINE_CONFIG& config, int nic, const std::string& rule_text,
                     const char* file);
int delete_port_forward(MACHINE_CONFIG& config, int nic, const std::string& name, const char* file);
std::vector<std::string> split_commas(const std::string& text);

// Handlers, one per sub-command (the command files).
int cmd_createvm(CONTEXT& ctx);
int cmd_registervm(CONTEXT& ctx);
int cmd_unregistervm(CONTEXT& ctx);
int cmd_modifyvm(CONTEXT& ctx);
int cmd_showvminfo(CONTEXT& ctx);
int cmd_discardstate(CONTEXT& ctx);
int cmd_storagectl(CONTEXT& ctx);
int cmd_storageattach(CONTEXT& ctx);
int cmd_closemedium(CONTEXT& ctx);
int cmd_showhdinfo(CONTEXT& ctx);
int cmd_sharedfolder(CONTEXT& ctx);
int cmd_bandwidthctl(CONTEXT& ctx);
int cmd_startvm(CONTEXT& ctx);
int cmd_controlvm(CONTEXT& ctx);
int cmd_snapshot(CONTEXT& ctx);
int cmd_debugvm(CONTEXT& ctx);
int cmd_list(CONTEXT& ctx);
int cmd_version(CONTEXT& ctx);
int cmd_help(CONTEXT& ctx);
