// Registration: is the machine known, register a settings file left in the
// slot directory, find and remove stale registrations that still hold the
// task's disks, and take the machine and its media out of VirtualBox at the
// end of the task.
#include <string>

#include "hypervisor/call_deadlines.h"
#include "hypervisor/vbox_vm.h"
#include "hypervisor/vboxmanage_output.h"
#include "hypervisor/vboxmanage_runner.h"
#include "lib/error_codes.h"
#include "lib/untrusted_text.h"
#include "task/wrapper_log.h"

namespace vboxmanage {

namespace {

// name="..." as "showvminfo --machinereadable" prints it: a double quote
// and a backslash inside the value are escaped with a backslash.
std::string machine_readable_name_line(const std::string& name) {
  std::string line = "name=\"";
  for (char c : name) {
    if (c == '"' || c == '\\') line += '\\';
    line += c;
  }
  return line + "\"";
}

}  // namespace

int VBOX_VM::is_vm_registered() {
  std::string command = "showvminfo " + quote_value(machine_name) + " --machinereadable ";
  std::string output;
  int retval = run_vboxmanage(command, output, "registration detection", false, false,
                              QUICK_CALL_DEADLINE, true);
  if (output.find("VBOX_E_OBJECT_NOT_FOUND") != std::string::npos) return ERR_NOT_FOUND;
  // A machine that answers with its state exists, even when the answer
  // then fails (a machine that is stopping).
  std::string state;
  if ((retval == 0 || parse_vm_state_answer(retval, output, state)) &&
      output.find(machine_readable_name_line(machine_name)) != std::string::npos) {
    return 0;
  }
  wrapper_log("Error in registration for VM: %d\nArguments:\n%s\nOutput:\n%s%s", retval,
              escape_untrusted(command).c_str(), UNTRUSTED_INDENT.data(),
              escape_untrusted(output, NEWLINES::INDENTED, VBOXMANAGE_OUTPUT_LOG_LIMIT).c_str());
  return retval;
}

int VBOX_VM::register_vm_file() {
  std::string slot_directory;
  get_slot_directory(slot_directory);
  wrapper_log("Register VM. (%s, slot#%d)", machine_name.c_str(), slot_number());
  target_vm = machine_name;
  std::string command =
      "registervm " +
      quote_path(slot_directory + "/" + machine_name + "/" + machine_name + ".vbox") + " ";
  std::string output;
  return run_vboxmanage(command, output, "register", true, true, QUICK_CALL_DEADLINE, true);
}

bool VBOX_VM::is_disk_registered() {
  std::string slot_directory;
  get_slot_directory(slot_directory);
  auto known = [&](const std::string& file) {
    std::string command = "showhdinfo " + quote_path(slot_directory + "/" + file) + " ";
    std::string output;
    int retval = run_vboxmanage(command, output, "hdd registration", false, false,
                                QUICK_CALL_DEADLINE, true);
    return showhdinfo_knows_medium(retval, output);
  };
  if (known(disk_image_file)) return true;
  return enable_isocontextualization && enable_cache_disk && known(cache_disk_file);
}

int VBOX_VM::clean_stale_registrations() {
  std::string slot_directory;
  get_slot_directory(slot_directory);
  auto slot_file = [&](const std::string& file) { return quote_path(slot_directory + "/" + file); };
  auto close_medium = [&](const char* kind, const std::string& file, const char* purpose,
                          bool retry_all) {
    std::string command = std::string("closemedium ") + kind + " " + slot_file(file) + " ";
    std::string output;
    run_vboxmanage(command, output, purpose, false, retry_all, QUICK_CALL_DEADLINE, true);
  };

  bool cache_disk = enable_isocontextualization && enable_cache_disk;
  std::string command =
      "showhdinfo " + slot_file(cache_disk ? cache_disk_file : disk_image_file) + " ";
  std::string output;
  int retval =
      run_vboxmanage(command, output, "get HDD info", true, true, QUICK_CALL_DEADLINE, true);
  if (retval) return retval;

  // The machine that holds the disk shows in the disk's information.
  std::string holder;
  if (text_between(output, "(UUID: ", ')', holder)) {
    target_vm = holder;
    return remove_vm(false);
  }
  if (cache_disk) return 0;

  // Registered but attached to nothing: forget the media, keep the files.
  close_medium("disk", disk_image_file, "remove virtual disk", false);
  if (enable_floppyio) {
    close_medium("floppy", floppy_image_file, "remove virtual floppy disk", false);
  }
  if (enable_isocontextualization) {
    close_medium("dvd", iso_image_file, "remove virtual ISO 9660 disk", true);
    if (enable_cache_disk) {
      close_medium("disk", cache_disk_file, "remove virtual cache disk", true);
    }
  }
  return 0;
}

int VBOX_VM::remove_vm(bool delete_media) {
  std::string slot_directory;
  get_slot_directory(slot_directory);
  const std::string vm = quote_value(target_vm);
  auto command = [&](std::string text, const char* purpose) {
    std::string output;
    run_vboxmanage(text, output, purpose, false, false, QUICK_CALL_DEADLINE, true);
  };
  auto close_medium = [&](const char* kind, const std::string& file, const char* purpose) {
    command(std::string("closemedium ") + kind + " " + quote_path(slot_directory + "/" + file) +
                " " + (delete_media ? "--delete " : ""),
            purpose);
  };

  // target_vm may be a foreign machine's UUID as VirtualBox printed it.
  wrapper_log("Deregistering VM. (%s, slot#%d)", escape_untrusted(target_vm).c_str(),
              slot_number());
  prune_snapshots(true);

  if (release().has_bandwidth_groups()) {
    wrapper_log("Removing network bandwidth throttle group from VM.");
    command("bandwidthctl " + vm + " remove " + quote_value(target_vm + "_net") + " ",
            "network throttle group (remove)");
  }

  // The controllers go before the machine is unregistered.
  wrapper_log("Removing storage controller(s) from VM.");
  command("storagectl " + vm + " --name \"Hard Disk Controller\" --remove ",
          "deregister storage controller (fixed disk)");
  if (enable_floppyio) {
    command("storagectl " + vm + " --name \"Floppy Controller\" --remove ",
            "deregister storage controller (floppy disk)");
  }

  wrapper_log("Removing VM from VirtualBox.");
  command("unregistervm " + vm + " --delete ", "delete VM");

  if (enable_isocontextualization) {
    wrapper_log("Removing virtual ISO 9660 disk from VirtualBox.");
    close_medium("dvd", iso_image_file, "remove virtual ISO 9660 disk");
    if (enable_cache_disk) {
      wrapper_log("Removing virtual cache disk from VirtualBox.");
      close_medium("disk", cache_disk_file, "remove virtual cache disk");
    }
  } else {
    wrapper_log("Removing virtual disk drive from VirtualBox.");
    close_medium("disk", disk_image_file, "remove virtual disk");
  }
  if (enable_floppyio) {
    wrapper_log("Removing virtual floppy disk from VirtualBox.");
    close_medium("floppy", floppy_image_file, "remove virtual floppy disk");
  }
  return 0;
}

}  // namespace vboxmanage
