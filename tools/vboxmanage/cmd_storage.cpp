// Storage and media commands of the VBoxManage substitute: storagectl,
// storageattach, closemedium, showhdinfo.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>

#include "tools/vboxmanage/command_table.h"
#include "tools/vboxmanage/option_cursor.h"
#include "tools/vboxmanage/output.h"

namespace {

// One row per value that --add accepts. The row supplies a new controller's defaults and later
// bounds what may be done to it: types limits --controller, max_ports limits --portcount, and
// devices is the number of device slots on each port. IDE, with 2 ports of 2 devices, has 4 slots;
// SATA, with 30 ports of 1, has 30.
struct BUS {
  const char* name;
  const char* default_type;
  const char* types;  // blank-separated, canonical spelling
  int default_ports, max_ports, devices;
};

// A controller stores its bus by name, and both storagectl and storageattach look that name up
// here again and dereference the result. Renaming or dropping a row would therefore break machines
// that already have such a controller. Each word in types also has to appear in controller_type's
// list, or --controller cannot select it.
const BUS buses[] = {
    {"ide", "PIIX4", "PIIX3 PIIX4 ICH6", 2, 2, 2},
    {"sata", "IntelAhci", "IntelAhci", 30, 30, 1},
    {"scsi", "LsiLogic", "LsiLogic BusLogic", 16, 16, 1},
    {"floppy", "I82078", "I82078", 1, 1, 2},
    {"sas", "LsiLogicSas", "LsiLogicSas", 8, 255, 1},
    {"usb", "USB", "USB", 8, 8, 1},
    {"pcie", "NVMe", "NVMe", 1, 255, 1},
    {"virtio", "VirtioSCSI", "VirtioSCSI", 1, 255, 1},
};

// The match is exact and case-sensitive. The pointer refers to the static table, so callers may
// keep it; nullptr means the name is no bus, which is how --add values are validated.
const BUS* find_bus(const std::string& name) {
  for (const BUS& bus : buses) {
    if (name == bus.name) return &bus;
  }
  return nullptr;
}

// The canonical spelling of a --controller value; "" when unknown.
std::string controller_type(const std::string& given) {
  // These spellings are what gets stored in the controller and what type_fits compares, so they
  // must agree with the types column of buses letter for letter.
  static const char* const known[] = {"PIIX3",    "PIIX4",    "ICH6",      "IntelAhci",
                                      "LsiLogic", "BusLogic", "I82078",    "LsiLogicSas",
                                      "USB",      "NVMe",     "VirtioSCSI"};
  std::string lower;
  // std::tolower is undefined for negative values, and plain char may be signed, hence the detour
  // through unsigned char.
  for (char c : given) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Aliases that the loop below would miss: the canonical name lowers to "virtioscsi", without a
  // hyphen.
  if (lower == "virtio-scsi" || lower == "virtio") return "VirtioSCSI";
  for (const char* name : known) {
    std::string candidate;
    for (const char* p = name; *p; ++p)
      candidate += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    // The input's case is dropped and the table's is returned: "LSILOGIC" gives "LsiLogic".
    if (candidate == lower) return name;
  }
  return "";
}

// Expects the canonical spelling from controller_type, because the search is case-sensitive.
bool type_fits(const BUS& bus, const std::string& type) {
  // Blanks around both the list and the word force whole-word matches. Without them "LsiLogic"
  // would be found inside "LsiLogicSas" and be accepted on a SAS bus.
  std::string list = std::string(" ") + bus.types + " ";
  return list.find(" " + type + " ") != std::string::npos;
}

// Maps a --type value to the kind under which the store files media. Whatever is not "hdd" or
// "dvddrive" falls through to floppy, so the caller has to validate the type first.
std::string medium_type_of(const std::string& device_type) {
  if (device_type == "hdd") return "disk";
  if (device_type == "dvddrive") return "dvd";
  return "floppy";
}

// Describes the API call that an error message says has failed. The file and line are the ones to
// be printed, chosen by each command, and not a position in this source.
ERROR_ORIGIN open_medium_origin(const char* file, int line) {
  return {"MediumWrap",
          "IMedium",
          "OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, "
          "fForceNewUuidOnOpen, pMedium.asOutParam())",
          file,
          line,
          true};
}

void print_medium_file_missing(const std::string& location, const char* file, int line) {
  print_api_error("Could not find file for the medium '" + location + "' (VERR_FILE_NOT_FOUND)",
                  VBOX_E_FILE_ERROR, open_medium_origin(file, line));
}

// The format of a hard disk image from its first bytes (and, for VHD, its
// footer): "VDI", "VMDK", "VHD", "VHDX", "QCOW", or "RAW" for a file named
// .img or .raw whose size is whole sectors; nullptr for anything else, which
// VirtualBox cannot open as a disk.
const char* disk_image_format(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  char head[512] = {};
  // Only the bytes actually read count later. pread takes its own offset, so the footer read below
  // does not depend on where this one ended.
  ssize_t got = ::pread(fd, head, sizeof head, 0);
  struct stat info;
  bool sized = ::fstat(fd, &info) == 0;
  char tail[8] = {};
  // A VHD footer is the last 512 bytes of the file. The size test comes first so that a shorter
  // file never leads to a negative offset.
  bool have_tail =
      sized && info.st_size >= 512 && ::pread(fd, tail, sizeof tail, info.st_size - 512) == 8;
  ::close(fd);
  // Reached with the descriptor already closed. A directory, for instance, can be opened read-only
  // but fails at the read and ends here.
  if (got < 0) return nullptr;
  // Cut to the length read, so that the zero padding of head is not mistaken for file content when
  // the file is shorter than 512 bytes.
  std::string first(head, static_cast<size_t>(got));
  auto starts = [&](const char* magic, size_t length) {
    return first.size() >= length && first.compare(0, length, magic, length) == 0;
  };
  // The VDI signature follows 64 bytes of descriptive text, so at least 68 bytes are needed. The
  // bytes 7f 10 da be are 0xbeda107f in little-endian order. The casts matter because 0xda and
  // 0xbe would compare as negative numbers where char is signed.
  if (first.size() >= 68 && static_cast<unsigned char>(first[64]) == 0x7f &&
      static_cast<unsigned char>(first[65]) == 0x10 &&
      static_cast<unsigned char>(first[66]) == 0xda &&
      static_cast<unsigned char>(first[67]) == 0xbe) {
    return "VDI";
  }
  // Two kinds of VMDK: a sparse extent with its binary magic, and a plain-text descriptor that
  // points to the data files.
  if (starts("KDMV", 4) || starts("# Disk DescriptorFile", 21)) return "VMDK";
  // Dynamic VHDs carry a copy of the footer at the start, while fixed ones have it only at the
  // end; both places have to be checked.
  if (starts("conectix", 8) || (have_tail && std::string(tail, 8) == "conectix")) return "VHD";
  if (starts("vhdxfile", 8)) return "VHDX";
  if (starts("QFI\xfb", 4)) return "QCOW";
  size_t dot = path.rfind('.');
  std::string extension = dot == std::string::npos ? "" : path.substr(dot);
  // Raw images have no signature, so name and size must do. A .img of 1048576 bytes is 2048
  // sectors and passes; one of 1000 bytes, or an empty one, does not. The extension is compared
  // case-sensitively.
  if ((extension == ".img" || extension == ".raw") && sized && info.st_size > 0 &&
      info.st_size % 512 == 0)
    return "RAW";
  return nullptr;
}

void print_unknown_format(const std::string& location, const char* file, int line) {
  print_api_error(
      "Could not get the storage format of the medium '" + location + "' (VERR_NOT_SUPPORTED)",
      VBOX_E_IPRT_ERROR, open_medium_origin(file, line));
}

// A UUID that stays the same for an unregistered image file between runs.
std::string file_uuid(const std::string& location) {
  // One 64-bit hash is too short for a UUID, so a second is taken from the same path with a
  // suffix. The shifts below rely on size_t having 64 bits.
  size_t h1 = std::hash<std::string>{}(location), h2 = std::hash<std::string>{}(location + "#");
  char out[40];
  // The literal 4 and 8 fill the version and variant digits, so the result has the form of a
  // random UUID. h1 supplies 32, 16 and 12 bits, h2 supplies 12 and 48. The text is 36 characters
  // plus the terminator, which fits in 40.
  std::snprintf(out, sizeof out, "%08zx-%04zx-4%03zx-8%03zx-%012zx", h1 & 0xffffffff,
                (h1 >> 32) & 0xffff, (h1 >> 48) & 0xfff, h2 & 0xfff, (h2 >> 12) & 0xffffffffffff);
  return out;
}

// Judges by the extension alone, ignoring case, so it also works for a registered medium whose
// file is gone. An ISO, or a name without a dot, gives "RAW". It only feeds the report; whether an
// image can be opened is decided by disk_image_format.
std::string storage_format(const std::string& location) {
  size_t dot = location.rfind('.');
  std::string ext = dot == std::string::npos ? "" : location.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "vdi") return "VDI";
  if (ext == "vmdk") return "VMDK";
  if (ext == "vhd") return "VHD";
  if (ext == "qcow" || ext == "qcow2") return "QCOW";
  return "RAW";
}

// Builds the whole report as text and prints nothing itself. The medium need not be registered:
// uuid, type and location are taken as given, and the store is asked only for the machines using
// that UUID.
std::string medium_info(const STATE_STORE& store, const std::string& uuid, const std::string& type,
                        const std::string& location) {
  // Pads the label to 16 columns, so "UUID:" is followed by 11 blanks. The continuation lines for
  // further machines use the same width.
  auto row = [](const char* label, const std::string& value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%-16s", label);
    return std::string(buffer) + value + "\n";
  };
  struct stat info;
  // A failed stat is reported rather than treated as an error: the state becomes "inaccessible",
  // an extra row gives the reason, and both sizes stay 0.
  bool exists = ::stat(location.c_str(), &info) == 0;
  long long size_mb = exists ? static_cast<long long>(info.st_size) / (1024 * 1024) : 0;
  // st_blocks counts 512-byte units really allocated, so a sparse file can show less here than its
  // length. 4096 blocks make 2 MBytes; a remainder below one MByte is dropped.
  long long disk_mb = exists ? static_cast<long long>(info.st_blocks) * 512 / (1024 * 1024) : 0;
  std::string out;
  out += row("UUID:", uuid);
  out += row("Parent UUID:", "base");
  out += row("State:", exists ? "created" : "inaccessible");
  if (!exists) out += row("Access Error:", "Could not open the medium '" + location + "'.");
  out += row("Type:", type == "dvd" ? "readonly" : "normal (base)");
  out += row("Location:", location);
  out += row("Storage format:", storage_format(location));
  out += row("Format variant:", "dynamic default");
  out += row("Capacity:", std::to_string(size_mb) + " MBytes");
  out += row("Size on disk:", std::to_string(disk_mb) + " MBytes");
  out += row("Encryption:", "disabled");
  bool first = true;
  for (const STATE_STORE::MEDIUM_USER& user : store.medium_users(uuid)) {
    std::string text = user.machine->config.name + " (UUID: " + user.machine->uuid + ")";
    for (const SNAPSHOT* s : user.snapshots) text += " [" + s->name + " (UUID: " + s->uuid + ")]";
    // The label appears on the first machine only, and later ones are indented beneath it. With no
    // users the row is left out.
    out += first ? row("In use by VMs:", text) : std::string(16, ' ') + text + "\n";
    first = false;
  }
  return out;
}

// The arguments of closemedium and showhdinfo: [disk|dvd|floppy] target
// [--delete]. False with the exit status after a syntax error.
bool medium_arguments(CONTEXT& ctx, bool allow_delete, std::string& type, std::string& target,
                      bool& remove_file, int& status) {
  size_t start = 0;
  // The kind is recognised only as the first argument. A lone "disk" is therefore read as a kind,
  // and the call then fails for want of a target.
  if (!ctx.args.empty() &&
      (ctx.args[0] == "disk" || ctx.args[0] == "dvd" || ctx.args[0] == "floppy")) {
    type = ctx.args[0];
    start = 1;
  }
  bool have_target = false;
  OPTION_CURSOR cursor(ctx.args, start);
  while (cursor.next()) {
    const std::string& option = cursor.name();
    // When allow_delete is false, --delete drops to the last branch and is reported as an unknown
    // option. A second positional argument ends there as well.
    if (allow_delete && (option == "--delete" || option == "-delete")) {
      remove_file = true;
    } else if (!have_target && (option.empty() || option[0] != '-')) {
      target = option;
      have_target = true;
    } else {
      status = unknown_option(ctx, option);
      return false;
    }
  }
  if (!have_target) {
    status = syntax_error(ctx, "Disk name or UUID required");
    return false;
  }
  return true;
}

}  // namespace

// Options are collected and checked first, and the machine is looked up only afterwards, so a
// syntax error never touches machine state. The changes are then applied in a fixed order,
// whatever their order on the command line: add, type, port count, flags, rename. One command can
// thus create a controller and configure it.
int cmd_storagectl(CONTEXT& ctx) {
  if (ctx.args.empty()) return syntax_error(ctx, "Not enough parameters");
  std::string controller, add, type, rename;
  bool have_name = false, remove = false, have_ports = false;
  std::string host_io_cache, bootable;
  unsigned long long ports = 0;
  // Starts at 1 because args[0] names the machine.
  OPTION_CURSOR cursor(ctx.args, 1);
  while (cursor.next()) {
    const std::string option = cursor.name();
    if (option == "--remove") {
      remove = true;
      continue;
    }
    std::string value;
    // Unknown names are rejected before a value is fetched, so a mistyped last option is reported
    // as unknown and not as lacking its argument.
    if (option != "--name" && option != "--add" && option != "--controller" &&
        option != "--portcount" && option != "--sataportcount" && option != "--hostiocache" &&
        option != "--bootable" && option != "--rename") {
      return unknown_option(ctx, option);
    }
    if (!cursor.value(value)) return missing_argument(ctx, option);
    bool flag = false;
    if (option == "--name") {
      controller = value;
      have_name = true;
    } else if (option == "--add") {
      if (!find_bus(value)) return syntax_error(ctx, "Invalid --add argument '" + value + "'");
      add = value;
    } else if (option == "--controller") {
      type = controller_type(value);
      if (type.empty()) return syntax_error(ctx, "Invalid --controller argument '" + value + "'");
    } else if (option == "--portcount" || option == "--sataportcount") {
      if (!parse_uint(value, ports))
        return syntax_error(ctx, "Invalid " + option + " argument '" + value + "'");
      // A separate flag is needed because 0 is a value the user can type: it must be refused
      // below, whereas an absent option leaves the port count alone.
      have_ports = true;
    } else if (option == "--hostiocache" || option == "--bootable") {
      // The text is stored rather than the parsed flag, since an empty string then means "not
      // given" and leaves the setting unchanged.
      if (!parse_on_off(value, flag))
        return syntax_error(ctx, "Invalid " + option + " argument '" + value + "'");
      (option == "--hostiocache" ? host_io_cache : bootable) = value;
    } else {
      rename = value;
    }
  }
  if (!have_name) return syntax_error(ctx, "Storage controller name not specified");
  MACHINE* machine = lock_and_find(ctx, ctx.args[0], "VBoxManageStorageController.cpp");
  if (!machine) return EXIT_API_FAILURE;
  if (!acquire_machine(ctx, machine, LOCK_KIND::WRITE)) return EXIT_API_FAILURE;
  // Works on a copy that is written back only at the end. If --add succeeds but the port count is
  // then refused, the machine keeps its old configuration, without a half-configured controller.
  MACHINE_CONFIG config = machine->config;
  ERROR_ORIGIN origin{"SessionMachine",
                      "IMachine",
                      "AddStorageController(Bstr(pszCtl).raw(), StorageBus_SATA, ctl.asOutParam())",
                      "VBoxManageStorageController.cpp",
                      1113,
                      true};
  // Removal returns before the other options are applied, so --add or --rename given along with it
  // has no effect.
  if (remove) {
    STORAGE_CONTROLLER* existing = config.find_controller(controller);
    if (!existing) {
      print_api_error("Couldn't find the controller with the name: '" + controller + "'",
                      VBOX_E_OBJECT_NOT_FOUND,
                      {"SessionMachine", "IMachine", "RemoveStorageController(Bstr(pszCtl).raw())",
                       "VBoxManageStorageController.cpp", 1090, true});
      return EXIT_API_FAILURE;
    }
    // The controller's attachments go first, since they refer to it by name and would otherwise be
    // left pointing at nothing. Counting down keeps the indexes still to be visited valid when an
    // erase shifts the later elements.
    for (size_t i = config.attachments.size(); i-- > 0;) {
      if (config.attachments[i].controller == controller)
        config.attachments.erase(config.attachments.begin() + static_cast<long>(i));
    }
    for (size_t i = 0; i < config.controllers.size(); ++i) {
      if (config.controllers[i].name == controller)
        config.controllers.erase(config.controllers.begin() + static_cast<long>(i));
    }
    machine->config = config;
    machine->dirty = true;
    return EXIT_OK;
  }
  if (!add.empty()) {
    if (config.find_controller(controller)) {
      print_api_error("Storage controller named '" + controller + "' already exists",
                      VBOX_E_OBJECT_IN_USE, origin);
      return EXIT_API_FAILURE;
    }
    const BUS* bus = find_bus(add);
    config.controllers.push_back(
        {controller, add, bus->default_type, bus->default_ports, true, true});
  }
  // Looked up only after the possible push_back, which may move the elements and invalidate
  // earlier pointers. It finds the controller just added as well as an existing one.
  STORAGE_CONTROLLER* c = config.find_controller(controller);
  if (!c) {
    print_error("Couldn't find the controller with the name: '" + controller + "'\n");
    return EXIT_API_FAILURE;
  }
  const BUS* bus = find_bus(c->bus);
  if (!type.empty()) {
    // The bus is known only now, so this is where a valid type can still be refused: BusLogic
    // passes the option check but does not fit a SATA controller.
    if (!type_fits(*bus, type)) {
      print_error("Invalid --controller argument '" + type + "' for a " + c->bus + " controller");
      return EXIT_API_FAILURE;
    }
    c->type = type;
  }
  if (have_ports) {
    // The limit belongs to the bus: SATA accepts 1 to 30, SAS up to 255.
    if (ports < 1 || static_cast<int>(ports) > bus->max_ports) {
      print_api_error("Invalid port count " + std::to_string(ports) + " for the controller '" +
                          controller + "'",
                      NS_ERROR_INVALID_ARG, origin);
      return EXIT_API_FAILURE;
    }
    c->port_count = static_cast<int>(ports);
  }
  if (!host_io_cache.empty()) c->host_io_cache = host_io_cache == "on";
  if (!bootable.empty()) c->bootable = bootable == "on";
  if (!rename.empty()) {
    // Attachments are tied to their controller by name, so they must be renamed together with it
    // or they would lose it. controller still holds the old name here.
    for (ATTACHMENT& a : config.attachments) {
      if (a.controller == controller) a.controller = rename;
    }
    c->name = rename;
  }
  machine->config = config;
  machine->dirty = true;
  return EXIT_OK;
}

// Works out the slot from controller, port and device, then either empties it, for the medium
// "none", or puts a drive in it. The medium is resolved through the store, and an image file not
// yet known there is registered on the way. Checks run from the slot to the drive kind to the
// medium, and the attachment list is changed last.
int cmd_storageattach(CONTEXT& ctx) {
  if (ctx.args.empty()) return syntax_error(ctx, "Not enough parameters");
  std::string controller, type, medium_arg, setuuid;
  bool have_controller = false, have_medium = false, have_setuuid = false;
  // -1 marks an option not given, which may be filled in below when there is only one choice.
  long port = -1, device = -1;
  OPTION_CURSOR cursor(ctx.args, 1);
  // These options are accepted together with their value so that the cursor moves past both. Of
  // them only --mtype has its value checked; none affects the attachment.
  static const char* const flags_with_value[] = {
      "--mtype",   "--setparentuuid", "--nonrotational", "--discard",        "--hotpluggable",
      "--comment", "--tempeject",     "--passthrough",   "--bandwidthgroup", "--passwordid"};
  while (cursor.next()) {
    const std::string option = cursor.name();
    std::string value;
    bool known_extra = false;
    for (const char* name : flags_with_value) known_extra = known_extra || option == name;
    if (option == "--forceunmount") {
      continue;
    }
    if (option != "--storagectl" && option != "--port" && option != "--device" &&
        option != "--type" && option != "--medium" && option != "--setuuid" && !known_extra) {
      return unknown_option(ctx, option);
    }
    if (!cursor.value(value)) return missing_argument(ctx, option);
    unsigned long long number = 0;
    if (option == "--storagectl") {
      controller = value;
      have_controller = true;
    } else if (option == "--port" || option == "--device") {
      if (!parse_uint(value, number))
        return syntax_error(ctx, "Invalid " + option + " argument '" + value + "'");
      (option == "--port" ? port : device) = static_cast<long>(number);
    } else if (option == "--type") {
      if (value != "hdd" && value != "dvddrive" && value != "fdd") {
        return syntax_error(ctx, "Invalid --type argument '" + value + "'");
      }
      type = value;
    } else if (option == "--medium") {
      medium_arg = value;
      have_medium = true;
    } else if (option == "--setuuid") {
      setuuid = value;
      have_setuuid = true;
    } else if (option == "--mtype") {
      static const char* const mtypes =
          " normal writethrough immutable shareable readonly multiattach ";
      if (std::string(mtypes).find(" " + value + " ") == std::string::npos || value.empty()) {
        return syntax_error(ctx, "Invalid --mtype argument '" + value + "'");
      }
    }
  }
  if (!have_controller) return syntax_error(ctx, "Storage controller name not specified");
  // An empty --setuuid is allowed and asks for a newly generated UUID.
  if (have_setuuid && !setuuid.empty() && !looks_like_uuid(setuuid)) {
    print_error("Failed to set the medium/parent medium UUID");
    return EXIT_API_FAILURE;
  }
  MACHINE* machine = lock_and_find(ctx, ctx.args[0], "VBoxManageStorageController.cpp");
  if (!machine) return EXIT_API_FAILURE;
  if (!acquire_machine(ctx, machine, LOCK_KIND::SHARED)) return EXIT_API_FAILURE;
  // A reference, unlike the copy in cmd_storagectl: changes take effect at once, so the attachment
  // list must not be touched until every check has passed.
  MACHINE_CONFIG& config = machine->config;
  STORAGE_CONTROLLER* c = config.find_controller(controller);
  if (!c) {
    print_error("Could not find a controller named '" + controller + "'\n");
    return EXIT_API_FAILURE;
  }
  const BUS* bus = find_bus(c->bus);
  // Port and device may be omitted only where there is a single choice. A floppy controller with
  // its 1 port gets port 0, but its 2 devices still require --device; on a 30-port SATA controller
  // it is the other way round.
  if (port < 0) {
    if (c->port_count != 1) {
      print_error("Port not specified");
      return EXIT_API_FAILURE;
    }
    port = 0;
  }
  if (device < 0) {
    if (bus->devices != 1) {
      print_error("Device not specified");
      return EXIT_API_FAILURE;
    }
    device = 0;
  }
  ERROR_ORIGIN attach_origin{
      "SessionMachine",
      "IMachine",
      "AttachDevice(Bstr(pszCtl).raw(), port, device, DeviceType_HardDisk, pMedium2Mount)",
      "VBoxManageStorageController.cpp",
      1020,
      true};
  // Both numbers count from 0, so port 30 on a 30-port controller is already out of range. The
  // limit is the controller's present port count, not the bus maximum.
  if (port >= c->port_count || device >= bus->devices) {
    print_api_error("The port and/or device parameter are out of range: port=" +
                        std::to_string(port) + " (must be in range [0, " +
                        std::to_string(c->port_count - 1) + "]), device=" + std::to_string(device) +
                        " (must be in range [0, " + std::to_string(bus->devices - 1) + "])",
                    NS_ERROR_INVALID_ARG, attach_origin);
    return EXIT_API_FAILURE;
  }
  if (!have_medium) {
    print_error("Medium not specified (--medium)");
    return EXIT_API_FAILURE;
  }
  // Finds what occupies the chosen slot, or nullptr. The pointer goes into the attachment vector
  // and is valid only until that vector changes, so it is fetched anew where needed.
  auto slot = [&]() -> ATTACHMENT* {
    for (ATTACHMENT& a : config.attachments) {
      if (a.controller == controller && a.port == port && a.device == device) return &a;
    }
    return nullptr;
  };
  // While the VM runs, only removable drives may change. This looks at --type as given, before it
  // is inferred from the slot, so changing a DVD on a running machine needs an explicit --type
  // unless the medium is "emptydrive".
  if (machine->vm_process.pid != 0 && type != "dvddrive" && type != "fdd" &&
      medium_arg != "emptydrive") {
    print_api_error("The machine is not mutable (state is " +
                        std::string(machine->state == "paused" ? "Paused" : "Running") + ")",
                    VBOX_E_INVALID_VM_STATE, attach_origin);
    return EXIT_API_FAILURE;
  }
  // Comes before the type is settled, because detaching does not need one.
  if (medium_arg == "none") {
    ATTACHMENT* existing = slot();
    if (!existing) {
      print_api_error("No storage device attached to device slot " + std::to_string(device) +
                          " on port " + std::to_string(port) + " of controller '" + controller +
                          "'",
                      VBOX_E_OBJECT_NOT_FOUND, attach_origin);
      return EXIT_API_FAILURE;
    }
    // The vector is contiguous, so subtracting its start from the pointer gives the index to
    // erase.
    config.attachments.erase(config.attachments.begin() + (existing - config.attachments.data()));
    machine->dirty = true;
    return EXIT_OK;
  }
  if (type.empty()) {
    // Without --type the drive keeps its kind; a floppy bus has only one.
    ATTACHMENT* existing = slot();
    if (existing) {
      type = existing->type;
    } else if (c->bus == "floppy" && !ctx.faults.settings().strict) {
      // Lenient (the default host): the one kind a floppy bus has.
      type = "fdd";
    } else {
      print_error("Argument --type must be specified");
      return EXIT_API_FAILURE;
    }
  }
  if (type == "fdd" && c->bus != "floppy") {
    print_api_error(
        "The given attachment is not supported by the storage controller '" + controller + "'",
        NS_ERROR_INVALID_ARG, attach_origin);
    return EXIT_API_FAILURE;
  }
  std::string uuid;
  if (medium_arg == "emptydrive") {
    if (type == "hdd") {
      print_error("Argument --medium emptydrive is only valid for DVD and floppy drives");
      return EXIT_API_FAILURE;
    }
  } else {
    std::string medium_type = medium_type_of(type);
    // "additions" stands for the configured Guest Additions image and is accepted only for a DVD
    // drive; from here on its path is treated like one the user typed.
    std::string path =
        medium_arg == "additions" ? ctx.faults.settings().guest_additions : medium_arg;
    if (medium_arg == "additions" && (path.empty() || type != "dvddrive")) {
      print_error("There is no Guest Additions image to attach");
      return EXIT_API_FAILURE;
    }
    MEDIUM* medium = ctx.store.find_medium(medium_type, path);
    if (!medium) {
      // Tested before the file system, so an unregistered UUID gets its own error and is never
      // taken for a file name.
      if (looks_like_uuid(path)) {
        print_api_error("Could not find a registered medium with UUID {" + bare_uuid(path) + "}",
                        VBOX_E_OBJECT_NOT_FOUND, open_medium_origin("VBoxManageDisk.cpp", 201));
        print_error("Invalid UUID or filename \"" + path + "\"");
        return EXIT_API_FAILURE;
      }
      std::string location = absolute_path(path);
      if (!path_exists(location)) {
        print_medium_file_missing(location, "VBoxManageDisk.cpp", 201);
        print_error("Invalid UUID or filename \"" + path + "\"");
        return EXIT_API_FAILURE;
      }
      // Applies to hard disks only, and only when the setting asks for it. It comes before
      // registration, so an image that is refused leaves no entry in the store.
      if (medium_type == "disk" && ctx.faults.settings().check_disk_images &&
          !disk_image_format(location)) {
        print_unknown_format(location, "VBoxManageDisk.cpp", 201);
        print_error("Invalid UUID or filename \"" + path + "\"");
        return EXIT_API_FAILURE;
      }
      std::string fresh = have_setuuid && !setuuid.empty() ? bare_uuid(setuuid) : new_uuid();
      ctx.store.add_medium({fresh, medium_type, location});
      // The entry is fetched back because the code below needs the store's own object, not the
      // temporary passed in.
      medium = ctx.store.find_medium_by_uuid(fresh);
    } else if (have_setuuid) {
      // A new identity for a known medium; refused while something uses it.
      bool used_elsewhere = false;
      for (const STATE_STORE::MEDIUM_USER& user : ctx.store.medium_users(medium->uuid)) {
        // Use by this machine's current state does not count, but another machine or any snapshot
        // does. In that case the medium keeps its UUID and the attach goes on.
        used_elsewhere =
            used_elsewhere || user.machine->uuid != machine->uuid || !user.snapshots.empty();
      }
      if (!used_elsewhere) {
        medium->uuid = setuuid.empty() ? new_uuid() : bare_uuid(setuuid);
        // The UUID was changed directly through the pointer, so the store has to be told
        // separately.
        ctx.store.media_changed();
      }
    }
    // A normal hard disk belongs to one machine's current state at a time.
    if (type == "hdd") {
      for (const STATE_STORE::MEDIUM_USER& user : ctx.store.medium_users(medium->uuid)) {
        // Only current states conflict; another machine that holds the disk just in a snapshot
        // does not block it. DVD and floppy images skip this test and can be shared.
        if (user.machine->uuid != machine->uuid && user.in_current_state) {
          print_api_error(
              "Cannot attach medium '" + medium->location + "' {" + medium->uuid +
                  "}: medium is already associated with the current state of machine uuid {" +
                  user.machine->uuid + "}!",
              VBOX_E_OBJECT_IN_USE, attach_origin);
          return EXIT_API_FAILURE;
        }
      }
    }
    uuid = medium->uuid;
  }
  // An occupied slot is overwritten in place, which keeps one attachment per slot. uuid is still
  // empty for "emptydrive", and that is how a drive without a medium is recorded.
  ATTACHMENT* existing = slot();
  if (existing) {
    existing->type = type;
    existing->medium = uuid;
  } else {
    config.attachments.push_back(
        {controller, static_cast<int>(port), static_cast<int>(device), type, uuid});
  }
  machine->dirty = true;
  return EXIT_OK;
}

// Forgets a registered medium and, with --delete, removes its file too. A medium still in use is
// refused before anything is changed.
int cmd_closemedium(CONTEXT& ctx) {
  std::string type, target;
  bool remove_file = false;
  int status = EXIT_OK;
  if (!medium_arguments(ctx, true, type, target, remove_file, status)) return status;
  // Without a kind only disks are searched, unlike cmd_showhdinfo, which tries all three.
  if (type.empty()) type = "disk";
  if (!lock_store(ctx)) return EXIT_API_FAILURE;
  MEDIUM* medium = ctx.store.find_medium(type, target);
  if (!medium) {
    if (looks_like_uuid(target)) {
      print_api_error("Could not find an opened medium with UUID {" + bare_uuid(target) + "}",
                      VBOX_E_OBJECT_NOT_FOUND, open_medium_origin("VBoxManageDisk.cpp", 2068));
      return EXIT_API_FAILURE;
    }
    // An unknown image is opened and closed at once.
    std::string location = absolute_path(target);
    if (!path_exists(location)) {
      print_medium_file_missing(location, "VBoxManageDisk.cpp", 2068);
      return EXIT_API_FAILURE;
    }
    // A file the store does not know has no entry to remove, so without --delete the command
    // succeeds and changes nothing.
    if (remove_file) {
      ::unlink(location.c_str());
      print_progress();
    }
    return EXIT_OK;
  }
  std::vector<STATE_STORE::MEDIUM_USER> users = ctx.store.medium_users(medium->uuid);
  // Any user blocks the close, even one that has the medium only in a snapshot. The deletion
  // message also names the first machine.
  if (!users.empty()) {
    std::string message = remove_file ? "Cannot delete storage: medium '" + medium->location +
                                            "' is still attached to the following " +
                                            std::to_string(users.size()) +
                                            " virtual machine(s): " + users[0].machine->uuid
                                      : "Medium '" + medium->location +
                                            "' cannot be closed because it is still attached to " +
                                            std::to_string(users.size()) + " virtual machines";
    print_api_error(
        message, VBOX_E_OBJECT_IN_USE,
        {"MediumWrap", "IMedium", remove_file ? "DeleteStorage(pProgress.asOutParam())" : "Close()",
         "VBoxManageDisk.cpp", 2090, true});
    return EXIT_API_FAILURE;
  }
  // Copied beforehand, since medium points into the store and must not be used once its entry is
  // removed.
  std::string location = medium->location;
  ctx.store.remove_medium(medium->uuid);
  if (remove_file) {
    ::unlink(location.c_str());
    print_progress();
  }
  return EXIT_OK;
}

// Reports on a registered medium or, failing that, on an image file directly. The file is not
// added to the store, so looking at it changes nothing.
int cmd_showhdinfo(CONTEXT& ctx) {
  std::string type, target;
  bool ignored = false;
  int status = EXIT_OK;
  if (!medium_arguments(ctx, false, type, target, ignored, status)) return status;
  if (!lock_store(ctx)) return EXIT_API_FAILURE;
  MEDIUM* medium = nullptr;
  // With no kind given, the kinds are tried in this order and the first match wins; a given kind
  // limits the search to itself.
  for (const char* candidate : {"disk", "dvd", "floppy"}) {
    if (!medium && (type.empty() || type == candidate))
      medium = ctx.store.find_medium(candidate, target);
  }
  std::string text;
  if (medium) {
    text = medium_info(ctx.store, medium->uuid, medium->type, medium->location);
  } else if (looks_like_uuid(target)) {
    print_api_error("Could not find an opened medium with UUID {" + bare_uuid(target) + "}",
                    VBOX_E_OBJECT_NOT_FOUND, open_medium_origin("VBoxManageDisk.cpp", 1867));
    return EXIT_API_FAILURE;
  } else {
    std::string location = absolute_path(target);
    if (!path_exists(location)) {
      print_medium_file_missing(location, "VBoxManageDisk.cpp", 1867);
      return EXIT_API_FAILURE;
    }
    // A file of unspecified kind is treated as a disk, here and in the report, so an ISO has to be
    // announced with "dvd" to escape the format check.
    if ((type.empty() || type == "disk") && ctx.faults.settings().check_disk_images &&
        !disk_image_format(location)) {
      print_unknown_format(location, "VBoxManageDisk.cpp", 1867);
      return EXIT_API_FAILURE;
    }
    // The UUID is derived from the absolute path, because an unregistered file has none in the
    // store.
    text = medium_info(ctx.store, file_uuid(location), type.empty() ? "disk" : type, location);
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  return EXIT_OK;
}
