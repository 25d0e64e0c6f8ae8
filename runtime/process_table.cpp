// The /proc process table and the walks over it.
#include "runtime/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace {

// The stat file of every process on the machine is read on every scan,
// every ten seconds while the machine runs. The line is taken apart by hand
// (interpreting a 39-field sscanf format took a fifth of the whole scan)
// by sscanf's rules for the fields: blanks before a number are skipped, a
// number is an optional sign and at least one digit.

void skip_blanks(const char*& p) {
  while (isspace(static_cast<unsigned char>(*p))) ++p;
}

// A number as %d or %lu take it (a minus sign on an unsigned field wraps
// the value, as it does there).
bool take_number(const char*& p, long long& value) {
  skip_blanks(p);
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (!isdigit(static_cast<unsigned char>(*p))) return false;
  unsigned long long magnitude = 0;
  while (isdigit(static_cast<unsigned char>(*p))) magnitude = magnitude * 10 + (*p++ - '0');
  value = static_cast<long long>(negative ? 0 - magnitude : magnitude);
  return true;
}

bool parse_stat_line(const char* line, PROC_ENTRY& entry, pid_t self) {
  // Fields 1 to 3: "pid (name) state". The name runs to the closing
  // parenthesis, blanks and all, and holds at most 255 characters.
  const char* p = line;
  long long pid = 0;
  if (!take_number(p, pid)) return false;
  skip_blanks(p);
  if (*p++ != '(') return false;
  const char* name = p;
  while (*p && *p != ')' && p - name < 255) ++p;
  size_t name_length = static_cast<size_t>(p - name);
  if (name_length == 0 || *p++ != ')') return false;
  skip_blanks(p);
  if (*p == '\0') return false;
  ++p;  // the state
  // Fields 4 to 39, all numbers; the table keeps some of them.
  long long field[40] = {};
  for (int number = 4; number <= 39; ++number) {
    if (!take_number(p, field[number])) return false;
  }
  entry.pid = static_cast<int>(pid);
  entry.ppid = static_cast<int>(field[4]);
  entry.virtual_size = static_cast<double>(static_cast<unsigned long>(field[23]));
  entry.resident_size = static_cast<double>(static_cast<int>(field[24])) * sysconf(_SC_PAGESIZE);
  entry.fault_count = static_cast<unsigned>(static_cast<unsigned long>(field[10]) +
                                            static_cast<unsigned long>(field[12]));
  // Ticks are hundredths of a second here, whatever the system's rate.
  entry.user_seconds = static_cast<double>(static_cast<unsigned long>(field[14])) / 100.0;
  entry.kernel_seconds = static_cast<double>(static_cast<unsigned long>(field[15])) / 100.0;
  memcpy(entry.command_name, name, name_length);
  entry.command_name[name_length] = '\0';
  bool quarn = strcasestr(entry.command_name, "quarn") != nullptr;
  entry.task_process = entry.pid == self || quarn;
  entry.low_priority = field[18] == 39;
  entry.visited = false;
  return true;
}

// Reads the first line (up to 1023 characters) of a stat file, path
// relative to directory_fd, into entry.
bool read_stat_file(int directory_fd, const char* path, PROC_ENTRY& entry, pid_t self) {
  int fd = openat(directory_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char line[1024];
  ssize_t length = read(fd, line, sizeof line - 1);
  close(fd);
  if (length <= 0) return false;
  line[length] = '\0';
  if (char* end = strchr(line, '\n')) end[1] = '\0';
  return parse_stat_line(line, entry, self);
}

}  // namespace

bool parse_proc_stat_line(const char* line, PROC_ENTRY& entry) {
  return parse_stat_line(line, entry, getpid());
}

int procinfo_setup(PROC_TABLE& table, const char* proc_directory) {
  table.clear();
  DIR* directory = opendir(proc_directory);
  if (!directory) {
    fprintf(stderr, "procinfo_setup(): can't open /proc\n");
    return 0;
  }
  pid_t self = getpid();
  int directory_fd = dirfd(directory);
  while (dirent* item = readdir(directory)) {
    if (!isdigit(static_cast<unsigned char>(item->d_name[0]))) continue;
    char path[sizeof item->d_name + 8];
    size_t name_length = strlen(item->d_name);
    memcpy(path, item->d_name, name_length);
    memcpy(path + name_length, "/stat", 6);
    PROC_ENTRY entry;
    if (!read_stat_file(directory_fd, path, entry, self)) continue;
    table.try_emplace(entry.pid, std::move(entry));  // an id already present keeps its entry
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

namespace {

// The VM's CPU time is read every ten seconds for as long as the task
// runs; a table of the whole machine costs a stat file per process (a few
// milliseconds with a few hundred processes, a third of all the supervision
// loop spends in those ten seconds). The kernel also lists each
// thread's children (/proc/<pid>/task/<tid>/children), so the tree under
// one process can be walked reading only its own members' files. Kernels
// built without that list get the whole table instead.
bool kernel_lists_children() {
  static const bool listed = access("/proc/thread-self/children", R_OK) == 0;
  return listed;
}

// Appends the children of every thread of pid; false when pid is gone.
bool append_children(int proc_fd, int pid, std::vector<int>& children) {
  char path[64];
  snprintf(path, sizeof path, "%d/task", pid);
  int task_fd = openat(proc_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (task_fd < 0) return false;
  DIR* tasks = fdopendir(task_fd);
  if (!tasks) {
    close(task_fd);
    return false;
  }
  while (dirent* thread = readdir(tasks)) {
    if (!isdigit(static_cast<unsigned char>(thread->d_name[0]))) continue;
    char children_path[sizeof thread->d_name + 16];
    snprintf(children_path, sizeof children_path, "%s/children", thread->d_name);
    int fd = openat(task_fd, children_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string list;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) list.append(buffer, n);
    close(fd);
    const char* p = list.c_str();
    for (long long child; take_number(p, child);) children.push_back(static_cast<int>(child));
  }
  closedir(tasks);
  return true;
}

// CPU seconds of pid and its descendants, walking down from pid.
double walk_tree_cpu_time(int pid) {
  int proc_fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return 0;
  pid_t self = getpid();
  double user = 0, kernel = 0;
  std::vector<int> pending = {pid};
  std::vector<int> counted;
  while (!pending.empty()) {
    int next = pending.back();
    pending.pop_back();
    // Ids are reused: a process met twice in one walk is counted once.
    if (std::find(counted.begin(), counted.end(), next) != counted.end()) continue;
    char path[32];
    snprintf(path, sizeof path, "%d/stat", next);
    PROC_ENTRY entry;
    if (!read_stat_file(proc_fd, path, entry, self)) continue;  // ended meanwhile
    counted.push_back(next);
    user += entry.user_seconds;
    kernel += entry.kernel_seconds;
    append_children(proc_fd, next, pending);
  }
  close(proc_fd);
  return user + kernel;
}

}  // namespace

double process_tree_cpu_time(int pid) {
  if (pid > 0 && kernel_lists_children()) return walk_tree_cpu_time(pid);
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
