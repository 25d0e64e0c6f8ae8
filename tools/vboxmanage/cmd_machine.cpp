// Machine commands of the VBoxManage substitute: createvm, registervm,
// unregistervm, modifyvm, showvminfo, discardstate.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "tools/vboxmanage/command_table.h"
#include "tools/vboxmanage/option_cursor.h"
#include "tools/vboxmanage/port_forward_rules.h"
#include "tools/vboxmanage/machine_info.h"
#include "tools/vboxmanage/output.h"

namespace {

// The kind decides how cmd_modifyvm checks a value and how many arguments it takes. ONOFF, UINT,
// CHOICE and TEXT take one argument, and TEXT passes the type check unexamined. PORT_PAIR takes
// two unless the first is "off", and NATPF takes a rule, or "delete" followed by a rule name.
enum class VALUE { ONOFF, UINT, TEXT, CHOICE, NATPF, PORT_PAIR };

// One row describes one modifyvm option, so an option that needs no special treatment is added by
// adding a row. The row supplies the type check, the index limit and the settings key. Only keys
// with their own branch at the end of cmd_modifyvm's loop are handled differently.
struct MODIFY_OPTION {
  const char* option;
  const char* key;  // settings key; indexed options get their index appended
  VALUE kind;
  const char* choices;  // CHOICE: blank-separated
  int max_index;        // 0: not indexed
};

// These lists are searched by in_choices, which finds a word by the blanks around it, so the words
// must be separated by blanks and may not contain any.
const char* const nic_modes = "none null nat bridged intnet hostonly generic natnetwork";
const char* const transfer_modes = "disabled hosttoguest guesttohost bidirectional";
const char* const audio_drivers = "none null default pulse alsa oss";

// Options are matched here by exact base name, without the index digits, so "--nic" and
// "--nictype" don't collide. Two rows may share a key: --usb and --usbohci both write "usb", and
// when both are given the later one on the command line wins.
const MODIFY_OPTION modify_options[] = {
    {"--name", "name", VALUE::TEXT, nullptr, 0},
    {"--groups", "groups", VALUE::TEXT, nullptr, 0},
    {"--description", "description", VALUE::TEXT, nullptr, 0},
    {"--ostype", "ostype", VALUE::TEXT, nullptr, 0},
    {"--memory", "memory", VALUE::UINT, nullptr, 0},
    {"--pagefusion", "pagefusion", VALUE::ONOFF, nullptr, 0},
    {"--vram", "vram", VALUE::UINT, nullptr, 0},
    {"--acpi", "acpi", VALUE::ONOFF, nullptr, 0},
    {"--ioapic", "ioapic", VALUE::ONOFF, nullptr, 0},
    {"--hpet", "hpet", VALUE::ONOFF, nullptr, 0},
    {"--pae", "pae", VALUE::ONOFF, nullptr, 0},
    {"--longmode", "longmode", VALUE::ONOFF, nullptr, 0},
    {"--cpus", "cpus", VALUE::UINT, nullptr, 0},
    {"--cpuhotplug", "cpuhotplug", VALUE::ONOFF, nullptr, 0},
    {"--cpuexecutioncap", "cpuexecutioncap", VALUE::UINT, nullptr, 0},
    {"--hwvirtex", "hwvirtex", VALUE::ONOFF, nullptr, 0},
    {"--nestedpaging", "nestedpaging", VALUE::ONOFF, nullptr, 0},
    {"--largepages", "largepages", VALUE::ONOFF, nullptr, 0},
    {"--vtxvpid", "vtxvpid", VALUE::ONOFF, nullptr, 0},
    {"--vtxux", "vtxux", VALUE::ONOFF, nullptr, 0},
    {"--nested-hw-virt", "nested-hw-virt", VALUE::ONOFF, nullptr, 0},
    {"--paravirtprovider", "paravirtprovider", VALUE::CHOICE,
     "none default legacy minimal hyperv kvm", 0},
    {"--rtcuseutc", "rtcuseutc", VALUE::ONOFF, nullptr, 0},
    {"--graphicscontroller", "graphicscontroller", VALUE::CHOICE, "none vboxvga vmsvga vboxsvga",
     0},
    {"--firmware", "firmware", VALUE::CHOICE, "bios efi efi32 efi64", 0},
    {"--chipset", "chipset", VALUE::CHOICE, "piix3 ich9", 0},
    {"--boot", "boot", VALUE::CHOICE, "none floppy dvd disk net", 4},
    {"--usb", "usb", VALUE::ONOFF, nullptr, 0},
    {"--usbohci", "usb", VALUE::ONOFF, nullptr, 0},
    {"--usbehci", "usbehci", VALUE::ONOFF, nullptr, 0},
    {"--usbxhci", "usbxhci", VALUE::ONOFF, nullptr, 0},
    {"--audio", "audio", VALUE::CHOICE, audio_drivers, 0},
    {"--audioin", "audioin", VALUE::ONOFF, nullptr, 0},
    {"--audioout", "audioout", VALUE::ONOFF, nullptr, 0},
    {"--clipboard", "clipboard", VALUE::CHOICE, transfer_modes, 0},
    {"--draganddrop", "draganddrop", VALUE::CHOICE, transfer_modes, 0},
    {"--vrde", "vrde", VALUE::ONOFF, nullptr, 0},
    {"--vrdeport", "vrdeport", VALUE::TEXT, nullptr, 0},
    {"--vrdeaddress", "vrdeaddress", VALUE::TEXT, nullptr, 0},
    {"--vrdeauthtype", "vrdeauthtype", VALUE::CHOICE, "null external guest", 0},
    {"--vrdeauthlibrary", "vrdeauthlibrary", VALUE::TEXT, nullptr, 0},
    {"--vrdeextpack", "vrdeextpack", VALUE::TEXT, nullptr, 0},
    {"--vrdemulticon", "vrdemulticon", VALUE::ONOFF, nullptr, 0},
    {"--vrdereusecon", "vrdereusecon", VALUE::ONOFF, nullptr, 0},
    {"--vrdevideochannel", "vrdevideochannel", VALUE::ONOFF, nullptr, 0},
    {"--snapshotfolder", "snapshotfolder", VALUE::TEXT, nullptr, 0},
    {"--nic", "nic", VALUE::CHOICE, nic_modes, 8},
    {"--nictype", "nictype", VALUE::CHOICE,
     "Am79C970A Am79C973 Am79C960 82540EM 82543GC 82545EM virtio", 8},
    {"--cableconnected", "cableconnected", VALUE::ONOFF, nullptr, 8},
    {"--nicspeed", "nicspeed", VALUE::UINT, nullptr, 8},
    {"--bridgeadapter", "bridgeadapter", VALUE::TEXT, nullptr, 8},
    {"--hostonlyadapter", "hostonlyadapter", VALUE::TEXT, nullptr, 8},
    {"--intnet", "intnet", VALUE::TEXT, nullptr, 8},
    {"--natnet", "natnet", VALUE::TEXT, nullptr, 8},
    {"--macaddress", "macaddress", VALUE::TEXT, nullptr, 8},
    {"--natdnsproxy", "natdnsproxy", VALUE::ONOFF, nullptr, 8},
    {"--natdnshostresolver", "natdnshostresolver", VALUE::ONOFF, nullptr, 8},
    {"--natlocalhostreachable", "natlocalhostreachable", VALUE::ONOFF, nullptr, 8},
    {"--nicpromisc", "nicpromisc", VALUE::CHOICE, "deny allow-vms allow-all", 8},
    {"--nicbootprio", "nicbootprio", VALUE::UINT, nullptr, 8},
    {"--nicbandwidthgroup", "nicbandwidthgroup", VALUE::TEXT, nullptr, 8},
    {"--natpf", "natpf", VALUE::NATPF, nullptr, 8},
    {"--uart", "uart", VALUE::PORT_PAIR, nullptr, 4},
    {"--uartmode", "uartmode", VALUE::TEXT, nullptr, 4},
    {"--lpt", "lpt", VALUE::PORT_PAIR, nullptr, 2},
    {"--lptmode", "lptmode", VALUE::TEXT, nullptr, 2},
};

// Names added with 7.0 (and the later renames); the older ones stay valid.
// Which release knows a spelling is the personality's: --clipboard-mode
// (6.1), the dashed names (7.0) or the platform-prefixed ones (7.1).
enum class SPELLING { CLIPBOARD_MODE, DASHED, X86 };

// Maps a spelling group to the matching flag of the emulated host. The return after the switch is
// reached only by a value outside the enumeration. A new group needs a case here, or its aliases
// will be treated as unknown.
bool knows_spelling(const HOST_PERSONALITY& host, SPELLING spelling) {
  switch (spelling) {
    case SPELLING::CLIPBOARD_MODE:
      return host.clipboard_mode_option;
    case SPELLING::DASHED:
      return host.dashed_options;
    case SPELLING::X86:
      return host.x86_options;
  }
  return false;
}

// Ties a newer spelling to the older option name in modify_options. Both are written without an
// index, because the digits are split off before the lookup.
struct OPTION_ALIAS {
  const char* alias;
  const char* option;
  SPELLING spelling;
};

// The right-hand names must exist in modify_options, and none of them is itself an alias, so a
// given name is rewritten at most once. For example, "--nic-type2" is split into "--nic-type" and
// 2, becomes "--nictype", and finally sets the key "nictype2".
const OPTION_ALIAS option_aliases[] = {
    {"--clipboard-mode", "--clipboard", SPELLING::CLIPBOARD_MODE},
    {"--drag-and-drop", "--draganddrop", SPELLING::DASHED},
    {"--audio-driver", "--audio", SPELLING::DASHED},
    {"--cable-connected", "--cableconnected", SPELLING::DASHED},
    {"--nat-dns-proxy", "--natdnsproxy", SPELLING::DASHED},
    {"--bridge-adapter", "--bridgeadapter", SPELLING::DASHED},
    {"--nic-speed", "--nicspeed", SPELLING::DASHED},
    {"--nat-pf", "--natpf", SPELLING::DASHED},
    {"--nic-type", "--nictype", SPELLING::DASHED},
    {"--mac-address", "--macaddress", SPELLING::DASHED},
    {"--host-only-adapter", "--hostonlyadapter", SPELLING::DASHED},
    {"--nat-net", "--natnet", SPELLING::DASHED},
    {"--nat-dns-host-resolver", "--natdnshostresolver", SPELLING::DASHED},
    {"--nic-promisc", "--nicpromisc", SPELLING::DASHED},
    {"--nic-boot-prio", "--nicbootprio", SPELLING::DASHED},
    {"--nic-bandwidth-group", "--nicbandwidthgroup", SPELLING::DASHED},
    {"--x86-hwvirtex", "--hwvirtex", SPELLING::X86},
    {"--usb-ohci", "--usbohci", SPELLING::DASHED},
    {"--usb-ehci", "--usbehci", SPELLING::DASHED},
    {"--usb-xhci", "--usbxhci", SPELLING::DASHED},
    {"--cpu-execution-cap", "--cpuexecutioncap", SPELLING::DASHED},
    {"--boot-order", "--boot", SPELLING::DASHED},
    {"--nat-localhostreachable", "--natlocalhostreachable", SPELLING::DASHED},
};

// Tells whether value is exactly one word of the blank-separated list. The comparison is
// case-sensitive.
bool in_choices(const char* choices, const std::string& value) {
  // Padding the list with a blank at each end lets the first and last words match like the others.
  // Searching for " nat " then finds "nat" in nic_modes but doesn't stop at "natnetwork".
  std::string list = std::string(" ") + choices + " ";
  // A value with a blank in it must be refused first, since "null nat" would otherwise match as
  // two neighbouring words of nic_modes.
  return value.find(' ') == std::string::npos && !value.empty() &&
         list.find(" " + value + " ") != std::string::npos;
}

// Splits "--nic1" into "--nic" and 1; index 0 when there are no digits.
void split_index(const std::string& option, std::string& base, int& index) {
  // Scans back from the end over trailing digits only, so digits inside a name stay:
  // "--x86-hwvirtex" is left whole. The limit of 2 keeps the leading dashes from being examined.
  size_t end = option.size();
  while (end > 2 && std::isdigit(static_cast<unsigned char>(option[end - 1]))) --end;
  base = option.substr(0, end);
  // An explicit zero can't be told from a missing index: "--nic0" and "--nic" both give index 0,
  // and find_modify_option then rejects both.
  index = end < option.size() ? std::atoi(option.c_str() + end) : 0;
}

// Resolves an option as typed to its table row and passes its index back through index. It returns
// null when the name is unknown, when the emulated host doesn't accept that spelling, or when an
// index is missing or not wanted. The caller reports all of these as an unknown option.
const MODIFY_OPTION* find_modify_option(const CONTEXT& ctx, const std::string& given, int& index) {
  const HOST_PERSONALITY& host = host_personality(ctx);
  std::string base;
  split_index(given, base, index);
  for (const OPTION_ALIAS& alias : option_aliases) {
    // An alias the host doesn't know is left as it is. It then matches no row of modify_options
    // and ends as an unknown option, just as a misspelt name would.
    if (base == alias.alias && knows_spelling(host, alias.spelling)) base = alias.option;
  }
  // Testing the typed name as well as the base refuses only the old spelling. On such a host
  // "--clipboard-mode" has been rewritten to "--clipboard" by now and must still pass.
  if (base == "--clipboard" && given == "--clipboard" && host.clipboard_refused) return nullptr;
  // Whether NAT lets the guest reach the host's loopback, spelt
  // --nat-localhostreachable<N> where the dashed names are known.
  if (base == "--natlocalhostreachable" && !host.nat_loopback_option) return nullptr;
  for (const MODIFY_OPTION& option : modify_options) {
    if (base != option.option) continue;
    // An index must be present exactly when the row has a limit: "--memory1" and "--nic" both fail
    // here. An index above the limit, such as "--nic9", passes on purpose, so that cmd_modifyvm
    // can answer with the more precise "Invalid NIC number 9".
    if ((option.max_index == 0) != (index == 0)) return nullptr;
    return &option;
  }
  return nullptr;
}

// File name of a machine: the real tool replaces the characters that cannot
// stand in a file name.
std::string file_name_of(const std::string& name) {
  // A slash would add a directory level and a NUL would end the path early in C calls, so both
  // become an underscore: "a/b" turns into "a_b". Other characters are kept.
  std::string out = name;
  for (char& c : out) {
    if (c == '/' || c == '\0') c = '_';
  }
  return out;
}

}  // namespace

// Creates a machine by writing its settings file, and enters it in the store only with --register.
// Without that option the file alone exists, and registervm can load it later. The options are
// read completely before the store is locked, so syntax errors are reported without waiting for
// the lock.
int cmd_createvm(CONTEXT& ctx) {
  std::string name, basefolder, ostype = "Other", groups, uuid;
  // have_name is kept apart from the name itself because an empty name isn't the same as a missing
  // one: no --name is a syntax error, while --name "" gets the API error for an invalid name.
  bool do_register = false, have_name = false;
  OPTION_CURSOR cursor(ctx.args, 0);
  while (cursor.next()) {
    const std::string option = cursor.name();
    std::string value;
    if (option == "--register") {
      do_register = true;
    } else if (option == "--default") {
      // Recommended defaults for the OS type: the substitute's defaults already are.
    } else if (option == "--name" || option == "-name" || option == "--basefolder" ||
               option == "--ostype" || option == "--groups" || option == "--uuid") {
      if (!cursor.value(value)) return missing_argument(ctx, option);
      if (option == "--name" || option == "-name") {
        name = value;
        have_name = true;
      } else if (option == "--basefolder") {
        basefolder = value;
      } else if (option == "--ostype") {
        ostype = value;
      } else if (option == "--groups") {
        groups = value;
      } else {
        if (!looks_like_uuid(value)) return syntax_error(ctx, "Invalid UUID format " + value);
        uuid = bare_uuid(value);
      }
    } else {
      return unknown_option(ctx, option);
    }
  }
  if (!have_name) return syntax_error(ctx, "Parameter --name is required");
  if (!lock_store(ctx)) return EXIT_API_FAILURE;
  // Built once because several failures below pass it to print_api_error. The check for an
  // existing settings file borrows its context, file and line, but names the machine component
  // instead.
  ERROR_ORIGIN origin{
      "VirtualBoxWrap",
      "IVirtualBox",
      "CreateMachine(bstrSettingsFile.raw(), bstrName.raw(), ComSafeArrayAsInParam(groups), "
      "bstrOsTypeId.raw(), createFlags.raw(), bstrCipher.raw(), bstrPasswordId.raw(), "
      "Bstr(strPassword).raw(), machine.asOutParam())",
      "VBoxManageMisc.cpp",
      274,
      true};
  if (name.empty()) {
    print_api_error("Invalid machine name: '" + name + "'", NS_ERROR_INVALID_ARG, origin);
    return EXIT_API_FAILURE;
  }
  if (!ostype_description(ostype)) {
    print_api_error("Guest OS type '" + ostype + "' is invalid", NS_ERROR_INVALID_ARG, origin);
    return EXIT_API_FAILURE;
  }
  if (basefolder.empty()) {
    const char* home = std::getenv("HOME");
    basefolder = std::string(home ? home : "/tmp") + "/VirtualBox VMs";
  }
  std::string group_dir;
  // Only the first group of a comma-separated list shapes the path, and the root group "/" adds
  // nothing. A missing leading slash is supplied, so "lab" gives "/lab". The full list still goes
  // into the settings.
  if (!groups.empty() && groups != "/") {
    std::string first = groups.substr(0, groups.find(','));
    group_dir = first[0] == '/' ? first : "/" + first;
  }
  // With base folder "/vms", groups "/lab/web,/db" and name "a/b", the folder is
  // "/vms/lab/web/a_b" and the settings file "/vms/lab/web/a_b/a_b.vbox".
  std::string folder = absolute_path(basefolder + group_dir + "/" + file_name_of(name));
  std::string settings = folder + "/" + file_name_of(name) + ".vbox";
  // This check must come before write_settings_file, so that creating a second machine of the same
  // name in the same place doesn't replace the first one's settings.
  if (path_exists(settings)) {
    print_api_error("Machine settings file '" + settings + "' already exists", VBOX_E_FILE_ERROR,
                    {"MachineWrap", "IMachine", origin.context, origin.file, origin.line, true});
    return EXIT_API_FAILURE;
  }
  // Only a UUID given by the user is looked up. Without --uuid a new one is generated further
  // down.
  if (!uuid.empty() && ctx.store.find_machine_by_uuid(uuid)) {
    print_api_error("A machine with UUID {" + uuid + "} already exists", VBOX_E_OBJECT_IN_USE,
                    origin);
    return EXIT_API_FAILURE;
  }
  MACHINE machine;
  machine.uuid = uuid.empty() ? new_uuid() : uuid;
  machine.settings_file = settings;
  machine.config.name = name;
  machine.config.ostype = ostype;
  if (!groups.empty()) machine.config.settings["groups"] = groups;
  machine.state_time = wall_now();
  // The file is written before anything is printed or added to the store, so a failure here leaves
  // no registered machine without settings.
  if (!make_directories(folder) || !STATE_STORE::write_settings_file(machine, {})) {
    print_api_error("Could not create the machine settings file '" + settings + "' (" +
                        std::strerror(errno) + ")",
                    VBOX_E_FILE_ERROR, origin);
    return EXIT_API_FAILURE;
  }
  std::printf("Virtual machine '%s' is created%s.\n", name.c_str(),
              do_register ? " and registered" : "");
  std::printf("UUID: %s\n", machine.uuid.c_str());
  std::printf("Settings file: '%s'\n", settings.c_str());
  // This has to be the last use of machine, because its contents are moved into the store. The
  // messages above still read its UUID.
  if (do_register) ctx.store.add_machine(std::move(machine));
  return EXIT_OK;
}

// Loads a settings file and adds its machine and media to the store. The state that belonged to an
// earlier run is reset on the way, since the file may describe a machine that was running or
// locked when it was written.
int cmd_registervm(CONTEXT& ctx) {
  std::string given;
  OPTION_CURSOR cursor(ctx.args, 0);
  while (cursor.next()) {
    const std::string& option = cursor.name();
    if (option == "--password") {
      // The password is read only to consume its argument. Otherwise the password would be taken
      // for the settings file.
      std::string ignored;
      if (!cursor.value(ignored)) return missing_argument(ctx, option);
    } else if (given.empty() && (option.empty() || option[0] != '-' || option.size() == 1)) {
      given = option;
    } else {
      return unknown_option(ctx, option);
    }
  }
  if (given.empty()) return syntax_error(ctx, "Incorrect number of parameters");
  if (!lock_store(ctx)) return EXIT_API_FAILURE;
  // The service resolves a relative path against the user home first.
  std::string path = given[0] == '/' ? given : ctx.store.home() + "/" + given;
  // The second choice applies only to a relative path that doesn't exist under the user home. If
  // neither exists, the error below names the path under the home, which was tried first.
  if (!path_exists(path) && given[0] != '/') path = absolute_path(given);
  path = absolute_path(path);
  ERROR_ORIGIN origin{
      "MachineWrap",        "IMachine", "OpenMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())",
      "VBoxManageMisc.cpp", 163,        true};
  MACHINE machine;
  std::vector<MEDIUM> media;
  std::string error;
  if (!path_exists(path)) {
    std::string tried = given[0] == '/' ? given : ctx.store.home() + "/" + given;
    print_api_error("Runtime error opening '" + tried +
                        "' for reading: -102(File not found.).\n"
                        "/home/vbox/src/VBox/Main/src-server/MachineImpl.cpp[480] (nsresult "
                        "Machine::initFromSettings())",
                    NS_ERROR_FAILURE, origin);
    return EXIT_API_FAILURE;
  }
  if (!STATE_STORE::read_settings_file(path, machine, media, error)) {
    print_api_error("Could not load the settings file '" + path + "' (" + error + ")", 0x80BB000A,
                    origin);
    return EXIT_API_FAILURE;
  }
  // The UUID is the identity here: a second machine with the same name isn't refused at this
  // point, but one with the same UUID is.
  if (ctx.store.find_machine_by_uuid(machine.uuid)) {
    print_api_error("Cannot register the machine '" + machine.config.name +
                        "' because a machine with UUID {" + machine.uuid + "} already exists",
                    VBOX_E_OBJECT_IN_USE,
                    {"VirtualBoxWrap", "IVirtualBox", "RegisterMachine(machine)",
                     "VBoxManageMisc.cpp", 168, true});
    return EXIT_API_FAILURE;
  }
  // The machine is bound to the place the file was read from, so a settings file that has been
  // moved or copied is used where it now lies.
  machine.settings_file = path;
  // A machine that was running when its service went away comes back aborted.
  if (!stopped_state(machine.state)) {
    machine.set_state("aborted");
  }
  // The process, the sessions and the lock time describe a run that this registration doesn't
  // continue. Keeping them would make the machine look busy or locked.
  machine.vm_process = PROCESS_REF();
  machine.sessions.clear();
  machine.locked_until = 0;
  for (const MEDIUM& medium : media) {
    // A medium whose UUID the store already knows is skipped, so the existing entry stays in force
    // and the medium isn't listed twice.
    if (!ctx.store.find_medium_by_uuid(medium.uuid)) ctx.store.add_medium(medium);
  }
  ctx.store.add_machine(std::move(machine));
  return EXIT_OK;
}

// Removes a machine from the store, closes the media nobody else uses and, if asked, deletes
// files. The order matters: copy what is needed, remove the machine, sort out the media, save, and
// only then touch the disk.
int cmd_unregistervm(CONTEXT& ctx) {
  std::string name;
  bool delete_files = false, delete_all = false;
  OPTION_CURSOR cursor(ctx.args, 0);
  while (cursor.next()) {
    const std::string& option = cursor.name();
    if (option == "--delete") {
      delete_files = true;
    } else if (option == "--delete-all") {
      // --delete-all includes --delete, so the folders and the settings file go too. It differs
      // only in which media are deleted.
      delete_files = delete_all = true;
    } else if (name.empty() && !option.empty() && option[0] != '-') {
      name = option;
    } else {
      return unknown_option(ctx, option);
    }
  }
  if (name.empty()) return syntax_error(ctx, "VM name required");
  MACHINE* machine = lock_and_find(ctx, name, "VBoxManageMisc.cpp");
  if (!machine) return EXIT_API_FAILURE;
  if (!acquire_machine(ctx, machine, LOCK_KIND::REGISTRY)) return EXIT_API_FAILURE;
  // Everything needed later is copied now, because the machine pointer can't be used once
  // remove_machine has run.
  std::string uuid = machine->uuid;
  std::vector<ATTACHMENT> used = machine->config.attachments;
  // Snapshots have attachments of their own, and a disk may be attached only in a snapshot.
  // Without them such media would stay registered.
  for (const SNAPSHOT& s : machine->snapshots)
    used.insert(used.end(), s.config.attachments.begin(), s.config.attachments.end());
  std::string folder = machine->folder();
  std::string settings = machine->settings_file;
  ctx.claimed_uuid.clear();
  ctx.store.remove_machine(uuid);
  // The machine's media are closed; with --delete its hard disks (and with
  // --delete-all every medium) are deleted too.
  std::vector<std::string> doomed;
  for (const ATTACHMENT& a : used) {
    MEDIUM* medium = ctx.store.find_medium_by_uuid(a.medium);
    // The machine is already out of the store, so a remaining user is another one and the medium
    // must stay. A medium attached in several snapshots appears several times in the list. After
    // its first removal the lookup gives null and the repeats are skipped.
    if (!medium || !ctx.store.medium_users(medium->uuid).empty()) continue;
    // The location is noted before remove_medium, which ends the life of the entry. Without a
    // delete option the medium is still closed, but its file is kept.
    if (delete_all || (delete_files && a.type == "hdd")) doomed.push_back(medium->location);
    ctx.store.remove_medium(medium->uuid);
  }
  // VirtualBox's service finishes an unregistration whatever becomes of
  // its client: a run killed while it deletes the files must not leave the
  // machine or its media registered with their files gone.
  ctx.store.save_now();
  // A file that is already gone or can't be removed doesn't stop the command, as the results of
  // unlink are ignored.
  for (const std::string& file : doomed) ::unlink(file.c_str());
  // The settings file, its "-prev" copy and the two subfolders go first, because rmdir removes
  // only an empty directory. If the user keeps other files in the machine folder, it stays with
  // them.
  if (delete_files) {
    ::unlink(settings.c_str());
    ::unlink((settings + "-prev").c_str());
    remove_tree(folder + "/Logs");
    remove_tree(folder + "/Snapshots");
    ::rmdir(folder.c_str());
    print_progress();
  }
  return EXIT_OK;
}

// Drops a saved state, leaving the machine powered off. The command takes exactly one argument,
// the machine, and no options.
int cmd_discardstate(CONTEXT& ctx) {
  if (ctx.args.size() != 1) return syntax_error(ctx, "Incorrect number of parameters");
  MACHINE* machine = lock_and_find(ctx, ctx.args[0], "VBoxManageMisc.cpp");
  if (!machine) return EXIT_API_FAILURE;
  if (!acquire_machine(ctx, machine, LOCK_KIND::WRITE)) return EXIT_API_FAILURE;
  // Both saved forms qualify, and both end as "poweroff". In any other state the machine is left
  // unchanged.
  if (machine->state != "saved" && machine->state != "aborted-saved") {
    print_api_error(
        "Cannot discard the saved state as the machine is not in the saved state (machine state: " +
            machine->state + ")",
        VBOX_E_INVALID_VM_STATE,
        {"MachineWrap", "IMachine", "DiscardSavedState(true)", "VBoxManageMisc.cpp", 520, true});
    return EXIT_API_FAILURE;
  }
  machine->set_state("poweroff");
  // The next start is a fresh boot, so the guest clock mustn't continue from the discarded state.
  machine->guest_clock = 0;
  return EXIT_OK;
}

// Applies options from left to right to a copy of the configuration, each going through lookup,
// index check, type check and storage. The copy replaces the real configuration only after the
// last option, so one bad option means that none takes effect.
int cmd_modifyvm(CONTEXT& ctx) {
  if (ctx.args.empty()) return syntax_error(ctx, "Not enough parameters");
  MACHINE* machine = lock_and_find(ctx, ctx.args[0], "VBoxManageModifyVM.cpp");
  if (!machine) return EXIT_API_FAILURE;
  // The write lock comes before the options are even read, as in the real tool.
  if (!acquire_machine(ctx, machine, LOCK_KIND::WRITE)) return EXIT_API_FAILURE;
  // All changes go to this copy. Each early return below simply drops it, leaving the machine as
  // it was.
  MACHINE_CONFIG config = machine->config;
  // Starts at 1 because argument 0 is the machine.
  OPTION_CURSOR cursor(ctx.args, 1);
  while (cursor.next()) {
    const std::string given = cursor.name();
    int index = 0;
    const MODIFY_OPTION* option = find_modify_option(ctx, given, index);
    if (!option) return unknown_option(ctx, given);
    // Catches an index past the row's limit, as in "--boot5" or "--lpt3". The key picks the word
    // for the message, and indexed options other than boot, uart and lpt exactly are reported as
    // NIC.
    if (option->max_index && (index < 1 || index > option->max_index)) {
      const char* what = std::strcmp(option->key, "boot") == 0   ? "boot device"
                         : std::strcmp(option->key, "uart") == 0 ? "UART"
                         : std::strcmp(option->key, "lpt") == 0  ? "LPT"
                                                                 : "NIC";
      print_error(std::string("Invalid ") + what + " number " + std::to_string(index));
      return EXIT_API_FAILURE;
    }
    std::string value;
    if (!cursor.value(value)) return missing_argument(ctx, given);
    std::string key = option->key;
    // The index becomes part of the key, so "--nic2 nat" is stored as "nic2" with the value "nat".
    if (option->max_index) key += std::to_string(index);
    switch (option->kind) {
      case VALUE::ONOFF: {
        // The parsed bool is dropped, because the settings hold text and the argument is stored as
        // typed.
        bool ignored = false;
        if (!parse_on_off(value, ignored))
          return syntax_error(ctx, "Invalid " + given + " argument '" + value + "'");
        break;
      }
      case VALUE::UINT: {
        unsigned long long number = 0;
        if (!parse_uint(value, number))
          return syntax_error(ctx, "Invalid " + given + " argument '" + value + "'");
        // Only these two numeric options have a range checked here. Both ends are allowed: 1 and
        // 100 pass, 0 and 101 don't.
        if (key == "cpuexecutioncap" && (number < 1 || number > 100)) {
          print_error("Invalid --cpuexecutioncap argument '" + value + "'");
          return EXIT_API_FAILURE;
        }
        if (key == "memory" && (number < 4 || number > 2097152)) {
          // The range "list systemproperties" gives.
          print_api_error("Invalid RAM size: " + std::to_string(number) +
                              " MB (must be in range [4, 2097152] MB)",
                          NS_ERROR_INVALID_ARG,
                          {"MachineWrap", "IMachine", "COMSETTER(MemorySize)(ValueUnion.u32)",
                           "VBoxManageModifyVM.cpp", 770, true});
          return EXIT_API_FAILURE;
        }
        // Stores the parsed number rather than the typed text, so one number has one form in the
        // settings.
        value = std::to_string(number);
        break;
      }
      case VALUE::CHOICE:
        if (!in_choices(option->choices, value)) {
          // The length of 4 singles out "nic1" to "nic8", since keys such as "nictype1" start with
          // the same letters. Only the attachment mode gets this message.
          if (key.compare(0, 3, "nic") == 0 && key.size() == 4) {
            print_error("Invalid type '" + value + "' specfied for NIC " + std::to_string(index));
          } else {
            print_error("Invalid " + given + " argument '" + value + "'");
          }
          return EXIT_API_FAILURE;
        }
        break;
      case VALUE::NATPF: {
        int status = EXIT_OK;
        if (value == "delete") {
          std::string rule_name;
          // The delete form has a second argument, as in "--natpf1 delete web", which must be
          // consumed here or the rule name would be read as the next option.
          if (!cursor.value(rule_name)) return missing_argument(ctx, given);
          status = delete_port_forward(config, index, rule_name, "VBoxManageModifyVM.cpp");
        } else {
          status = add_port_forward(ctx, config, index, value, "VBoxManageModifyVM.cpp");
        }
        if (status != EXIT_OK) return status;
        // The rule has already been put into config or taken out of it, so the storing step below
        // is skipped. It would otherwise add a plain "natpf1" setting as well.
        continue;
      }
      case VALUE::PORT_PAIR:
        // "off" stands alone and is stored as it is. Any other value is the port base and must be
        // followed by the interrupt number.
        if (value != "off") {
          std::string irq;
          if (!cursor.value(irq)) return missing_argument(ctx, given);
          unsigned long long base = 0, line = 0;
          if (!parse_uint(value, base) || !parse_uint(irq, line)) {
            return syntax_error(ctx, "Invalid " + given + " argument '" + value + " " + irq + "'");
          }
          char text[32];
          // The two arguments are joined into one setting, the base in hexadecimal with at least
          // four digits: base 1016 with interrupt 4 becomes "0x03f8,4".
          std::snprintf(text, sizeof text, "0x%04llx,%llu", base, line);
          value = text;
        }
        break;
      case VALUE::TEXT:
        break;
    }
    // Name, description and OS type are fields of the configuration, while the remaining keys go
    // into the settings map.
    if (key == "name") {
      if (value.empty()) return syntax_error(ctx, "Invalid machine name ''");
      config.name = value;
    } else if (key == "description") {
      config.description = value;
    } else if (key == "ostype") {
      if (!ostype_description(value)) {
        print_api_error(
            "Guest OS type '" + value + "' is invalid", NS_ERROR_INVALID_ARG,
            {"MachineWrap", "IMachine", "COMSETTER(OSTypeId)(Bstr(ValueUnion.psz).raw())",
             "VBoxManageModifyVM.cpp", 780, true});
        return EXIT_API_FAILURE;
      }
      // Only an OS type that ostype_description knows gets here, which is the same test createvm
      // makes.
      config.ostype = value;
    } else if (key.compare(0, 17, "nicbandwidthgroup") == 0 && value != "none" && !value.empty()) {
      bool found = false;
      for (const BANDWIDTH_GROUP& group : config.bandwidth_groups)
        found = found || group.name == value;
      if (!found) {
        print_api_error("The bandwidth group '" + value + "' does not exist",
                        VBOX_E_OBJECT_NOT_FOUND,
                        {"BandwidthControlWrap", "IBandwidthControl",
                         "GetBandwidthGroup(bwName.raw(), bwGroup.asOutParam())",
                         "VBoxManageModifyVM.cpp", 1850, true});
        return EXIT_API_FAILURE;
      }
      config.settings[key] = value;
    } else {
      // Tests the spelling as typed, because --audio-driver leads to the same key and must not
      // bring up the warning. The value is stored either way.
      if (key == "audio" && given == "--audio" && host_personality(ctx).audio_deprecated) {
        // The warning goes straight to descriptor 2, past the stdout buffer. Flushing first keeps
        // the two outputs in order when both lead to the same place.
        std::fflush(stdout);
        write_all(2,
                  "Warning: --audio is deprecated and will be removed soon. Use --audio-driver "
                  "instead!\n");
      }
      // The word is replaced by the standard RDP port before storing, so later readers find a
      // number.
      if (key == "vrdeport" && value == "default") value = "3389";
      config.settings[key] = value;
    }
  }
  // The single point where the changes take effect. It's also reached when no options follow the
  // machine name, and the machine is marked dirty then too.
  machine->config = config;
  machine->dirty = true;
  return EXIT_OK;
}

// Prints a machine's details or one of its log files. It locks the store but doesn't acquire the
// machine, since it changes nothing.
int cmd_showvminfo(CONTEXT& ctx) {
  std::string name;
  bool machine_readable = false;
  std::string log_index;
  OPTION_CURSOR cursor(ctx.args, 0);
  while (cursor.next()) {
    const std::string option = cursor.name();
    // The single-dash forms are accepted as well. --details is recognised but changes nothing in
    // the output.
    if (option == "--machinereadable" || option == "-machinereadable") {
      machine_readable = true;
    } else if (option == "--details" || option == "-details") {
    } else if (option == "--log" || option == "--password-id" || option == "--password") {
      std::string value;
      if (!cursor.value(value)) return missing_argument(ctx, option);
      // The password options take a value so that it isn't mistaken for the machine name, but only
      // the log index is kept.
      if (option == "--log") log_index = value;
    } else if (name.empty() && !option.empty() && option[0] != '-') {
      name = option;
    } else {
      return unknown_option(ctx, option);
    }
  }
  if (name.empty()) return syntax_error(ctx, "VM name or UUID required");
  if (!lock_store(ctx)) return EXIT_API_FAILURE;
  MACHINE* machine = ctx.store.find_machine(name);
  if (!machine) {
    print_machine_not_found(name, "VBoxManageInfo.cpp");
    return EXIT_API_FAILURE;
  }
  // Comes before the log is considered, so for an inaccessible machine --log has no effect, and
  // the command still succeeds.
  if (!machine->accessible) {
    // An inaccessible machine shows only what the service can still tell.
    if (machine_readable) {
      std::printf("name=\"<inaccessible>\"\nUUID=\"%s\"\n", machine->uuid.c_str());
    } else {
      std::printf("Name:                        <inaccessible!>\nUUID:                        %s\n",
                  machine->uuid.c_str());
    }
    return EXIT_OK;
  }
  // A log request takes precedence over the machine-readable form. An empty index counts as no
  // request, and the normal details are printed.
  if (!log_index.empty()) {
    unsigned long long index = 0;
    if (!parse_uint(log_index, index))
      return syntax_error(ctx, "Invalid --log argument '" + log_index + "'");
    // Index 0 is the current log and has no suffix: 0 gives "VBox.log" and 2 gives "VBox.log.2".
    std::string path =
        machine->log_folder() + "/VBox.log" + (index ? "." + std::to_string(index) : "");
    std::string content;
    if (!read_file(path, content)) {
      print_api_error("Could not open log file '" + path + "' (VERR_FILE_NOT_FOUND)",
                      VBOX_E_IPRT_ERROR,
                      {"MachineWrap", "IMachine",
                       "ReadLog(uLogIdx, uOffset, _1M, ComSafeArrayAsOutParam(aLogData))",
                       "VBoxManageInfo.cpp", 3080, true});
      return EXIT_API_FAILURE;
    }
    // Written by length, so NUL bytes or percent signs in the log come through unchanged.
    std::fwrite(content.data(), 1, content.size(), stdout);
    return EXIT_OK;
  }
  // Only the machine-readable form is given the host personality. The human-readable text is built
  // from the store and the machine alone.
  std::string text = machine_readable
                         ? machine_readable_info(ctx.store, *machine, host_personality(ctx))
                         : human_info(ctx.store, *machine);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return EXIT_OK;
}
