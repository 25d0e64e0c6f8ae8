// Host and installation queries of the VBoxManage substitute: list (vms,
// runningvms, hostinfo, extpacks, bridgedifs, systemproperties, hdds, dvds,
// floppies, ostypes) and --version. What they report follows the host
// personality of the fault file (version, extension pack, interfaces,
// Guest Additions image).
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tools/vboxmanage/command_table.h"
#include "tools/vboxmanage/machine_info.h"
#include "tools/vboxmanage/output.h"

namespace {

// Answers the list subcommands and the version query of VBoxManage. The text comes from the
// settings of the fault file, from the real host (processor, memory, kernel) and from the store of
// machines and media. cmd_list() checks the arguments, collects the whole answer in one string and
// writes it at the end; only the machine and media lists lock the store first. padded() aligns the
// two columns, and a label that already fills its column gets no gap.
std::string padded(const std::string& label, int width, const std::string& value) {
  std::string out = label;
  while (static_cast<int>(out.size()) < width) out += ' ';
  return out + value + "\n";
}

std::string cpu_description() {
  std::string info;
  if (!read_file("/proc/cpuinfo", info)) return "Unknown CPU";
  // The first match is enough: host_info() repeats this one description for every processor.
  size_t at = info.find("model name");
  if (at == std::string::npos) return "Unknown CPU";
  size_t colon = info.find(':', at);
  size_t end = info.find('\n', at);
  // A colon beyond the line's end belongs to a later line, so it counts as missing.
  if (colon == std::string::npos || colon > end) return "Unknown CPU";
  // The text after the colon still has its leading blank: "model name : Example 1" gives " Example
  // 1", which is trimmed below. A value of nothing but blanks counts as unknown.
  std::string name = info.substr(colon + 1, end - colon - 1);
  size_t first = name.find_first_not_of(' ');
  return first == std::string::npos ? "Unknown CPU" : name.substr(first);
}

std::string host_info(const CONTEXT& ctx) {
  // This one count of online processors fills all four count lines and sets how many Processor#
  // entries follow.
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  struct sysinfo memory;
  // Both amounts stay 0 if sysinfo fails, and the listing is still produced.
  long long total_mb = 0, free_mb = 0;
  if (::sysinfo(&memory) == 0) {
    // totalram counts units of mem_unit bytes, so it is multiplied before the division: 4194304
    // units of 4096 bytes are 16384 MB. The cast makes the product 64 bits wide even where long is
    // shorter.
    total_mb = static_cast<long long>(memory.totalram) * memory.mem_unit / (1024 * 1024);
    free_mb = static_cast<long long>(memory.freeram) * memory.mem_unit / (1024 * 1024);
  }
  struct utsname host;
  std::string release = ::uname(&host) == 0 ? host.release : "unknown";
  std::string n = std::to_string(cpus);
  std::string out = tr("Host Information:") + "\n\n";
  out += "Host time: " + iso_time(wall_now()) + "\n";
  out += tr("Processor online count:") + " " + n + "\n";
  out += tr("Processor count:") + " " + n + "\n";
  out += "Processor online core count: " + n + "\n";
  out += "Processor core count: " + n + "\n";
  // Disabled in the firmware or missing, the processor reports none.
  const std::string& hwvirt = ctx.faults.settings().hwvirt;
  out += std::string("Processor supports HW virtualization: ") +
         (hwvirt == "ok" || hwvirt == "kvm" ? "yes" : "no") + "\n";
  out += "Processor supports PAE: yes\n";
  out += "Processor supports long mode: yes\n";
  out += "Processor supports nested paging: yes\n";
  out += "Processor supports unrestricted guest: yes\n";
  out += "Processor supports nested HW virtualization: yes\n";
  out += "Processor supports virt. vmsave/vmload: yes\n";
  std::string description = cpu_description();
  for (long i = 0; i < cpus; ++i) {
    out += "Processor#" + std::to_string(i) + " speed: unknown\n";
    out += "Processor#" + std::to_string(i) + " description: " + description + "\n";
  }
  out += "Memory size: " + std::to_string(total_mb) + " MByte\n";
  out += "Memory available: " + std::to_string(free_mb) + " MByte\n";
  out += "Operating system: Linux\n";
  out += "Operating system version: " + release + "\n";
  return out;
}

std::string extension_pack_name(const CONTEXT& ctx) {
  // The "vnc" setting overrides the pack name that the host personality would give.
  if (ctx.faults.settings().extpack == "vnc") return "VNC";
  return host_personality(ctx).extension_pack;
}

// Whether the installed pack carries the remote desktop server: "present"
// is the pack the release ships.
bool extension_pack_has_vrde(const CONTEXT& ctx) {
  const std::string& mode = ctx.faults.settings().extpack;
  // These two modes have the server whatever the release; "present" depends on the personality,
  // and every other mode, "absent" included, gives false.
  if (mode == "vrde" || mode == "vnc") return true;
  return mode == "present" && host_personality(ctx).pack_has_vrde;
}

std::string extension_packs(const CONTEXT& ctx) {
  const std::string& mode = ctx.faults.settings().extpack;
  if (mode == "absent") return "Extension Packs: 0\n";
  if (mode == "vnc") {
    // The VNC pack (6.1.8's, as a host lists it).
    return "Extension Packs: 1\nPack no. 0:   VNC\nVersion:      6.1.8\nRevision:     137981\n"
           "Edition:\nDescription:  VNC plugin module\nVRDE Module:  VBoxVNC\nUsable:       "
           "true\nWhy unusable:\n";
  }
  const HOST_PERSONALITY& host = host_personality(ctx);
  std::string version = VBOX_VERSION::of(ctx.faults.settings().version).text();
  const std::string& text = ctx.faults.settings().version;
  // The revision is whatever follows the last 'r' of the configured version: "7.0.10r123" gives
  // "123", and a text without an 'r' gives "0".
  size_t r = text.rfind('r');
  std::string revision = r == std::string::npos ? "0" : text.substr(r + 1);
  bool vrde = extension_pack_has_vrde(ctx);
  bool later = host.pack_short_description;
  std::string out = "Extension Packs: 1\n";
  out += "Pack no. 0:   " + extension_pack_name(ctx) + "\n";
  out += "Version:        " + version + "\n";
  out += "Revision:       " + revision + "\n";
  out += "Edition:        \n";
  // The two wordings react differently to a missing remote desktop server: the short one shrinks
  // to PXE ROM alone, while the long one loses only its RDP item.
  if (later) {
    out +=
        std::string("Description:    Oracle Cloud Infrastructure integration, ") +
        (vrde ? "VirtualBox RDP, PXE ROM, Disk Encryption, full VM encryption.\n" : "PXE ROM.\n");
  } else {
    out += std::string(
               "Description:    Oracle Cloud Infrastructure integration, USB 2.0 and USB 3.0 Host "
               "Controller, Host Webcam, ") +
           (vrde ? "VirtualBox RDP, " : "") + "PXE ROM, Disk Encryption, NVMe.\n";
  }
  out += std::string("VRDE Module:    ") + (vrde ? "VBoxVRDP" : "") + "\n";
  // Some personalities have no such line at all. Where it exists, its value is empty only for a
  // pack with the short description and no remote desktop server.
  if (host.pack_crypto_module)
    out += std::string("Crypto Module:  ") + (vrde || !later ? "VBoxPuelCrypto" : "") + "\n";
  out += "Usable:         true\n";
  out += "Why unusable:   \n";
  return out;
}

std::string bridged_interfaces(const CONTEXT& ctx) {
  std::string out;
  int index = 0;
  for (const std::string& name : ctx.faults.settings().bridged_interfaces) {
    char mac[32];
    // Numbering starts at 2, so the first interface has 02 as the last byte of its hardware
    // address and 2 as the last part of its IP address. The mask keeps the byte to two hex digits.
    std::snprintf(mac, sizeof mac, "02:42:ac:11:00:%02x", (index + 2) & 0xff);
    out += padded("Name:", 17, name);
    // Position 15 is where the last two digits of the 17-character hardware address start, so both
    // identifiers end alike: 03 for the second interface.
    out += padded("GUID:", 17, "30687465-0000-4000-8000-0242ac1100" + std::string(mac + 15, 2));
    out += padded("DHCP:", 17, "Disabled");
    out += padded("IPAddress:", 17, "172.17.0." + std::to_string(index + 2));
    out += padded("NetworkMask:", 17, "255.255.0.0");
    out += padded("IPV6Address:", 17, "");
    // This label is longer than the 17-column field, so padded() would put the value right against
    // the colon; the blank is written by hand.
    out += "IPV6NetworkMaskPrefixLength: 0\n";
    out += padded("HardwareAddress:", 17, mac);
    out += padded("MediumType:", 17, "Ethernet");
    out += padded("Wireless:", 17, "No");
    out += padded("Status:", 17, "Up");
    out += padded("VBoxNetworkName:", 17, "HostInterfaceNetworking-" + name);
    out += "\n";
    ++index;
  }
  return out;
}

std::string system_properties(const CONTEXT& ctx) {
  VBOX_VERSION v = VBOX_VERSION::of(ctx.faults.settings().version);
  const char* home = std::getenv("HOME");
  std::string out;
  // Only major and minor count here: version 7.0.10 is reported as 7_0.
  out += padded("API version:", 33, std::to_string(v.major) + "_" + std::to_string(v.minor));
  out += padded("Minimum guest RAM size:", 33, "4 Megabytes");
  out += padded("Maximum guest RAM size:", 33, "2097152 Megabytes");
  out += padded("Minimum video RAM size:", 33, "0 Megabytes");
  out += padded("Maximum video RAM size:", 33, "256 Megabytes");
  out += padded("Maximum guest CPU count:", 33, "64");
  // HOME may be unset, and a std::string must not be built from a null pointer, hence the
  // fallback.
  out +=
      padded("Default machine folder:", 33, std::string(home ? home : "/tmp") + "/VirtualBox VMs");
  out += padded("VRDE auth library:", 33, "VBoxAuth");
  out += padded("Webservice auth. library:", 33, "VBoxAuth");
  // The name appears only if a pack is installed and carries the server; otherwise the line stays
  // with an empty value.
  out += padded("Remote desktop ExtPack:", 33,
                ctx.faults.settings().extpack != "absent" && extension_pack_has_vrde(ctx)
                    ? extension_pack_name(ctx)
                    : "");
  out += padded("Log history count:", 33, "3");
  out += padded("Default frontend:", 33, "");
  out += padded("Default audio driver:", 33, "Pulse");
  out += padded("Autostart database path:", 33, "");
  out += padded(tr("Default Guest Additions ISO:"), 33, ctx.faults.settings().guest_additions);
  out += padded("Logging Level:", 33, "all");
  out += padded("Proxy Mode:", 33, "System");
  out += padded("Proxy URL:", 33, "");
  return out;
}

std::string media_list(const CONTEXT& ctx, const std::string& type) {
  std::string out;
  for (const MEDIUM& medium : ctx.store.media()) {
    if (medium.type != type) continue;
    out += padded("UUID:", 16, medium.uuid);
    out += padded("Parent UUID:", 16, "base");
    // The state is looked up at each listing, so a medium whose file has been deleted since shows
    // as inaccessible.
    out += padded("State:", 16, path_exists(medium.location) ? "created" : "inaccessible");
    out += padded("Type:", 16, type == "dvd" ? "readonly" : "normal (base)");
    out += padded("Location:", 16, medium.location);
    out += padded("Storage format:", 16, type == "disk" ? "VDI" : "RAW");
    out += padded("Capacity:", 16, "0 MBytes");
    out += padded("Encryption:", 16, "disabled");
    out += "\n";
  }
  return out;
}

}  // namespace

int cmd_list(CONTEXT& ctx) {
  std::string what;
  for (const std::string& arg : ctx.args) {
    // These switches are accepted anywhere among the arguments and change nothing in the output.
    if (arg == "--long" || arg == "-l" || arg == "--sorted" || arg == "-s") continue;
    // A second word is refused as well as an unknown switch: "list vms hdds" fails at hdds. The
    // test for an empty argument protects the look at its first character.
    if (!what.empty() || (!arg.empty() && arg[0] == '-')) return unknown_option(ctx, arg);
    what = arg;
  }
  static const char* const known[] = {"vms",        "runningvms",       "hostinfo", "extpacks",
                                      "bridgedifs", "systemproperties", "hdds",     "dvds",
                                      "floppies",   "ostypes"};
  bool valid = false;
  for (const char* name : known) valid = valid || what == name;
  // The empty case has to come before the test of valid, because an empty word is not a known name
  // either and would get the wrong message.
  if (what.empty()) return syntax_error(ctx, "Missing subcommand for \"list\" command.");
  if (!valid) return syntax_error(ctx, "Unknown subcommand \"" + what + "\" for \"list\" command.");
  std::string out;
  if (what == "hostinfo") {
    out = host_info(ctx);
  } else if (what == "extpacks") {
    out = extension_packs(ctx);
  } else if (what == "bridgedifs") {
    out = bridged_interfaces(ctx);
  } else if (what == "systemproperties") {
    out = system_properties(ctx);
  } else if (what == "ostypes") {
    for (const char* id : {"Other", "Other_64", "Linux26", "Linux26_64", "Ubuntu", "Ubuntu_64",
                           "Debian", "Debian_64"}) {
      out += padded("ID:", 13, id) + padded("Description:", 13, ostype_description(id)) + "\n";
    }
  } else {
    // The remaining subcommands read the store, so the lock must be held first; without it the
    // command fails before printing any list.
    if (!lock_store(ctx)) return EXIT_API_FAILURE;
    if (what == "hdds" || what == "dvds" || what == "floppies") {
      out = media_list(ctx, what == "hdds" ? "disk" : what == "dvds" ? "dvd" : "floppy");
    } else {
      for (const MACHINE& machine : ctx.store.machines()) {
        // A pid of 0 marks a machine without a running process; "vms" lists it all the same.
        if (what == "runningvms" && machine.vm_process.pid == 0) continue;
        // An inaccessible machine keeps its UUID in the list, but a fixed text stands in for its
        // name.
        out += "\"" + (machine.accessible ? machine.config.name : std::string("<inaccessible>")) +
               "\" {" + machine.uuid + "}\n";
      }
    }
  }
  // The answer goes out only here, after the checks, so a refused subcommand leaves no partial
  // list behind.
  std::fwrite(out.data(), 1, out.size(), stdout);
  return EXIT_OK;
}

int cmd_version(CONTEXT& ctx) {
  // The configured text is printed as it stands, with any revision suffix; extension_packs() takes
  // its revision from the same setting.
  std::printf("%s\n", ctx.faults.settings().version.c_str());
  return EXIT_OK;
}
