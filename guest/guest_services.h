// The services the task driver offers the guest through files of the shared
// directory and the floppy channel, gathered for the bring-up and the
// supervision loop. Each is a plain function called at a fixed point of the
// run; none reads the clock (time comes in as the elapsed time), none ends
// the task, and every failure is logged and left behind.
//
// What the driver calls, and when:
//
//   At start-up, before the machine starts, once "shared" is there
//   (prepare_shared_directories of the driver):
//     copy_files_to_shared(job.copy_to_shared);  // shared_copies.h
//
//   After the bring-up, once, when the machine runs, in this order:
//     send_init_data_to_floppy(vm, init_data);  // floppy_payload.h
//     report_web_application(vm);               // guest_addresses.h
//     report_remote_desktop(vm);                // guest_addresses.h
//
//   Every pass of the supervision loop, running or suspended:
//     heartbeat check (when due): shared_file_exists(heartbeat_filename),
//       stat_shared_file(heartbeat_filename, st)              // shared_files.h
//     completion_file_due(completion_trigger_file, empty_passes)
//       -> read_completion_file(vm, status, notice, message)  // guest_files.h
//          (anything but READ ends the task as failed)
//     temporary_exit_file_due(temporary_exit_trigger_file)
//       -> read_temporary_exit_file(vm, delay, notice, message),
//          then delete_shared_file(temporary_exit_trigger_file)
//     (notice starts false in the caller; the readers only ever set it
//      from the file's second line.) The messages reach the log through
//     log_guest_message and the client through client_message.
//
//   Every access to a file of the shared directory goes through the one
//   descriptor of shared_files.h: links are never followed, and a file
//   read for its content must be a regular file with one link.
//
//   Only while running (not suspended), in this order within the pass:
//     every tenth pass (loop_count % 10 == 0), after reading the CPU time:
//       report_trickles(vm);                                // guest_messages.h
//       report_intermediate_uploads(vm);                    // guest_messages.h
//     on the other passes, while trickles wait for the client
//     (process_trickle_queue().waiting(), trickle_queue.h):
//       report_trickles(vm);
//     every pass, when job_duration == 0 and fraction_done_filename is set:
//       if (!read_fraction_done_file(vm, fraction_done)) fraction_done = 0.001;
//     every pass, when trickle_interval != 0 (after the checkpoint step):
//       send_cpu_time_trickle(elapsed_time, trickle_interval);  // guest_messages.h
//
// vm is the VBOX_BASE (a VBOX_JOB); report_intermediate_uploads keeps its
// per-file state in the job's intermediate_upload_files, and
// send_cpu_time_trickle(elapsed, interval) keeps the last trickle's elapsed
// time for the process (the form taking an ELAPSED_TIME_TRICKLE keeps it
// where the caller wants).
//
// Threading: main thread only.
#pragma once

#include "guest/floppy_payload.h"
#include "guest/guest_addresses.h"
#include "guest/guest_files.h"
#include "guest/guest_messages.h"
#include "guest/shared_copies.h"
#include "guest/shared_files.h"
