// The simulator's schedule: what the client does to the task, and when.
//
// An event is a time in seconds since the simulator started, an action and
// the action's arguments. The same event text serves on the command line
// (--schedule "5:suspend,10:resume", items separated by commas) and in a
// script file (one event per line, "#" starts a comment):
//
//   TIME:ACTION [ARG...]      or      TIME ACTION [ARG...]
//
// Actions and their arguments (the messages are the client's own texts):
//   suspend, resume, quit, abort, network_available
//                          "<suspend/>" ... on the control channel
//   reread_app_info [FIELD=VALUE...]
//                          rewrite init_data.xml with these changes, then
//                          "<reread_app_info/>" on the control channel
//   suspend_network, resume_network
//                          heartbeat-channel messages carry (or stop
//                          carrying) a suspend_network element from now on
//   wss VALUE, max_wss VALUE
//                          heartbeat-channel messages carry <wss>VALUE</wss>
//                          (<max_wss>) from now on; VALUE is sent as written
//   stop_heartbeat, start_heartbeat
//                          stop or restart the once-a-second "<heartbeat/>"
//   trickle_down           "<have_trickle_down/>" on the trickle-down channel
//   stop_draining, start_draining
//                          stop or restart emptying the task's channels
//   send CHANNEL TEXT      TEXT as it stands on control_in, heartbeat_in or
//                          trickle_in (for messages the actions above do
//                          not make)
//
// Parsing only checks the form; the FIELD=VALUE changes of reread_app_info
// are checked by whoever knows the init data (sim_options).
//
// Threads: plain functions and records.
#pragma once

#include <string>
#include <vector>

enum class SIM_ACTION {
  SUSPEND,
  RESUME,
  QUIT,
  ABORT,
  NETWORK_AVAILABLE,
  REREAD_APP_INFO,
  SUSPEND_NETWORK,
  RESUME_NETWORK,
  WSS,
  MAX_WSS,
  STOP_HEARTBEAT,
  START_HEARTBEAT,
  TRICKLE_DOWN,
  STOP_DRAINING,
  START_DRAINING,
  SEND,
};

struct SCHEDULE_EVENT {
  double at = 0;  // seconds since the simulator started
  SIM_ACTION action = SIM_ACTION::SUSPEND;
  // reread_app_info: FIELD=VALUE items; wss, max_wss: the value;
  // send: the channel name, then the text (one item, blanks kept).
  std::vector<std::string> args;
};

// The action's name as written in a schedule ("reread_app_info").
const char* action_name(SIM_ACTION action);

// The usage lines for the actions, for --help.
const char* schedule_help();

// Parses one event. Returns true and fills event; false with a message in
// error (event unchanged) for a bad time, an unknown action or the wrong
// number of arguments.
bool parse_schedule_event(const std::string& text, SCHEDULE_EVENT& event, std::string& error);

// Parses a comma-separated list of events and appends them to events.
// Empty items are skipped. False with error naming the bad item; events
// may then hold the items before it.
bool parse_schedule_list(const std::string& list, std::vector<SCHEDULE_EVENT>& events,
                         std::string& error);

// Reads a script file: one event per line; blank lines and text from "#"
// on are ignored ("#" starts a comment everywhere, in the text of a send
// too). Appends to
// events. False with error ("FILE:LINE: ...") when the file cannot be read
// or a line is bad.
bool read_schedule_script(const std::string& path, std::vector<SCHEDULE_EVENT>& events,
                          std::string& error);

// Sorts events by time, keeping the given order among equal times.
void sort_schedule(std::vector<SCHEDULE_EVENT>& events);
