// Status messages to the client and the checkpoint timing.
//
// Threads: the explicit report and the checkpoint calls run on the main
// thread; send_timer_status on the timer thread.
#include <cstdio>

#include "lib/error_codes.h"
#include "lib/text_format.h"
#include "runtime/runtime.h"
#include "runtime/runtime_state.h"

namespace {

constexpr int STATUS_MESSAGE_SIZE = 1024;

// The format must hold exactly one conversion for a double. The line is built in its own buffer
// first, so the append is bounded by the whole message size rather than by the line.
void append_line(char* message, const char* format, double value) {
  char line[256];
  snprintf(line, sizeof line, format, value);
  append_bounded(message, line, STATUS_MESSAGE_SIZE);
}

void append_cpu_lines(char* message, double cpu_time, double checkpoint_cpu_time) {
  // Ends the empty string before the first append, because the callers pass an uninitialised
  // array. This has to run before the other append helpers.
  message[0] = 0;
  append_line(message, "<current_cpu_time>%e</current_cpu_time>\n", cpu_time);
  append_line(message, "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n", checkpoint_cpu_time);
}

void append_traffic_lines(char* message, double bytes_sent, double bytes_received) {
  // A count of zero leaves its line out entirely.
  if (bytes_sent != 0) append_line(message, "<bytes_sent>%f</bytes_sent>\n", bytes_sent);
  if (bytes_received != 0) {
    append_line(message, "<bytes_received>%f</bytes_received>\n", bytes_received);
  }
}

// The task's own fraction as the part of the whole job the client gave it:
// mapped into [fraction_done_start, fraction_done_end] when the client set
// a proper range, unchanged otherwise.
double reported_fraction(const RUNTIME_STATE& state, double fraction) {
  const double start = state.fraction_done_start;
  const double end = state.fraction_done_end;
  // Written as a negation so that a NaN bound also returns the fraction unchanged, as does an
  // empty range such as 0 to 0. With a range of 0.2 to 0.6, a fraction of 0.5 becomes 0.2 + 0.5 *
  // 0.4 = 0.4.
  if (!(start >= 0 && end <= 1 && end > start)) return fraction;
  return start + fraction * (end - start);
}

}  // namespace

// The message buffer must have STATUS_MESSAGE_SIZE bytes, since the helpers append up to that
// bound without being told the real size.
void compose_progress_message(char* message, double cpu_time, double checkpoint_cpu_time,
                              double fraction_done, int other_pid, double bytes_sent,
                              double bytes_received) {
  append_cpu_lines(message, cpu_time, checkpoint_cpu_time);
  append_line(message, "<fraction_done>%e</fraction_done>\n", fraction_done);
  if (other_pid != 0) {
    char line[64];
    snprintf(line, sizeof line, "<other_pid>%d</other_pid>\n", other_pid);
    append_bounded(message, line, STATUS_MESSAGE_SIZE);
  }
  append_traffic_lines(message, bytes_sent, bytes_received);
}

int report_progress(RUNTIME_STATE& state, double cpu_time, double checkpoint_cpu_time,
                    double fraction_done, int other_pid, double bytes_sent, double bytes_received) {
  if (state.standalone || !state.segment) return 0;
  char message[STATUS_MESSAGE_SIZE];
  compose_progress_message(message, cpu_time, checkpoint_cpu_time,
                           reported_fraction(state, fraction_done), other_pid, bytes_sent,
                           bytes_received);
  // ERR_WRITE means the previous status is still unread; this one is dropped, not queued.
  return channel_send(state.segment->status_out, message) ? 0 : ERR_WRITE;
}

int quarn_report_progress(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                          int other_pid, double bytes_sent, double bytes_received) {
  return report_progress(runtime_state(), cpu_time, checkpoint_cpu_time, fraction_done, other_pid,
                         bytes_sent, bytes_received);
}

// False means the channel was still full. The timer ignores that and composes a fresh message on
// its next status pass.
bool send_timer_status(RUNTIME_STATE& state, double cpu_time, double checkpoint_cpu_time) {
  if (state.standalone || !state.segment) return true;
  char message[STATUS_MESSAGE_SIZE];
  append_cpu_lines(message, cpu_time, checkpoint_cpu_time);
  if (state.want_network)
    append_bounded(message, "<want_network>1</want_network>\n", sizeof message);
  double fraction = state.fraction_done;
  // A negative fraction leaves the line out.
  if (fraction >= 0) {
    // A task that is one stage of a larger job reports its share of the
    // whole.
    double start = state.fraction_done_start;
    double end = state.fraction_done_end;
    append_line(message, "<fraction_done>%e</fraction_done>\n", start + fraction * (end - start));
  }
  append_traffic_lines(message, state.bytes_sent, state.bytes_received);
  return channel_send(state.segment->status_out, message);
}

// A result of 1 has opened a critical section, which checkpoint_done closes. Until then a direct
// suspend is deferred and a quit or abort waits; a result of 0 opens nothing.
int checkpoint_due(RUNTIME_STATE& state) {
  if (!state.checkpoint_due) return 0;
  enter_critical_section(state);
  return 1;
}

int checkpoint_done(RUNTIME_STATE& state) {
  double cpu = state.current_cpu_time();
  state.last_reported_cpu = cpu;
  state.checkpoint_cpu = cpu;
  state.seconds_to_checkpoint = checkpoint_interval(state);
  // With act_directly this call may exit the process or block for a deferred suspension, so the
  // checkpoint figures are stored before it.
  leave_critical_section(state);
  // Cleared after the countdown is reset: the timer counts down only while this is false, and an
  // old count of 0 would make a checkpoint due again at once.
  state.checkpoint_due = false;
  return 0;
}

int quarn_checkpoint_due() { return checkpoint_due(runtime_state()); }
int quarn_checkpoint_done() { return checkpoint_done(runtime_state()); }
