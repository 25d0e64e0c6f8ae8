// The job description: vbox_job.xml, written by the project that sent the
// task, says how the virtual machine is built (guest type, memory, disks,
// network, shared directories, floppy channel, remote desktop, forwarded
// ports) and how the task driver supervises it (job duration, checkpoint and
// heartbeat intervals, the names of the guest's trigger and report files).
//
// VBOX_JOB is a plain record; VBOX_BASE derives from it, so the hypervisor
// control code reads these fields directly. Parsing never clears the record:
// it sets only the fields whose elements it finds and appends to the lists.
//
// The file comes from outside and is written by hand, so every problem in it
// is one line in the task's log ("WARNING: Job file: line N: ..." naming
// the element, what it held and what is used instead) and an entry in
// `problems`; hyperwarden_jobcheck prints the same entries. A job that cannot run safely is refused: a file name that is
// not beneath shared/, or more forwarded ports than MAX_FORWARDED_PORTS
// ("ERROR: Job file: ..."; parse returns ERR_INVALID_PARAM).
//
// Threading: main thread only.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// One NAT port-forward rule.
struct VBOX_PORT_FORWARD {
  int host_port;
  int guest_port;
  bool is_remote;  // host side listens on all interfaces, not only loopback
  int nports;      // number of consecutive ports; 0 for a single rule
  int line;        // the line of its element in the job file; 0 when not from one

  VBOX_PORT_FORWARD() { clear(); }
  // Sets all fields to 0/false.
  void clear();
};

// The most ports all port_forward elements of a job may forward together
// (each is one VBoxManage run at start-up); a job over it is refused, and
// the parser adds no rule past it, whatever the ranges ask for.
inline constexpr int MAX_FORWARDED_PORTS = 256;
// The most bytes of a job file read; a larger file is refused. Job files
// are a few kilobytes.
inline constexpr size_t JOB_FILE_MAX_BYTES = 1024 * 1024;

// The most elements of one file whose lines are kept for the rules.
inline constexpr size_t MAX_RECORDED_ELEMENTS = 4096;

// One problem found in a job file, as its log line says it (without the
// "WARNING: Job file: " or "ERROR: Job file: " in front).
struct JOB_PROBLEM {
  std::string text;
  bool refuses;  // the job is refused (an ERROR line), not only warned about
  int line = 0;  // the line of the element it is about; 0 for the file as a whole
};

// One element met in the job file: its name ("port_forward/host_port"
// inside a port_forward), the line its start tag ends on and the text of
// any attributes it carried. The rules that compare elements read these.
struct JOB_ELEMENT_LINE {
  std::string name;
  int line;
  std::string attributes;
};

// A guest file uploaded while the task runs. reported and ignore are false
// when read from the job file; the upload service changes them.
struct INTERMEDIATE_UPLOAD {
  std::string file;
  bool reported = false;
  bool ignore = false;
};

struct VBOX_JOB {
  std::string os_name;
  std::string vm_disk_controller_type;   // "ide"
  std::string vm_disk_controller_model;  // "PIIX4"
  double memory_size_mb;                 // megabytes
  bool enable_vesk_dataformat;
  bool enable_isocontextualization;
  bool enable_cache_disk;
  bool enable_network;
  bool network_bridged_mode;
  bool enable_shared_directory;
  bool enable_scratch_directory;
  bool enable_floppyio;
  bool enable_remotedesktop;
  bool enable_kelm;  // read and kept; nothing acts on it
  bool enable_graphics_support;
  bool enable_vm_savestate_usage;
  bool disable_automatic_checkpoints;
  double job_duration;  // seconds of elapsed time; 0 = none
  std::string fraction_done_filename;
  std::string heartbeat_filename;
  double minimum_heartbeat_interval;  // seconds, 600
  int pf_guest_port;
  int pf_host_port;
  std::vector<VBOX_PORT_FORWARD> port_forwards;  // element port_forward
  double minimum_checkpoint_interval;            // seconds, 600
  // Seconds between two asks of VirtualBox for the machine's state; 1 asks
  // every pass. Above 1 the VM log and the VM process tell of changes in
  // between (driver/state_watch_step.h).
  double state_poll_interval;
  std::vector<std::string> copy_to_shared;
  std::vector<std::string> trickle_trigger_files;              // element trickle_trigger_file
  std::vector<INTERMEDIATE_UPLOAD> intermediate_upload_files;  // element intermediate_upload_file
  std::string completion_trigger_file;
  std::string temporary_exit_trigger_file;

  // What the last parse found wrong, in file order; emptied by each parse.
  std::vector<JOB_PROBLEM> problems;
  // The elements the last parse met, in file order (at most
  // MAX_RECORDED_ELEMENTS); emptied by each parse.
  std::vector<JOB_ELEMENT_LINE> element_lines;

  VBOX_JOB() { clear(); }
  // Sets the scalar fields to their defaults; the lists are left alone.
  void clear();
  // Reads the job file found through the logical name "vbox_job.xml" in the
  // slot directory (the current directory). Returns 0, -108 (ERR_FOPEN,
  // logged) when it cannot be opened, -112 (ERR_XML_SYNTAX) when it is not
  // a complete vbox_job document, -178 (ERR_INVALID_PARAM) when it was read
  // whole but is refused; the fields read before a failure stay set.
  int parse();
  // The same for the file at path, without soft-link resolution.
  int parse_file(const char* path);
  // The same for a file the caller has opened for reading (and closes).
  // No "can't open" line; ERR_FOPEN is not returned.
  int parse_open_file(FILE* f);
};

// The names of the elements that the parser takes inside vbox_job, and
// inside port_forward, in the order it tries them: the parser's own tables,
// for the job file reference to be checked against.
std::vector<std::string> job_file_element_names();
std::vector<std::string> port_forward_element_names();

// Null when name, joined to "shared/", names a file beneath the shared
// directory: relative, no ".." component, not the directory itself.
// Otherwise why not ("it is absolute", ...). The rule for every file name a
// job file gives (trigger, heartbeat, progress, trickle and upload files,
// copy_to_shared).
const char* shared_name_problem(const std::string& name);

// The least memory VirtualBox gives a machine, in MB; it refuses less.
inline constexpr double MIN_MEMORY_MB = 4;

// Empty when a machine with this much memory (in MB, as start-up settles
// it) can run; otherwise the text of the line that refuses the job.
std::string memory_refusal(double memory_size_mb);

// The line of the last element called name in job's file, 0 when none.
int element_line(const VBOX_JOB& job, const std::string& name);

// The log line of a problem, after the time stamp: "WARNING: Job file: line
// 3: ..." (no "line N: " for the file as a whole).
std::string job_problem_line(const JOB_PROBLEM& problem);
