// Guest behaviour scripts: what the substitute's guest does, and when, on
// the guest's own clock (seconds the machine has run, which stands still
// while it is paused or saved and is carried across a save or a snapshot).
//
// A script is text, one step per line: "<time> <action> [arguments]", '#'
// starts a comment line. The actions and their arguments are listed in the
// --help text (help.cpp). Single-threaded.
#pragma once

#include <string>
#include <vector>

struct GUEST_STEP {
  double time = 0;  // guest seconds
  std::string action;
  std::vector<std::string> words;  // the leading word arguments
  std::string text;                // the trailing text argument, escapes decoded
  int line = 0;
};

struct GUEST_SCRIPT {
  std::vector<GUEST_STEP> steps;  // in time order (stable for equal times)
  std::string source;             // where the script came from, for the log
};

// Parses script text. False with "line N: why" in error for a malformed
// step or an unknown action.
bool parse_guest_script(const std::string& text, GUEST_SCRIPT& script, std::string& error);

// Makes the file-system entry of a "symlink FILE TARGET", "hardlink FILE
// TARGET" or "fifo FILE" step under the shared folder's host directory
// (replacing what is there), as a hostile guest would; TARGET is taken as
// it is, absolute or climbing out. False for any other action; true
// otherwise, with the reason in error when it failed.
bool run_entry_step(const GUEST_STEP& step, const std::string& shared_dir, std::string& error);

// Where the script of a starting machine comes from, first match wins:
// the file named by VBOXSIM_GUEST_SCRIPT, the file "guest_script" in the
// host directory of the machine's shared folder "shared" (or its first
// shared folder), the file "guest_script" in the user home. Returns the
// path, or "" for the built-in idle guest.
std::string find_guest_script(const std::string& shared_dir, const std::string& home);
