// What a person watching the simulator sees: one line on standard error for
// each thing worth knowing while the task runs (its start, the client's
// requests, progress, trickle-ups, uploads, checkpoints, the end), and a
// closing summary of the run. It reads the transcript's own events, so
// the lines and the transcript never tell different stories.
//
// Threads: the simulator's main thread.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

class LIVE_REPORT {
 public:
  // Lines go to out (standard error), or nowhere when out is null.
  explicit LIVE_REPORT(FILE* out) : out_(out) {}

  // One transcript event: its name and its fields as the transcript line
  // holds them (",\"key\":value...").
  void event(double t, const char* name, const std::string& fields);
  // The task replaced its checkpoint file.
  void checkpoint(double t);

  // The closing summary: how the task ended and after how long, the
  // checkpoints, what it sent and what the client asked.
  std::string summary(const std::string& outcome, double seconds) const;
  int checkpoints() const { return checkpoints_; }
  int trickles() const { return trickles_; }
  int uploads() const { return uploads_; }
  double fraction_done() const { return fraction_done_; }
  const std::vector<std::string>& requests() const { return requests_; }

 private:
  void line(double t, const std::string& text);

  FILE* out_;
  int checkpoints_ = 0;
  int trickles_ = 0;
  int uploads_ = 0;
  double fraction_done_ = -1;  // -1: none reported yet
  double shown_fraction_ = -1;
  std::vector<std::string> requests_;
};

// The value of key in the flat fields of a transcript line: a string's
// text (escapes resolved, \u00XX as the byte), or a number, boolean or
// array as written. Empty when key is not there.
std::string transcript_field(const std::string& fields, const std::string& key);
