// One benchmark task under the client simulator and the VBoxManage
// substitute, and readings of processes from /proc.
#include "bench/bench_task.h"

#include "tests/support/vboxmanage_substitute.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

// Sets up a throwaway directory tree for one task, runs the task under the simulator as a child
// process, and answers questions about it by rereading files. The constructor has to lay out the
// slot, the job file and the VBoxManage link before start() forks the simulator. After that the
// object holds no pipe to the task: its process id and exit status come from the transcript, its
// progress from the log in the slot, and the command counts from the substitute's log. complete()
// ends the guest's job, wait() reaps the simulator, and the destructor does both the stopping and
// the removal if needed.
extern char** environ;

namespace {

void write_text_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) fprintf(stderr, "bench: cannot write %s\n", path.c_str());
}

// The name has to include its colon, as in "VmHWM:". strtol skips the blanks after it and stops at
// the unit, so "VmRSS:    5120 kB" gives 5120. A missing field gives 0.
long status_field_kib(const std::string& status, const char* name) {
  size_t at = status.find(name);
  if (at == std::string::npos) return 0;
  return strtol(status.c_str() + at + strlen(name), nullptr, 10);
}

// The JSON number after "key": in a transcript line, or -1.
long json_number(const std::string& line, const std::string& key) {
  size_t at = line.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  // The 3 covers the two quotes and the colon around the key: for pid the number starts 6
  // characters after the match.
  return strtol(line.c_str() + at + key.size() + 3, nullptr, 10);
}

}  // namespace

// Counts from the epoch, so that the value can be compared with file modification times and with
// the stamps of strace -ttt.
double wall_seconds() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec + tv.tv_usec / 1e6;
}

void sleep_for(double seconds) {
  if (seconds <= 0) return;
  timespec wanted{static_cast<time_t>(seconds),
                  static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
  // When a signal cuts the sleep short, nanosleep leaves the remaining time here and the loop
  // sleeps on for just that, so signals do not shorten the wait.
  timespec left;
  while (nanosleep(&wanted, &left) != 0 && errno == EINTR) wanted = left;
}

// A file that does not exist or cannot be opened reads as an empty string. The polling methods
// rely on this, as they may look before the file has been created.
std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

PROCESS_READING read_process(pid_t pid) {
  PROCESS_READING reading;
  std::string base = "/proc/" + std::to_string(pid);
  std::string stat = read_text_file(base + "/stat");
  // The command name stands in parentheses and may itself hold blanks or parentheses, so the
  // fields are counted from the last ")". An empty text, from a process that is gone, has none,
  // and found stays false.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return reading;
  // Fields after the command name, counted from 3 (the state).
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0, cutime = 0, cstime = 0;
  for (int number = 3; fields >> field && number <= 17; ++number) {
    if (number == 3 && field == "Z") return reading;  // ended, not yet reaped
    // Fields 14 to 17 are in clock ticks, hence the division by _SC_CLK_TCK below: at 100 ticks a
    // second, 250 ticks are 2.5 seconds.
    if (number == 14) utime = strtoul(field.c_str(), nullptr, 10);
    if (number == 15) stime = strtoul(field.c_str(), nullptr, 10);
    if (number == 16) cutime = strtoul(field.c_str(), nullptr, 10);
    if (number == 17) cstime = strtoul(field.c_str(), nullptr, 10);
  }
  reading.found = true;
  reading.cpu_seconds = static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
  reading.children_cpu_seconds = static_cast<double>(cutime + cstime) / sysconf(_SC_CLK_TCK);
  if (DIR* tasks = opendir((base + "/task").c_str())) {
    while (dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      // The first number in schedstat is the time spent on the CPU in nanoseconds, and strtod
      // stops after it. A thread that ended since readdir reads as empty and adds 0.
      std::string schedstat = read_text_file(base + "/task/" + entry->d_name + "/schedstat");
      double seconds = strtod(schedstat.c_str(), nullptr) / 1e9;
      reading.run_seconds += seconds;
      // The main thread's id equals the process id.
      if (atoi(entry->d_name) == pid) reading.main_thread_run_seconds = seconds;
    }
    closedir(tasks);
  }
  std::string status = read_text_file(base + "/status");
  reading.peak_resident_kib = status_field_kib(status, "VmHWM:");
  reading.resident_kib = status_field_kib(status, "VmRSS:");
  return reading;
}

// Only a failed fork shows in the result. A failure in the child, such as a missing program, comes
// out later as status 127 from wait_process. The program needs a path, since execve does not
// search PATH.
pid_t spawn_process(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& environment, const std::string& output_path,
                    const std::string& directory) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  std::vector<std::string> all_args = args;
  all_args.insert(all_args.begin(), program);
  std::vector<char*> argv;
  // argv and envp only point into the strings of all_args and settings, so those vectors must stay
  // unchanged until execve.
  for (std::string& arg : all_args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> settings = environment;
  std::vector<char*> envp;
  for (std::string& setting : settings) envp.push_back(setting.data());
  envp.push_back(nullptr);
  int input = open("/dev/null", O_RDONLY);
  // Opened before chdir, so a relative output_path is taken from the caller's directory, whereas a
  // relative program path is looked up in the new one.
  int output = open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (input < 0 || output < 0 || (!directory.empty() && chdir(directory.c_str()) != 0)) _exit(127);
  dup2(input, 0);
  dup2(output, 1);
  dup2(output, 2);
  execve(program.c_str(), argv.data(), envp.data());
  // _exit rather than exit: the child holds a copy of the parent's stdio buffers and static
  // objects, and must neither flush the first nor destroy the second.
  _exit(127);
}

// A child ended by SIGTERM (15) gives 143. The result is -1 when there is no such child to wait
// for.
int wait_process(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

BENCH_TASK::BENCH_TASK() {
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/hw_bench_XXXXXX";
  if (!mkdtemp(pattern)) {
    perror("bench: mkdtemp");
    exit(1);
  }
  root_ = pattern;
  slot_ = root_ + "/slot";
  vbox_home_ = root_ + "/vbox";
  bin_ = root_ + "/bin";
  transcript_ = root_ + "/transcript.jsonl";
  for (const std::string& directory :
       {slot_, slot_ + "/shared", vbox_home_, bin_, root_ + "/project"}) {
    std::filesystem::create_directories(directory);
  }
  // environment() puts bin_ first on PATH, so a plain "VBoxManage" resolves to this link.
  std::filesystem::create_symlink(HW_VBOXMANAGE, bin_ + "/VBoxManage");
  // A VDI header, as the substitute (like VirtualBox) refuses a disk that is no image.
  std::string text = "hyperwarden benchmark disk image\n";
  text.resize(64 * 1024 - 512, '\0');
  write_substitute_vdi(slot_ + "/vm_image.vdi", text);
  // The trigger file named here is the one complete() writes in the shared directory; the two
  // names have to stay the same.
  write_text_file(slot_ + "/vbox_job.xml",
                  "<vbox_job>\n"
                  "  <os_name>Linux26</os_name>\n"
                  "  <memory_size_mb>64</memory_size_mb>\n"
                  "  <enable_shared_directory/>\n"
                  "  <completion_trigger_file>finished</completion_trigger_file>\n"
                  "</vbox_job>\n");
}

BENCH_TASK::~BENCH_TASK() {
  // Positive only between start() and wait(). The simulator is reaped before the tree is removed,
  // so that it does not write into a directory being deleted.
  if (simulator_ > 0) {
    kill(simulator_, SIGTERM);
    wait_process(simulator_);
  }
  if (keep_) {
    fprintf(stderr, "bench: kept %s\n", root_.c_str());
    return;
  }
  // With an error_code a failed removal is not thrown; an exception leaving a destructor would end
  // the program.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void BENCH_TASK::guest(const std::string& script) const {
  write_text_file(slot_ + "/shared/guest_script", script);
}

std::vector<std::string> BENCH_TASK::environment() const {
  std::vector<std::string> settings;
  for (char** entry = environ; *entry; ++entry) {
    std::string setting = *entry;
    // The inherited values are dropped, not just followed by new ones, because with duplicate
    // names a lookup may find the first. Inherited VBOXSIM_ settings are dropped too, so the
    // caller's shell cannot change the substitute's behaviour.
    if (setting.rfind("PATH=", 0) == 0 || setting.rfind("VBOX_USER_HOME=", 0) == 0 ||
        setting.rfind("VBOXSIM_", 0) == 0) {
      continue;
    }
    settings.push_back(setting);
  }
  const char* path = getenv("PATH");
  settings.push_back("PATH=" + bin_ + ":" + (path ? path : "/usr/bin:/bin"));
  settings.push_back("VBOX_USER_HOME=" + vbox_home_);
  return settings;
}

// True means that the fork worked, not that the task runs; task_pid() tells that. The "--" keeps
// the task's own options apart from the simulator's.
bool BENCH_TASK::start(const std::string& program, const std::vector<std::string>& args,
                       double time_limit) {
  std::vector<std::string> sim_args = {"--slot",        slot_,
                                       "--task",        program,
                                       "--transcript",  transcript_,
                                       "--time-limit",  std::to_string(time_limit),
                                       "--project-dir", root_ + "/project"};
  if (!args.empty()) {
    sim_args.push_back("--");
    sim_args.insert(sim_args.end(), args.begin(), args.end());
  }
  simulator_ = spawn_process(HW_CLIENT_SIM, sim_args, environment(), root_ + "/simulator.txt");
  return simulator_ > 0;
}

// Reads the whole transcript again every 20 ms. The check comes before the clock, so even a
// timeout of 0 looks once.
pid_t BENCH_TASK::task_pid(double timeout) const {
  double deadline = wall_seconds() + timeout;
  do {
    std::istringstream lines(read_text_file(transcript_));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("\"event\":\"task_started\"") != std::string::npos) {
        return static_cast<pid_t>(json_number(line, "pid"));
      }
    }
    sleep_for(0.02);
  } while (wall_seconds() < deadline);
  return 0;
}

std::string BENCH_TASK::log() const { return read_text_file(slot_ + "/stderr.txt"); }

// Searches the whole log each time, so text written before the call counts as well and returns at
// once.
bool BENCH_TASK::wait_for_log(const std::string& part, double timeout) const {
  double deadline = wall_seconds() + timeout;
  do {
    if (log().find(part) != std::string::npos) return true;
    sleep_for(0.05);
  } while (wall_seconds() < deadline);
  return false;
}

// From "Create VM. (box1, slot#0" this takes "box1". It is empty while the line is absent or cut
// off before ", slot#".
std::string BENCH_TASK::machine_name() const {
  std::string text = log();
  const std::string marker = "Create VM. (";
  size_t at = text.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  size_t end = text.find(", slot#", at);
  return end == std::string::npos ? "" : text.substr(at, end - at);
}

// Useful only once machine_name() is no longer empty, since the name is one part of the path.
std::string BENCH_TASK::vm_log_path() const {
  return slot_ + "/" + machine_name() + "/Logs/VBox.log";
}

void BENCH_TASK::complete() const {
  std::string path = slot_ + "/shared/finished";
  write_text_file(path + ".new", "0\n");
  // The rename makes the file appear under its final name with its content complete, so a watcher
  // cannot find it empty.
  std::rename((path + ".new").c_str(), path.c_str());
}

int BENCH_TASK::wait() {
  if (simulator_ <= 0) return -1;
  int outcome = wait_process(simulator_);
  // Forgets the process id once it is reaped: the system may give it to another process, which the
  // destructor would then signal.
  simulator_ = -1;
  return outcome;
}

// The last exit event in the transcript wins.
int BENCH_TASK::task_exit_status() const {
  std::istringstream lines(read_text_file(transcript_));
  int status = -1;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"event\":\"exit\"") != std::string::npos) {
      status = static_cast<int>(json_number(line, "status"));
    }
  }
  return status;
}

namespace {

// Lines of the substitute's command log run in directory that hold part.
int command_lines(const std::string& log, const std::string& directory, const std::string& part) {
  std::istringstream lines(log);
  int count = 0;
  // The closing quote makes the directory match as a whole: a command run in /tmp/a/b does not
  // count for /tmp/a.
  std::string cwd = "\"cwd\":\"" + directory + "\"";
  for (std::string line; std::getline(lines, line);) {
    if (line.find(cwd) != std::string::npos && line.find(part) != std::string::npos) ++count;
  }
  return count;
}

}  // namespace

int BENCH_TASK::state_queries_from(const std::string& directory) const {
  return command_lines(read_text_file(vbox_home_ + "/vboxmanage_commands.log"), directory,
                       "\"showvminfo\"");
}

int BENCH_TASK::commands_from(const std::string& directory) const {
  return command_lines(read_text_file(vbox_home_ + "/vboxmanage_commands.log"), directory,
                       "\"args\":");
}

// Runs in root_, not in the slot, so that its entries in the command log carry another directory
// than the slot's.
int BENCH_TASK::vboxmanage(const std::vector<std::string>& args) const {
  std::vector<std::string> all_args = {"-q"};
  all_args.insert(all_args.end(), args.begin(), args.end());
  pid_t pid = spawn_process(bin_ + "/VBoxManage", all_args, environment(),
                            root_ + "/vboxmanage_output.txt", root_);
  return pid > 0 ? wait_process(pid) : -1;
}

void BENCH_TASK::job_elements(const std::string& elements) const {
  std::string job = read_text_file(slot_ + "/vbox_job.xml");
  // Inserting before the closing tag keeps the elements of repeated calls in call order. Call this
  // before start(), so the task finds them in its job file.
  size_t end = job.find("</vbox_job>");
  if (end != std::string::npos) job.insert(end, "  " + elements + "\n");
  write_text_file(slot_ + "/vbox_job.xml", job);
}
