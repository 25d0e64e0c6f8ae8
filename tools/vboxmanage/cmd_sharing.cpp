// Shared folders and bandwidth groups of the VBoxManage substitute:
// sharedfolder add/remove (permanent or transient) and bandwidthctl
// add/set/remove/list.
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "tools/vboxmanage/command_table.h"
#include "tools/vboxmanage/option_cursor.h"
#include "tools/vboxmanage/output.h"

namespace {

// bandwidthctl limits: a number with an optional unit; no unit is MiB/s.
bool parse_limit(const std::string& text, long long& bytes) {
  // The first character must be a digit because strtoll would also accept a sign or leading
  // blanks; "-5" and " 5" are refused here.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  long long number = std::strtoll(text.c_str(), &end, 10);
  // The unit is all that follows the digits, so "10MB" is refused, not read as 10M.
  std::string unit = end;
  long long factor = 0;
  // Capital letters count bytes in steps of 1024, small ones count bits in steps of 1000: one
  // kilobit is 125 bytes. So "8m" becomes 8 * 125000 = 1000000 bytes per second, and a bare "1"
  // becomes 1048576.
  if (unit.empty() || unit == "M") factor = 1024LL * 1024;
  if (unit == "K") factor = 1024;
  if (unit == "G") factor = 1024LL * 1024 * 1024;
  if (unit == "k") factor = 125;
  if (unit == "m") factor = 125000;
  if (unit == "g") factor = 125000000;
  // No valid unit has the factor 0, so 0 stands for an unknown one. bytes is left unset by a
  // refusal.
  if (!factor) return false;
  bytes = number * factor;
  return true;
}

// Shows a limit in bits with the exact bytes behind it. The division drops the fraction, so
// 1048576 bytes are 8388608 bits and print as "8 Mbps (1048576 bytes/s)". A limit of 0 means that
// the group is not limited.
std::string limit_text(long long bytes) {
  if (bytes == 0) return "none (disabled)";
  long long bits = bytes * 8;
  const char* unit = "bps";
  long long value = bits;
  if (bits >= 1000000000LL) {
    value = bits / 1000000000LL;
    unit = "Gbps";
  } else if (bits >= 1000000) {
    value = bits / 1000000;
    unit = "Mbps";
  } else if (bits >= 1000) {
    value = bits / 1000;
    unit = "kbps";
  }
  return std::to_string(value) + " " + unit + " (" + std::to_string(bytes) + " bytes/s)";
}

}  // namespace

int cmd_sharedfolder(CONTEXT& ctx) {
  if (ctx.args.size() < 2) return syntax_error(ctx, "Not enough parameters");
  // Here the sub-command comes first and the machine second, the reverse of bandwidthctl below.
  const std::string sub = ctx.args[0];
  if (sub != "add" && sub != "remove") return unknown_option(ctx, sub);
  std::string name, host_path, mount_point;
  bool have_name = false, have_path = false, readonly = false, transient = false, automount = false;
  OPTION_CURSOR cursor(ctx.args, 2);
  while (cursor.next()) {
    const std::string option = cursor.name();
    std::string value;
    if (option == "--transient" || option == "-transient") {
      transient = true;
    } else if (sub == "add" && (option == "--readonly" || option == "-readonly")) {
      readonly = true;
    } else if (sub == "add" && (option == "--automount" || option == "-automount")) {
      automount = true;
    } else if (option == "--name" || option == "-name" ||
               (sub == "add" && (option == "--hostpath" || option == "-hostpath" ||
                                 option == "--auto-mount-point"))) {
      if (!cursor.value(value)) return missing_argument(ctx, option);
      if (option == "--name" || option == "-name") {
        name = value;
        have_name = true;
      } else if (option == "--auto-mount-point") {
        mount_point = value;
      } else {
        host_path = value;
        have_path = true;
      }
    } else {
      return unknown_option(ctx, option);
    }
  }
  // Flags record that an option was given, so a missing --name is told apart from an empty one,
  // which the next check refuses with its own message.
  if (!have_name || (sub == "add" && !have_path)) return syntax_error(ctx, "Not enough parameters");
  if (name.find_first_of(" \t\n") != std::string::npos || name.empty()) {
    return syntax_error(
        ctx, "Invalid shared folder name '" + name + "': spaces and tabs are not allowed");
  }
  MACHINE* machine = lock_and_find(ctx, ctx.args[1], "VBoxManageMisc.cpp");
  if (!machine) return EXIT_API_FAILURE;
  // A transient folder belongs to a running machine, so a shared lock is asked for. A permanent
  // one changes the settings and asks for the write lock.
  if (!acquire_machine(ctx, machine, transient ? LOCK_KIND::SHARED : LOCK_KIND::WRITE))
    return EXIT_API_FAILURE;
  if (transient && machine->vm_process.pid == 0) {
    print_not_running(ctx, ctx.args[1]);
    return EXIT_API_FAILURE;
  }
  // From here on the code works on one of the two lists. The check for duplicates covers that list
  // alone, so a transient folder may have the name of a permanent one.
  std::vector<SHARED_FOLDER>& folders =
      transient ? machine->transient_folders : machine->config.folders;
  ERROR_ORIGIN origin{transient ? "ConsoleWrap" : "SessionMachine",
                      transient ? "IConsole" : "IMachine",
                      sub == "add" ? "CreateSharedFolder(Bstr(name).raw(), Bstr(hostpath).raw(), "
                                     "fWritable, fAutoMount, Bstr(pszAutoMountPoint).raw())"
                                   : "RemoveSharedFolder(Bstr(name).raw())",
                      "VBoxManageMisc.cpp",
                      1110,
                      true};
  // One search serves both commands: a match is an error for add and the entry to erase for
  // remove. The function returns right after erasing, so the shifted indexes are not used again.
  for (size_t i = 0; i < folders.size(); ++i) {
    if (folders[i].name != name) continue;
    if (sub == "add") {
      print_api_error("Shared folder named '" + name + "' already exists", VBOX_E_OBJECT_IN_USE,
                      origin);
      return EXIT_API_FAILURE;
    }
    folders.erase(folders.begin() + static_cast<long>(i));
    machine->dirty = true;
    return EXIT_OK;
  }
  if (sub == "remove") {
    print_api_error("Could not find a shared folder named '" + name + "'.", VBOX_E_OBJECT_NOT_FOUND,
                    origin);
    return EXIT_API_FAILURE;
  }
  // The path is stored absolute because a relative one would depend on the directory of whichever
  // process reads it later.
  folders.push_back({name, absolute_path(host_path), readonly, automount, mount_point});
  machine->dirty = true;
  return EXIT_OK;
}

int cmd_bandwidthctl(CONTEXT& ctx) {
  if (ctx.args.size() < 2) return syntax_error(ctx, "Not enough parameters");
  const std::string sub = ctx.args[1];
  if (sub != "add" && sub != "set" && sub != "remove" && sub != "list")
    return unknown_option(ctx, sub);
  std::string group, type, limit_arg;
  bool have_limit = false, machine_readable = false;
  OPTION_CURSOR cursor(ctx.args, 2);
  while (cursor.next()) {
    const std::string option = cursor.name();
    std::string value;
    // list takes no group name and accepts a single option, so it is handled before the options of
    // the other sub-commands.
    if (sub == "list") {
      if (option != "--machinereadable") return unknown_option(ctx, option);
      machine_readable = true;
    } else if (option == "--type" && sub == "add") {
      if (!cursor.value(type)) return missing_argument(ctx, option);
      if (type != "disk" && type != "network")
        return syntax_error(ctx, "Invalid bandwidth group type '" + type + "'");
    } else if (option == "--limit" && sub != "remove") {
      if (!cursor.value(limit_arg)) return missing_argument(ctx, option);
      have_limit = true;
    } else if (group.empty() && !option.empty() && option[0] != '-') {
      group = option;
    } else {
      return unknown_option(ctx, option);
    }
  }
  // The checks run before the machine is looked up, so a bad command line is reported without
  // taking the lock. set needs no type, since a group keeps the one it was created with.
  if (sub != "list" && group.empty())
    return syntax_error(ctx, "Bandwidth group name not specified");
  if (sub == "add" && type.empty())
    return syntax_error(ctx, "Type of the bandwidth group not specified");
  if ((sub == "add" || sub == "set") && !have_limit)
    return syntax_error(ctx, "Limit not specified");
  // For remove and list no limit can have been given, and the value stays 0 and unused. For add
  // and set, 0 is a valid limit and means none.
  long long limit = 0;
  if (have_limit && !parse_limit(limit_arg, limit)) {
    print_error("Invalid unit suffix. Valid suffixes are: k, m, g, K, M, G");
    return EXIT_API_FAILURE;
  }
  MACHINE* machine = lock_and_find(ctx, ctx.args[0], "VBoxManageBandwidthControl.cpp");
  if (!machine) return EXIT_API_FAILURE;
  if (!acquire_machine(ctx, machine, LOCK_KIND::SHARED)) return EXIT_API_FAILURE;
  std::vector<BANDWIDTH_GROUP>& groups = machine->config.bandwidth_groups;
  if (sub == "list") {
    // The index is the position in the list, counted from 0, so removing a group renumbers those
    // after it.
    int index = 0;
    for (const BANDWIDTH_GROUP& g : groups) {
      if (machine_readable) {
        // The machine-readable form gives the limit as plain bytes per second, without the
        // conversion to bits.
        std::printf("BandwidthGroup%d=%s,%s,%lld\n", index++, mr_quote(g.name).c_str(),
                    g.type.c_str(), g.limit);
      } else {
        std::printf("#%d: Name: '%s', Type: %s, Limit: %s\n", index++, g.name.c_str(),
                    g.type.c_str(), limit_text(g.limit).c_str());
      }
    }
    return EXIT_OK;
  }
  // set is not part of this refusal: the limit of an existing group may be changed while the VM
  // runs.
  if ((sub == "add" || sub == "remove") && machine->vm_process.pid != 0) {
    // Refused, though the real tool still ends with status 0 here.
    print_error(sub == "add" ? "Bandwidth groups cannot be created while the VM is running"
                             : "Bandwidth groups cannot be deleted while the VM is running");
    return EXIT_OK;
  }
  ERROR_ORIGIN origin{"BandwidthControlWrap",
                      "IBandwidthControl",
                      sub == "add"
                          ? "CreateBandwidthGroup(name.raw(), enmType, (LONG64)cMaxBytesPerSec)"
                          : "GetBandwidthGroup(name.raw(), bwGroup.asOutParam())",
                      "VBoxManageBandwidthControl.cpp",
                      110,
                      true};
  // The pointer refers into the vector and would be stale once an element is added. The add branch
  // stores a new group just when nothing was found, so it is not used after the push.
  BANDWIDTH_GROUP* found = nullptr;
  for (BANDWIDTH_GROUP& g : groups) {
    if (g.name == group) found = &g;
  }
  if (sub == "add") {
    if (found) {
      print_api_error("Bandwidth group named '" + group + "' already exists", VBOX_E_OBJECT_IN_USE,
                      origin);
      return EXIT_API_FAILURE;
    }
    // The type is stored with a capital letter, as list prints it, though the option is accepted
    // in small letters.
    groups.push_back({group, type == "network" ? "Network" : "Disk", limit});
  } else if (!found) {
    print_api_error("The bandwidth group '" + group + "' does not exist", VBOX_E_OBJECT_NOT_FOUND,
                    origin);
    return EXIT_API_FAILURE;
  } else if (sub == "set") {
    found->limit = limit;
  } else {
    // Subtracting the start of the array turns the pointer into an index, which erase needs as an
    // iterator.
    groups.erase(groups.begin() + (found - groups.data()));
  }
  // Reached after a successful add, set or remove. list and the refusals return earlier and leave
  // the machine unmarked.
  machine->dirty = true;
  return EXIT_OK;
}
