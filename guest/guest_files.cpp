// Reading the guest's trigger and fraction-done files.
#include "guest/guest_files.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "guest/shared_files.h"
#include "lib/untrusted_text.h"
#include "task/guest_log_budget.h"
#include "task/job_file.h"
#include "task/wrapper_log.h"

namespace {

// Lines of a trigger file are read in pieces of at most this many characters.
constexpr int TRIGGER_LINE_SIZE = 1024;
// Pieces of a trigger-file message read at most: every piece holds at least
// one byte of the file, but NUL bytes add nothing to the message.
constexpr size_t TRIGGER_PIECES_MAX = TRIGGER_MESSAGE_MAX;
// The fraction-done file is read from this many bytes before its end.
constexpr long FRACTION_TAIL_BYTES = 32;
constexpr int FRACTION_LINE_SIZE = 256;
// Lines of the fraction-done file read at most: the tail holds 32 or fewer,
// and a guest appending while it is read adds a few more.
constexpr int FRACTION_LINES_MAX = 1024;

// The line ends at the end of a message are not part of it: the client
// writes the message as one line of its own.
void drop_trailing_line_ends(std::string& message) {
  size_t end = message.find_last_not_of("\r\n");
  message.resize(end == std::string::npos ? 0 : end + 1);
}

TRIGGER_FILE read_trigger_file(const std::string& name, int& value, bool& notice,
                               std::string& message, const char* refused_means) {
  value = 0;
  message.clear();
  SHARED_ENTRY entry;
  FILE* f = open_shared_file(name, &entry);
  log_refusal(name, entry, refused_means);
  if (!f) return entry == SHARED_ENTRY::MISSING ? TRIGGER_FILE::MISSING : TRIGGER_FILE::REFUSED;
  TRIGGER_FILE found = TRIGGER_FILE::EMPTY;
  char line[TRIGGER_LINE_SIZE];
  if (fgets(line, sizeof(line), f)) {
    found = TRIGGER_FILE::READ;
    value = atoi(line);
    if (fgets(line, sizeof(line), f)) {
      notice = atoi(line) != 0;
      for (size_t pieces = 0; message.size() < TRIGGER_MESSAGE_MAX && pieces < TRIGGER_PIECES_MAX &&
                              fgets(line, sizeof(line), f);
           pieces++) {
        message += line;
      }
      if (message.size() > TRIGGER_MESSAGE_MAX) message.resize(TRIGGER_MESSAGE_MAX);
      drop_trailing_line_ends(message);
    }
  }
  fclose(f);
  return found;
}

}  // namespace

bool completion_file_due(const VBOX_JOB& job, int& empty_passes) {
  struct stat status;
  SHARED_ENTRY entry = look_up_shared_file(job.completion_trigger_file, status);
  if (entry == SHARED_ENTRY::MISSING || entry == SHARED_ENTRY::BAD_NAME) {
    empty_passes = 0;
    return false;
  }
  if (entry == SHARED_ENTRY::REGULAR && status.st_size == 0)
    return ++empty_passes > COMPLETION_EMPTY_PASSES_MAX;
  return true;
}

bool temporary_exit_file_due(const VBOX_JOB& job) {
  struct stat status;
  SHARED_ENTRY entry = look_up_shared_file(job.temporary_exit_trigger_file, status);
  if (entry == SHARED_ENTRY::MISSING || entry == SHARED_ENTRY::BAD_NAME) return false;
  if (entry == SHARED_ENTRY::REGULAR) return true;
  log_refusal(job.temporary_exit_trigger_file, entry, "removed and ignored");
  delete_shared_file(job.temporary_exit_trigger_file);
  return false;
}

TRIGGER_FILE read_completion_file(const VBOX_JOB& job, int& status, bool& notice,
                                  std::string& message) {
  return read_trigger_file(job.completion_trigger_file, status, notice, message,
                           "the task ends as failed");
}

TRIGGER_FILE read_temporary_exit_file(const VBOX_JOB& job, int& delay, bool& notice,
                                      std::string& message) {
  return read_trigger_file(job.temporary_exit_trigger_file, delay, notice, message,
                           "removed and ignored");
}

void log_guest_message(const char* what, const std::string& message) {
  if (message.empty()) return;
  const std::string shown = escape_untrusted(message, NEWLINES::INDENTED, TRIGGER_MESSAGE_MAX);
  if (!guest_log_budget().spend(shown.size())) {
    wrapper_log(
        "%s of %zu bytes not copied into this log: the task's budget for the guest's "
        "text is spent.",
        what, message.size());
    return;
  }
  wrapper_log("%s: %s.", what, shown.c_str());
}

std::string client_message(const std::string& message) {
  return escape_untrusted(message, NEWLINES::ESCAPED, TRIGGER_MESSAGE_MAX);
}

bool read_fraction_done_file(const VBOX_JOB& job, double& fraction) {
  SHARED_ENTRY entry;
  FILE* f = open_shared_file(job.fraction_done_filename, &entry);
  log_refusal(job.fraction_done_filename, entry, "read as missing");
  if (!f) return false;
  // A file shorter than the tail cannot seek there and is read whole.
  fseek(f, -FRACTION_TAIL_BYTES, SEEK_END);
  double last = 0;
  char line[FRACTION_LINE_SIZE];
  for (int lines = 0; lines < FRACTION_LINES_MAX && fgets(line, sizeof(line), f); lines++) {
    double value;
    // A guest writing "nan" must not turn the progress report into NaN.
    if (sscanf(line, "%lf", &value) == 1 && !std::isnan(value)) last = value;
  }
  fclose(f);
  if (last < 0) last = 0;
  if (last > 1) last = 1;
  fraction = last;
  return true;
}
