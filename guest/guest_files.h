// The guest's report files in the shared directory, read for the
// supervision loop: the completion and temporary-exit trigger files and the
// fraction-done file.
//
// Trigger file (completion and temporary exit), plain text read line by
// line, lines of at most 1023 characters:
//   line 1      integer: exit status (completion) or delay in seconds
//               (temporary exit); 0 when absent or not a number
//   line 2      integer: non-zero asks for the message to be shown to the
//               user as a notice; when absent the flag is left as it was
//   line 3 ...  message text, the lines joined as read, line breaks kept,
//               up to TRIGGER_MESSAGE_MAX bytes; the line ends at its end
//               are not part of it
//
// A completion file is only taken once it holds something: an empty one
// may be one the guest has created and not yet written, so it is looked
// at again on the next passes (completion_file_due). One that stays empty,
// or that is refused (a link, a hard link, not a regular file: see
// shared_files.h) or cannot be read, ends the task as failed with
// UNREADABLE_COMPLETION_STATUS, never as a success. A refused
// temporary-exit file is removed (its name only) and ignored.
//
// Fraction-done file: numbers, one per line, the guest appending; only the
// last counts.
//
// The guest decides what these files hold. Each reader stops after a
// bounded amount of text, so that a huge file, or one that never ends
// (still being written, or a device), can neither take all the memory nor
// hold up the supervision loop.
//
// Threading: main thread only.
#pragma once

#include <cstddef>
#include <string>

struct VBOX_JOB;

// The longest trigger-file message kept; the rest of the file is not read.
inline constexpr size_t TRIGGER_MESSAGE_MAX = 65536;

// Passes an empty completion file is waited for before it counts as
// unreadable (one pass is about a second).
inline constexpr int COMPLETION_EMPTY_PASSES_MAX = 10;

// The exit status of a task whose completion file could not be taken.
inline constexpr int UNREADABLE_COMPLETION_STATUS = -108;  // ERR_FOPEN

// What reading a trigger file found.
enum class TRIGGER_FILE {
  READ,     // the values are the file's
  MISSING,  // no such file (any longer)
  EMPTY,    // a regular file holding nothing
  REFUSED,  // a link, a hard link or not a regular file (logged)
};

// Whether the completion file is there to be acted on in this pass:
// false when there is none, and for an empty one during its first
// COMPLETION_EMPTY_PASSES_MAX passes (empty_passes counts them and is reset
// when the file is gone); true otherwise, a refused one included.
bool completion_file_due(const VBOX_JOB& job, int& empty_passes);

// Whether a temporary-exit file is there to be acted on: true for a
// regular file with one link. A refused one is logged, removed and false.
bool temporary_exit_file_due(const VBOX_JOB& job);

// Reads shared/<completion_trigger_file>. status is 0 and message empty
// unless the file was READ; notice is only ever set from line 2, so the
// caller starts it false.
TRIGGER_FILE read_completion_file(const VBOX_JOB& job, int& status, bool& notice,
                                  std::string& message);

// Reads shared/<temporary_exit_trigger_file> in the same way, line 1 being
// the delay in seconds.
TRIGGER_FILE read_temporary_exit_file(const VBOX_JOB& job, int& delay, bool& notice,
                                      std::string& message);

// Logs "<what>: <message>." when message is not empty, the message escaped
// with its further lines indented, so that it cannot look like lines of
// hyperwarden's own. The message draws on the task's budget for the
// guest's text; once that is spent only its size is logged.
void log_guest_message(const char* what, const std::string& message);

// The message as the client's end files carry it: one line, escaped.
std::string client_message(const std::string& message);

// Reads shared/<fraction_done_filename>: the last number of its last 32
// bytes (of the whole file when it is shorter), limited to 0..1, 0 when
// there is none. Lines that are not numbers (NaN included) are passed
// over. False, fraction unchanged, when the file cannot be opened or is
// refused (logged once).
bool read_fraction_done_file(const VBOX_JOB& job, double& fraction);
