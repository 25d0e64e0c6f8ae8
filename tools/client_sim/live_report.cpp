// Live lines and the closing summary from the transcript's events.
#include "tools/client_sim/live_report.h"

#include <cstdlib>
#include <cmath>
#include <cstring>

namespace {

// A fraction done is shown again once it moved by this much.
constexpr double SHOWN_PROGRESS_STEP = 0.01;

// The number in an XML element of a status message, or -1.
double element_number(const std::string& text, const char* element) {
  const std::string start = std::string("<") + element + ">";
  const size_t at = text.find(start);
  if (at == std::string::npos) return -1;
  // strtod stops at the "<" of the closing tag, so "<fraction_done>0.25</fraction_done>" gives
  // 0.25. An element without a number gives 0, not -1.
  return std::strtod(text.c_str() + at + start.size(), nullptr);
}

// at is the index of the opening quote. Characters are copied up to the next quote that is not
// escaped; if there is none, up to the end of fields. A backslash as the very last character is
// kept as it is.
std::string string_value(const std::string& fields, size_t at) {
  std::string value;
  for (size_t i = at + 1; i < fields.size() && fields[i] != '"'; i++) {
    if (fields[i] != '\\' || i + 1 >= fields.size()) {
      value += fields[i];
      continue;
    }
    const char escaped = fields[++i];
    if (escaped == 'n') {
      value += '\n';
    } else if (escaped == 't') {
      value += '\t';
    } else if (escaped == 'u' && i + 4 < fields.size()) {
      value += static_cast<char>(std::strtol(fields.substr(i + 1, 4).c_str(), nullptr, 16));
      i += 4;
    } else {
      // Covers the escaped quote and the escaped backslash, which stand for themselves.
      value += escaped;
    }
  }
  return value;
}

}  // namespace

std::string transcript_field(const std::string& fields, const std::string& key) {
  // The comma and the quotes make the match exact, so "name" is not found inside "app_name". They
  // also mean that the first field needs its leading comma.
  const std::string marker = ",\"" + key + "\":";
  size_t at = fields.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  if (at < fields.size() && fields[at] == '"') return string_value(fields, at);
  size_t end = at;
  if (at < fields.size() && fields[at] == '[') {
    // An array has commas of its own, so it is taken up to its bracket and not to the next comma.
    // The brackets stay in the result.
    end = fields.find(']', at);
    return fields.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  }
  while (end < fields.size() && fields[end] != ',') end++;
  return fields.substr(at, end - at);
}

// With a null out_ nothing is printed, but the counters kept by the callers still advance.
void LIVE_REPORT::line(double t, const std::string& text) {
  if (out_) std::fprintf(out_, "quarn_client_sim: %7.1f s: %s\n", t, text.c_str());
}

// Chooses the line by the event's name and updates the totals for the summary on the way. An event
// with a name not listed here is ignored.
void LIVE_REPORT::event(double t, const char* name, const std::string& fields) {
  const std::string event = name;
  auto field = [&fields](const char* key) { return transcript_field(fields, key); };
  if (event == "task_started") {
    line(t, "task started (process " + field("pid") + ")");
  } else if (event == "action") {
    // An array comes back as written, so an action without arguments has exactly "[]" here and is
    // shown by its name alone.
    std::string args = field("args");
    std::string request = field("action") + (args == "[]" ? "" : " " + args);
    requests_.push_back(request);
    line(t, "client: " + request);
  } else if (event == "receive" && field("channel") == "status_out") {
    double fraction = element_number(field("text"), "fraction_done");
    if (fraction < 0) return;
    // Stored before the test below, so that the summary has the latest value even when no line was
    // printed for it.
    fraction_done_ = fraction;
    // The first report is shown because shown_fraction_ starts at -1, and a fraction of 1 or more
    // is shown regardless of the step. After a line for 0.10, a report of 0.105 is silent and one
    // of 0.12 is printed.
    if (shown_fraction_ >= 0 && std::abs(fraction - shown_fraction_) < SHOWN_PROGRESS_STEP &&
        fraction < 1)
      return;
    shown_fraction_ = fraction;
    char text[64];
    std::snprintf(text, sizeof text, "progress %.1f %%", fraction * 100);
    line(t, text);
  } else if (event == "trickle_up") {
    // Returns before the counter, so an announcement without its file does not count as a
    // trickle-up sent.
    if (field("missing") == "true") {
      line(t, "trickle-up announced, but no trickle_up.xml in the slot");
      return;
    }
    trickles_++;
    line(t, "trickle-up of variety '" + field("variety") + "' (" +
                std::to_string(field("message").size()) + " bytes)");
  } else if (event == "upload") {
    // Counts requests, whether or not the file exists.
    uploads_++;
    const std::string upload = "upload of '" + field("name") + "'";
    if (field("exists") == "true") {
      line(t, upload + ": " + field("size") + " bytes from the slot, status " + field("status"));
    } else if (field("in_shared") == "true") {
      line(t, upload + ": the slot has no such file, only the guest's shared/" + field("name") +
                  ", which a client does not upload (docs/job-file.md, \"Intermediate uploads\")");
    } else {
      line(t, upload + ": the slot has no such file; status " + field("status"));
    }
  } else if (event == "machine_state") {
    const std::string previous = field("previous");
    line(t, "machine: " + field("state") + (previous.empty() ? "" : " (was " + previous + ")"));
  } else if (event == "task_problem") {
    line(t, "task: " + field("text"));
  } else if (event == "time_limit") {
    line(t, "time limit of " + field("seconds") + " s reached: the task is ended");
  } else if (event == "interrupted") {
    line(t, "interrupted (signal " + field("signal") + "): the task is ended");
  } else if (event == "kill") {
    line(t, "the task did not end on SIGTERM: SIGKILL");
  }
}

void LIVE_REPORT::checkpoint(double t) {
  checkpoints_++;
  line(t, "checkpoint " + std::to_string(checkpoints_) + " (vbox_checkpoint.xml written)");
}

std::string LIVE_REPORT::summary(const std::string& outcome, double seconds) const {
  char text[512];
  // This text stays when fraction_done_ is still -1; otherwise 0.256 becomes "25.6 %".
  char progress[32] = "none reported";
  if (fraction_done_ >= 0)
    std::snprintf(progress, sizeof progress, "%.1f %%", fraction_done_ * 100);
  // snprintf cuts the line to fit text, so a very long outcome shortens the summary and cannot
  // overrun the buffer.
  std::snprintf(text, sizeof text,
                "summary: %s after %.1f s; %d checkpoint(s); progress %s; sent %d trickle-up(s) "
                "and %d upload request(s); the client asked %zu thing(s)",
                outcome.c_str(), seconds, checkpoints_, progress, trickles_, uploads_,
                requests_.size());
  return text;
}
