// The /proc process table and the walks over it.
#include "runtime/process_table.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

bool parse_proc_stat_line(const char* line, PROC_ENTRY& entry) {
  int pid = 0, ppid = 0, pgrp, session, tty, tpgid;
  char state;
  char name[256] = "";
  unsigned long flags, minor_faults, child_minor_faults, major_faults, child_major_faults;
  unsigned long user_ticks, kernel_ticks, start_time, virtual_size;
  int child_user, child_kernel, priority, nice, threads, real_value, resident_pages;
  unsigned long rss_limit, start_code, end_code, start_stack, esp, eip, pending, blocked;
  unsigned long ignored, caught, wchan, swapped, child_swapped;
  int exit_signal, processor;
  // The name runs to the closing parenthesis, blanks and all.
  int fields = sscanf(
      line,
      "%d (%255[^)]) %c %d %d %d %d %d %lu %lu %lu %lu %lu %lu %lu %d %d %d %d %d %d %lu %lu %d "
      "%lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %d %d",
      &pid, name, &state, &ppid, &pgrp, &session, &tty, &tpgid, &flags, &minor_faults,
      &child_minor_faults, &major_faults, &child_major_faults, &user_ticks, &kernel_ticks,
      &child_user, &child_kernel, &priority, &nice, &threads, &real_value, &start_time,
      &virtual_size, &resident_pages, &rss_limit, &start_code, &end_code, &start_stack, &esp,
      &eip, &pending, &blocked, &ignored, &caught, &wchan, &swapped, &child_swapped,
      &exit_signal, &processor);
  if (fields != 39) return false;
  entry.pid = pid;
  entry.ppid = ppid;
  entry.virtual_size = static_cast<double>(virtual_size);
  entry.resident_size = static_cast<double>(resident_pages) * sysconf(_SC_PAGESIZE);
  entry.fault_count = static_cast<unsigned>(minor_faults + major_faults);
  // Ticks are hundredths of a second here, whatever the system's rate.
  entry.user_seconds = user_ticks / 100.0;
  entry.kernel_seconds = kernel_ticks / 100.0;
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  entry.task_process = pid == getpid() || lower.find("quarn") != std::string::npos;
  entry.low_priority = priority == 39;
  snprintf(entry.command_name, sizeof entry.command_name, "%s", name);
  entry.visited = false;
  return true;
}

int procinfo_setup(PROC_TABLE& table, const char* proc_directory) {
  table.clear();
  DIR* directory = opendir(proc_directory);
  if (!directory) {
    fprintf(stderr, "procinfo_setup(): can't open /proc\n");
    return 0;
  }
  while (dirent* item = readdir(directory)) {
    if (!isdigit(static_cast<unsigned char>(item->d_name[0]))) continue;
    std::string path = std::string(proc_directory) + "/" + item->d_name + "/stat";
    FILE* file = fopen(path.c_str(), "re");
    if (!file) continue;
    char line[1024];
    char* got = fgets(line, sizeof line, file);
    fclose(file);
    PROC_ENTRY entry;
    if (!got || !parse_proc_stat_line(line, entry)) continue;
    table.emplace(entry.pid, entry);  // an id already present keeps its entry
  }
  closedir(directory);
  for (auto& [pid, entry] : table) {
    auto parent = table.find(entry.ppid);
    if (parent != table.end() && entry.ppid != pid) parent->second.child_pids.push_back(pid);
  }
  return 0;
}

int procinfo_setup(PROC_TABLE& table) { return procinfo_setup(table, "/proc"); }

namespace {

void add_tree_times(PROC_TABLE& table, PROC_ENTRY& entry, double& user, double& kernel) {
  for (int child_pid : entry.child_pids) {
    auto child = table.find(child_pid);
    if (child == table.end()) continue;
    PROC_ENTRY& c = child->second;
    if (c.visited) break;
    c.visited = true;
    c.task_process = true;
    user += c.user_seconds;
    kernel += c.kernel_seconds;
    add_tree_times(table, c, user, kernel);
  }
}

void collect(PROC_TABLE& table, int pid, std::vector<int>& pids) {
  auto found = table.find(pid);
  if (found == table.end() || found->second.visited) return;
  found->second.visited = true;
  for (int child_pid : found->second.child_pids) {
    pids.push_back(child_pid);
    collect(table, child_pid, pids);
  }
}

}  // namespace

double tree_cpu_time(PROC_TABLE& table, int pid) {
  auto found = table.find(pid);
  if (found == table.end()) return 0;
  PROC_ENTRY& entry = found->second;
  entry.visited = true;
  entry.task_process = true;
  double user = entry.user_seconds;
  double kernel = entry.kernel_seconds;
  add_tree_times(table, entry, user, kernel);
  return user + kernel;
}

double process_tree_cpu_time(int pid) {
  PROC_TABLE table;
  procinfo_setup(table);
  return tree_cpu_time(table, pid);
}

void collect_descendants(PROC_TABLE& table, int pid, std::vector<int>& pids) {
  pids.clear();
  collect(table, pid, pids);
}

void descendant_pids(int pid, std::vector<int>& pids) {
  PROC_TABLE table;
  procinfo_setup(table);
  collect_descendants(table, pid, pids);
}

void signal_descendants(bool resume) {
  std::vector<int> pids;
  descendant_pids(getpid(), pids);
  for (int pid : pids) kill(pid, resume ? SIGCONT : SIGSTOP);
}

void terminate_descendants() {
  std::vector<int> pids;
  descendant_pids(getpid(), pids);
  for (int pid : pids) kill(pid, SIGTERM);
}
