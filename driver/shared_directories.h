// The directories the guest sees: "shared" in the slot directory, through
// which the guest and the task driver exchange files, and the project's
// scratch directory; and, once "shared" is there, the files the job asks
// to be copied into it before the machine starts (guest/shared_copies.h).
//
// Nothing here ends the task: a directory or copy that fails is logged,
// and the machine's configuration then succeeds or fails on its own terms.
//
// Threads: main thread only.
#pragma once

#include <string>

struct VBOX_JOB;

// Creates the scratch directory at scratch_path when the job enables it,
// and "shared" when the job enables the shared directory, where they are
// missing; then copies each copy_to_shared file of the job that is not yet
// in "shared". A failure is logged with the directory's path.
void prepare_shared_directories(const VBOX_JOB& job, const std::string& scratch_path);
