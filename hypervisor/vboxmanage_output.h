// Readers of the texts that VBoxManage prints.
//
// Each function turns the captured output of one kind of command into
// values, and does nothing else: no command is run and nothing is logged,
// so that a table of saved outputs can test them. The VBOX_VM operations
// run the command, hand its output to one of these and act on the result.
//
// Threads: all functions are reentrant.
#pragma once

#include <string>
#include <vector>

// "--version": the first line that starts with three decimal numbers
// separated by points (a distribution's launcher may print warnings on the
// lines before it) gives `version` "M.m.r" (a build suffix after the third
// number, such as "_Ubuntur145957", is dropped) and `banner`
// "VirtualBox VboxManage Interface (Version: M.m.r)"; without such a line
// both say "Unknown" in the same places.
void parse_version_output(const std::string& output, std::string& version, std::string& banner);

// The text after the first `label` up to the next line feed (or the end),
// white space stripped at both ends. Returns false, `value` unchanged, when
// the label does not occur; true otherwise, even if the value is empty.
// Serves "Default Guest Additions ISO:", "Name:" and "Process ID: ".
bool value_after_label(const std::string& output, const char* label, std::string& value);

// The text after the first `start` up to the next `end` character (or the
// end of the output). Returns false, `value` unchanged, without `start`.
bool text_between(const std::string& output, const char* start, char end, std::string& value);

// A VM log (VBox.log): the number after the first "Process ID: ", the VM
// process. False, `pid` unchanged, when the label is missing or its value
// is not a positive number that fits an int (0 or less would make a kill
// address a process group).
bool parse_vm_process_id(const std::string& log, int& pid);

// "showvminfo --machinereadable": the quoted value of the VMState= line.
// False, `state` unchanged, when there is none.
bool parse_vm_state(const std::string& output, std::string& state);

// "showvminfo --machinereadable" as an answer about the machine: the state
// of a successful answer (as parse_vm_state), or of a partial one: a
// machine that changes state can print its first lines, VMState= among
// them, and then fail on an attribute it cannot read (exit status 1). The
// state line of a failed answer counts only at the start of a line before
// the first error line, and never after a time-out (`result` ERR_TIMEOUT).
// False, `state` unchanged, without one.
bool parse_vm_state_answer(int result, const std::string& output, std::string& state);

// "showhdinfo": true when the command succeeded (`result` 0) and its
// output names none of VirtualBox's "no such medium" answers.
bool showhdinfo_knows_medium(int result, const std::string& output);

// "snapshot list": the UUIDs to delete, in the order to delete them. The
// lines are taken from the last to the first; a line with "does not have
// any snapshots" ends the list; the current snapshot (marked "*") is left
// out unless `delete_active`; a line's UUID follows "(UUID: " up to ")";
// lines without one are skipped.
std::vector<std::string> snapshots_to_delete(const std::string& list_output, bool delete_active);

// "snapshot list" or "snapshot restorecurrent" answered that the machine
// has no snapshots: "This machine does not have any snapshots", which
// VBoxManage prints on standard output with exit status 1 (so `result` is
// a failure), or any failed answer without a code, an error line or a
// snapshot line.
bool snapshot_list_is_empty(int result, const std::string& output);

// "debugvm statistics": the sum of the numbers in every c="..." attribute
// (one counter per network device); 0 when there is none.
double sum_statistics_counters(const std::string& output);

// The verdict on "list hostinfo": whether the installation looks usable,
// the message for the client when it does not, and the lines to log, in
// order. Later findings overwrite the message of earlier ones.
struct HOST_INFO_CHECK {
  bool ready = false;
  std::string message;
  std::vector<std::string> log_lines;
};
HOST_INFO_CHECK assess_host_info(int result, const std::string& output);

// Whether the output carries one of the launcher's warnings that the
// VirtualBox kernel driver is missing (Oracle's, Debian's and Ubuntu's
// wordings); VirtualBox can start no machine then.
bool shows_kernel_driver_warning(const std::string& output);

// "list extpacks": one block per pack ("Pack no. N:   NAME", then
// "Version:", "VRDE Module:", "Usable:" lines). The pack's name changed
// ("Oracle VM VirtualBox Extension Pack" before 7.1, "Oracle VirtualBox
// Extension Pack" since), and a pack may come without the remote desktop
// module (an empty "VRDE Module:"): a pack serves the remote desktop when
// its VRDE Module is not empty and it is not "Usable: false".
struct EXTENSION_PACK {
  std::string name;
  std::string version;
  std::string vrde_module;
  bool usable = true;
};
struct EXTENSION_PACKS {
  std::vector<EXTENSION_PACK> packs;
  // Index of the first pack that serves the remote desktop, -1 for none.
  long remote_desktop = -1;
};
EXTENSION_PACKS read_extension_packs(const std::string& output);

// "list extpacks": some pack serves the remote desktop.
bool lists_remote_desktop_pack(const std::string& output);

// What keeps the packs from serving the remote desktop, for the log: no
// pack, a pack without the module (the 7.2.6 pack), or a module in a pack
// that is not usable; "" when one serves it.
std::string remote_desktop_shortfall(const EXTENSION_PACKS& found);

// A VRDE module that speaks VNC rather than RDP (the VNC pack's "VBoxVNC").
bool vrde_module_speaks_vnc(const std::string& module);
