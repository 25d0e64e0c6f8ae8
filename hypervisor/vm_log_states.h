// The machine's state changes as its VM process writes them into
// Logs/VBox.log: the VMM's "Changing the VM state from 'A' to 'B'" lines
// and the console's "Console: Machine state changed to 'X'" lines, and the
// "Process ID: N" line of the log's header.
//
// A pure reader: it is fed the bytes appended to one log and says what they
// hold. A state line may sit at the end of another line whose end was never
// written (no time stamp in front of it), so the marks are looked for
// anywhere in a line. A line that carries "Guest Log:" is the guest's,
// whatever follows, and never counts: the guest chooses that text. A line
// counts once its end ('\n') has arrived.
//
// Threads: none of its own; one reader per log, used by one thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// One state line.
struct VM_LOG_STATE_LINE {
  bool console = false;  // a console line (only `to`), else a VMM line
  std::string from;      // VMM lines: the state left, e.g. "RUNNING"
  std::string to;        // the state entered, e.g. "SUSPENDED" or "Paused"

  friend bool operator==(const VM_LOG_STATE_LINE&, const VM_LOG_STATE_LINE&) = default;
};

// What one stretch of the log held.
struct VM_LOG_NEWS {
  std::vector<VM_LOG_STATE_LINE> state_lines;
  int process_id = 0;  // the header's "Process ID:" when this stretch held it
};

// The state line in one complete line (without its '\n'): true with `line`
// filled, false for any other line and for every line of the guest's.
bool read_vm_log_state_line(std::string_view text, VM_LOG_STATE_LINE& line);

// The process id of a "Process ID: N" header line; 0 for any other line.
int read_vm_log_process_id(std::string_view text);

class VM_LOG_STATE_READER {
 public:
  // The longest unfinished line kept; a longer one keeps only its end, where
  // a glued state line would be.
  static constexpr size_t LONGEST_LINE = 16 * 1024;

  // Reads the bytes that follow those fed before, adding what the complete
  // lines among them hold to news.
  void feed(std::string_view bytes, VM_LOG_NEWS& news);
  // Forgets the unfinished line: the next bytes begin a new log.
  void restart() {
    pending_.clear();
    pending_guest_ = false;
  }

 private:
  void read_line(std::string_view text, VM_LOG_NEWS& news) const;
  std::string pending_;
  bool pending_guest_ = false;  // the unfinished line, cut, was the guest's
};
