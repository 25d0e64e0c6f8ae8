// Start-up: everything between the client starting hyperwarden in its slot
// directory and the bring-up of the machine. It reads the command line,
// the init data, the job file and the checkpoint file, checks the
// VirtualBox installation and the client's configuration, prepares the
// shared and scratch directories, and fills in the machine's names and
// sizes and the run state.
//
// Threads: main thread only.
#pragma once

struct TASK_CONTEXT;

// The process's exit status when the job's duration is already used up at
// start-up.
inline constexpr int JOB_DURATION_USED_UP_STATUS = 197;

enum class STARTUP_OUTCOME {
  READY,                 // go on with the bring-up
  TASK_ENDED,            // a check failed and the task was ended through context.end
  JOB_DURATION_USED_UP,  // return JOB_DURATION_USED_UP_STATUS, touching nothing else
  FINISHED_BEFORE,       // the checkpoint records an earlier start's finish: finish with it
};

// Runs the start-up checks once the runtime is up (context.runtime.start()
// has run). Logs what it detects; ends the task through context.end when
// VirtualBox is missing or unusable, the configuration is contradictory or
// the job file cannot be read. A finish recorded in the checkpoint file
// (an earlier start was killed during its clean-up) comes before the test
// of the job duration, which that finish may have used up.
STARTUP_OUTCOME start_up(TASK_CONTEXT& context, int argc, const char* const* argv);
