// The files the job asks to be copied from the slot directory into
// "shared" before the machine starts. "shared" is the guest's: whatever
// the guest left there under a copy's name (a link to a host file, for
// instance) is replaced, never written through, and nothing of "shared"
// is ever the source of a copy.
//
// Nothing here ends the task: a copy that fails is logged, and the
// machine's configuration then succeeds or fails on its own terms.
//
// Threads: main thread only.
#pragma once

#include <string>
#include <vector>

// True when name may be copied from the slot directory into "shared": the
// job file's rule for names (shared_name_problem, task/job_file.h), so that
// a job file cannot hand the guest files from elsewhere on the host.
bool is_slot_relative_name(const std::string& name);

// Copies each of names (the job's copy_to_shared files) that is not yet in
// "shared" from the slot directory into it; "shared" must exist. Every copy
// and every failure is logged with the file's name.
void copy_files_to_shared(const std::vector<std::string>& names);
