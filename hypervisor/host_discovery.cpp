// Host environment discovery: where VBoxManage and the VirtualBox user home
// are, which VirtualBox this is, whether it looks healthy, its Guest
// Additions ISO and the first interface that can be bridged.
//
// Threads: main thread only.
#include "hypervisor/call_deadlines.h"
#include "hypervisor/host_discovery.h"

#include <climits>
#include <cstdlib>
#include <unistd.h>

#include "hypervisor/vbox_vm.h"
#include "hypervisor/vboxmanage_output.h"
#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "lib/untrusted_text.h"
#include "runtime/init_data.h"
#include "hypervisor/hypervisor_runtime.h"
#include "task/wrapper_log.h"

namespace {

// Every query of this module: timeout 45, traced.
constexpr unsigned QUERY_TIMEOUT = QUICK_CALL_DEADLINE;

// The one flag goes in twice, as log_failure and as retry_all, so an unchecked query is neither
// logged nor retried by the runner. This calls the free run_vboxmanage, not the VBOX_BASE member,
// so a failure here leaves last_failed_output_ and thus start_failure_output untouched.
int run_query(std::string command, std::string& output, const char* purpose, bool checked,
              COMMAND_RUNNER& runner, CLOCK& clock) {
  return run_vboxmanage(command, output, purpose, checked, checked, QUERY_TIMEOUT, true, runner,
                        clock);
}

}  // namespace

std::string search_path_for_vboxmanage(const std::string& old_path, bool in_usr_local_bin,
                                       bool in_usr_bin) {
  // Tested first so that /usr/bin wins when both hold a copy: "/bin" becomes "/usr/bin/:/bin".
  if (in_usr_bin) return "/usr/bin/:" + old_path;
  if (in_usr_local_bin) return "/usr/local/bin/:" + old_path;
  return old_path;
}

std::string default_vbox_user_home(const std::string& home, bool legacy_folder_exists) {
  return home + (legacy_folder_exists ? "/.VirtualBox" : "/.config/VirtualBox");
}

bool project_dir_is_usable(const TASK_INIT_DATA& init_data) {
  // An empty one would name folders at the root of the file system
  // ("/scratch", "/../virtualbox"), a relative one folders that depend on
  // the current directory of whoever reads the path.
  return init_data.project_dir[0] == '/';
}

bool scratch_directory_of(const TASK_INIT_DATA& init_data, std::string& path) {
  // Cleared before the check, so that a false return leaves no earlier path behind.
  path.clear();
  if (!project_dir_is_usable(init_data)) return false;
  path = std::string(init_data.project_dir) + "/scratch";
  return true;
}

int query_vbox_version(std::string& version, std::string& banner, COMMAND_RUNNER& runner,
                       CLOCK& clock) {
  std::string output;
  const int retval = run_query("--version ", output, "version check", true, runner, clock);
  if (retval) return retval;
  parse_version_output(output, version, banner);
  return 0;
}

bool VBOX_BASE::is_version_newer_than(int major, int minor, int release) {
  return VBOX_RELEASE(vbox_version).is_newer_than({major, minor, release});
}

// Asked anew at each call, so the answer follows the process's current directory. getcwd fails
// when the path does not fit the buffer or the directory is gone; dir then stays empty and the
// result is false.
bool VBOX_BASE::get_slot_directory(std::string& dir) {
  char buffer[PATH_MAX];
  dir.clear();
  if (getcwd(buffer, sizeof buffer)) dir = buffer;
  return !dir.empty();
}

namespace vboxmanage {

// The order matters: the real runner hands each shell the environment as it is at that moment, so
// PATH and VBOX_USER_HOME must be set before the version query, the first command run here.
int VBOX_VM::prepare_host_environment() {
  TASK_INIT_DATA init_data;
  runtime().copy_init_data(init_data);

  // The result is ignored: without a usable project directory scratch_path is just empty, and only
  // the sandbox branch below treats that as an error.
  scratch_directory_of(init_data, scratch_path);

  const char* old_path = getenv("PATH");
  const std::string new_path =
      search_path_for_vboxmanage(old_path ? old_path : "", file_exists("/usr/local/bin/VBoxManage"),
                                 file_exists("/usr/bin/VBoxManage"));
  if (setenv("PATH", new_path.c_str(), 1)) wrapper_log("Failed to modify the search path.");

  const char* user_home = getenv("VBOX_USER_HOME");
  const char* home = getenv("HOME");
  // An inherited VBOX_USER_HOME takes precedence over HOME. The path derived from HOME is only
  // recorded, not exported, since it is the one VirtualBox picks by itself.
  if (user_home) {
    vbox_user_home = user_home;
  } else if (home) {
    vbox_user_home =
        default_vbox_user_home(home, is_directory((std::string(home) + "/.VirtualBox").c_str()));
  }
  // Overrides both choices above, even an inherited VBOX_USER_HOME.
  if (init_data.using_sandbox || !home) {
    if (!project_dir_is_usable(init_data)) {
      wrapper_log(
          "ERROR: The client gave no absolute project directory ('%s'); VirtualBox's home "
          "cannot be placed next to it.",
          escape_untrusted(init_data.project_dir).c_str());
      return ERR_INVALID_PARAM;
    }
    // A sibling of the project directory: "/srv/projects/demo" gives
    // "/srv/projects/demo/../virtualbox", which is /srv/projects/virtualbox.
    vbox_user_home = std::string(init_data.project_dir) + "/../virtualbox";
    if (!is_directory(vbox_user_home.c_str())) make_directory(vbox_user_home.c_str());
    // Exported because VirtualBox would not find this place by itself; the VBoxManage runs that
    // follow inherit it.
    if (setenv("VBOX_USER_HOME", vbox_user_home.c_str(), 1)) {
      wrapper_log("Failed to modify the VBOX_USER_HOME path.");
    }
  }

  const int retval =
      query_vbox_version(vbox_version, vbox_version_banner, command_runner(), clock());
  if (retval) return retval;

  // No ISO only means that no Guest Additions are attached.
  find_guest_additions(guest_additions_iso);
  return 0;
}

// The output is examined before the command's code counts, so a failed query that printed no such
// label ends as ERR_NOT_FOUND, not with its own code.
int VBOX_VM::find_guest_additions(std::string& path) {
  std::string output;
  const int retval = run_query("list systemproperties", output, "guest additions", true,
                               command_runner(), clock());
  std::string found;
  if (!value_after_label(output, "Default Guest Additions ISO:", found) || found.empty()) {
    path.clear();
    return ERR_NOT_FOUND;
  }
  // VirtualBox can report a default path where no file exists; path receives only a file that was
  // found.
  if (!file_exists(found.c_str())) {
    path.clear();
    return ERR_NOT_FOUND;
  }
  path = found;
  return retval;
}

bool VBOX_VM::check_host_ready(std::string& message) {
  std::string output;
  const int retval =
      run_query("list hostinfo ", output, "host info", true, command_runner(), clock());
  const HOST_INFO_CHECK check = assess_host_info(retval, output);
  // Passed as an argument, not as the format, so a percent sign in VirtualBox's output is printed
  // as it stands.
  for (const std::string& line : check.log_lines) wrapper_log("%s", line.c_str());
  // The caller's text survives when the assessment has nothing to say.
  if (!check.message.empty()) message = check.message;
  return check.ready;
}

bool VBOX_VM::has_extension_pack() {
  std::string output;
  // Unchecked, so the failure gets its own log line here. This early return leaves
  // remote_desktop_module and remote_desktop_shortfall_text as they were.
  if (run_query("list extpacks", output, "extpack detection", false, command_runner(), clock())) {
    wrapper_log("Detected: the extension packs could not be listed.");
    return false;
  }
  // Decided by the remote desktop module each pack names, not by the pack's
  // name, which changed with 7.1.
  const EXTENSION_PACKS found = read_extension_packs(output);
  if (found.packs.empty()) wrapper_log("Detected: no VirtualBox extension pack installed.");
  for (const EXTENSION_PACK& pack : found.packs) {
    // The temporary strings behind these c_str() pointers live until the whole call ends.
    wrapper_log("Detected: extension pack '%s' (version %s), VRDE module: %s%s.",
                escape_untrusted(pack.name).c_str(), escape_untrusted(pack.version).c_str(),
                pack.vrde_module.empty() ? "none" : escape_untrusted(pack.vrde_module).c_str(),
                pack.usable ? "" : ", not usable");
  }
  remote_desktop_shortfall_text = remote_desktop_shortfall(found);
  // remote_desktop is an index into packs, negative when no pack serves: 0 selects the first pack
  // and counts as found, -1 gives an empty module name and a false result.
  remote_desktop_module = found.remote_desktop >= 0
                              ? found.packs[static_cast<size_t>(found.remote_desktop)].vrde_module
                              : "";
  return found.remote_desktop >= 0;
}

int VBOX_VM::find_default_interface(std::string& name) {
  std::string output;
  const int retval =
      run_query("list bridgedifs", output, "default interface", true, command_runner(), clock());
  // The label lookup writes straight into the caller's name, so its content means nothing after
  // ERR_NOT_FOUND.
  if (!value_after_label(output, "Name:", name) || name.empty()) return ERR_NOT_FOUND;
  return retval;
}

}  // namespace vboxmanage
