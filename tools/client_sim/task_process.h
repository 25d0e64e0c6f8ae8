// The task as a child process of the simulator.
//
// The task runs in its own process group, with an empty signal mask, every
// signal at its default action, standard input from /dev/null and no
// descriptor beyond standard output and standard error, in the slot
// directory. The simulator makes itself a child subreaper, so that whatever
// the task starts and leaves behind (daemons included) becomes the
// simulator's child and can be ended and reaped at the end; and the task is
// killed by the system should the simulator die first.
//
// Threads: one thread. Not copyable; destruction ends everything that is
// left (see end_everything).
#pragma once

#include <string>
#include <vector>

class TASK_PROCESS {
 public:
  TASK_PROCESS() = default;
  ~TASK_PROCESS();
  TASK_PROCESS(const TASK_PROCESS&) = delete;
  TASK_PROCESS& operator=(const TASK_PROCESS&) = delete;

  // Starts program (a path; a name without '/' is looked up in PATH) with
  // args (argv[1..]) and the environment env ("NAME=VALUE" items) in
  // directory; its standard output goes to standard error when
  // stdout_to_stderr is set (when the simulator's own standard output
  // carries the transcript). Returns true once the program has been executed; false with
  // a message in error when it cannot be found, the fork fails or the exec
  // fails in the child (the failed child is reaped).
  bool start(const std::string& program, const std::vector<std::string>& args,
             const std::string& directory, const std::vector<std::string>& env,
             bool stdout_to_stderr, std::string& error);

  // True once the task has ended (it is reaped then); wait_status() tells
  // how. Does not block.
  bool poll();
  bool running() const { return pid_ > 0 && !ended_; }
  int pid() const { return pid_; }
  // The waitpid() status of the ended task.
  int wait_status() const { return wait_status_; }

  // Sends sig to the task's process group (a stopped group is also sent
  // SIGCONT after it, so that the signal takes effect). Does nothing when
  // no task was started.
  void signal_group(int sig);

  // Ends the task if it still runs, then every process left in its group
  // and every other descendant of the simulator, with SIGKILL, and reaps
  // them all, for at most timeout seconds. A process that ends by itself
  // within settle seconds of the task's end is not killed (a machine's
  // process finishing its power-off). Returns how many processes other than
  // the task itself it had to end; their "<pid> <command name>" in *killed
  // when not null.
  int end_everything(double timeout, double settle = 0, std::vector<std::string>* killed = nullptr);

 private:
  int pid_ = -1;
  bool ended_ = false;
  bool cleaned_up_ = false;  // end_everything found nothing left
  int wait_status_ = 0;
};

// The id of a process that has just ended (a child that exits at once and
// is reaped): a "client_pid" that names no live process. -1 if no child
// could be made.
int ended_process_pid();
