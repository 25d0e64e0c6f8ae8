// runtime_test_task: a small task linked with the client runtime, so that
// the runtime can be run end to end (under the client simulator or by a
// test) before and apart from hyperwarden's driver.
//
// Usage: runtime_test_task [--options BITS] [--out PATH] [--no-diagnostics]
//                          [ACTION ARGS...]...
//
//   --options BITS    the eight RUNTIME_OPTIONS switches as 0/1 digits, in
//                     order: spare_flag is_main_program watch_heartbeat
//                     accept_control send_status act_directly run_in_child
//                     stop_descendants. Default 01110000 (hyperwarden's).
//   --out PATH        event lines go to PATH (appended) instead of stdout.
//   --no-diagnostics  do not call quarn_setup_diagnostics before starting
//                     the runtime (the runtime then sets it up itself).
//
// The task sets up diagnostics (stderr appended to stderr.txt), starts the
// runtime, prints "started pid=<pid> standalone=<0|1> init=<result>" and
// runs the actions in order. When the actions are done it calls
// quarn_finish(0).
//
// Actions and the event line each prints:
//   progress CPU CKPT FRACTION [OTHER_PID [SENT [RECEIVED]]]
//                               quarn_report_progress   "progress <result>"
//   trickle VARIETY TEXT        quarn_send_trickle_up   "trickle <result>"
//   upload NAME                 quarn_upload_file       "upload <result>"
//   upload_status NAME          quarn_upload_status     "upload_status <name> <status>"
//   wait_upload_status NAME SECONDS
//                               polls until a status arrives (or the time
//                               is up), then prints like upload_status
//   checkpoint                  one quarn_checkpoint_due, and when due
//                               quarn_checkpoint_done   "checkpoint due=<0|1>"
//   wait_checkpoint SECONDS     waits until a checkpoint is due, takes it
//                                                       "checkpoint due=1" or
//                                                       "checkpoint timeout"
//   graphics CPU ELAPSED FRACTION
//                               quarn_publish_graphics_status "graphics <result>"
//   web_url URL                 quarn_set_web_graphics_url    "web_url"
//   remote_desktop ADDRESS      quarn_set_remote_desktop_addr "remote_desktop"
//   sleep SECONDS               waits, watching the status
//   wait_for FIELD SECONDS      waits until the status field is non-zero
//                                                       "wait_for <field> ok|timeout"
//   print_init_data             "init_data slot=<n> shm_key=<n> client_pid=<n>
//                                checkpoint_period=<f> ncpus=<f> wu_cpu_time=<f>
//                                result_name=<s> project_dir=<s>
//                                cpu_usage_limit=<f> max_bytes_sec_up=<f>
//                                max_bytes_sec_down=<f> daily_xfer_limit_mb=<f>
//                                p_features=<s>"
//   log TEXT                    writes TEXT and a line feed to standard error
//   enter_critical / leave_critical
//                               enter_critical_section / leave_critical_section
//   crash                       writes through a bad pointer (SIGSEGV)
//   raise SIGNAL_NUMBER         raise()
//   finish STATUS [MESSAGE [notice]]
//                               quarn_finish or quarn_finish_with_notice
//   temporary_exit DELAY [REASON [notice]]
//                               quarn_exit_temporarily; prints
//                               "temporary_exit <result>" only if it returns
//
// While it waits (sleep, wait_*), the task checks the runtime's status
// every 50 ms and prints one line per change: "status <field> <value>" for
// no_heartbeat, suspended, quit_request, reread_app_info, abort_request,
// network_suspended (0/1) and wss, max_wss (%g). When reread_app_info
// turns on the task does what a task driver does: re-reads the init data,
// prints "reread <result>" and the print_init_data line, and clears the
// flag again (which prints nothing).
//
// Unknown actions or missing arguments: "error <text>" and exit status 2.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/time_process.h"
#include "runtime/diagnostics.h"
#include "runtime/init_data.h"
#include "runtime/runtime.h"

namespace {

int out_fd = STDOUT_FILENO;

void event(const char* format, ...) __attribute__((format(printf, 1, 2)));
void event(const char* format, ...) {
  char line[2048];
  va_list args;
  va_start(args, format);
  int length = vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  if (length < 0) return;
  if (length > static_cast<int>(sizeof line) - 2) length = sizeof line - 2;
  line[length++] = '\n';
  ssize_t ignored = write(out_fd, line, length);
  (void)ignored;
}

[[noreturn]] void fail(const char* text) {
  event("error %s", text);
  exit(2);
}

struct WATCHED {
  const char* name;
  SHARED_WORD<int> RUNTIME_STATUS::*field;
};

const WATCHED watched_flags[] = {
    {"no_heartbeat", &RUNTIME_STATUS::no_heartbeat},
    {"suspended", &RUNTIME_STATUS::suspended},
    {"quit_request", &RUNTIME_STATUS::quit_request},
    {"reread_app_info", &RUNTIME_STATUS::reread_app_info},
    {"abort_request", &RUNTIME_STATUS::abort_request},
    {"network_suspended", &RUNTIME_STATUS::network_suspended},
};

RUNTIME_STATUS seen;

void print_init_data() {
  TASK_INIT_DATA data;
  quarn_copy_init_data(data);
  const GLOBAL_PREFS& prefs = data.global_prefs;
  event(
      "init_data slot=%d shm_key=%d client_pid=%d checkpoint_period=%f ncpus=%f wu_cpu_time=%f "
      "result_name=%s project_dir=%s cpu_usage_limit=%f max_bytes_sec_up=%f "
      "max_bytes_sec_down=%f daily_xfer_limit_mb=%f p_features=%s",
      data.slot, data.shm_key, data.client_pid, data.checkpoint_period, data.ncpus,
      data.wu_cpu_time, data.result_name, data.project_dir, prefs.cpu_usage_limit,
      prefs.max_bytes_sec_up, prefs.max_bytes_sec_down, prefs.daily_xfer_limit_mb,
      data.host_info.p_features);
}

// Prints every change of the status since the last look.
void watch_status() {
  RUNTIME_STATUS& status = runtime_status();
  for (const WATCHED& flag : watched_flags) {
    int value = status.*flag.field;
    if (value == seen.*flag.field) continue;
    seen.*flag.field = value;
    event("status %s %d", flag.name, value);
  }
  if (status.wss != seen.wss) {
    seen.wss = status.wss.load();
    event("status wss %g", seen.wss.load());
  }
  if (status.max_wss != seen.max_wss) {
    seen.max_wss = status.max_wss.load();
    event("status max_wss %g", seen.max_wss.load());
  }
  if (seen.reread_app_info) {
    event("reread %d", quarn_load_init_data());
    print_init_data();
    status.reread_app_info = 0;
    seen.reread_app_info = 0;
  }
}

// Waits up to seconds, watching the status, until done() says so.
template <typename DONE>
bool wait_until(double seconds, DONE done) {
  double deadline = now_seconds() + seconds;
  while (true) {
    watch_status();
    if (done()) return true;
    if (now_seconds() >= deadline) return false;
    sleep_seconds(0.05);
  }
}

__attribute__((noinline, no_sanitize("address", "undefined", "thread"))) void crash() {
  int* volatile bad_pointer = reinterpret_cast<int*>(16);
  *bad_pointer = 1;
}

RUNTIME_OPTIONS parse_options(const char* bits) {
  if (strlen(bits) != 8 || strspn(bits, "01") != 8) fail("--options takes eight 0/1 digits");
  RUNTIME_OPTIONS options = {};
  int* values[8] = {&options.spare_flag,     &options.is_main_program, &options.watch_heartbeat,
                    &options.accept_control, &options.send_status,     &options.act_directly,
                    &options.run_in_child,   &options.stop_descendants};
  for (int i = 0; i < 8; i++) *values[i] = bits[i] - '0';
  return options;
}

class ACTIONS {
 public:
  ACTIONS(int argc, char** argv, int first) : argv_(argv + first), count_(argc - first) {}
  bool done() const { return next_ >= count_; }
  const char* take(const char* what) {
    if (next_ >= count_) fail(what);
    return argv_[next_++];
  }
  const char* take_optional() {
    return next_ < count_ && !is_action(argv_[next_]) ? argv_[next_++] : nullptr;
  }
  double number(const char* what) { return atof(take(what)); }

 private:
  static bool is_action(const char* word) {
    static const char* const names[] = {"progress",
                                        "trickle",
                                        "upload",
                                        "upload_status",
                                        "wait_upload_status",
                                        "checkpoint",
                                        "wait_checkpoint",
                                        "graphics",
                                        "web_url",
                                        "remote_desktop",
                                        "sleep",
                                        "wait_for",
                                        "print_init_data",
                                        "log",
                                        "enter_critical",
                                        "leave_critical",
                                        "crash",
                                        "raise",
                                        "finish",
                                        "temporary_exit"};
    for (const char* name : names) {
      if (strcmp(word, name) == 0) return true;
    }
    return false;
  }
  char** argv_;
  int count_;
  int next_ = 0;
};

void run_action(const std::string& action, ACTIONS& args) {
  if (action == "progress") {
    double cpu = args.number("progress needs CPU");
    double checkpoint_cpu = args.number("progress needs CKPT");
    double fraction = args.number("progress needs FRACTION");
    const char* other_pid = args.take_optional();
    const char* sent = other_pid ? args.take_optional() : nullptr;
    const char* received = sent ? args.take_optional() : nullptr;
    event("progress %d",
          quarn_report_progress(cpu, checkpoint_cpu, fraction, other_pid ? atoi(other_pid) : 0,
                                sent ? atof(sent) : 0, received ? atof(received) : 0));
  } else if (action == "trickle") {
    const char* variety = args.take("trickle needs VARIETY");
    const char* text = args.take("trickle needs TEXT");
    event("trickle %d", quarn_send_trickle_up(variety, text));
  } else if (action == "upload") {
    event("upload %d", quarn_upload_file(args.take("upload needs NAME")));
  } else if (action == "upload_status" || action == "wait_upload_status") {
    const char* name = args.take("upload_status needs NAME");
    if (action == "wait_upload_status") {
      double seconds = args.number("wait_upload_status needs SECONDS");
      wait_until(seconds, [&] { return quarn_upload_status(name) != -161; });
    }
    event("upload_status %s %d", name, quarn_upload_status(name));
  } else if (action == "checkpoint") {
    int due = quarn_checkpoint_due();
    if (due) quarn_checkpoint_done();
    event("checkpoint due=%d", due);
  } else if (action == "wait_checkpoint") {
    double seconds = args.number("wait_checkpoint needs SECONDS");
    int due = 0;
    wait_until(seconds, [&] { return (due = quarn_checkpoint_due()) != 0; });
    if (due) {
      quarn_checkpoint_done();
      event("checkpoint due=1");
    } else {
      event("checkpoint timeout");
    }
  } else if (action == "graphics") {
    double cpu = args.number("graphics needs CPU");
    double elapsed = args.number("graphics needs ELAPSED");
    double fraction = args.number("graphics needs FRACTION");
    event("graphics %d", quarn_publish_graphics_status(cpu, elapsed, fraction));
  } else if (action == "web_url") {
    quarn_set_web_graphics_url(args.take("web_url needs URL"));
    event("web_url");
  } else if (action == "remote_desktop") {
    quarn_set_remote_desktop_addr(args.take("remote_desktop needs ADDRESS"));
    event("remote_desktop");
  } else if (action == "sleep") {
    wait_until(args.number("sleep needs SECONDS"), [] { return false; });
  } else if (action == "wait_for") {
    std::string field = args.take("wait_for needs FIELD");
    double seconds = args.number("wait_for needs SECONDS");
    const WATCHED* flag = nullptr;
    for (const WATCHED& candidate : watched_flags) {
      if (field == candidate.name) flag = &candidate;
    }
    if (!flag) fail("wait_for: unknown status field");
    bool ok = wait_until(seconds, [&] { return (runtime_status().*flag->field) != 0; });
    event("wait_for %s %s", field.c_str(), ok ? "ok" : "timeout");
  } else if (action == "print_init_data") {
    print_init_data();
  } else if (action == "log") {
    fprintf(stderr, "%s\n", args.take("log needs TEXT"));
  } else if (action == "enter_critical") {
    enter_critical_section();
  } else if (action == "leave_critical") {
    leave_critical_section();
  } else if (action == "crash") {
    crash();
  } else if (action == "raise") {
    raise(atoi(args.take("raise needs SIGNAL_NUMBER")));
  } else if (action == "finish") {
    int status = atoi(args.take("finish needs STATUS"));
    const char* message = args.take_optional();
    const char* notice = message ? args.take_optional() : nullptr;
    if (!message) quarn_finish(status);
    quarn_finish_with_notice(status, message, notice && strcmp(notice, "notice") == 0);
  } else if (action == "temporary_exit") {
    int delay = atoi(args.take("temporary_exit needs DELAY"));
    const char* reason = args.take_optional();
    const char* notice = reason ? args.take_optional() : nullptr;
    event("temporary_exit %d",
          quarn_exit_temporarily(delay, reason, notice && strcmp(notice, "notice") == 0));
  } else {
    fail(("unknown action " + action).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  RUNTIME_OPTIONS options = parse_options("01110000");
  bool diagnostics = true;
  int first = 1;
  for (; first < argc && strncmp(argv[first], "--", 2) == 0; first++) {
    std::string option = argv[first];
    if (option == "--options" && first + 1 < argc) {
      options = parse_options(argv[++first]);
    } else if (option == "--out" && first + 1 < argc) {
      out_fd = open(argv[++first], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (out_fd < 0) {
        out_fd = STDOUT_FILENO;
        fail("cannot open --out file");
      }
    } else if (option == "--no-diagnostics") {
      diagnostics = false;
    } else {
      fail(("unknown option " + option).c_str());
    }
  }
  if (diagnostics) quarn_setup_diagnostics(DIAG_DEFAULT_FLAGS);
  int init = quarn_init_runtime(options);
  event("started pid=%d standalone=%d init=%d", static_cast<int>(getpid()),
        quarn_running_standalone() ? 1 : 0, init);
  ACTIONS args(argc, argv, first);
  while (!args.done()) run_action(args.take("action"), args);
  watch_status();
  quarn_finish(0);
}
