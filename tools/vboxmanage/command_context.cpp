// What every handler of the VBoxManage substitute shares (see
// command_context.h).
#include "tools/vboxmanage/command_context.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "tools/vboxmanage/command_log.h"
#include "tools/vboxmanage/command_table.h"
#include "tools/vboxmanage/output.h"

// Gives command handlers their shared steps: reporting errors in the layout of the release being
// played, locking the store, finding a machine and holding a session through an injected delay.
// acquire_machine expects a machine found while the store is locked, as lock_and_find leaves it;
// it may drop the lock, wait, lock again and look the machine up anew. The pending fault and the
// claimed UUID in CONTEXT carry state between these steps and on to dispatch_command. The
// personality derived from the version setting selects the layout of syntax errors.
const HOST_PERSONALITY& host_personality(const CONTEXT& ctx) {
  return personality_of(ctx.faults.settings().version);
}

namespace {

// The version as the logo shows it: the --version text without its revision.
std::string version_string(const CONTEXT& ctx) {
  const std::string& text = ctx.faults.settings().version;
  size_t r = text.rfind('r');
  // Cuts at the last 'r', so 6.1.26r145957 is shown as 6.1.26. Text without an 'r', or with its
  // only one at the start, is shown whole.
  return r == std::string::npos || r == 0 ? text : text.substr(0, r);
}

std::string logo(const CONTEXT& ctx) {
  const HOST_PERSONALITY& host = host_personality(ctx);
  return std::string(host.product) + " Command Line Management Interface Version " +
         version_string(ctx) + "\n" + host.copyright + "\n";
}

// 7.x: logo, the error, a blank line, the usage. 5.x and 6.x: logo and
// usage first, then the option parser's error with its prefix, or
// "Syntax error: ..." without one.
int report_syntax_error(CONTEXT& ctx, const std::string& message, bool from_option_parser) {
  // The store is released before any output, so other runs need not wait while the error and the
  // usage are written.
  ctx.store.unlock();
  log_syntax_error(ctx.store.home(), message);
  // Buffered standard output goes out before the direct writes to descriptor 2, which keeps the
  // order right when both lead to the same place.
  std::fflush(stdout);
  write_all(2, logo(ctx));
  std::string known;
  // A command that find_command does not know gets the usage of all commands. ctx.command is
  // canonical already, so the name returned in known is not used.
  std::string usage = find_command(ctx.command, known) ? usage_text(ctx.command) : usage_text("");
  if (host_personality(ctx).syntax_error_layout == SYNTAX_ERROR_LAYOUT::ERROR_THEN_USAGE) {
    print_error(message);
    write_all(2, "\n" + usage);
  } else if (from_option_parser) {
    write_all(2, usage);
    print_error(message);
  } else {
    write_all(2, usage + "\nSyntax error: " + message + "\n");
  }
  return ctx.command == "modifyvm" ? EXIT_API_FAILURE : EXIT_SYNTAX;
}

}  // namespace

int syntax_error(CONTEXT& ctx, const std::string& message) {
  return report_syntax_error(ctx, message, false);
}

int unknown_option(CONTEXT& ctx, const std::string& option) {
  // A leading '-' makes it an option: --foo gives "Unknown option: --foo", while foo, or an empty
  // string, is reported as an invalid parameter.
  if (!option.empty() && option[0] == '-')
    return report_syntax_error(ctx, "Unknown option: " + option, true);
  return report_syntax_error(ctx, "Invalid parameter '" + option + "'", true);
}

int missing_argument(CONTEXT& ctx, const std::string& option) {
  return report_syntax_error(ctx, "The option " + option + " requires an argument", true);
}

// startvm and unregistervm have messages of their own. The other commands share one message and
// differ in the call, file and line taken from the table.
void print_lock_error(const std::string& command, const std::string& machine_name) {
  struct SHAPE {
    const char* command;
    const char* context;
    const char* file;
    int line;
  };
  static const SHAPE shapes[] = {
      {"modifyvm", "LockMachine(a->session, LockType_Write)", "VBoxManageModifyVM.cpp", 529},
      {"storagectl", "LockMachine(a->session, LockType_Write)", "VBoxManageStorageController.cpp",
       1077},
      {"sharedfolder", "LockMachine(a->session, LockType_Write)", "VBoxManageMisc.cpp", 1096},
      {"discardstate", "LockMachine(a->session, LockType_Write)", "VBoxManageMisc.cpp", 512},
      {"storageattach", "LockMachine(a->session, LockType_Shared)",
       "VBoxManageStorageController.cpp", 443},
      {"bandwidthctl", "LockMachine(a->session, LockType_Shared)", "VBoxManageBandwidthControl.cpp",
       252},
      {"controlvm", "LockMachine(a->session, LockType_Shared)", "VBoxManageControlVM.cpp", 300},
      {"snapshot", "LockMachine(a->session, LockType_Shared)", "VBoxManageSnapshot.cpp", 479},
      {"debugvm", "LockMachine(pArgs->session, LockType_Shared)", "VBoxManageDebugVM.cpp", 1250},
  };
  if (command == "startvm") {
    print_api_error("The machine '" + machine_name +
                        "' is already locked by a session (or being locked or unlocked)",
                    VBOX_E_INVALID_OBJECT_STATE,
                    {"MachineWrap", "IMachine",
                     "LaunchVMProcess(a->session, sessionType.raw(), "
                     "ComSafeArrayAsInParam(aBstrEnv), progress.asOutParam())",
                     "VBoxManageMisc.cpp", 881, true});
    return;
  }
  if (command == "unregistervm") {
    print_api_error(
        "Cannot unregister the machine '" + machine_name + "' while it is locked",
        VBOX_E_INVALID_OBJECT_STATE,
        {"MachineWrap", "IMachine",
         "Unregister(CleanupMode_DetachAllReturnHardDisksOnly, ComSafeArrayAsOutParam(aMedia))",
         "VBoxManageMisc.cpp", 154, true});
    return;
  }
  // The first row is also the fallback for a command missing from the table, so modifyvm has to
  // stay in front.
  const SHAPE* shape = &shapes[0];
  for (const SHAPE& candidate : shapes) {
    if (command == candidate.command) shape = &candidate;
  }
  print_api_error(
      "The machine '" + machine_name + "' is already locked for a session (or being unlocked)",
      VBOX_E_INVALID_OBJECT_STATE,
      {"MachineWrap", "IMachine", shape->context, shape->file, shape->line, true});
}

void print_machine_not_found(const std::string& name_or_uuid, const char* file) {
  std::string message =
      looks_like_uuid(name_or_uuid)
          ? "Could not find a registered machine with UUID {" + bare_uuid(name_or_uuid) + "}"
          : "Could not find a registered machine named '" + name_or_uuid + "'";
  print_api_error(
      message, VBOX_E_OBJECT_NOT_FOUND,
      {"VirtualBoxWrap", "IVirtualBox",
       "FindMachine(Bstr(VMNameOrUuid).raw(), machine.asOutParam())", file, 2955, true});
}

void print_not_running(const CONTEXT& ctx, const std::string& name) {
  print_error("Machine '" + name + "' is not currently running" +
              (host_personality(ctx).not_running_period ? "." : ""));
}

bool lock_store(CONTEXT& ctx) {
  std::string error;
  if (ctx.store.lock(error)) return true;
  print_plain_code_error(NS_ERROR_FAILURE, error, nullptr, nullptr, 0);
  return false;
}

// Once locked, the store stays locked on return, even when the result is nullptr for an unknown or
// inaccessible machine; dispatch_command unlocks it in the end. Do not keep the returned pointer
// across an unlock.
MACHINE* lock_and_find(CONTEXT& ctx, const std::string& name_or_uuid, const char* file) {
  if (!lock_store(ctx)) return nullptr;
  MACHINE* machine = ctx.store.find_machine(name_or_uuid);
  if (!machine) {
    print_machine_not_found(name_or_uuid, file);
    return nullptr;
  }
  if (!machine->accessible) {
    print_api_error("The machine '" + machine->uuid + "' is inaccessible: its settings file '" +
                        machine->settings_file + "' cannot be read",
                    VBOX_E_FILE_ERROR, {"MachineWrap", "IMachine", nullptr, nullptr, 0, true});
    return nullptr;
  }
  return machine;
}

bool acquire_machine(CONTEXT& ctx, MACHINE*& machine, LOCK_KIND kind) {
  if (ctx.store.machine_locked(*machine, kind)) {
    print_lock_error(ctx.command, machine->config.name);
    // Without this, dispatch_command would still serve the delay after the command had failed on
    // the lock.
    ctx.pending = FAULT_ACTION();
    return false;
  }
  if (ctx.pending.kind != FAULT_ACTION::SLOW && ctx.pending.kind != FAULT_ACTION::HANG) return true;
  // The UUID is copied because the pointer cannot be relied on once the store is unlocked and
  // other runs may change it.
  std::string uuid = machine->uuid;
  // The claim must come before the unlock, or another run could take the machine between the two
  // steps.
  hold_session(ctx, *machine);
  ctx.store.unlock();
  serve_pending_delay(ctx);
  // Reached after a slow-down only, since a hang ends the process. The store was unlocked before
  // the wait, so serve_pending_delay did not lock it again and a failure is reported here.
  if (!lock_store(ctx)) return false;
  machine = ctx.store.find_machine_by_uuid(uuid);
  if (!machine) {
    print_machine_not_found(uuid, "VBoxManageMisc.cpp");
    return false;
  }
  return true;
}

void hold_session(CONTEXT& ctx, MACHINE& machine) {
  // A run claims at most one session at a time; while claimed_uuid is set, further calls do
  // nothing, even for another machine.
  if (!ctx.claimed_uuid.empty()) return;
  ctx.store.claim_session(machine);
  ctx.claimed_uuid = machine.uuid;
}

void serve_pending_delay(CONTEXT& ctx) {
  FAULT_ACTION action = ctx.pending;
  // Cleared before the wait, so the later call in dispatch_command does not serve the same delay
  // twice.
  ctx.pending = FAULT_ACTION();
  if (action.kind != FAULT_ACTION::SLOW && action.kind != FAULT_ACTION::HANG) return;
  // Remembers whether the caller held the lock, which is given up during the wait and taken again
  // after a slow-down.
  bool relock = ctx.store.locked();
  ctx.store.unlock();
  double end = mono_now() + action.seconds;
  // The time left is computed from the clock each round, so a sleep cut short by a signal is
  // followed by one for the remainder.
  for (double left = action.seconds; left > 0; left = end - mono_now()) {
    // Splits the time into whole seconds and nanoseconds: 2.25 gives 2 and 250000000.
    struct timespec pause = {
        static_cast<time_t>(left),
        static_cast<long>((left - static_cast<double>(static_cast<time_t>(left))) * 1e9)};
    nanosleep(&pause, nullptr);
  }
  if (action.kind == FAULT_ACTION::HANG) {
    // A hang that nobody killed gives up in the end, as a stuck call would.
    print_error("The operation timed out (hang injected by the fault file)");
    std::exit(EXIT_API_FAILURE);
  }
  if (relock) {
    std::string ignored;
    ctx.store.lock(ignored);
  }
}
