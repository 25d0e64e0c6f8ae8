// The machine's names and sizes, derived at start-up from the init data,
// the command line and the job file: machine name and description, media
// file names, CPU count and memory size, and the random offset of the first
// checkpoint. Pure functions of their arguments, apart from the log line of
// an excessive CPU count and the C library's random generator.
//
// Threads: main thread only (rand()).
#pragma once

#include <string>

class VBOX_BASE;
struct TASK_INIT_DATA;

// VirtualBox allows at most this many processors in one machine.
inline constexpr double MAX_VM_CPUS = 32;

// "quarn_standalone", or "quarn_" and the first 16 hex digits of the MD5
// digest of the result name.
std::string machine_name_for(bool standalone, const char* result_name);

// Fills machine_name, machine_description and the media file names of vm
// (disk image, and the floppy, cache and ISO images its job enables).
void set_machine_names(VBOX_BASE& vm, bool standalone, const TASK_INIT_DATA& init_data,
                       int vm_image_index);

// The number of virtual CPUs as decimal text: the command line's count
// (rounded up, at most 32, which is written back with a warning) or the
// client's, and "1" when neither asks for more than one.
std::string cpu_count_text(double client_ncpus, double& requested_cpus);

// The memory size in megabytes: the command line's (rounded up) or the
// job's rounded up, when either is above 1; otherwise the job's unchanged.
double memory_size_mb(double job_memory_mb, double requested_memory_mb);

// Seeds rand() for this start: the time (seconds), multiplied by the
// modification time of vm_image.vdi when that file can be examined.
void seed_random_generator(double now);

// The random extra delay before the first checkpoint: a whole number of
// seconds, 0..599, drawn from rand().
double draw_checkpoint_offset();
