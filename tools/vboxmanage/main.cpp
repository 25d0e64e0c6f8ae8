// VBoxManage substitute: entry point. Records the run, applies the fault
// file, reads the global options and hands the sub-command to the command
// table; started as "VBoxHeadless" by startvm it is the VM process instead.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/vboxmanage/command_log.h"
#include "tools/vboxmanage/command_table.h"
#include "tools/vboxmanage/host_personality.h"
#include "tools/vboxmanage/faults.h"
#include "tools/vboxmanage/output.h"
#include "tools/vboxmanage/state_store.h"
#include "tools/vboxmanage/vm_process.h"

namespace {

// Sets up one run from the fault settings before it looks at the sub-command, because those
// settings decide the launcher warnings, the host personality, translation and whether output is
// discarded. The main function then skips the global options, resolves the sub-command into a
// CONTEXT and takes one fault action under the store's lock. That action either ends the run with
// injected output or lets the command go on to dispatch_command, sometimes with data left in the
// CONTEXT. The helpers before it only build or print text; the exit code is chosen in main.
const char* const kernel_warning =
    "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
    "         available for the current kernel (6.1.0-18-amd64) or it failed to\n"
    "         load. Please recompile the kernel module and install it by\n"
    "\n"
    "           sudo /sbin/vboxconfig\n"
    "\n"
    "         You will not be able to start VMs until this problem is fixed.\n";
const char* const kernel_short_warning =
    "WARNING: The VirtualBox kernel modules are not loaded.\n"
    "         You will not be able to start VMs until this problem is fixed.\n";
// Debian's and Ubuntu's launchers name the kernel headers of their own kernel flavour.
std::string devnode_warning(const char* flavour) {
  return std::string(
             "WARNING: The character device /dev/vboxdrv does not exist.\n"
             "\t Please install the virtualbox-dkms package and the appropriate\n"
             "\t headers, most likely linux-headers-") +
         flavour + ".\n\n\t You will not be able to start VMs until this problem is fixed.\n";
}
const char* const dependency_warning =
    "Warning: program compiled against libxml2 20914 using older 20910\n";

// Goes to stdout, so the warnings come ahead of the command's own output in the same stream. They
// follow the order of the settings list; a name listed twice prints twice and an unknown name
// prints nothing.
void print_launcher_warnings(const FAULT_SETTINGS& settings) {
  for (const std::string& warning : settings.warnings) {
    if (warning == "kernel") std::fputs(kernel_warning, stdout);
    if (warning == "kernel-short") std::fputs(kernel_short_warning, stdout);
    if (warning == "devnode") std::fputs(devnode_warning("amd64").c_str(), stdout);
    if (warning == "devnode-ubuntu") std::fputs(devnode_warning("generic").c_str(), stdout);
    if (warning == "deps") std::fputs(dependency_warning, stdout);
  }
}

// The machine a command line names, for the texts of injected failures.
std::string target_machine(const std::string& command, const std::vector<std::string>& args) {
  // The machine is the second argument here, after the action: {"add", "vm1"} gives "vm1".
  if (command == "sharedfolder") return args.size() > 1 ? args[1] : "";
  static const char* const machine_commands[] = {
      "modifyvm",   "showvminfo",    "startvm",      "controlvm",    "snapshot",    "debugvm",
      "storagectl", "storageattach", "bandwidthctl", "unregistervm", "discardstate"};
  for (const char* name : machine_commands) {
    if (command == name) return args.empty() ? "" : args[0];
  }
  // An empty result means that no machine is named, and callers have to handle it.
  return "";
}

// What showvminfo --machinereadable of a machine that is stopping prints:
// its first lines, then the attribute it could not read.
void print_partial_answer(const CONTEXT& ctx) {
  // This text may still sit in the stdio buffer; the error printer flushes stdout before it writes
  // to stderr, which keeps the two parts in order.
  std::printf("name=\"%s\"\nVMState=\"stopping\"\n", target_machine(ctx.command, ctx.args).c_str());
  print_api_error(
      "The object is not ready", E_ACCESSDENIED,
      {"Console", "IConsole", "COMGETTER(SharedFolders)(ComSafeArrayAsOutParam(folders))",
       "VBoxManageInfo.cpp", 2185, true});
}

// The most specific request wins: no_code gives a bare message, then an explicit message is
// printed with the code, and only without either does the code alone select the text.
void print_injected_failure(const CONTEXT& ctx, const FAULT_ACTION& action) {
  std::string machine = target_machine(ctx.command, ctx.args);
  ERROR_ORIGIN origin{"MachineWrap",        "IMachine", "SessionMachine::i_injectedFailure()",
                      "VBoxManageMisc.cpp", 100,        true};
  if (action.no_code) {
    print_error(action.message.empty() ? "The operation failed" : action.message);
    return;
  }
  if (!action.message.empty()) {
    print_api_error(action.message, action.code, origin);
    return;
  }
  // Cases that return have a text of their own; those that break fall through to the generic text
  // at the end.
  switch (action.code) {
    case VBOX_E_INVALID_OBJECT_STATE:
      print_lock_error(ctx.command, machine.empty() ? "unknown" : machine);
      return;
    case NS_ERROR_FACTORY_NOT_REGISTERED:
    case NS_ERROR_NO_INTERFACE:
    case CO_E_SERVER_EXEC_FAILURE:
      // The service cannot be reached or started: XPCOM's codes on Linux,
      // DCOM's on Windows.
      print_error("Failed to create the VirtualBox object!");
      // The null context leaves out the "Context:" line, so file and line are not used.
      print_plain_code_error(action.code,
                             action.code == NS_ERROR_FACTORY_NOT_REGISTERED ? "Class not registered"
                             : action.code == NS_ERROR_NO_INTERFACE ? "No such interface supported"
                                                                    : "Server execution failed",
                             nullptr, nullptr, 0);
      print_error("Most likely, the VirtualBox COM server is not running or failed to start.");
      return;
    case 0:
      // A service that could not be started, as Windows hosts report it:
      // a failure whose details give the code of success.
      print_error("Failed to create the VirtualBox object!");
      // An empty text still prints one line that holds just the error prefix.
      print_error("");
      print_error("Details: code ERROR_SUCCESS (0x0)");
      return;
    case E_OUTOFMEMORY:
      // The host is short of memory: the short form without details.
      print_error("Code E_OUTOFMEMORY (0x8007000E)");
      return;
    case RPC_S_SERVER_UNAVAILABLE:
      print_plain_code_error(action.code, "The RPC server is unavailable.", nullptr, nullptr, 0);
      return;
    case VBOX_E_OBJECT_NOT_FOUND:
      // The not-found text needs a name to quote, so without one the generic text is used.
      if (!machine.empty()) {
        print_machine_not_found(machine, "VBoxManageInfo.cpp");
        return;
      }
      break;
    default:
      break;
  }
  // For 0x80BB0002 this gives "The operation failed (VBOX_E_INVALID_VM_STATE)"; a code without a
  // symbol appears as its eight hex digits.
  std::string symbol = code_symbol(action.code);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08x", action.code);
  print_api_error("The operation failed (" + (symbol.empty() ? std::string(hex) : symbol) + ")",
                  action.code, origin);
}

}  // namespace

int main(int argc, char** argv) {
  // Tested first, so that a VM process start goes through neither the command logging nor the
  // taking of a fault below.
  if (is_vm_process_invocation(argc, argv)) return vm_process_main(argc, argv);

  std::string home = user_home_directory();
  // Logged before any parsing, so that a command rejected later, or made to fail by a fault, is
  // still handed to the log.
  log_command(home, argc, argv);
  FAULTS faults;
  faults.load(home);
  // Errors in the fault file are only warned about; the run goes on with whatever settings were
  // loaded.
  for (const std::string& error : faults.errors()) print_warning(error);
  print_launcher_warnings(faults.settings());
  const HOST_PERSONALITY& host = personality_of(faults.settings().version);
  const std::string& translate = faults.settings().translate;
  // "on" forces translation, "auto" follows the host personality, and any other value turns it
  // off.
  enable_translation(translate == "on" || (translate == "auto" && host.translates));
  // Runs after the launcher warnings on purpose: the flush sends what is already buffered to the
  // real stdout before descriptor 1 is replaced, so only later output is lost.
  if (!faults.settings().personality.empty() && host.silent_in_c_locale && plain_c_locale()) {
    // The command still does its work.
    std::fflush(stdout);
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      ::close(null_fd);
    }
  }

  // Global options come before the sub-command.
  int index = 1;
  std::string command;
  // Stops at the first word that is not a global option, so "-q" after the sub-command is passed
  // on as one of its arguments.
  while (index < argc) {
    std::string option = argv[index];
    if (option == "-q" || option == "--nologo" || option == "-nologo" || option == "-d" ||
        option == "--detailed-progress") {
      ++index;
    } else if (option == "--settingspw" || option == "--settingspwfile") {
      // Skips the option and its value. If the value is missing, index ends up past argc (argc 2,
      // index 1 becomes 3), which is why the test below is >= and not ==.
      index += 2;
    } else {
      break;
    }
  }
  STATE_STORE store(home);
  CONTEXT ctx{store, faults, "", {}, {}, "", ""};
  if (index >= argc) {
    ctx.command = "help";
    return cmd_help(ctx);
  }
  std::string given = argv[index];
  ctx.args.assign(argv + index + 1, argv + argc);
  if (!find_command(given, ctx.command)) {
    ctx.command = given;
    return syntax_error(ctx, "Invalid command '" + given + "'");
  }
  // Help takes no lock and uses up no fault action.
  if (ctx.command != "help") {
    std::string error;
    if (!store.lock(error)) {
      print_plain_code_error(NS_ERROR_FAILURE, error, nullptr, nullptr, 0);
      return EXIT_API_FAILURE;
    }
    // The lock covers only the taking of the action and is released before the action is carried
    // out, so a hang or a long command does not keep this lock.
    FAULT_ACTION action = faults.take(ctx.command, command_action(ctx.command, ctx.args));
    store.unlock();
    switch (action.kind) {
      case FAULT_ACTION::FAIL:
        print_injected_failure(ctx, action);
        return EXIT_API_FAILURE;
      // Success without any command output; launcher warnings were printed earlier.
      case FAULT_ACTION::EMPTY:
        return EXIT_OK;
      case FAULT_ACTION::LIBRARY_WARNING:
        // Another library's warning, then the command as ever.
        std::fputs("Warning: program compiled against libxml 212 using older 209\n", stdout);
        break;
      case FAULT_ACTION::PARTIAL:
        print_partial_answer(ctx);
        return EXIT_API_FAILURE;
      case FAULT_ACTION::OUTPUT:
        // Written by length, so null bytes and a missing final newline come out exactly as given.
        std::fwrite(action.text.data(), 1, action.text.size(), stdout);
        return EXIT_OK;
      // Here and for HANG and SLOW nothing happens yet: the data is stored in the CONTEXT and the
      // command is dispatched as usual.
      case FAULT_ACTION::START_FAILURE:
        ctx.start_failure = action.text;
        break;
      case FAULT_ACTION::HANG:
      case FAULT_ACTION::SLOW:
        ctx.pending = action;
        break;
      case FAULT_ACTION::NONE:
        break;
    }
  }
  return dispatch_command(ctx);
}
