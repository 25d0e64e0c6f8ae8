// The command table of the VBoxManage substitute (see command_table.h).
#include "tools/vboxmanage/command_table.h"

namespace {

// Maps sub-command names to handlers and usage text, and runs the chosen handler. find_command
// turns an alias into the canonical name, which ctx.command must hold because dispatch_command
// searches the main table alone. An injected delay is served before the handler or inside it,
// depending on the entry, and the session and the store lock are given up after the handler
// returns. The same table supplies the usage shown with syntax errors.
struct COMMAND {
  const char* name;
  int (*handler)(CONTEXT&);
  // Takes a machine lock itself (and so serves a pending slow-down there).
  bool locks_machine;
  // Holds no final newline, since usage_text adds the line end and a blank line. Commands with
  // several forms put each on a line of its own.
  const char* usage;
};

// The order here is the order in which usage_text lists all commands. Set locks_machine only for a
// handler that goes through acquire_machine or serves the delay itself; otherwise the delay would
// run after the handler had done its work.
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

// Targets must be names from the command table. They are returned without a check and are not
// resolved a second time, so an alias of an alias would end as an invalid command in
// dispatch_command.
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

// Compares the exact name, case included, and knows no aliases. The result points into the static
// table and stays valid for the whole run; nullptr means unknown.
const COMMAND* lookup(const std::string& name) {
  for (const COMMAND& command : commands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

}  // namespace

bool find_command(const std::string& name, std::string& canonical) {
  // Aliases are tried first, so an alias wins over a command of the same name. When neither table
  // has the name, canonical is left as it was.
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
  // An index past the end gives an empty string, so a command line that is cut short yields an
  // empty action instead of an invalid access.
  auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
  if (command == "controlvm" || command == "snapshot" || command == "debugvm" ||
      command == "bandwidthctl") {
    // The machine comes first for these commands and the action second: controlvm vm1 pause gives
    // pause, which a fault rule can name as controlvm:pause.
    return arg(1);
  }
  if (command == "sharedfolder" || command == "list") return arg(0);
  if (command == "closemedium" || command == "showhdinfo") {
    std::string first = arg(0);
    // The medium type is optional, so the first argument counts only when it is one of these
    // words. closemedium dvd x.iso gives dvd, while closemedium x.iso gives an empty action and is
    // matched by the command name alone.
    if (first == "disk" || first == "dvd" || first == "floppy") return first;
  }
  return "";
}

std::string usage_text(const std::string& name) {
  std::string out = "Usage:\n\n";
  for (const COMMAND& command : commands) {
    // The name must be canonical: an alias such as -v matches no entry here and would give the
    // heading alone.
    if (name.empty() || name == command.name) {
      out += command.usage;
      out += "\n\n";
    }
  }
  return out;
}

int dispatch_command(CONTEXT& ctx) {
  const COMMAND* command = lookup(ctx.command);
  // find_command fails on such a name too, so the error comes with the usage of all commands. A
  // pending delay is not served on this path.
  if (!command) return syntax_error(ctx, "Invalid command '" + ctx.command + "'");
  // Commands that lock no machine are delayed up front. For the others the wait is left to the
  // handler, so that it happens while the machine is held and other runs can meet the held
  // session.
  if (!command->locks_machine) serve_pending_delay(ctx);
  // The status is kept aside while the steps below clean up; a failure there does not change it.
  int status = command->handler(ctx);
  // A command whose machine vanished still has its pending delay.
  serve_pending_delay(ctx);
  // Releases the session whether the handler succeeded or failed. The handler may have left the
  // store unlocked, so it is locked first, and the machine is found again by UUID because it may
  // be gone by now, in which case nothing is left to release.
  if (!ctx.claimed_uuid.empty()) {
    std::string ignored;
    if (ctx.store.lock(ignored)) {
      if (MACHINE* machine = ctx.store.find_machine_by_uuid(ctx.claimed_uuid))
        ctx.store.release_session(*machine);
    }
    ctx.claimed_uuid.clear();
  }
  // Handlers may return with the store still locked, for example after lock_and_find found no
  // machine, so the lock is given up here for all of them.
  ctx.store.unlock();
  return status;
}
