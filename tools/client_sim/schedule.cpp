// Parsing of schedule events; see schedule.h.
#include "tools/client_sim/schedule.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>

namespace {

// Turns schedule text into SCHEDULE_EVENT values, each with a time, an action and its arguments. A
// comma-separated list and a script file are both cut into single items, which go through
// parse_schedule_event; it looks the action up in a table of ACTION_INFO rows that also give the
// allowed number of arguments. Both readers append to the caller's vector and stop at the first
// bad item, so the events before it remain there. The events stay in the order they were written
// until sort_schedule puts them in order of time.
struct ACTION_INFO {
  const char* name;
  SIM_ACTION action;
  int min_args;
  int max_args;  // -1: any number
};

// The one place that ties a name to its action and argument count; parsing and action_name both
// search it. The two arguments of send are the channel and the whole message.
const ACTION_INFO ACTIONS[] = {
    {"suspend", SIM_ACTION::SUSPEND, 0, 0},
    {"resume", SIM_ACTION::RESUME, 0, 0},
    {"quit", SIM_ACTION::QUIT, 0, 0},
    {"abort", SIM_ACTION::ABORT, 0, 0},
    {"network_available", SIM_ACTION::NETWORK_AVAILABLE, 0, 0},
    {"reread_app_info", SIM_ACTION::REREAD_APP_INFO, 0, -1},
    {"suspend_network", SIM_ACTION::SUSPEND_NETWORK, 0, 0},
    {"resume_network", SIM_ACTION::RESUME_NETWORK, 0, 0},
    {"wss", SIM_ACTION::WSS, 1, 1},
    {"max_wss", SIM_ACTION::MAX_WSS, 1, 1},
    {"stop_heartbeat", SIM_ACTION::STOP_HEARTBEAT, 0, 0},
    {"start_heartbeat", SIM_ACTION::START_HEARTBEAT, 0, 0},
    {"trickle_down", SIM_ACTION::TRICKLE_DOWN, 0, 0},
    {"stop_draining", SIM_ACTION::STOP_DRAINING, 0, 0},
    {"start_draining", SIM_ACTION::START_DRAINING, 0, 0},
    {"send", SIM_ACTION::SEND, 2, 2},
};

// The carriage return counts as blank, so a script with Windows line ends parses the same way.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Splits off the next blank-separated word of text from pos on; empty at
// the end.
std::string next_word(const std::string& text, size_t& pos) {
  while (pos < text.size() && is_blank(text[pos])) pos++;
  // pos ends on the blank after the word or at the end of text, ready for the next call. An empty
  // result tells the caller that no word is left.
  const size_t start = pos;
  while (pos < text.size() && !is_blank(text[pos])) pos++;
  return text.substr(start, pos - start);
}

std::string trimmed(const std::string& text) {
  size_t start = 0;
  size_t end = text.size();
  while (start < end && is_blank(text[start])) start++;
  while (end > start && is_blank(text[end - 1])) end--;
  return text.substr(start, end - start);
}

}  // namespace

// The result points to a string literal and is not to be freed. An action without a row gives "?".
const char* action_name(SIM_ACTION action) {
  for (const ACTION_INFO& info : ACTIONS) {
    if (info.action == action) return info.name;
  }
  return "?";
}

// This text is not built from ACTIONS, so a new action has to be added in both places.
const char* schedule_help() {
  return "  suspend | resume | quit | abort | network_available\n"
         "                      \"<suspend/>\", \"<resume/>\", ... on the control channel\n"
         "  reread_app_info [FIELD=VALUE ...]\n"
         "                      rewrite init_data.xml with these changes (FIELD is an\n"
         "                      init-data option's name without the dashes, e.g.\n"
         "                      cpu_usage_limit=50), then send \"<reread_app_info/>\"\n"
         "  suspend_network | resume_network\n"
         "                      heartbeat-channel messages carry\n"
         "                      <suspend_network>1</suspend_network> from now on (or,\n"
         "                      once, <suspend_network>0</suspend_network> and then no\n"
         "                      element)\n"
         "  wss VALUE | max_wss VALUE\n"
         "                      heartbeat-channel messages carry <wss>VALUE</wss>\n"
         "                      (<max_wss>VALUE</max_wss>) from now on, VALUE as written\n"
         "  stop_heartbeat | start_heartbeat\n"
         "                      stop or restart the once-a-second \"<heartbeat/>\"\n"
         "  trickle_down        \"<have_trickle_down/>\" on the trickle-down channel\n"
         "  stop_draining | start_draining\n"
         "                      stop or restart emptying the task's outgoing channels\n"
         "  send CHANNEL TEXT   TEXT as written on control_in, heartbeat_in or trickle_in\n";
}

bool parse_schedule_event(const std::string& text, SCHEDULE_EVENT& event, std::string& error) {
  // The time ends at the first ':' or blank.
  const std::string item = trimmed(text);
  // In "10:suspend" the separator is at index 2, so the time is "10" and the action starts at
  // index 3. A separator at index 0 would mean an empty time, which strtod would read as 0.
  const size_t time_end = item.find_first_of(": \t");
  if (time_end == std::string::npos || time_end == 0) {
    error = "'" + item + "': expected TIME:ACTION";
    return false;
  }
  const std::string time_text = item.substr(0, time_end);
  char* end = nullptr;
  const double at = strtod(time_text.c_str(), &end);
  // The test on end refuses "5s", and isfinite refuses "inf" and "nan", which strtod accepts.
  if (*end != '\0' || !std::isfinite(at) || at < 0) {
    error = "'" + item + "': the time must be a number of seconds, 0 or more";
    return false;
  }
  size_t pos = time_end + 1;
  const std::string name = next_word(item, pos);
  const ACTION_INFO* info = nullptr;
  for (const ACTION_INFO& candidate : ACTIONS) {
    if (name == candidate.name) info = &candidate;
  }
  if (!info) {
    error = "'" + item + "': unknown action '" + name + "'";
    return false;
  }
  std::vector<std::string> args;
  // Only the channel is split off as a word; the rest is one argument with its inner blanks kept.
  // "5:send control_in <a> b" gives "control_in" and "<a> b". Without a message there is one
  // argument, and the count test below refuses it.
  if (info->action == SIM_ACTION::SEND) {
    const std::string channel = next_word(item, pos);
    if (channel != "control_in" && channel != "heartbeat_in" && channel != "trickle_in") {
      error = "'" + item + "': send needs a channel: control_in, heartbeat_in or trickle_in";
      return false;
    }
    args.push_back(channel);
    const std::string message = trimmed(item.substr(pos));
    if (!message.empty()) args.push_back(message);
  } else {
    for (std::string word = next_word(item, pos); !word.empty(); word = next_word(item, pos)) {
      args.push_back(word);
    }
  }
  const int count = static_cast<int>(args.size());
  // A max_args of -1 skips the upper limit, as reread_app_info needs for its list of changes.
  if (count < info->min_args || (info->max_args >= 0 && count > info->max_args)) {
    error = "'" + item + "': wrong number of arguments for " + info->name;
    return false;
  }
  // The event is written only after the last check, so a failed parse leaves the caller's event as
  // it was.
  event.at = at;
  event.action = info->action;
  event.args = std::move(args);
  return true;
}

// A comma ends an item wherever it stands, also within the text of a send. Empty items are
// skipped: "5:suspend,,9:resume" gives two events, and an empty list gives none and succeeds.
bool parse_schedule_list(const std::string& list, std::vector<SCHEDULE_EVENT>& events,
                         std::string& error) {
  size_t start = 0;
  // start may equal the size, which is the empty item after a final comma. When no comma is left,
  // end is the size, so start becomes size + 1 and the loop ends.
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    const std::string item = trimmed(list.substr(start, end - start));
    if (!item.empty()) {
      SCHEDULE_EVENT event;
      if (!parse_schedule_event(item, event, error)) return false;
      events.push_back(std::move(event));
    }
    start = end + 1;
  }
  return true;
}

bool read_schedule_script(const std::string& path, std::vector<SCHEDULE_EVENT>& events,
                          std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = path + ": cannot be read";
    return false;
  }
  std::string line;
  // number rises for every line read, including blank and comment lines, so the message names the
  // line as an editor shows it.
  for (int number = 1; std::getline(in, line); number++) {
    // A "#" starts a comment anywhere in the line, even in the text of a send.
    const size_t comment = line.find('#');
    if (comment != std::string::npos) line.erase(comment);
    if (trimmed(line).empty()) continue;
    SCHEDULE_EVENT event;
    std::string reason;
    if (!parse_schedule_event(line, event, reason)) {
      error = path + ":" + std::to_string(number) + ": " + reason;
      return false;
    }
    events.push_back(std::move(event));
  }
  return true;
}

void sort_schedule(std::vector<SCHEDULE_EVENT>& events) {
  // The sort is stable, so events with the same time keep the order in which they were added, for
  // instance a suspend and a resume both at 5 seconds.
  std::stable_sort(events.begin(), events.end(),
                   [](const SCHEDULE_EVENT& a, const SCHEDULE_EVENT& b) { return a.at < b.at; });
}
