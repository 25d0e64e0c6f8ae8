// The command table of the VBoxManage substitute (see command_table.h).
#include "tools/vboxmanage/command_table.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/vboxmanage/command_log.h"
#include "tools/vboxmanage/output.h"

namespace {

struct COMMAND {
  const char* name;
  int (*handler)(CONTEXT&);
  // Takes a machine lock itself (and so serves a pending slow-down there).
  bool locks_machine;
  const char* usage;
};

const COMMAND commands[] = {
    {"createvm", cmd_createvm, false,
     "VBoxManage createvm --name=name [--basefolder=basefolder] [--default] "
     "[--groups=group-ID,...]\n"
     "    [--ostype=ostype] [--register] [--uuid=uuid]"},
    {"registervm", cmd_registervm, false, "VBoxManage registervm filename [--password file]"},
    {"unregistervm", cmd_unregistervm, true,
     "VBoxManage unregistervm <uuid | vmname> [--delete] [--delete-all]"},
    {"modifyvm", cmd_modifyvm, true,
     "VBoxManage modifyvm <uuid | vmname> [--name=name] [--ostype=ostype] [--memory=size-in-MB]\n"
     "    [--cpus=CPU-count] [--acpi=on | off] [--ioapic=on | off] [--hwvirtex=on | off]\n"
     "    [--boot1=disk | dvd | floppy | net | none] ... [--description=desc]\n"
     "    [--nic<N>=none | null | nat | bridged | intnet | hostonly | generic | natnetwork]\n"
     "    [--cableconnected<N>=on | off] [--bridgeadapter<N>=none | device-name]\n"
     "    [--natdnsproxy<N>=on | off] [--nicspeed<N>=kbps] [--natpf<N>=[rule-name],tcp | "
     "udp,[host-IP],hostport,[guest-IP],guestport]\n"
     "    [--natpf<N> delete rule-name] [--usb=on | off] [--uart<N>=off | IO-base IRQ] "
     "[--lpt<N>=off | IO-base IRQ]\n"
     "    [--audio=none | null | default | pulse | alsa | oss] [--clipboard=disabled | hosttoguest "
     "| guesttohost | bidirectional]\n"
     "    [--draganddrop=disabled | hosttoguest | guesttohost | bidirectional] [--vrde=on | off]\n"
     "    [--vrdeport=port] [--vrdeaddress=address] [--vrdeauthtype=null | external | guest]\n"
     "    [--vrdeauthlibrary=library] [--vrdeextpack=default | name] [--cpuexecutioncap=percent]"},
    {"showvminfo", cmd_showvminfo, false,
     "VBoxManage showvminfo <uuid | vmname> [--details] [--machinereadable] [--password-id] "
     "[--password]\n"
     "VBoxManage showvminfo <uuid | vmname> --log=index"},
    {"discardstate", cmd_discardstate, true, "VBoxManage discardstate <uuid | vmname>"},
    {"storagectl", cmd_storagectl, true,
     "VBoxManage storagectl <uuid | vmname> --name=controller-name [--add=floppy | ide | pcie | "
     "sas | sata | scsi | usb | virtio]\n"
     "    [--controller=BusLogic | I82078 | ICH6 | IntelAHCI | LSILogic | LSILogicSAS | NVMe | "
     "PIIX3 | PIIX4 | USB | VirtIO]\n"
     "    [--bootable=on | off] [--hostiocache=on | off] [--portcount=count] "
     "[--rename=new-controller-name] [--remove]"},
    {"storageattach", cmd_storageattach, true,
     "VBoxManage storageattach <uuid | vmname> --storagectl=name [--device=number] "
     "[--port=number]\n"
     "    [--medium=none | emptydrive | additions | uuid | filename] [--type=dvddrive | fdd | "
     "hdd]\n"
     "    [--mtype=normal | writethrough | immutable | shareable | readonly | multiattach]\n"
     "    [--setuuid=uuid] [--setparentuuid=uuid] [--nonrotational=on | off] [--discard=on | off]\n"
     "    [--hotpluggable=on | off] [--comment=text] [--tempeject=on | off] [--passthrough=on | "
     "off]"},
    {"closemedium", cmd_closemedium, false,
     "VBoxManage closemedium [disk | dvd | floppy] <uuid | filename> [--delete]"},
    {"showhdinfo", cmd_showhdinfo, false,
     "VBoxManage showmediuminfo [disk | dvd | floppy] <uuid | filename>"},
    {"sharedfolder", cmd_sharedfolder, true,
     "VBoxManage sharedfolder add <uuid | vmname> --name=name --hostpath=hostpath [--readonly] "
     "[--transient]\n"
     "    [--automount] [--auto-mount-point=path]\n"
     "VBoxManage sharedfolder remove <uuid | vmname> --name=name [--transient]"},
    {"bandwidthctl", cmd_bandwidthctl, true,
     "VBoxManage bandwidthctl <uuid | vmname> add bandwidth-group-name "
     "--limit=bandwidth-limit[k|m|g|K|M|G] --type=disk | network\n"
     "VBoxManage bandwidthctl <uuid | vmname> list [--machinereadable]\n"
     "VBoxManage bandwidthctl <uuid | vmname> remove bandwidth-group-name\n"
     "VBoxManage bandwidthctl <uuid | vmname> set bandwidth-group-name "
     "--limit=bandwidth-limit[k|m|g|K|M|G]"},
    {"startvm", cmd_startvm, true,
     "VBoxManage startvm <uuid | vmname...> [--putenv=name[=value]] [--type=[gui | headless | sdl "
     "| separate]]"},
    {"controlvm", cmd_controlvm, true,
     "VBoxManage controlvm <uuid | vmname> pause | resume | reset | poweroff | savestate | "
     "acpipowerbutton\n"
     "VBoxManage controlvm <uuid | vmname> setlinkstate<N> on | off\n"
     "VBoxManage controlvm <uuid | vmname> natpf<N> [rule-name],tcp | "
     "udp,[host-IP],hostport,[guest-IP],guestport\n"
     "VBoxManage controlvm <uuid | vmname> natpf<N> delete rule-name\n"
     "VBoxManage controlvm <uuid | vmname> cpuexecutioncap load-percentage\n"
     "VBoxManage controlvm <uuid | vmname> screenshotpng filename [display]"},
    {"snapshot", cmd_snapshot, true,
     "VBoxManage snapshot <uuid | vmname> take snapshot-name [--description=description] [--live] "
     "[--uniquename Number,Timestamp,Space,Force]\n"
     "VBoxManage snapshot <uuid | vmname> delete snapshot-name\n"
     "VBoxManage snapshot <uuid | vmname> restore snapshot-name\n"
     "VBoxManage snapshot <uuid | vmname> restorecurrent\n"
     "VBoxManage snapshot <uuid | vmname> list [--details | --machinereadable]"},
    {"debugvm", cmd_debugvm, true,
     "VBoxManage debugvm <uuid | vmname> statistics [--reset] [--descriptions] "
     "[--pattern=pattern]"},
    {"list", cmd_list, false,
     "VBoxManage list [--long] [--sorted] bridgedifs | extpacks | hdds | dvds | floppies | "
     "hostinfo | runningvms |\n"
     "    systemproperties | vms"},
    {"--version", cmd_version, false, "VBoxManage --version"},
    {"help", cmd_help, false, "VBoxManage help [subcommand]"},
};

struct ALIAS {
  const char* alias;
  const char* name;
};

const ALIAS aliases[] = {
    {"showmediuminfo", "showhdinfo"},
    {"showvdiinfo", "showhdinfo"},
    {"closemedium", "closemedium"},
    {"-V", "--version"},
    {"-v", "--version"},
    {"--help", "help"},
    {"-h", "help"},
    {"-?", "help"},
};

const COMMAND* lookup(const std::string& name) {
  for (const COMMAND& command : commands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

// The version as the logo shows it: the --version text without its revision.
std::string version_string(const CONTEXT& ctx) {
  const std::string& text = ctx.faults.settings().version;
  size_t r = text.rfind('r');
  return r == std::string::npos || r == 0 ? text : text.substr(0, r);
}

std::string logo(const CONTEXT& ctx) {
  VERSION v = current_version(ctx);
  std::string product = v.at_least(7, 1, 0) ? "Oracle VirtualBox" : "Oracle VM VirtualBox";
  std::string first =
      product + " Command Line Management Interface Version " + version_string(ctx) + "\n";
  if (!v.at_least(7, 0, 0))
    return first + "(C) 2005-2020 Oracle Corporation\nAll rights reserved.\n\n";
  return first + "Copyright (C) 2005-2024 Oracle and/or its affiliates\n\n";
}

}  // namespace

bool find_command(const std::string& name, std::string& canonical) {
  for (const ALIAS& alias : aliases) {
    if (name == alias.alias) {
      canonical = alias.name;
      return true;
    }
  }
  if (!lookup(name)) return false;
  canonical = name;
  return true;
}

std::string command_action(const std::string& command, const std::vector<std::string>& args) {
  auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
  if (command == "controlvm" || command == "snapshot" || command == "debugvm" ||
      command == "bandwidthctl") {
    return arg(1);
  }
  if (command == "sharedfolder" || command == "list") return arg(0);
  if (command == "closemedium" || command == "showhdinfo") {
    std::string first = arg(0);
    if (first == "disk" || first == "dvd" || first == "floppy") return first;
  }
  return "";
}

std::string usage_text(const std::string& name) {
  std::string out = "Usage:\n\n";
  for (const COMMAND& command : commands) {
    if (name.empty() || name == command.name) {
      out += command.usage;
      out += "\n\n";
    }
  }
  return out;
}

int dispatch_command(CONTEXT& ctx) {
  const COMMAND* command = lookup(ctx.command);
  if (!command) return syntax_error(ctx, "Invalid command '" + ctx.command + "'");
  if (!command->locks_machine) serve_pending_delay(ctx);
  int status = command->handler(ctx);
  // A command whose machine vanished still has its pending delay.
  serve_pending_delay(ctx);
  if (!ctx.claimed_uuid.empty()) {
    std::string ignored;
    if (ctx.store.lock(ignored)) {
      if (MACHINE* machine = ctx.store.find_machine_by_uuid(ctx.claimed_uuid))
        ctx.store.release_session(*machine);
    }
    ctx.claimed_uuid.clear();
  }
  ctx.store.unlock();
  return status;
}

namespace {

// 7.x: logo, the error, a blank line, the usage. 5.x and 6.x: logo and
// usage first, then the option parser's error with its prefix, or
// "Syntax error: ..." without one.
int report_syntax_error(CONTEXT& ctx, const std::string& message, bool from_option_parser) {
  ctx.store.unlock();
  log_syntax_error(ctx.store.home(), message);
  std::fflush(stdout);
  write_all(2, logo(ctx));
  std::string usage = lookup(ctx.command) ? usage_text(ctx.command) : usage_text("");
  if (current_version(ctx).at_least(7, 0, 0)) {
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
  if (!option.empty() && option[0] == '-')
    return report_syntax_error(ctx, "Unknown option: " + option, true);
  return report_syntax_error(ctx, "Invalid parameter '" + option + "'", true);
}

int missing_argument(CONTEXT& ctx, const std::string& option) {
  return report_syntax_error(ctx, "The option " + option + " requires an argument", true);
}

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
  // 7.x ends the sentence with a period; older releases do not.
  print_error("Machine '" + name + "' is not currently running" +
              (current_version(ctx).at_least(7, 0, 0) ? "." : ""));
}

bool lock_store(CONTEXT& ctx) {
  std::string error;
  if (ctx.store.lock(error)) return true;
  print_plain_code_error(NS_ERROR_FAILURE, error, nullptr, nullptr, 0);
  return false;
}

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
    ctx.pending = FAULT_ACTION();
    return false;
  }
  if (ctx.pending.kind != FAULT_ACTION::SLOW && ctx.pending.kind != FAULT_ACTION::HANG) return true;
  std::string uuid = machine->uuid;
  hold_session(ctx, *machine);
  ctx.store.unlock();
  serve_pending_delay(ctx);
  if (!lock_store(ctx)) return false;
  machine = ctx.store.find_machine_by_uuid(uuid);
  if (!machine) {
    print_machine_not_found(uuid, "VBoxManageMisc.cpp");
    return false;
  }
  return true;
}

void hold_session(CONTEXT& ctx, MACHINE& machine) {
  if (!ctx.claimed_uuid.empty()) return;
  ctx.store.claim_session(machine);
  ctx.claimed_uuid = machine.uuid;
}

void serve_pending_delay(CONTEXT& ctx) {
  FAULT_ACTION action = ctx.pending;
  ctx.pending = FAULT_ACTION();
  if (action.kind != FAULT_ACTION::SLOW && action.kind != FAULT_ACTION::HANG) return;
  bool relock = ctx.store.locked();
  ctx.store.unlock();
  double end = mono_now() + action.seconds;
  for (double left = action.seconds; left > 0; left = end - mono_now()) {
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

bool OPTION_CURSOR::next() {
  if (next_ >= args_.size()) return false;
  name_ = args_[next_++];
  has_inline_ = false;
  size_t equals = name_.find('=');
  if (name_.size() > 2 && name_.compare(0, 2, "--") == 0 && equals != std::string::npos) {
    inline_value_ = name_.substr(equals + 1);
    name_ = name_.substr(0, equals);
    has_inline_ = true;
  }
  return true;
}

bool OPTION_CURSOR::value(std::string& out) {
  if (has_inline_) {
    out = inline_value_;
    has_inline_ = false;
    return true;
  }
  if (next_ >= args_.size()) return false;
  out = args_[next_++];
  return true;
}

bool parse_on_off(const std::string& text, bool& value) {
  if (text == "on") {
    value = true;
    return true;
  }
  if (text == "off") {
    value = false;
    return true;
  }
  return false;
}

bool parse_uint(const std::string& text, unsigned long long& value) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  value = std::strtoull(text.c_str(), &end, 0);
  return *end == '\0';
}

bool VERSION::at_least(int a, int b, int c) const {
  if (major != a) return major > a;
  if (minor != b) return minor > b;
  return build >= c;
}

VERSION current_version(const CONTEXT& ctx) { return version_of(ctx.faults.settings().version); }

VERSION version_of(const std::string& text) {
  VERSION v;
  size_t start = text.find_first_of("0123456789");
  if (start != std::string::npos)
    std::sscanf(text.c_str() + start, "%d.%d.%d", &v.major, &v.minor, &v.build);
  return v;
}
