// Helpers for the client simulator's tests: reading its transcript (flat
// JSON objects, one per line) and running the quarn_client_sim binary as a
// real process, in the foreground or in the background.
//
// Threads: the test's thread only.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

// One value of a transcript line: a string, a number, a boolean, null or
// an array of strings.
struct JSON_VALUE {
  enum KIND { STRING, NUMBER, BOOLEAN, NULL_VALUE, ARRAY };
  KIND kind = NULL_VALUE;
  std::string text;                // STRING
  double number = 0;               // NUMBER
  bool flag = false;               // BOOLEAN
  std::vector<std::string> items;  // ARRAY
};

// One transcript line.
struct TRANSCRIPT_ENTRY {
  std::map<std::string, JSON_VALUE> fields;

  bool has(const std::string& key) const { return fields.count(key) != 0; }
  // The field's text; empty when missing or not a string.
  std::string text(const std::string& key) const;
  // The field's number; -1e300 when missing or not a number.
  double number(const std::string& key) const;
  // The field's boolean; false when missing.
  bool flag(const std::string& key) const;
  std::vector<std::string> items(const std::string& key) const;
  std::string event() const { return text("event"); }
  double t() const { return number("t"); }
};

// Parses one line. False (entry unchanged) when it is not one flat JSON
// object of the kinds above.
bool parse_transcript_line(const std::string& line, TRANSCRIPT_ENTRY& entry);

// Every line of the file; a line that does not parse fails the test.
std::vector<TRANSCRIPT_ENTRY> read_transcript(const std::string& path);

// The entries of that event, in order; for "send" and "receive" only those
// of channel when one is given.
std::vector<TRANSCRIPT_ENTRY> entries_of(const std::vector<TRANSCRIPT_ENTRY>& entries,
                                         const std::string& event, const std::string& channel = "");

// The texts of the "send" or "receive" entries of a channel, in order.
std::vector<std::string> channel_texts(const std::vector<TRANSCRIPT_ENTRY>& entries,
                                       const std::string& event, const std::string& channel);

// The simulator as a child process of the test. Its standard output and
// standard error go to files (stdout_path, stderr_path). A run still going
// when the object goes away is killed (its process group too).
class SIM_PROCESS {
 public:
  // Starts quarn_client_sim with args; files named in the directory
  // output_dir: "sim.stdout" and "sim.stderr".
  SIM_PROCESS(const std::vector<std::string>& args, const std::string& output_dir);
  ~SIM_PROCESS();
  SIM_PROCESS(const SIM_PROCESS&) = delete;
  SIM_PROCESS& operator=(const SIM_PROCESS&) = delete;

  // Waits up to timeout seconds. True when it ended; exit_code() then
  // holds its exit status (-1 when a signal ended it).
  bool wait(double timeout);
  int exit_code() const { return exit_code_; }
  pid_t pid() const { return pid_; }
  std::string stderr_text() const;

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int exit_code_ = -1;
  std::string stderr_path_;
};

// Runs the simulator to the end (at most timeout seconds, else the test
// fails) and returns its exit status.
int run_simulator(const std::vector<std::string>& args, const std::string& output_dir,
                  double timeout = 120);

// Waits up to timeout seconds until the file at path holds text. Returns
// the seconds waited, or -1 on timeout.
double wait_for_text(const std::string& path, const std::string& text, double timeout);

// The whole file, or empty.
std::string file_text(const std::string& path);

// True when a System V segment with this key exists.
bool segment_exists(int key);
// True while a process with this id exists (zombies included).
bool process_exists(int pid);
// True while a process with this id exists and has not ended (a zombie
// has).
bool process_running(int pid);
