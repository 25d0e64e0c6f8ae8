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

// "--version": when the output (carriage returns and line feeds removed)
// starts with three decimal numbers separated by points, `version` becomes
// "M.m.r" (a build suffix after the third number is dropped) and `banner`
// "VirtualBox VboxManage Interface (Version: M.m.r)"; otherwise both say
// "Unknown" in the same places.
void parse_version_output(const std::string& output, std::string& version, std::string& banner);

// True when `version` starts with three numbers "M.m.r", which are stored.
bool parse_version_numbers(const std::string& version, int& major, int& minor, int& release);

// True when `version` is strictly newer than major.minor.release; false
// also when it is not three numbers (for instance "Unknown").
bool version_newer_than(const std::string& version, int major, int minor, int release);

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

// "showhdinfo": true when the command succeeded (`result` 0) and its
// output names none of VirtualBox's "no such medium" answers.
bool showhdinfo_knows_medium(int result, const std::string& output);

// "snapshot list": the UUIDs to delete, in the order to delete them. The
// lines are taken from the last to the first; a line with "does not have
// any snapshots" ends the list; the current snapshot (marked "*") is left
// out unless `delete_active`; a line's UUID follows "(UUID: " up to ")";
// lines without one are skipped.
std::vector<std::string> snapshots_to_delete(const std::string& list_output, bool delete_active);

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

// "list extpacks": the extension pack with the remote desktop module.
bool lists_remote_desktop_pack(const std::string& output);
