// Follows the task's own log (stderr.txt in the slot) while it runs, so
// that the simulator can show what only the log tells: the machine's state
// changes and the task's WARNING and ERROR lines.
//
// Threads: the simulator's main thread.
#pragma once

#include <string>
#include <vector>

class TASK_LOG_FOLLOWER {
 public:
  // Follows path from its present end: what an earlier run logged is not
  // shown again.
  explicit TASK_LOG_FOLLOWER(const std::string& path);

  // The whole lines added since the last call, without their line feeds.
  std::vector<std::string> new_lines();

 private:
  std::string path_;
  long long offset_ = 0;
  std::string partial_;  // a line not yet ended
};

// What a log line says that the simulator shows, as a transcript event:
// the event's name ("machine_state", "task_problem") and its fields
// filled; an empty name for a line of no interest.
struct TASK_LOG_EVENT {
  std::string name;
  std::string state;     // machine_state: the new state
  std::string previous;  // machine_state: the state before, if the line gives it
  std::string text;      // task_problem: the line after its time stamp
};
TASK_LOG_EVENT task_log_event(const std::string& line);
