// The rules a job file must keep once it is read whole: one table of
// checks over the record and the lines its elements stood on. The task's
// parse applies them (each problem one WARNING or ERROR line in the task's
// log) and hyperwarden_jobcheck prints the very same problems, so a job
// that passes the check is a job the task runs as written.
//
// A rule may also put a value back to what the task can use (a negative
// time to its default), and says so in its problem.
//
// Threading: main thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "task/job_file.h"

using JOB_PROBLEM_SINK = std::function<void(const JOB_PROBLEM&)>;

// Applies every rule of the table, in its order, to job; each problem
// found goes to report.
void apply_job_rules(VBOX_JOB& job, const JOB_PROBLEM_SINK& report);

// A printf-style text.
std::string job_formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A value from the file as a problem shows it: quoted, escaped, cut.
std::string job_shown(const std::string& text);
