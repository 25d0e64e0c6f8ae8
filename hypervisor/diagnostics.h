// Reading VirtualBox's logs for the task log: the plain pieces behind the
// VBOX_BASE log readers and print_guest_log_entries (hypervisor/
// diagnostics.cpp), kept apart so that saved log texts can test them.
//
// Threads: reentrant.
#pragma once

#include <string>
#include <vector>

#include "hypervisor/vbox_base.h"

// Reads the log file at path into text: the whole file, or with `tail` at
// most its last `limit` bytes, less a partial first line (everything up to
// and including the first line feed is dropped when the text is at least
// limit - 115 bytes long). Returns false, text unchanged, when the file
// does not exist.
bool read_log_file(const std::string& path, std::string& text, bool tail, unsigned limit);

// The "Guest Log:" lines of a VM log text that are newer than `mark`, in
// order, each from "Guest Log:" to the end of its line (line feed not
// included). Only lines ended by a line feed count; a line is newer when
// its leading "%d:%d:%d.%d" time stamp is later than the mark, which then
// moves to it, so that equal or earlier lines are never taken twice.
std::vector<std::string> take_new_guest_log_lines(const std::string& log_text,
                                                  GUEST_LOG_TIME& mark);
