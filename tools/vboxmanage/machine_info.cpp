// Machine settings knowledge and showvminfo's output (see machine_info.h).
//
// The machine-readable form follows the real tool's rules: keys of modifyvm
// parameters in lower case, other keys in CamelCase, strings quoted with '"'
// and '\' escaped, numbers unquoted for the keys that the real tool prints
// unquoted, newlines inside a value printed raw.
#include "tools/vboxmanage/machine_info.h"

#include <cctype>
#include <cstdio>

#include "tools/vboxmanage/output.h"

namespace {

// Turns a stored machine into the text of showvminfo, either as key=value lines for programs or as
// labelled rows for people. machine_readable_info writes the lines in a fixed order and hands the
// storage, network and snapshot parts to helpers that return or append text. Most settings are
// read through machine_setting, which supplies the value from the defaults table when the machine
// has none of its own. The release's personality adds lines to the machine-readable form only. The
// machine and the store are read and not changed.
struct OSTYPE {
  const char* id;
  const char* description;
};

// Searched from the top by exact, case-sensitive id. An id that is missing here still works: both
// output forms then print the id itself.
const OSTYPE ostypes[] = {
    {"Other", "Other/Unknown"},
    {"Other_64", "Other/Unknown (64-bit)"},
    {"Linux", "Other Linux (32-bit)"},
    {"Linux_64", "Other Linux (64-bit)"},
    {"Linux22", "Linux 2.2 (32-bit)"},
    {"Linux24", "Linux 2.4 (32-bit)"},
    {"Linux24_64", "Linux 2.4 (64-bit)"},
    {"Linux26", "Linux 2.6 / 3.x / 4.x / 5.x (32-bit)"},
    {"Linux26_64", "Linux 2.6 / 3.x / 4.x / 5.x (64-bit)"},
    {"ArchLinux", "Arch Linux (32-bit)"},
    {"ArchLinux_64", "Arch Linux (64-bit)"},
    {"Debian", "Debian (32-bit)"},
    {"Debian_64", "Debian (64-bit)"},
    {"Debian10", "Debian 10 Buster (32-bit)"},
    {"Debian10_64", "Debian 10 Buster (64-bit)"},
    {"Debian11_64", "Debian 11 Bullseye (64-bit)"},
    {"Debian12_64", "Debian 12 Bookworm (64-bit)"},
    {"Fedora", "Fedora (32-bit)"},
    {"Fedora_64", "Fedora (64-bit)"},
    {"Gentoo", "Gentoo (32-bit)"},
    {"Gentoo_64", "Gentoo (64-bit)"},
    {"Oracle", "Oracle Linux (32-bit)"},
    {"Oracle_64", "Oracle Linux (64-bit)"},
    {"RedHat", "Red Hat (32-bit)"},
    {"RedHat_64", "Red Hat (64-bit)"},
    {"OpenSUSE", "openSUSE (32-bit)"},
    {"OpenSUSE_64", "openSUSE (64-bit)"},
    {"Ubuntu", "Ubuntu (32-bit)"},
    {"Ubuntu_64", "Ubuntu (64-bit)"},
    {"Ubuntu20_LTS_64", "Ubuntu 20.04 LTS (Focal Fossa) (64-bit)"},
    {"Ubuntu22_LTS_64", "Ubuntu 22.04 LTS (Jammy Jellyfish) (64-bit)"},
    {"FreeBSD", "FreeBSD (32-bit)"},
    {"FreeBSD_64", "FreeBSD (64-bit)"},
    {"Solaris", "Oracle Solaris 10 5/09 and earlier (32-bit)"},
    {"Solaris_64", "Oracle Solaris 10 5/09 and earlier (64-bit)"},
    {"WindowsXP", "Windows XP (32-bit)"},
    {"WindowsXP_64", "Windows XP (64-bit)"},
    {"Windows7", "Windows 7 (32-bit)"},
    {"Windows7_64", "Windows 7 (64-bit)"},
    {"Windows10", "Windows 10 (32-bit)"},
    {"Windows10_64", "Windows 10 (64-bit)"},
    {"Windows11_64", "Windows 11 (64-bit)"},
    {"DOS", "DOS"},
};

struct DEFAULT_SETTING {
  const char* key;
  const char* value;
};

// Values are text even for numbers; the caller picks line or number_line to decide on the quotes.
// The keys are the names settings are stored under, which can differ from the printed ones:
// usbehci is printed as ehci. Of the network adapters only nic1 is here; setting_default answers
// for the others.
const DEFAULT_SETTING defaults[] = {
    {"memory", "128"},
    {"vram", "8"},
    {"cpus", "1"},
    {"cpuexecutioncap", "100"},
    {"acpi", "on"},
    {"ioapic", "on"},
    {"pae", "on"},
    {"hpet", "off"},
    {"hwvirtex", "on"},
    {"nestedpaging", "on"},
    {"largepages", "off"},
    {"vtxvpid", "on"},
    {"vtxux", "on"},
    {"nested-hw-virt", "off"},
    {"rtcuseutc", "off"},
    {"paravirtprovider", "default"},
    {"graphicscontroller", "vboxvga"},
    {"firmware", "BIOS"},
    {"chipset", "piix3"},
    {"boot1", "floppy"},
    {"boot2", "dvd"},
    {"boot3", "disk"},
    {"boot4", "none"},
    {"nic1", "nat"},
    {"usb", "off"},
    {"usbehci", "off"},
    {"usbxhci", "off"},
    {"audio", "pulse"},
    {"audioin", "off"},
    {"audioout", "off"},
    {"clipboard", "disabled"},
    {"draganddrop", "disabled"},
    {"vrde", "off"},
    {"vrdeauthtype", "null"},
    {"vrdemulticon", "off"},
    {"vrdereusecon", "off"},
    {"vrdevideochannel", "off"},
    {"uart1", "off"},
    {"uart2", "off"},
    {"uart3", "off"},
    {"uart4", "off"},
    {"lpt1", "off"},
    {"lpt2", "off"},
    {"pagefusion", "off"},
    {"cpuhotplug", "off"},
};

// An IDE channel and a floppy port take two devices each, so an IDE controller with two ports has
// the slots 0-0, 0-1, 1-0 and 1-1.
int devices_per_port(const std::string& bus) { return bus == "ide" || bus == "floppy" ? 2 : 1; }

// Quotes the value but not the key. A key that contains a user-chosen name, such as a
// controller's, has to be quoted by the caller.
std::string line(const std::string& key, const std::string& value) {
  return key + "=" + mr_quote(value) + "\n";
}
// Prints the value as it stands, without checking that it is a number.
std::string number_line(const std::string& key, const std::string& value) {
  return key + "=" + value + "\n";
}

// Derives the address from the machine's UUID, so it stays the same from call to call without
// being stored. A UUID starting "1a2b" gives adapter 1 the address 0800271A2B46: the fixed prefix,
// the first four hex digits, then a byte that depends on the adapter.
std::string mac_address(const MACHINE& machine, int nic) {
  std::string hex;
  for (char c : machine.uuid) {
    if (c != '-') hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  char tail[8];
  // Adapter 1 gives 17 + 53 = 70, or 46 in hex, and adapter 8 gives 189, or BD, so the eight
  // adapters of one machine get different last bytes.
  std::snprintf(tail, sizeof tail, "%02X", (nic * 17 + 0x35) & 0xff);
  return "080027" + hex.substr(0, 4) + tail;
}

// An unknown UUID gives an empty string, which the callers print as an empty location instead of
// failing.
std::string medium_location(const STATE_STORE& store, const std::string& uuid) {
  for (const MEDIUM& medium : store.media()) {
    if (medium.uuid == uuid) return medium.location;
  }
  return "";
}

// Goes over the controllers twice, because the output lists the properties of all controllers
// before the first slot.
std::string storage_lines(const STATE_STORE& store, const MACHINE& machine) {
  std::string out;
  int index = 0;
  for (const STORAGE_CONTROLLER& c : machine.config.controllers) {
    // The number in the key is the controller's place in the configuration, counted from 0.
    std::string n = std::to_string(index++);
    out += line("storagecontrollername" + n, c.name);
    out += line("storagecontrollertype" + n, c.type);
    out += line("storagecontrollerinstance" + n, "0");
    // The most ports this kind of bus can have, apart from the number in use printed below it. A
    // bus not named here gets 255.
    int max_ports = c.bus == "ide"      ? 2
                    : c.bus == "floppy" ? 1
                    : c.bus == "sata"   ? 30
                    : c.bus == "scsi"   ? 16
                                        : 255;
    out += line("storagecontrollermaxportcount" + n, std::to_string(max_ports));
    out += line("storagecontrollerportcount" + n, std::to_string(c.port_count));
    out += line("storagecontrollerbootable" + n, c.bootable ? "on" : "off");
  }
  for (const STORAGE_CONTROLLER& c : machine.config.controllers) {
    // Walks the slots, not the attachments, so that free slots are reported too. An attachment at
    // a port beyond port_count is therefore not printed.
    for (int port = 0; port < c.port_count; ++port) {
      for (int device = 0; device < devices_per_port(c.bus); ++device) {
        const ATTACHMENT* found = nullptr;
        for (const ATTACHMENT& a : machine.config.attachments) {
          // Attachments refer to their controller by name. If two claimed the same slot, the later
          // one would be shown.
          if (a.controller == c.name && a.port == port && a.device == device) found = &a;
        }
        std::string key = c.name + "-" + std::to_string(port) + "-" + std::to_string(device);
        if (!found) {
          out += mr_quote(key) + "=\"none\"\n";
          continue;
        }
        // A drive is attached but holds no medium, which differs from "none", where the slot has
        // no device. Neither case gets the UUID line that follows.
        if (found->medium.empty()) {
          out += mr_quote(key) + "=\"emptydrive\"\n";
          continue;
        }
        out += mr_quote(key) + "=" + mr_quote(medium_location(store, found->medium)) + "\n";
        out +=
            mr_quote(c.name + "-ImageUUID-" + std::to_string(port) + "-" + std::to_string(device)) +
            "=" + mr_quote(found->medium) + "\n";
        if (found->type == "dvddrive") {
          out += mr_quote(c.name + "-IsEjected-" + std::to_string(port) + "-" +
                          std::to_string(device)) +
                 "=\"off\"\n";
        }
      }
    }
  }
  return out;
}

// For an adapter in use, the lines that belong to its mode come before the nicN line itself; an
// unused one prints nicN="none" and nothing else.
std::string nic_lines(const MACHINE& machine) {
  const MACHINE_CONFIG& config = machine.config;
  std::string out;
  for (int nic = 1; nic <= 8; ++nic) {
    std::string n = std::to_string(nic);
    // Goes through the defaults, so a machine without network settings shows adapter 1 as nat and
    // the other seven as none.
    std::string mode = machine_setting(config, "nic" + n);
    if (mode == "none") {
      out += line("nic" + n, "none");
      continue;
    }
    if (mode == "nat") out += line("natnet" + n, config.setting("natnet" + n, "nat"));
    if (mode == "bridged")
      out += line("bridgeadapter" + n, config.setting("bridgeadapter" + n, ""));
    if (mode == "intnet") out += line("intnet" + n, config.setting("intnet" + n, "intnet"));
    if (mode == "hostonly")
      out += line("hostonlyadapter" + n, config.setting("hostonlyadapter" + n, ""));
    // An address set in the configuration wins over the derived one.
    out += line("macaddress" + n, config.setting("macaddress" + n, mac_address(machine, nic)));
    out += line("cableconnected" + n, config.setting("cableconnected" + n, "on"));
    // The setting is stored in lower case, but this one mode is printed with a capital.
    out += line("nic" + n, mode == "generic" ? "Generic" : mode);
    out += line("nictype" + n, config.setting("nictype" + n, "82540EM"));
    out += line("nicspeed" + n, config.setting("nicspeed" + n, "0"));
    if (mode == "nat") {
      // These keys carry no adapter number, so they repeat for every adapter in NAT mode.
      out += line("mtu", "0");
      out += line("sockSnd", "64");
      out += line("sockRcv", "64");
      out += line("tcpWndSnd", "64");
      out += line("tcpWndRcv", "64");
      // Counts only this adapter's rules and starts again at 0 for the next one.
      int index = 0;
      for (const PORT_FORWARD& p : config.port_forwards) {
        if (p.nic != nic) continue;
        // All six fields are joined even when some are empty, so the commas keep their places: a
        // rule "ssh" from host port 2222 to guest port 22 without addresses reads
        // "ssh,tcp,,2222,,22".
        out += "Forwarding(" + std::to_string(index++) + ")=" +
               mr_quote(p.name + "," + p.proto + "," + p.host_ip + "," + p.host_port + "," +
                        p.guest_ip + "," + p.guest_port) +
               "\n";
      }
    }
  }
  return out;
}

// Writes the snapshots below one parent, each followed by its own descendants before its next
// sibling. The key suffix spells the path: the first root has none, its first child is "-1", and
// that child's second child is "-1-2". An empty parent stands for the root level, so every
// snapshot needs a UUID that is not empty, or the recursion would start over at the root.
void snapshot_tree(const MACHINE& machine, const std::string& parent, const std::string& parent_key,
                   std::string& out) {
  int child = 0;
  for (const SNAPSHOT& s : machine.snapshots) {
    if (s.parent != parent) continue;
    // Numbers the siblings in the order in which the machine lists them, starting from 1.
    ++child;
    std::string key;
    if (!parent.empty()) {
      key = parent_key + "-" + std::to_string(child);
    } else if (child > 1) {
      key = "-" + std::to_string(child);
    }
    out += line("SnapshotName" + key, s.name);
    out += line("SnapshotUUID" + key, s.uuid);
    if (!s.description.empty()) out += line("SnapshotDescription" + key, s.description);
    // These lines come right after the current snapshot's own lines, not at the end. The node line
    // holds the key of its name, such as "SnapshotName-1-2", so a reader can find it in the tree.
    if (s.uuid == machine.current_snapshot) {
      out += line("CurrentSnapshotName", s.name);
      out += line("CurrentSnapshotUUID", s.uuid);
      out += line("CurrentSnapshotNode", "SnapshotName" + key);
    }
    snapshot_tree(machine, s.uuid, key, out);
  }
}

// A paused machine counts as running here, which keeps its remote desktop port and client lines in
// the output. Passing states such as "saving" do not count.
bool running_state(const std::string& state) { return state == "running" || state == "paused"; }

}  // namespace

// Returns a pointer into the static table, or null for an unknown id, which callers must test
// before use.
const char* ostype_description(const std::string& id) {
  for (const OSTYPE& type : ostypes) {
    if (id == type.id) return type.description;
  }
  return nullptr;
}

// Goes by the id's spelling and not by the table, so it also answers for ids without a
// description.
bool ostype_is_64bit(const std::string& id) { return id.find("_64") != std::string::npos; }

std::string setting_default(const std::string& key) {
  for (const DEFAULT_SETTING& entry : defaults) {
    if (key == entry.key) return entry.value;
  }
  // Comes after the table, so nic1 stays "nat" while nic2 to nic8 give "none". The length test
  // keeps out longer keys such as "nictype1" and protects the read of key[3].
  if (key.compare(0, 3, "nic") == 0 && key.size() == 4 &&
      std::isdigit(static_cast<unsigned char>(key[3])))
    return "none";
  // An empty result means that no default is known, not that the setting is off.
  return "";
}

// Use this for keys in the defaults table. Keys whose default depends on the place, such as
// "groups" or "macaddress1", are read with config.setting and a fallback given there.
std::string machine_setting(const MACHINE_CONFIG& config, const std::string& key) {
  return config.setting(key, setting_default(key));
}

// Starts at the root level, with no parent and no key suffix. A machine without snapshots gives an
// empty string.
std::string machine_readable_snapshots(const MACHINE& machine) {
  std::string out;
  snapshot_tree(machine, "", "", out);
  return out;
}

std::string machine_readable_info(const STATE_STORE& store, const MACHINE& machine,
                                  const HOST_PERSONALITY& release) {
  const MACHINE_CONFIG& c = machine.config;
  auto s = [&](const std::string& key) { return machine_setting(c, key); };
  const char* description = ostype_description(c.ostype);
  std::string out;
  out += line("name", c.name);
  // Older releases do not print these keys, so both lines depend on the version being played.
  if (release.machine_readable_encryption) out += line("encryption", "disabled");
  if (release.machine_readable_platform) out += line("platformArchitecture", "x86");
  out += line("groups", c.setting("groups", "/"));
  // Prints the description and not the id: "Debian_64" appears as "Debian (64-bit)".
  out += line("ostype", description ? description : c.ostype);
  out += line("UUID", machine.uuid);
  out += line("CfgFile", machine.settings_file);
  out += line("SnapFldr", machine.folder() + "/Snapshots");
  out += line("LogFldr", machine.log_folder());
  out += line("hardwareuuid", machine.uuid);
  out += number_line("memory", s("memory"));
  out += line("pagefusion", s("pagefusion"));
  out += number_line("vram", s("vram"));
  out += number_line("cpuexecutioncap", s("cpuexecutioncap"));
  out += line("hpet", s("hpet"));
  out += line("cpu-profile", "host");
  out += line("chipset", s("chipset"));
  out += line("firmware", s("firmware"));
  out += number_line("cpus", s("cpus"));
  out += line("pae", s("pae"));
  out += line("longmode", ostype_is_64bit(c.ostype) ? "on" : "off");
  out += line("triplefaultreset", "off");
  out += line("apic", "on");
  out += line("x2apic", "on");
  out += line("nested-hw-virt", s("nested-hw-virt"));
  out += number_line("cpuid-portability-level", "0");
  out += line("bootmenu", "messageandmenu");
  for (int i = 1; i <= 4; ++i)
    out += line("boot" + std::to_string(i), s("boot" + std::to_string(i)));
  out += line("acpi", s("acpi"));
  out += line("ioapic", s("ioapic"));
  out += line("biosapic", "apic");
  out += number_line("biossystemtimeoffset", "0");
  out += line("rtcuseutc", s("rtcuseutc"));
  out += line("hwvirtex", s("hwvirtex"));
  out += line("nestedpaging", s("nestedpaging"));
  out += line("largepages", s("largepages"));
  out += line("vtxvpid", s("vtxvpid"));
  out += line("vtxux", s("vtxux"));
  out += line("paravirtprovider", s("paravirtprovider"));
  out += line("effparavirtprovider", "kvm");
  out += line("VMState", machine.state);
  out += line("VMStateChangeTime", iso_time(machine.state_time));
  out += line("graphicscontroller", s("graphicscontroller"));
  out += number_line("monitorcount", "1");
  out += line("accelerate3d", "off");
  out += line("accelerate2dvideo", "off");
  out += line("teleporterenabled", "off");
  out += line("teleporterport", "0");
  out += line("tracing-enabled", "off");
  out += line("autostart-enabled", "off");
  out += storage_lines(store, machine);
  out += nic_lines(machine);
  out += line("hidpointing", "ps2mouse");
  out += line("hidkeyboard", "ps2kbd");
  for (int i = 1; i <= 4; ++i)
    out += line("uart" + std::to_string(i), s("uart" + std::to_string(i)));
  for (int i = 1; i <= 2; ++i) out += line("lpt" + std::to_string(i), s("lpt" + std::to_string(i)));
  out += line("audio", s("audio"));
  out += line("audio_out", s("audioout"));
  out += line("audio_in", s("audioin"));
  out += line("clipboard", s("clipboard"));
  out += line("draganddrop", s("draganddrop"));
  // The session line appears only while a process is recorded for the machine; a pid of 0 means
  // there is none.
  if (machine.vm_process.pid != 0) out += line("SessionName", "headless");
  out += line("vrde", s("vrde"));
  if (s("vrde") == "on") {
    std::string ports = c.setting("vrdeport", "3389");
    // vrdeport is the port in use and vrdeports the configured one. With the default, a running
    // machine prints vrdeport=3389 and a stopped one vrdeport=-1, while vrdeports is "3389" in
    // both cases.
    out += number_line("vrdeport", running_state(machine.state) ? ports : "-1");
    out += line("vrdeports", ports);
    out += line("vrdeaddress", c.setting("vrdeaddress", "0.0.0.0"));
    out += line("vrdeauthtype", s("vrdeauthtype"));
    out += line("vrdemulticon", s("vrdemulticon"));
    out += line("vrdereusecon", s("vrdereusecon"));
    out += line("vrdevideochannel", s("vrdevideochannel"));
    out += "vrdeproperty[TCP/Ports]=" + mr_quote(ports) + "\n";
    if (c.settings.count("vrdeaddress")) {
      out += "vrdeproperty[TCP/Address]=" + mr_quote(c.setting("vrdeaddress", "")) + "\n";
    } else {
      out += "vrdeproperty[TCP/Address]=<not set>\n";
    }
  }
  out += line("usb", s("usb"));
  out += line("ehci", s("usbehci"));
  out += line("xhci", s("usbxhci"));
  if (!c.description.empty()) out += line("description", c.description);
  int group = 0;
  for (const BANDWIDTH_GROUP& g : c.bandwidth_groups) {
    // Only the name is quoted, not the type and limit, so line cannot be used. Groups count from
    // 0, whereas the shared folders below count from 1.
    out += "BandwidthGroup" + std::to_string(group++) + "=" + mr_quote(g.name) + "," + g.type +
           "," + std::to_string(g.limit) + "\n";
  }
  int folder = 0;
  for (const SHARED_FOLDER& f : c.folders) {
    std::string n = std::to_string(++folder);
    out += line("SharedFolderNameMachineMapping" + n, f.name);
    out += line("SharedFolderPathMachineMapping" + n, f.host_path);
  }
  // Transient folders belong to the machine and not to its configuration, and they have their own
  // numbering, again from 1.
  folder = 0;
  for (const SHARED_FOLDER& f : machine.transient_folders) {
    std::string n = std::to_string(++folder);
    out += line("SharedFolderNameTransientMapping" + n, f.name);
    out += line("SharedFolderPathTransientMapping" + n, f.host_path);
  }
  if (running_state(machine.state)) {
    out += line("VRDEActiveConnection", "off");
    out += number_line("VRDEClients", "0");
  }
  out += number_line("GuestMemoryBalloon", "0");
  out += machine_readable_snapshots(machine);
  return out;
}

// Takes no personality, so the text is the same for every release. Only the labels passed through
// tr can be translated.
std::string human_info(const STATE_STORE& store, const MACHINE& machine) {
  const MACHINE_CONFIG& c = machine.config;
  auto row = [](const std::string& label, const std::string& value) {
    char buffer[64];
    // Pads the label and its colon to 29 characters so that the values line up: "Name:" gets 24
    // spaces. The width counts bytes, so a translated label with multibyte letters gets less
    // padding on the screen.
    std::snprintf(buffer, sizeof buffer, "%-29s", (label + ":").c_str());
    return std::string(buffer) + value + "\n";
  };
  const char* description = ostype_description(c.ostype);
  std::string out;
  out += row(tr("Name"), c.name);
  out += row("Encryption", "disabled");
  out += row("Groups", c.setting("groups", "/"));
  out += row("Guest OS", description ? description : c.ostype);
  out += row("UUID", machine.uuid);
  out += row("Config file", machine.settings_file);
  out += row("Snapshot folder", machine.folder() + "/Snapshots");
  out += row("Log folder", machine.log_folder());
  out += row(tr("Memory size"), machine_setting(c, "memory") + "MB");
  out += row("Number of CPUs", machine_setting(c, "cpus"));
  static const struct {
    const char* state;
    const char* text;
  } names[] = {{"poweroff", "powered off"},
               {"running", "running"},
               {"paused", "paused"},
               {"saved", "saved"},
               {"aborted", "aborted"},
               {"gurumeditation", "guru meditation"},
               {"aborted-saved", "aborted-saved"},
               {"saving", "saving"},
               {"onlinesnapshotting", "online snapshotting"},
               {"livesnapshotting", "live snapshotting"}};
  std::string state = machine.state;
  // A state missing from the list is printed as it is. The loop runs on after a match, so a new
  // text must not equal the state of a later entry, or it would be replaced again.
  for (const auto& name : names) {
    if (state == name.state) state = name.text;
  }
  out += row(tr("State"), state + " (since " + iso_time(machine.state_time) + ")");
  for (const STORAGE_CONTROLLER& ctl : c.controllers) {
    out += row("Storage Controller", ctl.name + " (" + ctl.type + ")");
  }
  // Lists attachments in stored order and, unlike the machine-readable form, says nothing of free
  // slots. An empty drive reads like "IDE (1, 0): Empty".
  for (const ATTACHMENT& a : c.attachments) {
    std::string location =
        a.medium.empty() ? "Empty" : medium_location(store, a.medium) + " (UUID: " + a.medium + ")";
    out += a.controller + " (" + std::to_string(a.port) + ", " + std::to_string(a.device) +
           "): " + location + "\n";
  }
  if (!c.description.empty()) out += "Description:\n" + c.description + "\n";
  return out;
}
