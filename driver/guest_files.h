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
//               up to TRIGGER_MESSAGE_MAX bytes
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
#ifndef HW_WRAPPER_GUEST_FILES_H
#define HW_WRAPPER_GUEST_FILES_H

#include <cstddef>
#include <string>

struct VBOX_JOB;

// The longest trigger-file message kept; the rest of the file is not read.
inline constexpr size_t TRIGGER_MESSAGE_MAX = 65536;

// Reads shared/<completion_trigger_file>. status is 0 and message empty
// when the file cannot be opened; notice is only ever set from line 2, so
// the caller starts it false.
void read_completion_file(const VBOX_JOB& job, int& status, bool& notice, std::string& message);

// Reads shared/<temporary_exit_trigger_file> in the same way, line 1 being
// the delay in seconds.
void read_temporary_exit_file(const VBOX_JOB& job, int& delay, bool& notice, std::string& message);

// Reads shared/<fraction_done_filename>: the last number of its last 32
// bytes (of the whole file when it is shorter), limited to 0..1, 0 when
// there is none. Lines that are not numbers (NaN included) are passed
// over. False, fraction unchanged, when the file cannot be opened.
bool read_fraction_done_file(const VBOX_JOB& job, double& fraction);

#endif
