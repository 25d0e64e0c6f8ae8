// One end-to-end run of a task: the real hyperwarden, started by the client
// simulator in a fresh slot directory, against the VBoxManage substitute
// first on PATH with a VirtualBox user home of its own. The test writes
// the job file, the guest's script, the substitute's faults and the
// client's options, runs the task and examines what it left: the exit
// status, the client's files, the task log, the checkpoint file, the
// commands the substitute received, and whether any machine, medium or VM
// process is left.
//
//   E2E_TASK task("completes");
//   task.job("<completion_trigger_file>finished</completion_trigger_file>");
//   task.guest("0.5 write finished \"0\\n\"\n");
//   TASK_RESULT result = task.run();
//   EXPECT_EQ(result.exit_status, 0);
//
// Threads: the test's thread only.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

// The simulator's outcomes (its exit codes).
inline constexpr int SIM_FINISHED = 0;
inline constexpr int SIM_FINISHED_WITH_ERROR = 1;
inline constexpr int SIM_TEMPORARY_EXIT = 3;
inline constexpr int SIM_EXIT_WITHOUT_FILE = 4;

struct TASK_RESULT {
  int sim_exit = -1;     // the simulator's outcome
  int exit_status = -1;  // hyperwarden's exit status; -1 when it did not exit by itself
  std::optional<std::string> finish_file;          // quarn_finish_called
  std::optional<std::string> temporary_exit_file;  // quarn_temporary_exit
  std::string log;                                 // stderr.txt of the slot
  std::string transcript;  // the simulator's transcript, one JSON object a line
  // Every VBoxManage run of this run of the task, its arguments after "-q".
  std::vector<std::vector<std::string>> commands;
  // How many processes the task left behind (the simulator killed them
  // after the settle time), and their "<pid> <name>"; -1 when unknown.
  int left_behind = -1;
  std::vector<std::string> left_behind_names;
  // VirtualBox as the task left it, seen when its process had ended and
  // before the simulator killed anything: "list runningvms" and "list vms".
  std::vector<std::string> running_at_exit;
  std::vector<std::string> machines_at_exit;

  bool logged(const std::string& part) const { return log.find(part) != std::string::npos; }
  // How many commands begin with these words.
  int count(const std::vector<std::string>& words) const;
  bool ran(const std::vector<std::string>& words) const { return count(words) > 0; }
  // Index of the first command that begins with these words, or -1.
  int index_of(const std::vector<std::string>& words) const;
  // Index of the first run of the sub-command whose arguments include
  // action (as "controlvm <machine> savestate"), or -1.
  int index_of_action(const std::string& sub_command, const std::string& action) const;
  bool ran_action(const std::string& sub_command, const std::string& action) const {
    return index_of_action(sub_command, action) >= 0;
  }
  // The texts the simulator took from one of the task's channels.
  std::vector<std::string> received(const std::string& channel) const;
  // The transcript lines of one event.
  std::vector<std::string> events(const std::string& event) const;
  // Everything, for a failure message.
  std::string summary() const;
};

// A string field of one transcript line, decoded; nullopt when absent.
std::optional<std::string> transcript_field(const std::string& line, const std::string& key);
// The time of one transcript line: seconds since the simulator started.
double transcript_time(const std::string& line);

// Runs argv (argv[0] looked up in PATH) with this process's environment
// and waits for it. Its exit status (128 + signal when killed; -1 when it
// could not start); its output and error output in *output when not null.
int run_program(const std::vector<std::string>& argv, std::string* output = nullptr);

// Makes a real, empty VDI disk of size_mb MiB at path with
// "qemu-img create -f vdi". false, with qemu-img's output in *error, when
// it fails.
bool make_vdi(const std::string& path, int size_mb, std::string* error);

class E2E_TASK {
 public:
  // name: the result's name (the machine's name derives from it).
  explicit E2E_TASK(const std::string& name);
  // Kills any VM process the run left (a failed test must not leave one).
  ~E2E_TASK();
  E2E_TASK(const E2E_TASK&) = delete;
  E2E_TASK& operator=(const E2E_TASK&) = delete;

  const std::string& slot() const { return slot_; }
  const std::string& vbox_home() const { return vbox_home_; }
  std::string slot_file(const std::string& name) const { return slot_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;

  // vbox_job.xml: a small Linux guest with the shared directory, plus the
  // given elements.
  void job(const std::string& elements) const;
  // The guest's behaviour (the substitute's script, in "shared").
  void guest(const std::string& script) const;
  // The real test guest's settings: KEY=value lines in "shared/guest.conf".
  void guest_conf(const std::string& settings) const;
  // Replaces the disk image with a real, empty VDI of size_mb MiB (made by
  // qemu-img), for machines that run under a real hypervisor.
  void real_disk(int size_mb = 8) const;
  // The substitute's faults and host personality.
  void faults(const std::string& rules) const;
  // Sets the modification time of the disk image (seconds since the epoch).
  // The random checkpoint offset is seeded with it; 0 makes the seed, and
  // so the offset, the same on every run.
  void set_disk_image_time(time_t mtime) const;
  // A checkpoint file as an earlier run would have left it.
  void checkpoint(double elapsed, double cpu, int webapi_port = 0, int desktop_port = 0) const;

  // A number of vbox_checkpoint.xml ("elapsed_time", "cpu_time",
  // "webapi_port", "remote_desktop_port"); -1 when the file or the element
  // is missing.
  double checkpoint_value(const std::string& element) const;

  // Options for the simulator (init data, schedule ...) and arguments for
  // hyperwarden.
  std::vector<std::string> client_options;
  std::vector<std::string> task_args;
  // NAME=VALUE settings added to the environment of the simulator, and so
  // of hyperwarden, of every VBoxManage run (the task's and the test's own
  // checks) and of the VM processes (e.g. VBOXSIM_ENGINE=qemu).
  std::vector<std::string> environment;

  // Runs the task to its end (time_limit: the simulator ends it then).
  TASK_RESULT run(double time_limit = 120);
  // The same in two halves, for a test that acts while the task runs.
  void start(double time_limit = 120);
  // Waits until the task log holds part; false after timeout seconds.
  bool wait_for_log(const std::string& part, double timeout = 30) const;
  TASK_RESULT finish();

  // Runs the substitute on this task's VirtualBox home; its output.
  std::string vboxmanage(const std::vector<std::string>& args) const;
  // The machines and media the substitute still has registered.
  std::vector<std::string> machines() const;
  std::vector<std::string> media() const;
  // The VM processes of this task's VirtualBox home still running, with
  // the hypervisor processes (QEMU) they started.
  std::vector<pid_t> vm_processes() const;
  // Only the hypervisor processes (QEMU) among them.
  std::vector<pid_t> hypervisor_processes() const;
  // The machine's log (<slot>/<machine>/Logs/VBox.log; rotation n gives
  // VBox.log.n, the log of the n-th earlier start); "" when there is none.
  std::string machine_log(int rotation = 0) const;
  // Every run expects the task to leave no process behind (finish() checks
  // the simulator's count); a test that ends the task in a way that must
  // leave some (a SIGKILL to hyperwarden) says how many, or -1 for any.
  void expect_left_behind(int processes) { expected_left_behind_ = processes; }

  // Expects that the last run left no machine running and, now, no
  // machine, medium or VM process.
  void expect_nothing_left() const;
  // Expects that the last run left the machine registered (a temporary end
  // leaves it for the next run) and not running, and that none runs now.
  void expect_machine_left_stopped() const;

 private:
  TEMP_DIR root_{"hw_e2e_"};
  std::string slot_, vbox_home_, bin_, transcript_path_;
  // The environment for the simulator and the test's VBoxManage runs.
  std::vector<std::string> run_environment() const;
  // The processes of this task's VirtualBox home: VM processes, and with
  // hypervisors the hypervisor processes.
  std::vector<pid_t> task_processes(bool vm, bool hypervisor) const;
  std::string name_;
  pid_t simulator_ = -1;
  size_t commands_before_ = 0;  // command log lines of earlier runs and checks
  int expected_left_behind_ = 0;
  std::vector<std::string> running_at_exit_, machines_at_exit_;  // of the last run
};
