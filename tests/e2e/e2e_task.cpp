// One end-to-end run of a task under the client simulator and the
// VBoxManage substitute.
#include "tests/e2e/e2e_task.h"

#include "tests/support/vboxmanage_substitute.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// Runs one task in throwaway directories under the client simulator and turns what it left on disk
// into a TASK_RESULT. The preparing methods write the job, guest script, faults and checkpoint;
// start() then spawns the simulator, which runs the task with the substitute first on PATH.
// finish() waits for it and reads the transcript, the slot's files and VBoxManage's command log,
// both JSON logs going through the small parser below. It also keeps the machine lists taken at
// the task's end, so the expect_ methods mean something only after finish().
extern char** environ;

namespace {

// A missing file and an empty one both give "", and found, taken right after opening, tells them
// apart. Reading to the end of the stream instead of asking for a size also suits the /proc files,
// which report a size of zero.
std::string read_file(const std::string& path, bool* found = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (found) *found = static_cast<bool>(in);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Replaces the whole file. A failure the stream reports is recorded as a non-fatal test failure,
// so the caller goes on.
void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

// Empty lines are dropped, so positions in the result count non-empty lines. start() and finish()
// both measure the command log this way, which keeps their indexes comparable.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// --- the little JSON the transcript and the command log are made of ---

// Decodes the JSON string that starts at text[at] (the opening quote);
// at moves past the closing quote. \u00XX stands for the one byte XX.
std::string json_string_at(const std::string& text, size_t& at) {
  std::string value;
  // Stops at the first unescaped quote or at the end of the text. A backslash that is the very
  // last character has nothing to escape and is kept as it is.
  for (++at; at < text.size() && text[at] != '"'; ++at) {
    char c = text[at];
    if (c != '\\' || at + 1 >= text.size()) {
      value += c;
      continue;
    }
    char escape = text[++at];
    switch (escape) {
      case 'n':
        value += '\n';
        break;
      case 't':
        value += '\t';
        break;
      case 'r':
        value += '\r';
        break;
      case 'b':
        value += '\b';
        break;
      case 'f':
        value += '\f';
        break;
      case 'u': {
        unsigned code = std::stoul(text.substr(at + 1, 4), nullptr, 16);
        at += 4;
        if (code < 0x100) {
          value += static_cast<char>(code);
        } else {  // not written by our tools; kept visible
          value += '?';
        }
        break;
      }
      // Covers the escapes that stand for themselves: the quote, the backslash and the slash.
      default:
        value += escape;
    }
  }
  // After an unterminated string this leaves at one past the text's size, so callers have to test
  // at < size() before they read on.
  ++at;
  return value;
}

// Where the value of "key" starts in a JSON object line, or npos.
size_t json_value_start(const std::string& line, const std::string& key) {
  std::string quoted = "\"" + key + "\":";
  size_t at = line.find(quoted);
  return at == std::string::npos ? at : at + quoted.size();
}

// An absent key and a value that is not a string both give nullopt. Comparing that with a
// std::string is false, so lines without the field drop out of events() and received() with no
// extra test.
std::optional<std::string> json_string_field(const std::string& line, const std::string& key) {
  size_t at = json_value_start(line, key);
  if (at == std::string::npos || at >= line.size() || line[at] != '"') return std::nullopt;
  return json_string_at(line, at);
}

std::optional<long> json_number_field(const std::string& line, const std::string& key) {
  size_t at = json_value_start(line, key);
  if (at == std::string::npos) return std::nullopt;
  char* end = nullptr;
  long value = std::strtol(line.c_str() + at, &end, 10);
  // strtol returns 0 both for "0" and for text that is no number; only an end pointer that has not
  // moved shows the latter, so null gives nullopt and not 0.
  if (end == line.c_str() + at) return std::nullopt;
  return value;
}

std::vector<std::string> json_string_array(const std::string& line, const std::string& key) {
  std::vector<std::string> values;
  size_t at = json_value_start(line, key);
  if (at == std::string::npos || line[at] != '[') return values;
  ++at;
  // Commas are stepped over one character at a time, while a string is consumed whole. A bracket
  // inside an argument therefore does not end the array: ["list","a]b"] gives two values.
  while (at < line.size() && line[at] != ']') {
    if (line[at] == '"') {
      values.push_back(json_string_at(line, at));
    } else {
      ++at;
    }
  }
  return values;
}

// Compares whole words from the start, so {"snapshot"} matches each snapshot command whatever
// follows. An empty words list matches everything.
bool starts_with_words(const std::vector<std::string>& args,
                       const std::vector<std::string>& words) {
  if (args.size() < words.size()) return false;
  for (size_t i = 0; i < words.size(); ++i) {
    if (args[i] != words[i]) return false;
  }
  return true;
}

// The environment of the simulator (and so of the task and VBoxManage):
// ours, with the substitute first on PATH, this task's VirtualBox home and
// the test's own settings (which replace ours of the same name).
std::vector<std::string> task_environment(const std::string& bin, const std::string& vbox_home,
                                          const std::vector<std::string>& settings) {
  auto replaced = [&settings](const std::string& entry) {
    for (const std::string& setting : settings) {
      size_t name_end = setting.find('=');
      // The comparison includes the '=': for LANG=C it covers the five characters "LANG=", so
      // LANGUAGE=en is kept. The npos test matters, because npos + 1 wraps to 0 and a comparison
      // of no characters would match every entry.
      if (name_end != std::string::npos &&
          entry.compare(0, name_end + 1, setting, 0, name_end + 1) == 0) {
        return true;
      }
    }
    return false;
  };
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    std::string setting = *entry;
    // The inherited PATH and VBOX_USER_HOME are left out because they are added again below, and a
    // name present twice would leave it to the reader which one counts. VBOXSIM_ variables of the
    // calling shell are dropped so that they cannot change a test's outcome.
    if (setting.rfind("PATH=", 0) == 0 || setting.rfind("VBOX_USER_HOME=", 0) == 0 ||
        setting.rfind("VBOXSIM_", 0) == 0 || replaced(setting)) {
      continue;
    }
    environment.push_back(setting);
  }
  const char* path = getenv("PATH");
  environment.push_back("PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin"));
  environment.push_back("VBOX_USER_HOME=" + vbox_home);
  environment.insert(environment.end(), settings.begin(), settings.end());
  return environment;
}

// Starts program with args and environment, its output into output_path
// (appended); a program without '/' is looked up in PATH.
pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& environment, const std::string& output_path) {
  // posix_spawnp takes non-const pointers, hence the copies of both lists. argv and envp point
  // into the strings of all_args and env_copy, so neither may be changed between here and the
  // call.
  std::vector<char*> argv;
  std::vector<std::string> all_args = args;
  all_args.insert(all_args.begin(), program);
  for (std::string& arg : all_args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = environment;
  std::vector<char*> envp;
  for (std::string& setting : env_copy) envp.push_back(setting.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in this order in the child: standard output has to be open on the file before
  // standard error is duplicated from it. Reading standard input gives end of file at once.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_path.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  int error = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself and does not report through errno. Callers
  // recognise the failure by a pid that is not positive.
  if (error) {
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(error);
    return -1;
  }
  return pid;
}

// The pid must be a child's and positive, since waitpid(-1) would wait for whichever child ends
// first. A call interrupted by a signal is repeated. Death by a signal is given as the shell does
// it: SIGKILL, number 9, becomes 137.
int wait_for_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One entry of the process table, as far as the task's processes matter.
struct PROCESS_ENTRY {
  pid_t pid;
  pid_t parent;
  std::string program;  // argv[0]
  bool in_home;         // its environment holds the task's VBOX_USER_HOME
};

// The live (not zombie) processes whose argv[0] begins with one of the
// prefixes (or holds "/" + prefix).
std::vector<PROCESS_ENTRY> live_processes(const std::string& marker,
                                          const std::vector<std::string>& prefixes) {
  std::vector<PROCESS_ENTRY> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = readdir(proc)) {
    // Entries that are not processes, such as "self", start with no digit, so atoi gives 0 and
    // they are skipped.
    pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::string base = std::string("/proc/") + entry->d_name;
    std::string command = read_file(base + "/cmdline");
    // The arguments in cmdline are separated by NUL bytes, so the text before the first one is
    // argv[0].
    std::string program = command.substr(0, command.find('\0'));
    bool wanted = false;
    for (const std::string& prefix : prefixes) {
      wanted = wanted || program.rfind(prefix, 0) == 0 ||
               program.find("/" + prefix) != std::string::npos;
    }
    if (!wanted) continue;
    std::string status = read_file(base + "/stat");
    // The name in parentheses may itself hold spaces or parentheses, so the fields are counted
    // from the last ')'. In "812 (qemu-system-x86) S 790" the state is two characters after it and
    // the parent's pid starts four after it. A process that ended meanwhile gives an empty text
    // and is skipped.
    size_t close = status.rfind(')');
    if (close == std::string::npos || close + 2 >= status.size() || status[close + 2] == 'Z')
      continue;
    pid_t parent = static_cast<pid_t>(std::atoi(status.c_str() + close + 4));
    std::string environment = read_file(base + "/environ");
    std::replace(environment.begin(), environment.end(), '\0', '\n');
    // Newlines on both sides make the marker match a whole variable: a home ending in /vbox is not
    // found in one ending in /vbox2. An environment that cannot be read counts as not in the home.
    bool in_home = ("\n" + environment).find("\n" + marker + "\n") != std::string::npos;
    found.push_back({pid, parent, program, in_home});
  }
  closedir(proc);
  return found;
}

}  // namespace

// Runs the program in this process's own environment and waits for it. The result is -1 when argv
// is empty, the temporary file cannot be made or the program does not start; otherwise it is
// wait_for_exit()'s number. output receives standard output and standard error together.
int run_program(const std::vector<std::string>& argv, std::string* output) {
  if (argv.empty()) return -1;
  char output_path[] = "/tmp/hw_run_program_XXXXXX";
  int fd = mkstemp(output_path);
  if (fd < 0) return -1;
  // mkstemp is used for the unique name only; spawn() opens the file again by its path.
  close(fd);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) environment.push_back(*entry);
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  pid_t pid = spawn(argv[0], args, environment, output_path);
  int status = pid > 0 ? wait_for_exit(pid) : -1;
  if (output) *output = read_file(output_path);
  std::remove(output_path);
  return status;
}

// Success needs both a zero exit status and a readable file. error is written only on failure,
// with the program's own output for the test's message.
bool make_vdi(const std::string& path, int size_mb, std::string* error) {
  std::string output;
  int status = run_program(
      {"qemu-img", "create", "-q", "-f", "vdi", path, std::to_string(size_mb) + "M"}, &output);
  if (status == 0 && access(path.c_str(), R_OK) == 0) return true;
  if (error) *error = "qemu-img create failed (" + std::to_string(status) + "): " + output;
  return false;
}

std::optional<std::string> transcript_field(const std::string& line, const std::string& key) {
  return json_string_field(line, key);
}

double transcript_time(const std::string& line) {
  size_t at = json_value_start(line, "t");
  return at == std::string::npos ? -1 : std::atof(line.c_str() + at);
}

int TASK_RESULT::count(const std::vector<std::string>& words) const {
  int n = 0;
  for (const auto& args : commands) n += starts_with_words(args, words);
  return n;
}

// A command that was not run gives -1, which is below each real index, so a test of the order of
// two commands must also check that the first one ran.
int TASK_RESULT::index_of(const std::vector<std::string>& words) const {
  for (size_t i = 0; i < commands.size(); ++i) {
    if (starts_with_words(commands[i], words)) return static_cast<int>(i);
  }
  return -1;
}

// The action may stand anywhere after the sub-command, because a machine's name usually comes
// between them and starts_with_words() would need to know it.
int TASK_RESULT::index_of_action(const std::string& sub_command, const std::string& action) const {
  for (size_t i = 0; i < commands.size(); ++i) {
    const auto& args = commands[i];
    if (!args.empty() && args[0] == sub_command &&
        std::find(args.begin() + 1, args.end(), action) != args.end()) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::vector<std::string> TASK_RESULT::events(const std::string& event) const {
  std::vector<std::string> found;
  for (const std::string& line : lines_of(transcript)) {
    if (json_string_field(line, "event") == event) found.push_back(line);
  }
  return found;
}

std::vector<std::string> TASK_RESULT::received(const std::string& channel) const {
  std::vector<std::string> texts;
  for (const std::string& line : events("receive")) {
    if (json_string_field(line, "channel") == channel) {
      texts.push_back(json_string_field(line, "text").value_or(""));
    }
  }
  return texts;
}

std::string TASK_RESULT::summary() const {
  std::string text = "simulator outcome " + std::to_string(sim_exit) + ", exit status " +
                     std::to_string(exit_status) + "\n--- task log ---\n" + log +
                     "--- commands ---\n";
  for (const auto& args : commands) {
    for (const std::string& arg : args) text += arg + " ";
    text += "\n";
  }
  return text;
}

namespace {

// What the simulator runs once the task's process has ended, before it
// kills what the task left: the command log's length (so that these runs
// are not counted as the task's), then VirtualBox's view.
constexpr const char* AT_EXIT_CHECK =
    "cat \"$VBOX_USER_HOME/vboxmanage_commands.log\" 2>/dev/null | wc -l; "
    "echo '--- runningvms'; VBoxManage -q list runningvms; "
    "echo '--- vms'; VBoxManage -q list vms";

// The lines of one "--- name" section of the check's output.
std::vector<std::string> at_exit_section(const std::string& output, const std::string& name) {
  std::vector<std::string> section;
  bool inside = false;
  for (const std::string& line : lines_of(output)) {
    if (line.rfind("--- ", 0) == 0) {
      // Each "--- " line opens or closes the wanted section, and the count in front of the first
      // one belongs to none.
      inside = line == "--- " + name;
    } else if (inside) {
      section.push_back(line);
    }
  }
  return section;
}

}  // namespace

E2E_TASK::E2E_TASK(const std::string& name) : name_(name) {
  slot_ = root_.make_subdir("slot");
  vbox_home_ = root_.make_subdir("vbox");
  bin_ = root_.make_subdir("bin");
  root_.make_subdir("project");
  root_.make_subdir("slot/shared");
  transcript_path_ = root_.file("transcript.jsonl");
  // The link's name is what a lookup of VBoxManage through PATH finds, whatever the substitute's
  // own file is called.
  if (symlink(HW_VBOXMANAGE, (bin_ + "/VBoxManage").c_str()) != 0) {
    ADD_FAILURE() << "cannot link the VBoxManage substitute";
  }
  // A small disk image of our own, with the VDI header that the substitute,
  // like VirtualBox, looks for.
  write_substitute_vdi(slot_file("vm_image.vdi"), std::string(64 * 1024, '\0'));
}

E2E_TASK::~E2E_TASK() {
  // The test for a positive pid is essential: spawn() gives -1 on failure, and kill(-1) would
  // signal every process this user may signal. The simulator is waited for before the VM processes
  // are listed, so it can start nothing after the list is made.
  if (simulator_ > 0) {
    kill(simulator_, SIGTERM);
    wait_for_exit(simulator_);
  }
  for (pid_t pid : vm_processes()) kill(pid, SIGKILL);
}

std::vector<std::string> E2E_TASK::run_environment() const {
  return task_environment(bin_, vbox_home_, environment);
}

void E2E_TASK::write(const std::string& name, const std::string& content) const {
  write_file(slot_file(name), content);
}

std::string E2E_TASK::read(const std::string& name) const { return read_file(slot_file(name)); }

bool E2E_TASK::exists(const std::string& name) const {
  return access(slot_file(name).c_str(), F_OK) == 0;
}

void E2E_TASK::job(const std::string& elements) const {
  write("vbox_job.xml",
        "<vbox_job>\n"
        "  <os_name>Linux26</os_name>\n"
        "  <memory_size_mb>64</memory_size_mb>\n"
        "  <enable_shared_directory/>\n" +
            elements + "\n</vbox_job>\n");
}

void E2E_TASK::guest(const std::string& script) const { write("shared/guest_script", script); }

void E2E_TASK::guest_conf(const std::string& settings) const {
  write("shared/guest.conf", settings);
}

void E2E_TASK::real_disk(int size_mb) const {
  std::string path = slot_file("vm_image.vdi");
  // The constructor's small image is removed first, so that make_vdi()'s check for a readable file
  // cannot be met by the old one.
  std::remove(path.c_str());
  std::string error;
  if (!make_vdi(path, size_mb, &error)) ADD_FAILURE() << error;
}

void E2E_TASK::faults(const std::string& rules) const {
  write_file(vbox_home_ + "/vboxmanage_faults.txt", rules);
}

void E2E_TASK::set_disk_image_time(time_t mtime) const {
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  if (utimensat(AT_FDCWD, slot_file("vm_image.vdi").c_str(), times, 0) != 0) {
    ADD_FAILURE() << "cannot set the disk image's time";
  }
}

// %f writes six decimals, so 120 becomes 120.000000, the form a test has to look for when it
// searches the file's text.
void E2E_TASK::checkpoint(double elapsed, double cpu, int webapi_port, int desktop_port) const {
  char text[512];
  std::snprintf(
      text, sizeof text,
      "<vbox_checkpoint>\n    <elapsed_time>%f</elapsed_time>\n    <cpu_time>%f</cpu_time>\n"
      "    <webapi_port>%d</webapi_port>\n    <remote_desktop_port>%d</remote_desktop_port>\n"
      "</vbox_checkpoint>\n",
      elapsed, cpu, webapi_port, desktop_port);
  write("vbox_checkpoint.xml", text);
}

double E2E_TASK::checkpoint_value(const std::string& element) const {
  std::string text = read("vbox_checkpoint.xml");
  size_t start = text.find("<" + element + ">");
  // Requiring the closing root tag makes a half-written checkpoint count as absent, like a missing
  // file or element: all give -1. The 2 below is for the angle brackets, so for elapsed_time the
  // number starts 12 + 2 = 14 characters after the tag's start.
  if (start == std::string::npos || text.find("</vbox_checkpoint>") == std::string::npos) return -1;
  return std::atof(text.c_str() + start + element.size() + 2);
}

void E2E_TASK::start(double time_limit) {
  // One E2E_TASK can run several times in the same directories. The old transcript is removed so
  // that finish() cannot read an earlier run's events, while the command log stays and its present
  // length marks where this run's commands begin.
  std::remove(transcript_path_.c_str());
  commands_before_ = lines_of(read_file(vbox_home_ + "/vboxmanage_commands.log")).size();
  std::vector<std::string> args = {"--slot",        slot_,
                                   "--task",        HW_HYPERWARDEN,
                                   "--transcript",  transcript_path_,
                                   "--time-limit",  std::to_string(time_limit),
                                   "--result-name", name_,
                                   "--project-dir", root_.file("project"),
                                   "--at-exit",     AT_EXIT_CHECK};
  args.insert(args.end(), client_options.begin(), client_options.end());
  // "--" separates the simulator's own options from the arguments meant for the task, so the
  // client options have to come before it.
  if (!task_args.empty()) {
    args.push_back("--");
    args.insert(args.end(), task_args.begin(), task_args.end());
  }
  simulator_ = spawn(HW_CLIENT_SIM, args, run_environment(), root_.file("simulator_output.txt"));
}

// Polls the task's log every 50 ms; a log not yet created reads as empty. The whole file is
// searched, including text written before the call. A timeout gives false without failing the
// test, so the caller has to check the result.
bool E2E_TASK::wait_for_log(const std::string& part, double timeout) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  while (std::chrono::steady_clock::now() < deadline) {
    if (read_file(slot_file("stderr.txt")).find(part) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TASK_RESULT E2E_TASK::finish() {
  TASK_RESULT result;
  if (simulator_ <= 0) return result;
  result.sim_exit = wait_for_exit(simulator_);
  // The pid has been reaped and may be reused, so it is forgotten here: the destructor then
  // signals nobody, and a second finish() returns an empty result.
  simulator_ = -1;
  result.transcript = read_file(transcript_path_);
  for (const std::string& line : result.events("exit")) {
    if (auto status = json_number_field(line, "status"))
      result.exit_status = static_cast<int>(*status);
  }
  // found separates a file the task never wrote, which leaves the result's field unset, from one
  // it wrote empty.
  bool found = false;
  std::string content = read_file(slot_file("quarn_finish_called"), &found);
  if (found) result.finish_file = content;
  content = read_file(slot_file("quarn_temporary_exit"), &found);
  if (found) result.temporary_exit_file = content;
  result.log = read_file(slot_file("stderr.txt"));
  std::vector<std::string> logged = lines_of(read_file(vbox_home_ + "/vboxmanage_commands.log"));
  size_t task_commands_end = logged.size();
  const std::vector<std::string> checks = result.events("at_exit");
  if (!checks.empty()) {
    const std::string output = transcript_field(checks.back(), "output").value_or("");
    // Takes the number that opens the check's output as the end of the task's commands. With 4
    // lines before the run, "9" here and 11 lines now, entries 4 to 8 are the task's five and the
    // last two are the check's. std::min keeps the index inside the log; without a check,
    // everything up to the log's end is counted.
    task_commands_end = std::min(logged.size(), static_cast<size_t>(std::atol(output.c_str())));
    result.running_at_exit = at_exit_section(output, "runningvms");
    result.machines_at_exit = at_exit_section(output, "vms");
  }
  for (size_t i = commands_before_; i < task_commands_end; ++i) {
    std::vector<std::string> args = json_string_array(logged[i], "args");
    // The leading -q is dropped so that tests can name a command by its sub-command alone.
    if (!args.empty() && args[0] == "-q") args.erase(args.begin());
    result.commands.push_back(args);
  }
  for (const std::string& line : result.events("cleanup")) {
    if (auto count = json_number_field(line, "left_behind_processes"))
      result.left_behind = static_cast<int>(*count);
    result.left_behind_names = json_string_array(line, "left_behind");
  }
  running_at_exit_ = result.running_at_exit;
  machines_at_exit_ = result.machines_at_exit;
  EXPECT_FALSE(checks.empty()) << "the simulator did not look at VirtualBox at the task's end";
  // A negative expectation switches this check off.
  if (expected_left_behind_ >= 0) {
    std::string names;
    for (const std::string& name : result.left_behind_names) names += name + "; ";
    EXPECT_EQ(result.left_behind, expected_left_behind_)
        << "processes the task left behind: " << names << "\n"
        << result.summary();
  }
  return result;
}

TASK_RESULT E2E_TASK::run(double time_limit) {
  start(time_limit);
  return finish();
}

std::string E2E_TASK::vboxmanage(const std::vector<std::string>& args) const {
  std::string output_path = root_.file("vboxmanage_output.txt");
  // spawn() appends to its output file, so the previous call's text has to go first or it would be
  // returned again.
  std::remove(output_path.c_str());
  std::vector<std::string> all_args = {"-q"};
  all_args.insert(all_args.end(), args.begin(), args.end());
  pid_t pid = spawn(HW_VBOXMANAGE, all_args, run_environment(), output_path);
  if (pid > 0) wait_for_exit(pid);
  return read_file(output_path);
}

std::vector<std::string> E2E_TASK::machines() const {
  return lines_of(vboxmanage({"list", "vms"}));
}

std::vector<std::string> E2E_TASK::media() const {
  std::vector<std::string> found;
  for (const char* kind : {"hdds", "dvds", "floppies"}) {
    for (const std::string& line : lines_of(vboxmanage({"list", kind}))) {
      // Only lines that begin with "UUID:" count, which gives one entry per medium; a "Parent
      // UUID:" line has the word further in and is passed over. The kind in front tells a test
      // which list still holds something.
      if (line.rfind("UUID:", 0) == 0) found.push_back(std::string(kind) + " " + line);
    }
  }
  return found;
}

std::vector<pid_t> E2E_TASK::task_processes(bool vm, bool hypervisor) const {
  std::vector<PROCESS_ENTRY> entries =
      live_processes("VBOX_USER_HOME=" + vbox_home_, {"VBoxHeadless", "qemu-system"});
  std::vector<pid_t> vm_pids;
  // The VM processes are gathered in a pass of their own, because a hypervisor may be listed
  // before the parent it is recognised by.
  for (const PROCESS_ENTRY& entry : entries) {
    if (entry.in_home && entry.program.rfind("VBoxHeadless", 0) == 0) vm_pids.push_back(entry.pid);
  }
  std::vector<pid_t> found;
  if (vm) found = vm_pids;
  if (!hypervisor) return found;
  // A hypervisor is the task's when a VM process of the task started it,
  // or, once orphaned, when it still carries the task's environment.
  for (const PROCESS_ENTRY& entry : entries) {
    if (entry.program.find("qemu-system") == std::string::npos) continue;
    bool child = std::find(vm_pids.begin(), vm_pids.end(), entry.parent) != vm_pids.end();
    if (child || entry.in_home) found.push_back(entry.pid);
  }
  return found;
}

std::vector<pid_t> E2E_TASK::vm_processes() const { return task_processes(true, true); }

std::vector<pid_t> E2E_TASK::hypervisor_processes() const { return task_processes(false, true); }

std::string E2E_TASK::machine_log(int rotation) const {
  // Rotation 0 is VBox.log itself and 2 is VBox.log.2.
  std::string name = "VBox.log" + (rotation ? "." + std::to_string(rotation) : std::string());
  DIR* slot = opendir(slot_.c_str());
  if (!slot) return "";
  std::string log;
  while (dirent* entry = readdir(slot)) {
    std::string path = slot_ + "/" + entry->d_name + "/Logs/" + name;
    // The first directory in the slot that holds such a log wins, and readdir promises no order,
    // so the answer is definite only while one machine has its folder there. Names with a leading
    // dot, "." and ".." among them, are skipped.
    if (entry->d_name[0] != '.' && access(path.c_str(), R_OK) == 0) {
      log = read_file(path);
      break;
    }
  }
  closedir(slot);
  return log;
}

// Looks at two moments: the lists saved by finish() show the state before the simulator killed
// leftovers, the queries show it now. Before finish() the saved lists are empty and their two
// checks pass without proving anything.
void E2E_TASK::expect_nothing_left() const {
  EXPECT_TRUE(running_at_exit_.empty()) << "machines running when the task ended";
  EXPECT_TRUE(machines_at_exit_.empty()) << "machines registered when the task ended";
  EXPECT_TRUE(machines().empty()) << vboxmanage({"list", "vms"});
  EXPECT_TRUE(media().empty());
  EXPECT_TRUE(vm_processes().empty());
}

// Exactly one machine has to be registered both at the task's end and now, with nothing running at
// either moment. Unlike the check above, this one fails if finish() has not filled the saved
// lists.
void E2E_TASK::expect_machine_left_stopped() const {
  EXPECT_TRUE(running_at_exit_.empty()) << "machines running when the task ended";
  EXPECT_EQ(machines_at_exit_.size(), 1u);
  EXPECT_EQ(machines().size(), 1u);
  EXPECT_TRUE(vm_processes().empty());
  EXPECT_TRUE(vboxmanage({"list", "runningvms"}).empty());
}
