// A snapshot of the machine's processes from /proc, linked parent to
// children, and the walks built on it: the CPU time of a process tree (the
// VM process and everything it started) and the descendants of this
// process (stopped, continued or terminated on the client's behalf).
//
// Threads: every call builds and drops its own table; any thread may call.
#pragma once

#include <map>
#include <vector>

struct PROC_ENTRY {
  int pid = 0;
  int ppid = 0;
  double virtual_size = 0;    // bytes
  double resident_size = 0;   // resident pages times the page size
  unsigned fault_count = 0;   // minor plus major page faults
  double user_seconds = 0;    // user-mode clock ticks / 100
  double kernel_seconds = 0;  // kernel-mode clock ticks / 100
  // This process, one whose command name holds "quarn" in any case, or
  // (after a walk) one that the walk counted.
  bool task_process = false;
  bool low_priority = false;  // priority field 39
  char command_name[256] = "";
  bool visited = false;  // counted by the current walk
  std::vector<int> child_pids;
};

using PROC_TABLE = std::map<int, PROC_ENTRY>;

// Parses one /proc/<pid>/stat line into entry (child_pids left alone).
// False when the line does not hold all the fields.
bool parse_proc_stat_line(const char* line, PROC_ENTRY& entry);

// Fills table from "/proc" (or from another directory laid out the same
// way, for tests) and links children to parents. Returns 0; an unreadable
// directory gives one line on standard error and an empty table.
int procinfo_setup(PROC_TABLE& table);
int procinfo_setup(PROC_TABLE& table, const char* proc_directory);

// CPU seconds (user plus kernel) of pid and all its descendants in the
// table; 0 when pid is not there. Marks the entries it counts.
double tree_cpu_time(PROC_TABLE& table, int pid);
// The same, read from the machine now. Where the kernel lists each
// thread's children only the tree under pid is read; elsewhere a whole
// table is built.
double process_tree_cpu_time(int pid);

// All descendants of pid in the table (pid itself excluded), depth first.
void collect_descendants(PROC_TABLE& table, int pid, std::vector<int>& pids);
// The same on a fresh table of the machine.
void descendant_pids(int pid, std::vector<int>& pids);

// SIGCONT (resume) or SIGSTOP to every descendant of this process.
void signal_descendants(bool resume);
// SIGTERM to every descendant of this process; does not wait.
void terminate_descendants();
