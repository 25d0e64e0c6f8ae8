// build_vm: the job description turned into a registered, configured
// VirtualBox machine in the slot directory.
//
// Every step is one VBoxManage command addressed to the machine by name. A
// mandatory step that fails ends the creation with its code (the machine
// stays half configured; the task driver's clean-up removes it); optional
// steps switch off devices the task does not need and never stop it.
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hypervisor/call_deadlines.h"
#include "hypervisor/vbox_vm.h"
#include "hypervisor/vboxmanage_output.h"
#include "hypervisor/vboxmanage_runner.h"
#include "lib/error_codes.h"
#include "lib/network.h"
#include "lib/untrusted_text.h"
#include "runtime/init_data.h"
#include "hypervisor/hypervisor_runtime.h"
#include "task/wrapper_log.h"

namespace vboxmanage {

namespace {

// Assembles a chain of VBoxManage commands that creates a machine and then adds CPU, memory,
// network, storage, port forwards, remote desktop and shared folders. All the commands go through
// one lambda in build_vm, and its STEP_KIND argument sets how the runner treats a failure; the
// caller decides whether to return on the code. Order matters: the machine must be registered
// before it can be modified, a controller must exist before media are attached to it, and a
// bandwidth group before the adapter joins it. The helpers above build_vm decide on acceleration,
// make the memory size fit an int and close the NAT route to the host.
enum STEP_KIND { STEP_OPTIONAL, STEP_MANDATORY };

// Whether the machine must run without hardware virtualisation: the host
// has no VT-x/AMD-V, is itself a guest, or the client says acceleration
// failed before (a recent client) or runs a legacy one-CPU fallback (an old
// client). Logs the reasons.
bool acceleration_ruled_out(const TASK_INIT_DATA& init_data, const std::string& cpu_count_text) {
  // The tests only ever set this flag and none returns early, so a host with several reasons gets
  // each of them logged.
  bool no_acceleration = false;
  const char* features = init_data.host_info.p_features;
  // Intel processors report vmx and AMD processors svm, so one of the two is enough. The search is
  // for a substring of the whole feature list.
  if (!strstr(features, "vmx") && !strstr(features, "svm")) {
    wrapper_log(
        "Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware "
        "acceleration support.");
    no_acceleration = true;
  }
  // Processors seen from inside a virtual machine carry this flag. It rules acceleration out even
  // when vmx or svm is listed as well.
  if (strstr(features, "hypervisor")) {
    wrapper_log("Running under Hypervisor. Disabling VirtualBox hardware acceleration support.");
    no_acceleration = true;
  }
  int major = init_data.major_version;
  int minor = init_data.minor_version;
  int release = init_data.release;
  // Compares field by field, a later field counting only when the earlier ones are equal: 7.2.17
  // and 7.3.0 give true, 7.2.16 and 6.9.20 give false.
  bool client_newer_than_7_2_16 =
      major > 7 || (major == 7 && (minor > 2 || (minor == 2 && release > 16)));
  // Just one of the two signals is read for a given client. A newer client with one CPU is not
  // taken for the fallback, and for an older one vm_extensions_disabled is ignored.
  if (client_newer_than_7_2_16) {
    if (init_data.vm_extensions_disabled) {
      wrapper_log(
          "Hardware acceleration failed with previous execution. Disabling VirtualBox hardware "
          "acceleration support.");
      no_acceleration = true;
    }
  } else if (cpu_count_text == "1") {
    wrapper_log(
        "Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration "
        "support.");
    wrapper_log("NOTE: Upgrading to QUARN 7.2.16 or better may re-enable hardware acceleration.");
    no_acceleration = true;
  }
  return no_acceleration;
}

// The memory size truncated to an int; a value no int can hold (the job
// file is outside input) is clamped rather than converted undefinedly.
int memory_megabytes(double megabytes) {
  // Only NaN differs from itself. It would fail both range tests below and reach the cast, which
  // is undefined for it, so it becomes 0 here.
  if (!(megabytes == megabytes)) return 0;
  if (megabytes >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (megabytes <= static_cast<double>(INT_MIN)) return INT_MIN;
  // Truncates towards zero: 2048.9 gives 2048. Zero and negative sizes pass through unchanged, and
  // VBoxManage has to judge them.
  return static_cast<int>(megabytes);
}

// A template because the step argument is build_vm's lambda, whose type has no name. A non-zero
// result is possible only for a networked task; without network a failed switch ends in the
// warning and 0.
template <typename STEP>
int keep_guest_from_host_loopback(STEP& step, const std::string& vm,
                                  const std::string& vbox_version, bool networked) {
  // Through the NAT gateway (10.0.2.2) a guest could reach the services
  // that listen on the host's loopback interface, the client's among them.
  // Start-up refuses a networked task on a release without the switch; for
  // one it must hold, for a task without network it only says so.
  const std::string option = VBOX_RELEASE(vbox_version).nat_loopback_switch();
  if (!option.empty()) {
    wrapper_log("Keeping the guest from the host's loopback services.");
    const int retval = step("modifyvm " + vm + " " + option + " off ", "nat localhost",
                            networked ? STEP_MANDATORY : STEP_OPTIONAL);
    // A networked task leaves here with the command's code, good or bad. Without network only
    // success does, and a failure falls through to the warning.
    if (retval == 0 || networked) return retval;
  }
  wrapper_log(
      "WARNING: VirtualBox %s cannot keep the guest from the host's loopback services; "
      "the guest can reach them through the NAT gateway 10.0.2.2.",
      vbox_version.c_str());
  return 0;
}

}  // namespace

// Works from the members that describe the job and also writes some: target_vm, the controller
// type and model, pf_host_port, port_forwards, floppy_channel and remote_desktop_port. Later code
// must read those after this call. Returns 0 or the first code that ended the creation.
int VBOX_VM::build_vm() {
  TASK_INIT_DATA init_data;
  runtime().copy_init_data(init_data);
  std::string slot_directory;
  get_slot_directory(slot_directory);
  const std::string& name = machine_name;
  // Already quoted, so it is pasted into commands as it stands. Names derived from the machine's,
  // such as the bandwidth group's, start from the bare name and are quoted as a whole.
  const std::string vm = quote_value(name);
  auto slot_file = [&](const std::string& file) { return quote_path(slot_directory + "/" + file); };
  // The kind sets both runner flags together. The command's output is dropped, so a caller learns
  // nothing but the return code, and ignoring that code is what makes a step optional in effect.
  auto step = [&](std::string command, const char* purpose, STEP_KIND kind) {
    std::string output;
    bool mandatory = kind == STEP_MANDATORY;
    return run_vboxmanage(command, output, purpose, mandatory, mandatory, QUICK_CALL_DEADLINE,
                          true);
  };
  int retval;

  wrapper_log("Create VM. (%s, slot#%d)", name.c_str(), init_data.slot);
  // Set before the first command, because remove_vm addresses target_vm: a creation that fails
  // halfway can then be cleaned up under the right name.
  target_vm = name;

  // PIIX4 is an IDE controller with ports 0 and 1 only, while ISO mode may put the Guest Additions
  // on port 2. Type and model have to change together, and before the controller command below
  // reads them.
  if (enable_isocontextualization && vm_disk_controller_model == "PIIX4") {
    wrapper_log("Updating drive controller type and model for desired configuration.");
    vm_disk_controller_type = "sata";
    vm_disk_controller_model = "IntelAHCI";
  }

  // With the slot directory as base folder the settings file lands in a folder named after the
  // machine, the path register_vm_file builds. From this command on there is a registration to
  // undo.
  retval = step("createvm --name " + vm + " --basefolder " + quote_path(slot_directory) +
                    " --ostype " + quote_value(os_name) + " --register",
                "create", STEP_MANDATORY);
  if (retval) return retval;

  step("modifyvm " + vm + " --description " + quote_value(machine_description) + " ",
       "modifydescription", STEP_OPTIONAL);

  int memory = memory_megabytes(memory_size_mb);
  wrapper_log("Setting Memory Size for VM. (%dMB)", memory);
  retval = step("modifyvm " + vm + " --memory " + std::to_string(memory) + " ", "modifymem",
                STEP_MANDATORY);
  if (retval) return retval;

  wrapper_log("Setting CPU Count for VM. (%s)", cpu_count_text.c_str());
  // The count stays text from the job to the command line, hence the quoting. The same text is
  // compared with "1" in acceleration_ruled_out.
  retval = step("modifyvm " + vm + " --cpus " + quote_value(cpu_count_text) + " ", "modifycpu",
                STEP_MANDATORY);
  if (retval) return retval;

  wrapper_log("Setting Chipset Options for VM.");
  // VirtualBox needs the I/O APIC for guests with more than one CPU and for 64-bit guests.
  retval = step("modifyvm " + vm + " --acpi on --ioapic on ", "modifychipset", STEP_MANDATORY);
  if (retval) return retval;

  wrapper_log("Setting Boot Options for VM.");
  // In ISO mode without a cache disk no hard disk is attached, so the boot goes on to the DVD
  // drive.
  retval = step("modifyvm " + vm + " --boot1 disk --boot2 dvd --boot3 none --boot4 none ",
                "modifyboot", STEP_MANDATORY);
  if (retval) return retval;

  if (network_bridged_mode) {
    wrapper_log("Setting Network Configuration for Bridged Mode.");
    // The adapter starts with its cable unplugged in either mode; the enable_network step further
    // down is what plugs it in.
    retval = step("modifyvm " + vm + " --nic1 bridged --cableconnected1 off ", "set bridged mode",
                  STEP_MANDATORY);
    if (retval) return retval;
    std::string interface_name;
    find_default_interface(interface_name);
    wrapper_log("Setting Bridged Interface. (%s)", escape_untrusted(interface_name).c_str());
    retval = step("modifyvm " + vm + " --bridgeadapter1 " + quote_value(interface_name) + " ",
                  "set bridged interface", STEP_MANDATORY);
    if (retval) return retval;
  } else {
    wrapper_log("Setting Network Configuration for NAT.");
    retval = step("modifyvm " + vm + " --nic1 nat --natdnsproxy1 on --cableconnected1 off ",
                  "set nat mode", STEP_MANDATORY);
    if (retval) return retval;
    // Needed in this branch alone, since a bridged adapter has no NAT gateway in front of the
    // host.
    retval = keep_guest_from_host_loopback(step, vm, vbox_version, enable_network);
    if (retval) return retval;
  }

  if (enable_network) {
    wrapper_log("Enabling VM Network Access.");
    retval = step("modifyvm " + vm + " --cableconnected1 on ", "enable network", STEP_MANDATORY);
  } else {
    wrapper_log("Disabling VM Network Access.");
    // The adapter stays in the machine, so the guest still sees a network card, but one without a
    // link.
    retval = step("modifyvm " + vm + " --cableconnected1 off ", "disable network", STEP_MANDATORY);
  }
  if (retval) return retval;

  wrapper_log("Disabling USB Support for VM.");
  // From here to drag and drop the return codes are dropped: a release that refuses one of these
  // options leaves that device as createvm set it up.
  step("modifyvm " + vm + " --usb off ", "modifyusb", STEP_OPTIONAL);
  wrapper_log("Disabling COM Port Support for VM.");
  step("modifyvm " + vm + " --uart1 off --uart2 off ", "modifycom", STEP_OPTIONAL);
  wrapper_log("Disabling LPT Port Support for VM.");
  step("modifyvm " + vm + " --lpt1 off --lpt2 off ", "modifylpt", STEP_OPTIONAL);
  wrapper_log("Disabling Audio Support for VM.");
  step("modifyvm " + vm + " --audio none ", "modifyaudio", STEP_OPTIONAL);
  wrapper_log("Disabling Clipboard Support for VM.");
  step("modifyvm " + vm + " --clipboard disabled ", "modifyclipboard", STEP_OPTIONAL);
  wrapper_log("Disabling Drag and Drop Support for VM.");
  step("modifyvm " + vm + " --draganddrop disabled ", "modifydragdrop", STEP_OPTIONAL);

  bool no_acceleration = acceleration_ruled_out(init_data, cpu_count_text);
  // VirtualBox marks its 64-bit x86 guest types this way, for example Ubuntu_64.
  bool guest_64_bit = os_name.find("_64") != std::string::npos;
  if (no_acceleration) {
    // VirtualBox cannot run a 64-bit guest without VT-x or AMD-V, so creation ends here although
    // no command has failed. The machine is registered by now and needs the clean-up.
    if (guest_64_bit) {
      wrapper_log(
          "ERROR: Invalid configuration.  VM type requires acceleration but the current "
          "configuration cannot support it.");
      return ERR_INVALID_PARAM;
    }
    wrapper_log("Disabling hardware acceleration support for virtualization.");
    // Sent only to switch acceleration off. Otherwise the machine keeps the setting createvm gave
    // it.
    retval = step("modifyvm " + vm + " --hwvirtex off ", "VT-x/AMD-V support", STEP_MANDATORY);
    if (retval) return retval;
  }

  wrapper_log("Adding storage controller(s) to VM.");
  const std::string& type = vm_disk_controller_type;
  std::string controller = "storagectl " + vm + " --name \"Hard Disk Controller\" --add " +
                           quote_value(type) + " --controller " +
                           quote_value(vm_disk_controller_model) + " ";
  bool sata = type == "sata" || type == "SATA";
  // Other types, such as ide, are added without this option and keep VirtualBox's own cache
  // setting.
  if (sata || type == "scsi" || type == "SCSI" || type == "sas" || type == "SAS") {
    controller += "--hostiocache off ";
  }
  // Three ports cover numbers 0 to 2, the highest used below. The option's spelling depends on the
  // release, so release() supplies it. Another medium on this controller would need a higher
  // count.
  if (sata) controller += std::string(release().sata_port_count_option()) + " 3";
  retval = step(controller, "add storage controller (fixed disk)", STEP_MANDATORY);
  if (retval) return retval;

  if (enable_floppyio) {
    retval = step("storagectl " + vm + " --name \"Floppy Controller\" --add floppy ",
                  "add storage controller (floppy)", STEP_MANDATORY);
    if (retval) return retval;
  }

  // Media on the hard disk controller: in disk mode the disk on port 0 and
  // the Guest Additions on port 1; in ISO mode the ISO on port 0, the cache
  // disk on port 1 and so the Guest Additions on port 2.
  struct ATTACHMENT {
    // Holds raw file names; the loop escapes it when it logs.
    std::string log_line;
    int port;
    // Must end in a space, since "--medium " is appended directly to it.
    const char* type_options;
    // Already quoted by slot_file or quote_path, so it must not be quoted again.
    std::string medium;
    const char* purpose;
  };
  const char* const hdd = "--type hdd --setuuid '' ";
  const char* const dvd = "--type dvddrive ";
  const std::string& additions = guest_additions_iso;
  std::vector<ATTACHMENT> media;
  // Ports are fixed and not packed: with Guest Additions but no cache disk, ports 0 and 2 are used
  // and 1 stays empty. The order of the entries decides only the order of the commands.
  if (enable_isocontextualization) {
    media.push_back({"Adding virtual ISO 9660 disk drive to VM. (" + iso_image_file + ")", 0, dvd,
                     slot_file(iso_image_file), "storage attach (ISO 9660 image)"});
    if (!additions.empty()) {
      media.push_back({"Adding VirtualBox Guest Additions to VM.", 2, dvd, quote_path(additions),
                       "storage attach (guest additions image)"});
    }
    if (enable_cache_disk) {
      media.push_back({"Adding virtual cache disk drive to VM. (" + cache_disk_file + ")", 1, hdd,
                       slot_file(cache_disk_file), "storage attach (cached disk)"});
    }
  } else {
    media.push_back({"Adding virtual disk drive to VM. (" + disk_image_file + ")", 0, hdd,
                     slot_file(disk_image_file), "storage attach (fixed disk)"});
    if (!additions.empty()) {
      media.push_back({"Adding VirtualBox Guest Additions to VM.", 1, dvd, quote_path(additions),
                       "storage attach (guest additions image)"});
    }
  }
  for (const ATTACHMENT& medium : media) {
    wrapper_log("%s", escape_untrusted(medium.log_line).c_str());
    retval = step("storageattach " + vm + " --storagectl \"Hard Disk Controller\" --port " +
                      std::to_string(medium.port) + " --device 0 " + medium.type_options +
                      "--medium " + medium.medium + " ",
                  medium.purpose, STEP_MANDATORY);
    if (retval) return retval;
  }

  if (enable_floppyio) {
    // Comes before the attach command, which needs the image to exist. The channel is kept in a
    // member because it is used beyond this call.
    floppy_channel = std::make_unique<FloppyIONS::FloppyIO>(floppy_image_file.c_str(), 0, &clock());
    if (!floppy_channel->ready()) {
      wrapper_log("Creating virtual floppy image failed.");
      wrapper_log("Error Code '%d' Error Message '%s'", floppy_channel->error,
                  floppy_channel->error_text.c_str());
      return ERR_FWRITE;
    }
    wrapper_log("Adding virtual floppy disk drive to VM.");
    retval =
        step("storageattach " + vm +
                 " --storagectl \"Floppy Controller\" --port 0 --device 0 --type fdd --medium " +
                 slot_file(floppy_image_file) + " ",
             "storage attach (floppy disk)", STEP_MANDATORY);
    if (retval) return retval;
  }

  if (release().has_bandwidth_groups()) {
    wrapper_log("Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)");
    // remove_vm forms the same name from target_vm plus "_net", so the suffix must match in both
    // places. A machine called vm1 gets the group vm1_net.
    retval = step("bandwidthctl " + vm + " add " + quote_value(name + "_net") +
                      " --type network --limit 1024G ",
                  "network throttle group (add)", STEP_MANDATORY);
    if (retval) return retval;
    // A group limits only what is attached to it.
    retval = step("modifyvm " + vm + " --nicbandwidthgroup1 " + quote_value(name + "_net") + " ",
                  "network throttle group (assign)", STEP_MANDATORY);
    if (retval) return retval;
  }

  if (enable_network) {
    // A guest port of 0 means the job asks for no forward of its own; rules already in
    // port_forwards are still applied below.
    if (pf_guest_port) {
      VBOX_PORT_FORWARD rule;
      rule.host_port = pf_host_port;
      rule.guest_port = pf_guest_port;
      if (!rule.host_port) {
        int port = 0;
        retval = find_free_port(port);
        if (retval) return retval;
        // The chosen port is stored in the member too, so that the rest of the object knows the
        // port really in use.
        rule.host_port = pf_host_port = port;
      }
      port_forwards.push_back(rule);
    }
    for (const VBOX_PORT_FORWARD& rule : port_forwards) {
      wrapper_log("forwarding host port %d to guest port %d", rule.host_port, rule.guest_port);
      // A rule that is not remote listens on the loopback interface only.
      char text[128];
      snprintf(text, sizeof text, ",tcp,%s,%d,,%d", rule.is_remote ? "" : "127.0.0.1",
               rule.host_port, rule.guest_port);
      retval = step("modifyvm " + vm + " --natpf1 " + quote_value(text) + " ",
                    "add updated port forwarding rule", STEP_MANDATORY);
      if (retval) return retval;
    }
  }

  if (enable_remotedesktop) {
    wrapper_log("Enabling remote desktop for VM.");
    // A missing pack is logged and creation goes on, whereas a failure to find a port or to set
    // the server up ends it.
    if (has_extension_pack()) {
      retval = find_free_port(remote_desktop_port);
      if (retval) return retval;
      // No authentication: the server listens on the loopback interface
      // only, the address the task reports to the client.
      retval = step("modifyvm " + vm +
                        " --vrde on --vrdeextpack default --vrdeauthlibrary default"
                        " --vrdeauthtype null --vrdeaddress 127.0.0.1 --vrdeport " +
                        std::to_string(remote_desktop_port) + " ",
                    "remote desktop", STEP_MANDATORY);
      if (retval) return retval;
    } else {
      // The pack may well be installed: say what of it is missing.
      wrapper_log("Remote desktop not enabled: %s.",
                  escape_untrusted(remote_desktop_shortfall_text.empty()
                                       ? std::string("no extension pack serves it")
                                       : remote_desktop_shortfall_text)
                      .c_str());
    }
  }

  if (enable_shared_directory) {
    wrapper_log("Enabling shared directory for VM.");
    // The guest mounts the folder by the name "shared", so that name is part of the contract with
    // the guest image.
    retval = step("sharedfolder add " + vm + " --name \"shared\" --hostpath " + slot_file("shared"),
                  "enable shared dir", STEP_MANDATORY);
    if (retval) return retval;
  }

  if (enable_scratch_directory) {
    wrapper_log("Enabling scratch shared directory for VM.");
    // Returns the code directly because this is the last step; a step added after it would be
    // skipped whenever scratch is enabled.
    return step(
        "sharedfolder add " + vm + " --name \"scratch\" --hostpath " + quote_path(scratch_path),
        "enable scratch shared dir", STEP_MANDATORY);
  }
  return 0;
}

}  // namespace vboxmanage
