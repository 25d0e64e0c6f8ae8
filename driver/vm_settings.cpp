// The machine's names and sizes, derived at start-up.
#include "driver/vm_settings.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "hypervisor/vbox_base.h"
#include "lib/md5.h"
#include "runtime/init_data.h"
#include "task/wrapper_log.h"

namespace {

// The result is cut to 255 characters if longer; "vm_image", 2 and "vdi" give "vm_image_2.vdi".
std::string formatted_name(const char* base, int number, const char* extension) {
  char name[256];
  std::snprintf(name, sizeof name, "%s_%d.%s", base, number, extension);
  return name;
}

// A whole number as decimal text (no conversion to int, so that a client's
// absurd CPU count cannot overflow one).
std::string decimal_text(double whole_number) {
  // The largest finite double prints as 309 digits, so 400 bytes hold any finite value uncut.
  char text[400];
  std::snprintf(text, sizeof text, "%.0f", whole_number);
  return text;
}

}  // namespace

std::string machine_name_for(bool standalone, const char* result_name) {
  if (standalone) return "quarn_standalone";
  // Hashing gives a name of fixed length, 22 characters, whatever the result name holds, and the
  // same result name gives the same machine name again.
  return "quarn_" + md5_string(std::string(result_name)).substr(0, 16);
}

void set_machine_names(VBOX_BASE& vm, bool standalone, const TASK_INIT_DATA& init_data,
                       int vm_image_index) {
  vm.machine_name = machine_name_for(standalone, init_data.result_name);
  vm.machine_description = standalone ? "standalone" : init_data.result_name;
  vm.disk_image_file =
      vm_image_index ? formatted_name("vm_image", vm_image_index, "vdi") : "vm_image.vdi";
  // The enable flags must be set in vm before this call; a medium that is not enabled keeps the
  // file name it had.
  if (vm.enable_floppyio) {
    vm.floppy_image_file =
        standalone ? "vm_floppy.img" : formatted_name("vm_floppy", init_data.slot, "img");
  }
  if (vm.enable_cache_disk) vm.cache_disk_file = "vm_cache.vdi";
  if (vm.enable_isocontextualization) vm.iso_image_file = "vm_isocontext.iso";
}

std::string cpu_count_text(double client_ncpus, double& requested_cpus) {
  // Written as a negation so that a NaN client count with nothing requested also gives "1".
  if (!(client_ncpus > 1 || requested_cpus > 1)) return "1";
  if (requested_cpus > MAX_VM_CPUS) {
    wrapper_log(
        "WARNING: Virtualbox only allows up to 32 processors to be allocated to a VM, "
        "resetting to 32.  (%f allocated)",
        requested_cpus);
    requested_cpus = MAX_VM_CPUS;
  }
  // Any nonzero request wins, even a smaller one: client 4 with request 0.5 gives "1", while
  // client 3.5 with request 0 gives "4".
  return decimal_text(std::ceil(requested_cpus != 0 ? requested_cpus : client_ncpus));
}

double memory_size_mb(double job_memory_mb, double requested_memory_mb) {
  if (!(job_memory_mb > 1 || requested_memory_mb > 1)) return job_memory_mb;
  return std::ceil(requested_memory_mb != 0 ? requested_memory_mb : job_memory_mb);
}

void seed_random_generator(double now) {
  // The image's modification time differs between hosts and tasks, so
  // tasks started in the same second still draw different offsets.
  uint32_t seed = static_cast<uint32_t>(static_cast<int64_t>(now));
  struct stat image_status;
  if (stat("vm_image.vdi", &image_status) == 0) {
    // Unsigned multiplication wraps modulo 2^32, so a large product is well defined.
    seed *= static_cast<uint32_t>(image_status.st_mtime);
  }
  std::srand(seed);
}

double draw_checkpoint_offset() {
  double r = static_cast<double>(std::rand()) / 2147483647.0;
  // With r = 0.5, 50000 % 600 gives an offset of 200 seconds.
  return static_cast<double>(static_cast<int64_t>(r * 100000) % 600);
}
