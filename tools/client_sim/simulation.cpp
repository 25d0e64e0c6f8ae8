// One run of the simulator; see simulation.h.
#include "tools/client_sim/simulation.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "lib/time_process.h"
#include "runtime/init_data.h"
#include "runtime/shared_memory.h"
#include "tools/client_sim/client_session.h"
#include "tools/client_sim/exit_check.h"
#include "tools/client_sim/live_report.h"
#include "tools/client_sim/slot.h"
#include "tools/client_sim/task_log_follower.h"
#include "tools/client_sim/task_process.h"
#include "tools/client_sim/transcript.h"

// Runs one task in a slot directory, plays its client over a shared-memory segment and turns what
// happened into an outcome code. RUN::run goes through set_up, the start of the task, the polling
// loop in supervise and then report_end; a failure in set_up or at the start goes to setup_failed
// instead. The steps share RUN's members: the transcript, whose events also feed the live report,
// the segment, the init data and the task process. The signal handler only sets a flag that
// supervise reads. At the end, processes are killed before the segment and the lock file are
// removed.
extern char** environ;

namespace {

// How often the simulator looks at the task and the channels. The task's
// runtime reads each channel every 0.1 s.
constexpr double POLL_SECONDS = 0.02;

// The last stop signal received, or 0 for none. The handler can run between any two instructions,
// so it stores to a volatile sig_atomic_t and leaves all real work to supervise.
volatile sig_atomic_t stop_signal = 0;

void note_stop_signal(int sig) { stop_signal = sig; }

void install_signal_handlers() {
  // The zeroed flags leave out SA_RESTART, so a blocking system call interrupted by one of these
  // signals can return early with EINTR.
  struct sigaction action {};
  action.sa_handler = note_stop_signal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
  // A write to a pipe whose reader is gone then fails with EPIPE instead of ending the simulator
  // before its clean-up. The task does not inherit this, because its child process resets signals
  // to their defaults before the exec.
  signal(SIGPIPE, SIG_IGN);
}

// A code without a case of its own is named setup_failed, so a new outcome needs a case here to be
// reported correctly.
const char* outcome_name(int code) {
  switch (code) {
    case SIM_FINISHED:
      return "finished";
    case SIM_FINISHED_WITH_ERROR:
      return "finished_with_error";
    case SIM_TEMPORARY_EXIT:
      return "temporary_exit";
    case SIM_EXIT_WITHOUT_FILE:
      return "exit_without_file";
    case SIM_KILLED_BY_SIGNAL:
      return "killed_by_signal";
    case SIM_TIME_LIMIT:
      return "time_limit";
    case SIM_INTERRUPTED:
      return "interrupted";
    default:
      return "setup_failed";
  }
}

// The simulator's environment with the task's additions (a NAME given
// again replaces the inherited one).
std::vector<std::string> task_environment(const std::vector<std::string>& additions) {
  std::vector<std::string> env;
  for (char** item = environ; *item; item++) {
    const std::string entry = *item;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& addition : additions) {
      // Comparing with the '=' included keeps longer names apart: for an inherited LANG=C, the
      // addition LANG=de replaces it, but LANGUAGE=de does not.
      if (addition.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
    }
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), additions.begin(), additions.end());
  return env;
}

// The parent directory of path ("" for a name without one).
std::string parent_of(const std::string& path) {
  // "out/run.log" gives "out"; "run.log" and "/run.log" both give "", which tells run() that there
  // is no directory to make.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "" : path.substr(0, slash);
}

// What identifies one version of a file replaced by a rename: its inode
// and change time; 0 when there is no file.
unsigned long long file_version(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return 0;
  // The three values are folded into one number that is only compared for equality, so its size
  // and order mean nothing. The nanoseconds help to tell apart two replacements within one second.
  return (static_cast<unsigned long long>(info.st_ino) << 20) ^
         static_cast<unsigned long long>(info.st_ctim.tv_sec) ^
         static_cast<unsigned long long>(info.st_ctim.tv_nsec);
}

class RUN {
 public:
  explicit RUN(const SIM_OPTIONS& options)
      : options_(options), start_(now_seconds()), live_(stderr) {}
  int run();

 private:
  // Seconds since this object was constructed. Event times, the time limit and the deadlines for
  // ending the task share this scale, so the time spent in set_up counts towards the time limit.
  double t() const { return now_seconds() - start_; }
  int setup_failed(const std::string& error);
  bool set_up(std::string& error);
  // Plays the client until the task ends; returns the outcome when the
  // simulator had to end it (time limit, interruption), else -1.
  int supervise(CLIENT_SESSION& session);
  // SIGTERM to the task's group, SIGKILL after the grace time.
  void end_task();
  int report_end(int forced_outcome);
  // Runs the --at-exit command, once the task has ended.
  void check_at_exit();
  void write_end(int code);
  // A line in the task's own log (stderr.txt), as a client notes why it
  // ended a task, so that the log does not just stop.
  void note_in_task_log(const std::string& text);
  void watch_checkpoint_file(double now);
  // The machine's state changes and the task's WARNING and ERROR lines
  // from its log, as transcript events.
  void follow_task_log(double now);

  // Held by reference, so the caller's options must outlive the run.
  const SIM_OPTIONS& options_;
  const double start_;
  TRANSCRIPT transcript_;
  CLIENT_SEGMENT_OWNER segment_;
  // Kept apart from segment_ so that the cleanup event can still name the key after the segment is
  // removed.
  int shm_key_ = 0;
  // The data last written successfully to init_data.xml; later changes build on it.
  TASK_INIT_DATA init_data_;
  // Declared after segment_ and so destroyed before it: the destructor ends processes that are
  // still running while the segment's owner still exists.
  TASK_PROCESS task_;
  LIVE_REPORT live_;
  // The version last seen by watch_checkpoint_file, 0 for no file.
  unsigned long long checkpoint_version_ = 0;
  std::unique_ptr<TASK_LOG_FOLLOWER> task_log_;
};

int RUN::run() {
  transcript_.observe([this](double t, const char* event, const std::string& fields) {
    live_.event(t, event, fields);
  });
  const std::string transcript_parent = parent_of(options_.transcript_path);
  if (options_.transcript_path != "-" && !transcript_parent.empty())
    make_directories(transcript_parent);
  // An empty path means that no transcript file is opened. A failure here returns directly, since
  // neither the slot nor the segment has been touched yet.
  if (!options_.transcript_path.empty() && !transcript_.open(options_.transcript_path)) {
    fprintf(stderr, "quarn_client_sim: %s: cannot write the transcript: %s\n",
            options_.transcript_path.c_str(), strerror(errno));
    return SIM_SETUP_FAILED;
  }
  // Installed before set_up creates anything, so a stop signal during the preparation does not
  // kill the simulator; it stays noted until the first pass of supervise.
  install_signal_handlers();
  std::string error;
  if (!set_up(error)) return setup_failed(error);
  // Both the checkpoint version and the log's end are taken before the task starts. Taken later,
  // they could swallow a checkpoint or log lines from the task's first moments; without them, an
  // earlier run's checkpoint would count as new.
  checkpoint_version_ = file_version(options_.slot_dir + "/vbox_checkpoint.xml");
  task_log_ = std::make_unique<TASK_LOG_FOLLOWER>(options_.slot_dir + "/stderr.txt");
  SESSION_SETTINGS settings;
  settings.heartbeat = options_.heartbeat;
  settings.heartbeat_stop_after = options_.heartbeat_stop_after;
  settings.drain_interval = options_.drain_interval;
  settings.upload_status = options_.upload_status;
  settings.upload_status_by_name = options_.upload_status_by_name;
  settings.upload_dir = options_.upload_dir;
  settings.trickle_dir = options_.trickle_dir;
  CLIENT_SESSION session(*segment_.segment(), options_.slot_dir, transcript_, settings,
                         options_.schedule,
                         [this](const std::vector<std::string>& changes, std::string& reason) {
                           // The changes go to a copy, because apply_init_changes can fail
                           // halfway. init_data_ takes them over only once the file is written, so
                           // it keeps matching what the task can read.
                           TASK_INIT_DATA changed(init_data_);
                           if (!apply_init_changes(changed, changes, reason) ||
                               !write_init_data(options_.slot_dir, changed, reason)) {
                             return false;
                           }
                           init_data_ = changed;
                           return true;
                         });
  if (!task_.start(options_.task_program, options_.task_args, options_.slot_dir,
                   task_environment(options_.task_env), options_.transcript_path == "-", error)) {
    return setup_failed(error);
  }
  transcript_.write(t(), "task_started", JSON_FIELDS().add("pid", task_.pid()));
  const int forced = supervise(session);
  // The last pass of supervise looks at the channels and the log before it polls the task, so
  // anything sent or logged in between is picked up here. This has to precede report_end, which
  // removes the segment.
  session.take_remaining(t());
  follow_task_log(t());
  return report_end(forced);
}

bool RUN::set_up(std::string& error) {
  std::vector<std::string> removed;
  // The slot comes first because a file-backed segment is created inside it, and the segment
  // precedes the init data because its key is written there.
  if (!prepare_slot(options_, removed, error)) return false;
  int retval;
  // Without a given key a free one is chosen, -1 asks for a memory-mapped file in the slot, and
  // other values are used as the key itself.
  if (!options_.shm_key_given) {
    retval = segment_.create_with_free_key();
  } else if (options_.shm_key == -1) {
    retval = segment_.create_file((options_.slot_dir + "/quarn_mmap_file").c_str());
  } else {
    retval = segment_.create_by_key(options_.shm_key);
  }
  if (retval) {
    error = "cannot create the shared-memory segment (" + std::to_string(retval) + ")";
    return false;
  }
  shm_key_ = segment_.key();
  if (!build_init_data(options_, shm_key_, init_data_, error)) return false;
  if (!write_init_data(options_.slot_dir, init_data_, error)) return false;
  std::vector<std::string> files;
  for (const SIM_FILE& file : options_.files) files.push_back(file.name);
  transcript_.write(t(), "start",
                    JSON_FIELDS()
                        .add("slot", options_.slot_dir)
                        .add("task", options_.task_program)
                        .add("args", options_.task_args)
                        .add("files", files)
                        .add("removed", removed)
                        .add("shm_key", shm_key_)
                        .add("client_pid", init_data_.client_pid)
                        .add("simulator_pid", static_cast<int>(getpid())));
  return true;
}

int RUN::setup_failed(const std::string& error) {
  fprintf(stderr, "quarn_client_sim: %s\n", error.c_str());
  transcript_.write(t(), "setup_failed", JSON_FIELDS().add("error", error));
  // This also serves failures before the start: end_everything returns at once when there is no
  // process id.
  task_.end_everything(10);
  segment_.remove();
  write_end(SIM_SETUP_FAILED);
  return SIM_SETUP_FAILED;
}

int RUN::supervise(CLIENT_SESSION& session) {
  while (true) {
    const double now = t();
    session.step(now);
    watch_checkpoint_file(now);
    follow_task_log(now);
    // Polled before the stop flag and the time limit, so a task that has already ended by itself
    // is reported by its own end even if a signal or the limit came in the same pass.
    if (task_.poll()) return -1;
    if (stop_signal) {
      const std::string why = std::string("the simulator was interrupted (") +
                              strsignal(stop_signal) + "): the task is ended";
      transcript_.write(now, "interrupted",
                        JSON_FIELDS().add("signal", static_cast<int>(stop_signal)).add("why", why));
      note_in_task_log(why);
      end_task();
      return SIM_INTERRUPTED;
    }
    // A limit of 0 or less means none.
    if (options_.time_limit > 0 && now >= options_.time_limit) {
      char why[160];
      std::snprintf(why, sizeof why,
                    "the simulator's time limit of %g s was reached (--time-limit): the task is "
                    "ended",
                    options_.time_limit);
      transcript_.write(now, "time_limit",
                        JSON_FIELDS().add("seconds", options_.time_limit).add("why", why));
      note_in_task_log(why);
      end_task();
      return SIM_TIME_LIMIT;
    }
    sleep_seconds(POLL_SECONDS);
  }
}

void RUN::watch_checkpoint_file(double now) {
  const unsigned long long version = file_version(options_.slot_dir + "/vbox_checkpoint.xml");
  if (version == checkpoint_version_) return;
  // Stored even when the file has vanished, so its return counts as a new checkpoint while the
  // disappearance itself is not reported. Replacements between two polls count as one.
  checkpoint_version_ = version;
  if (version == 0) return;
  // The live report is told of this checkpoint only afterwards, hence the + 1: the first one is
  // written with count 1.
  transcript_.write(now, "checkpoint_file", JSON_FIELDS().add("count", live_.checkpoints() + 1));
  live_.checkpoint(now);
}

void RUN::follow_task_log(double now) {
  for (const std::string& line : task_log_->new_lines()) {
    const TASK_LOG_EVENT event = task_log_event(line);
    if (event.name == "machine_state") {
      JSON_FIELDS fields;
      fields.add("state", event.state);
      // Some lines give only the new state, such as the one for a started VM; the field is then
      // left out rather than written empty.
      if (!event.previous.empty()) fields.add("previous", event.previous);
      transcript_.write(now, "machine_state", fields);
    } else if (event.name == "task_problem") {
      transcript_.write(now, "task_problem", JSON_FIELDS().add("text", event.text));
    }
  }
}

void RUN::note_in_task_log(const std::string& text) {
  // Opened for appending, so the note lands after whatever the task has logged so far. Failing to
  // open the log only loses the note.
  FILE* log = fopen((options_.slot_dir + "/stderr.txt").c_str(), "ae");
  if (!log) return;
  const time_t now = time(nullptr);
  char when[64] = "";
  struct tm local;
  if (localtime_r(&now, &local)) strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  // The layout matters: task_log_event cuts the text after the first "): " and skips it when it
  // begins with "quarn_client_sim:". Otherwise the simulator would take its own note for a line of
  // the task.
  fprintf(log, "%s (%d): quarn_client_sim: %s.\n", when, static_cast<int>(getpid()), text.c_str());
  fclose(log);
}

void RUN::end_task() {
  // signal_group follows this with SIGCONT, so that a stopped task can act on the SIGTERM too.
  task_.signal_group(SIGTERM);
  const double deadline = t() + options_.kill_grace;
  while (!task_.poll() && t() < deadline) sleep_seconds(POLL_SECONDS);
  if (!task_.poll()) {
    transcript_.write(t(), "kill", JSON_FIELDS().add("signal", "SIGKILL"));
    task_.signal_group(SIGKILL);
  }
  // end_everything, called next, waits for the end.
}

void RUN::check_at_exit() {
  if (options_.at_exit.empty()) return;
  // After end_task the task may take a moment to die of its SIGKILL.
  const double deadline = t() + 5;
  while (!task_.poll() && t() < deadline) sleep_seconds(POLL_SECONDS);
  // Runs before report_end kills leftover processes and removes the segment and the lock file, so
  // the command finds them as the task left them.
  const EXIT_CHECK_RESULT check =
      run_exit_check(options_.at_exit, options_.slot_dir, task_environment(options_.task_env), 30);
  transcript_.write(t(), "at_exit",
                    JSON_FIELDS().add("status", check.status).add("output", check.output));
}

int RUN::report_end(int forced_outcome) {
  check_at_exit();
  std::vector<std::string> killed;
  // Once the task has ended, its descendants get the settle time to finish by themselves before
  // they are killed. Adding it to the timeout keeps ten seconds for the killing: with settle 2,
  // killing starts after 2 s and the wait gives up after 12 s.
  const int left_behind = task_.end_everything(10 + options_.settle, options_.settle, &killed);
  const int status = task_.wait_status();
  JSON_FIELDS exit_fields;
  if (WIFEXITED(status)) {
    exit_fields.add("status", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    exit_fields.add("signal", WTERMSIG(status)).add("signal_name", strsignal(WTERMSIG(status)));
  }
  transcript_.write(t(), "exit", exit_fields);

  std::string finish_text;
  std::string temporary_text;
  // prepare_slot removed both files before the start, so one found now does not come from an
  // earlier run.
  const bool finished =
      read_whole_file((options_.slot_dir + "/quarn_finish_called").c_str(), finish_text) == 0;
  const bool temporary =
      read_whole_file((options_.slot_dir + "/quarn_temporary_exit").c_str(), temporary_text) == 0;
  if (finished) transcript_.write(t(), "finish_file", JSON_FIELDS().add("content", finish_text));
  if (temporary)
    transcript_.write(t(), "temporary_exit_file", JSON_FIELDS().add("content", temporary_text));

  segment_.remove();
  // Cleared after the processes are gone, because the kernel drops a process's lock when it ends;
  // a lock still held here belongs to a survivor.
  const LOCK_FILE_STATE lock = clear_lock_file(options_.slot_dir);
  JSON_FIELDS cleanup;
  cleanup.add("left_behind_processes", left_behind)
      .add("left_behind", killed)
      .add("segment_removed", true)
      .add("shm_key", shm_key_)
      .add("lockfile_left", lock.present)
      .add("lockfile_removed", lock.removed);
  if (lock.held) cleanup.add("lockfile_held_by", lock.holder_pid);
  transcript_.write(t(), "cleanup", cleanup);

  int code;
  // The order decides. A forced end comes first, since the task then often dies of the simulator's
  // own signal and would look killed. The finish file outranks the temporary-exit file when both
  // exist.
  if (forced_outcome >= 0) {
    code = forced_outcome;
  } else if (WIFSIGNALED(status)) {
    code = SIM_KILLED_BY_SIGNAL;
  } else if (finished) {
    // With the finish file present, status 0 gives SIM_FINISHED and status 3 gives
    // SIM_FINISHED_WITH_ERROR.
    code = WEXITSTATUS(status) == 0 ? SIM_FINISHED : SIM_FINISHED_WITH_ERROR;
  } else if (temporary) {
    code = SIM_TEMPORARY_EXIT;
  } else {
    code = SIM_EXIT_WITHOUT_FILE;
  }
  // Tells how the process ended even when the outcome was forced, for example "task ended by
  // signal 15: time_limit".
  if (WIFEXITED(status)) {
    fprintf(stderr, "quarn_client_sim: task exited with status %d: %s\n", WEXITSTATUS(status),
            outcome_name(code));
  } else {
    fprintf(stderr, "quarn_client_sim: task ended by signal %d: %s\n", WTERMSIG(status),
            outcome_name(code));
  }
  const std::string summary = live_.summary(outcome_name(code), t());
  transcript_.write(t(), "summary",
                    JSON_FIELDS()
                        .add("outcome", outcome_name(code))
                        .add("seconds", t())
                        .add("checkpoints", live_.checkpoints())
                        .add("fraction_done", live_.fraction_done())
                        .add("trickle_ups", live_.trickles())
                        .add("upload_requests", live_.uploads())
                        .add("client_requests", live_.requests()));
  fprintf(stderr, "quarn_client_sim: %s\n", summary.c_str());
  write_end(code);
  return code;
}

// The closing event of both report_end and setup_failed, so it is written after the other events
// of the run.
void RUN::write_end(int code) {
  transcript_.write(t(), "end",
                    JSON_FIELDS().add("outcome", outcome_name(code)).add("exit_code", code));
}

}  // namespace

int run_simulation(const SIM_OPTIONS& options) {
  RUN run(options);
  return run.run();
}
