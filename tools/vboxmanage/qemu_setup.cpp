// The QEMU engine's preparations (see qemu_engine.h): finding QEMU and the
// guest, reading a machine's configuration as QEMU needs it, QEMU's command
// line, the disks' qcow2 overlays and their snapshots through qemu-img, and
// the traffic counters read from QEMU's packet dump.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/vboxmanage/machine_info.h"
#include "tools/vboxmanage/output.h"
#include "tools/vboxmanage/qemu_engine.h"
#include "tools/vboxmanage/vm_link.h"

namespace {

// Every machine's adapter gets this one address: qemu_setup_of copies it into the setup and
// qemu_arguments hands it to the network device. NET_COUNTER tells the guest's frames by their
// source address and parses this same form, two hex digits and a separator, so the form must stay.
const char* const guest_mac = "52:54:00:12:34:56";

// The executable name is found as the shell would: a name with a slash as
// it stands, any other on PATH. "" when there is none.
std::string find_executable(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  // An unset and an empty PATH both fall back to this fixed list.
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t colon = dirs.find(':', start);
    std::string dir =
        dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty element of PATH stands for the current directory: "/bin::/usr/bin" makes the second
    // candidate "./name".
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // The last directory has no colon after it, so giving up comes only after its candidate was
    // tested.
    if (colon == std::string::npos) return "";
    start = colon + 1;
  }
}

// qemu-img beside QEMU itself, else on PATH.
std::string find_qemu_img(const std::string& qemu_binary) {
  // An empty name, from a QEMU that was not found, has no slash and goes straight to the PATH
  // search. "/opt/q/qemu-system-x86_64" gives "/opt/q/qemu-img" first.
  size_t slash = qemu_binary.rfind('/');
  if (slash != std::string::npos) {
    std::string beside = qemu_binary.substr(0, slash + 1) + "qemu-img";
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
  return find_executable("qemu-img");
}

std::string qemu_binary_name() {
  const char* named = std::getenv("VBOXSIM_QEMU_BINARY");
  return named && *named ? named : "qemu-system-x86_64";
}

// A value inside one of QEMU's comma-separated option lists: a comma is
// written twice.
std::string option_value(const std::string& text) {
  // "a,b" becomes "a,,b", which QEMU reads back as one value; a single comma would end the value
  // and start a new option.
  std::string out;
  for (char c : text) {
    out += c;
    if (c == ',') out += ',';
  }
  return out;
}

// The format of a disk image from its first bytes, as QEMU names it.
std::string image_format(const std::string& path) {
  // Short files are normal here, so each test below first checks that enough bytes were read for
  // its signature.
  unsigned char head[512] = {};
  FILE* file = std::fopen(path.c_str(), "rbe");
  // An unreadable file also counts as raw; the error then shows when qemu-img opens the image.
  if (!file) return "raw";
  size_t got = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  if (got >= 4 && std::memcmp(head, "QFI\xfb", 4) == 0) return "qcow2";
  // VDI starts with a text banner; its signature stands at offset 0x40, which is why 0x44 bytes
  // must be there.
  if (got >= 0x44 && head[0x40] == 0x7f && head[0x41] == 0x10 && head[0x42] == 0xda &&
      head[0x43] == 0xbe)
    return "vdi";
  if (got >= 4 && std::memcmp(head, "KDMV", 4) == 0) return "vmdk";
  // A VMDK may also be a plain text descriptor that names its extent files, without the binary
  // signature above.
  if (got >= 21 && std::memcmp(head, "# Disk DescriptorFile", 21) == 0) return "vmdk";
  if (got >= 8 && std::memcmp(head, "conectix", 8) == 0) return "vpc";
  return "raw";
}

}  // namespace

bool qemu_engine_selected() {
  const char* engine = std::getenv("VBOXSIM_ENGINE");
  return engine && std::strcmp(engine, "qemu") == 0;
}

bool qemu_img_from_environment(std::string& img, std::string& missing) {
  // QEMU itself may be missing here: find_executable then gives "" and qemu-img is still looked
  // for on PATH, so snapshots of a stopped machine do not need the emulator.
  img = find_qemu_img(find_executable(qemu_binary_name()));
  if (img.empty()) {
    missing =
        "The QEMU engine cannot find qemu-img (install qemu-utils, or put it beside "
        "VBOXSIM_QEMU_BINARY)";
    return false;
  }
  return true;
}

// The checks stop at the first thing missing, so missing names one cause at a time and paths is
// only partly filled when the result is false.
bool qemu_paths_from_environment(QEMU_PATHS& paths, std::string& missing) {
  const std::string name = qemu_binary_name();
  paths.binary = find_executable(name);
  if (paths.binary.empty()) {
    missing =
        "The QEMU engine cannot find QEMU: '" + name +
        "' is not an executable program (install qemu-system-x86, or set VBOXSIM_QEMU_BINARY)";
    return false;
  }
  if (!qemu_img_from_environment(paths.img, missing)) return false;
  const char* guest = std::getenv("VBOXSIM_QEMU_GUEST");
  if (!guest || !*guest) {
    missing =
        "The QEMU engine has no guest: VBOXSIM_QEMU_GUEST does not name the guest's directory "
        "(build it with tools/qemu_guest/build_guest.sh)";
    return false;
  }
  paths.guest_dir = guest;
  for (const char* file : {"vmlinux", "initrd.gz"}) {
    std::string path = paths.guest_dir + "/" + file;
    // Only readability is checked, as QEMU loads these two files as data for -kernel and -initrd.
    if (::access(path.c_str(), R_OK) != 0) {
      missing = "The QEMU engine's guest is incomplete: cannot read '" + path + "' (" +
                std::strerror(errno) + "; build it with tools/qemu_guest/build_guest.sh)";
      return false;
    }
  }
  const char* append = std::getenv("VBOXSIM_QEMU_APPEND");
  paths.append = append ? append : "";
  return true;
}

std::vector<QEMU_DISK> qemu_disks_of(STATE_STORE& store, const MACHINE& machine) {
  std::vector<QEMU_DISK> disks;
  for (const ATTACHMENT& a : machine.config.attachments) {
    // An empty drive has no medium and gives no disk.
    if (a.type != "hdd" || a.medium.empty()) continue;
    MEDIUM* medium = store.find_medium_by_uuid(a.medium);
    // A medium the store does not know is left out without an error, so the list can be shorter
    // than the attachments.
    if (!medium) continue;
    QEMU_DISK disk;
    disk.image = medium->location;
    // The format comes from the file's content, not from its name or the registry. ensure_overlay
    // records it in the overlay as the format of the backing image.
    disk.format = image_format(medium->location);
    // Where VirtualBox keeps a machine's differencing images, named after
    // the medium, so that another medium gets an overlay of its own.
    disk.overlay = machine.folder() + "/Snapshots/{" + medium->uuid + "}.qcow2";
    disks.push_back(disk);
  }
  return disks;
}

QEMU_SETUP qemu_setup_of(STATE_STORE& store, const MACHINE& machine) {
  const MACHINE_CONFIG& config = machine.config;
  QEMU_SETUP setup;
  setup.name = config.name;
  setup.uuid = machine.uuid;
  setup.folder = machine.folder();
  // atoi gives 0 for text that is no number, so both a setting of 64 and an unreadable one end up
  // as 128 MB. The CPU count is kept at 1 or more in the same way.
  setup.memory_mb = std::max(128, std::atoi(machine_setting(config, "memory").c_str()));
  setup.cpus = std::max(1, std::atoi(machine_setting(config, "cpus").c_str()));
  setup.disks = qemu_disks_of(store, machine);
  for (const ATTACHMENT& a : config.attachments) {
    if (a.medium.empty()) continue;
    MEDIUM* medium = store.find_medium_by_uuid(a.medium);
    if (!medium) continue;
    if (a.type == "dvddrive") setup.dvds.push_back(medium->location);
    // There is one floppy drive in the setup, so the last attached floppy wins, while each DVD is
    // kept.
    if (a.type == "fdd") setup.floppy = medium->location;
  }
  setup.folders = config.folders;
  // Transient folders follow the permanent ones; QEMU gets both kinds in the same way.
  setup.folders.insert(setup.folders.end(), machine.transient_folders.begin(),
                       machine.transient_folders.end());
  setup.nic_mode = machine_setting(config, "nic1");
  setup.cable_connected = config.setting("cableconnected1", "on") == "on";
  setup.mac_address = guest_mac;
  for (const PORT_FORWARD& rule : config.port_forwards) {
    // QEMU is given a single adapter, so the rules of the other adapters have nothing to apply to.
    if (rule.nic == 1) setup.port_forwards.push_back(rule);
  }
  setup.vrde = machine_setting(config, "vrde") == "on";
  setup.vrde_port = std::atoi(config.setting("vrdeport", "3389").c_str());
  // The cap stays between 1 and 100 percent: 0 or unreadable text becomes 1, and 150 becomes 100.
  setup.cpu_cap = std::clamp(std::atoi(machine_setting(config, "cpuexecutioncap").c_str()), 1, 100);
  return setup;
}

std::vector<std::string> qemu_arguments(const QEMU_SETUP& setup, const QEMU_PATHS& paths,
                                        int qmp_fd, int serial_fd, const std::string& net_dump) {
  // With -no-reboot a guest reboot ends QEMU. Together with panic=-1 on the kernel command line
  // below, which reboots at once after a panic, a crashed guest ends the process instead of
  // booting again and again.
  std::vector<std::string> args = {"-accel",     "tcg",
                                   "-M",         "pc",
                                   "-m",         std::to_string(setup.memory_mb),
                                   "-smp",       std::to_string(setup.cpus),
                                   "-display",   "none",
                                   "-no-reboot", "-S",
                                   "-monitor",   "none",
                                   "-parallel",  "none",
                                   "-name",      option_value(setup.name)};
  // The monitor and the serial port are sockets that exist before QEMU starts. The descriptor
  // numbers go in as they are, so both must stay open under the same numbers across the exec.
  // mode=control selects the JSON protocol rather than the human monitor.
  args.insert(args.end(), {"-chardev", "socket,id=qmp,fd=" + std::to_string(qmp_fd), "-mon",
                           "chardev=qmp,mode=control"});
  args.insert(args.end(), {"-chardev", "socket,id=console,fd=" + std::to_string(serial_fd),
                           "-serial", "chardev:console"});
  // quiet: the kernel's own boot messages (some 370 lines) would bury the
  // guest's lines in VBox.log and the task log; cryptomgr.notests saves
  // about a second of boot under emulation.
  std::string append = "console=ttyS0 panic=-1 quiet cryptomgr.notests";
  // The extra words are joined unquoted and come last, so they can hold several kernel parameters.
  if (!paths.append.empty()) append += " " + paths.append;
  args.insert(args.end(), {"-kernel", paths.guest_dir + "/vmlinux", "-initrd",
                           paths.guest_dir + "/initrd.gz", "-append", append});
  for (const SHARED_FOLDER& folder : setup.folders) {
    // The guest mounts a folder by its mount_tag, which is the shared folder's name. Path and tag
    // are free text and need their commas doubled.
    args.insert(args.end(),
                {"-virtfs", "local,path=" + option_value(folder.host_path) +
                                ",mount_tag=" + option_value(folder.name) + ",security_model=none" +
                                (folder.readonly ? ",readonly=on" : "")});
  }
  if (!setup.floppy.empty()) {
    // Read-only: QEMU refuses disk snapshots beside a writable floppy, and
    // machines side by side may share the image.
    args.insert(args.end(), {"-drive", "file=" + option_value(setup.floppy) +
                                           ",if=floppy,format=raw,readonly=on"});
  }
  // The guest gets the overlay, never the attached image, so its writes leave that image as it
  // was. The overlay names its backing file itself. Ids follow the order of attachment: disk0,
  // disk1 and so on.
  for (size_t i = 0; i < setup.disks.size(); ++i) {
    args.insert(args.end(), {"-drive", "file=" + option_value(setup.disks[i].overlay) +
                                           ",if=virtio,format=qcow2,id=disk" + std::to_string(i)});
  }
  for (const std::string& dvd : setup.dvds) {
    args.insert(args.end(),
                {"-drive", "file=" + option_value(dvd) + ",if=ide,media=cdrom,readonly=on"});
  }
  if (setup.nic_mode == "none" || setup.nic_mode == "null") {
    args.insert(args.end(), {"-nic", "none"});
  } else {
    // Each mode other than none and null runs on QEMU's user-mode network. restrict=on cuts the
    // guest off from the host and the outside, but explicit hostfwd rules still work.
    std::string netdev = "user,id=n0,restrict=on";
    for (const PORT_FORWARD& rule : setup.port_forwards) {
      netdev += ",hostfwd=" + std::string(rule.proto == "udp" ? "udp" : "tcp") + ":" +
                (rule.host_ip.empty() ? "127.0.0.1" : rule.host_ip) + ":" + rule.host_port + "-" +
                rule.guest_ip + ":" + rule.guest_port;
    }
    // The empty romfile keeps QEMU from loading a network boot ROM, which a guest started with
    // -kernel does not need.
    args.insert(args.end(), {"-netdev", netdev, "-device",
                             "virtio-net-pci,netdev=n0,id=nic0,romfile=,mac=" + setup.mac_address});
    if (!net_dump.empty()) {
      // Headers only: the counters need the lengths and addresses.
      args.insert(args.end(), {"-object", "filter-dump,id=dump0,netdev=n0,maxlen=64,file=" +
                                              option_value(net_dump)});
    }
  }
  if (setup.vrde && setup.vrde_port >= 5900 && setup.vrde_port <= 65535) {
    args.insert(args.end(), {"-vnc", "127.0.0.1:" + std::to_string(setup.vrde_port - 5900)});
  }
  return args;
}

int run_qemu_img(const std::string& img, const std::vector<std::string>& args,
                 std::string& output) {
  output.clear();
  int fds[2];
  // Both ends close by themselves on exec; the copies dup2 makes on 1 and 2 do not carry the flag
  // and stay open for qemu-img.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    output = std::strerror(errno);
    return -1;
  }
  // Text still buffered at the fork would exist in both processes and could be written twice.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t child = ::fork();
  if (child < 0) {
    output = std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return -1;
  }
  if (child == 0) {
    // qemu-img reads from /dev/null, so it cannot eat the input of the tool.
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    // The pointers lead into img and args, which live until the exec replaces the process.
    std::vector<char*> argv = {const_cast<char*>(img.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(img.c_str(), argv.data());
    // stderr is the pipe by now, so this text reaches the caller in output, with exit status 127.
    std::fprintf(stderr, "cannot run %s: %s\n", img.c_str(), std::strerror(errno));
    ::_exit(127);
  }
  ::close(fds[1]);
  // The output is read before the wait, since a child with more to say than the pipe holds would
  // block and never exit. The parent's write end must be closed by now, or the end of the output
  // would not show.
  read_until_eof(fds[0], output, 120);
  ::close(fds[0]);
  int status = 0;
  // A signal may interrupt the wait; without the retry status would stay 0 and look like success.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  // A child killed by a signal has no exit status and counts as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ensure_overlay(const std::string& img, const QEMU_DISK& disk, std::string& error) {
  // An existing overlay is kept as it is, because it holds what the guest has written and its
  // snapshots.
  if (path_exists(disk.overlay)) return true;
  make_directories(parent_directory(disk.overlay));
  // The overlay is built under another name and renamed when complete, so an interrupted creation
  // is not taken for a finished overlay by the check above.
  std::string temporary = disk.overlay + ".new";
  std::string output;
  int status = run_qemu_img(
      img, {"create", "-q", "-f", "qcow2", "-F", disk.format, "-b", disk.image, temporary}, output);
  if (status != 0 || ::rename(temporary.c_str(), disk.overlay.c_str()) != 0) {
    ::unlink(temporary.c_str());
    error = "Cannot create the overlay '" + disk.overlay + "' over '" + disk.image +
            "': " + (output.empty() ? std::string(std::strerror(errno)) : output);
    return false;
  }
  return true;
}

bool overlay_snapshot(const std::string& img, const std::vector<QEMU_DISK>& disks,
                      const char* operation, const std::string& snapshot_uuid, std::string& error) {
  const std::string op = operation;
  for (const QEMU_DISK& disk : disks) {
    if (!path_exists(disk.overlay)) {
      // The three operations differ when there is no overlay: a deletion has nothing to do,
      // applying fails because the state asked for does not exist, and taking a snapshot first
      // creates the overlay to hold it.
      if (op == "-d") continue;
      if (op == "-a") {
        error = "The disk '" + disk.image + "' has no overlay with the snapshot {" + snapshot_uuid +
                "}";
        return false;
      }
      if (!ensure_overlay(img, disk, error)) return false;
    }
    std::string output;
    if (op == "-d") {
      // The blanks around the UUID make it match a whole column of the listing. If the listing
      // itself fails, the deletion is still tried and its message becomes the error.
      if (run_qemu_img(img, {"snapshot", "-l", disk.overlay}, output) == 0 &&
          output.find(" " + snapshot_uuid + " ") == std::string::npos) {
        continue;  // never taken on this overlay: nothing to delete
      }
    }
    // Disks are handled in order and the first failure stops the loop; earlier disks keep their
    // change. A repeated deletion passes over them through the listing above.
    if (run_qemu_img(img, {"snapshot", operation, snapshot_uuid, disk.overlay}, output) != 0) {
      error = "qemu-img snapshot " + op + " on '" + disk.overlay + "' failed: " + output;
      return false;
    }
  }
  return true;
}

void NET_COUNTER::update() {
  FILE* file = std::fopen(path_.c_str(), "rbe");
  // Without a dump file the totals stay as they are.
  if (!file) return;
  unsigned char mac[6];
  // Each byte of the address takes three characters, so byte 1 of "52:54:00:12:34:56" is read at
  // offset 3; strtoul stops at the colon.
  for (int i = 0; i < 6; ++i)
    mac[i] = static_cast<unsigned char>(std::strtoul(guest_mac_.c_str() + 3 * i, nullptr, 16));
  auto u32 = [&](const unsigned char* p) {
    unsigned long value = 0;
    // The most significant byte goes in first: it is p[3] in a little-endian file and p[0] in a
    // big-endian one. The bytes 4a 00 00 00 of a little-endian file give 74.
    for (int i = 0; i < 4; ++i) value = (value << 8) | p[swapped_ ? i : 3 - i];
    return value;
  };
  // Offset 0 means the 24-byte file header has not been read yet. If it is not fully written,
  // nothing is kept and the next call tries again.
  if (offset_ == 0) {
    unsigned char header[24];
    if (std::fread(header, 1, sizeof header, file) != sizeof header) {
      std::fclose(file);
      return;
    }
    swapped_ = header[0] == 0xa1 && header[1] == 0xb2;  // written big-endian
    offset_ = sizeof header;
  }
  if (std::fseek(file, static_cast<long>(offset_), SEEK_SET) == 0) {
    for (;;) {
      unsigned char record[16];
      unsigned char frame[64];
      if (std::fread(record, 1, sizeof record, file) != sizeof record) break;
      // A pcap record header holds the time in its first 8 bytes, then the stored length, then the
      // length on the wire.
      unsigned long captured = u32(record + 8), length = u32(record + 12);
      // QEMU may be in the middle of writing a record. offset_ has not moved then, so the next
      // call reads that record again from its start. The 64-byte frame matches maxlen in
      // qemu_arguments; raise both together.
      if (captured > sizeof frame || std::fread(frame, 1, captured, file) != captured) break;
      // An Ethernet frame starts with the destination address, and the source follows at byte 6.
      // Whatever does not come from the guest's address counts as received.
      bool from_guest = captured >= 12 && std::memcmp(frame + 6, mac, 6) == 0;
      (from_guest ? sent_ : received_) += static_cast<double>(length);
      // The totals grow by the length on the wire, the offset by what is stored: a 1514-byte frame
      // cut to 64 bytes adds 1514 to a total and 80 to the offset.
      offset_ += static_cast<long long>(sizeof record + captured);
    }
  }
  std::fclose(file);
}
