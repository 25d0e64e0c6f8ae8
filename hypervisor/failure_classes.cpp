// The table of start and build failure classes.
#include "hypervisor/failure_classes.h"

namespace {

// Shared advice of the host-condition rows that point to no repair of the kernel modules. The
// host-memory row leaves it out because its own explanation already says that the job will be
// rescheduled. The advice is logged right after a row's explanation, so it brings its own indent
// and line feed.
constexpr const char* RESCHEDULED =
    "    This is a problem of this computer, not of the job: the job will be rescheduled for "
    "another time.\n";

// This and the text lists below must end in nullptr: the loops that walk them have no count and
// would read past the array without it. Each text is looked for as a case-sensitive substring, so
// a prefix covers a whole family of codes.
constexpr const char* HWVIRT_DISABLED_TEXTS[] = {
    "VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED",
    "VERR_VMX_MSR_VMXON_DISABLED",     "VERR_VMX_MSR_SMX_VMXON_DISABLED",
    "VERR_VMX_MSR_VMX_DISABLED",       "VERR_VMX_MSR_ALL_VMX_DISABLED",
    "VERR_VMX_MSR_LOCKING_FAILED",     nullptr};
constexpr const char* HWVIRT_UNSUPPORTED_TEXTS[] = {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM", nullptr};
// 7.2 on a kernel that loads KVM with enable_virt_at_load=0 reports the
// same condition as a host where KVM holds AMD-V.
constexpr const char* HWVIRT_IN_USE_TEXTS[] = {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE",
                                               "VERR_SVM_HOST_SVME_NOT_ENABLED", nullptr};
// E_OUTOFMEMORY is 0x8007000E, NS_ERROR_OUT_OF_MEMORY its name on Linux.
constexpr const char* HOST_OUT_OF_MEMORY_TEXTS[] = {"VERR_NO_LOW_MEMORY",     "VERR_NO_MEMORY",
                                                    "VERR_EM_NO_MEMORY",      "E_OUTOFMEMORY",
                                                    "NS_ERROR_OUT_OF_MEMORY", nullptr};
// Right after an update the old modules are still loaded.
constexpr const char* KERNEL_DRIVER_MISMATCH_TEXTS[] = {
    "HM ring-0 init failed", "VERR_VM_DRIVER_VERSION_MISMATCH", "VERR_SUPDRV_", nullptr};
// These codes are spelled out, not shortened to "VERR_VM_DRIVER_", because that prefix would also
// match VERR_VM_DRIVER_VERSION_MISMATCH, which belongs to the mismatch row.
constexpr const char* KERNEL_DRIVER_NOT_ACCESSIBLE_TEXTS[] = {
    "VERR_VM_DRIVER_NOT_ACCESSIBLE", "VERR_VM_DRIVER_NOT_INSTALLED", "VERR_VM_DRIVER_LOAD_ERROR",
    "VERR_VM_DRIVER_OPEN_ERROR",     "Kernel driver not accessible", nullptr};
// A start without the kernel driver falls back to NEM, which Linux lacks.
constexpr const char* KERNEL_DRIVER_ABSENT_TEXTS[] = {"VERR_NEM_", nullptr};
// A fragment of the message, so whatever stands before or after it on the line does not matter.
constexpr const char* VM_PROCESS_DIED_TEXTS[] = {"has terminated unexpectedly during startup",
                                                 nullptr};
// A service that cannot be started can report a code of 0 beside this.
constexpr const char* SERVICE_UNREACHABLE_TEXTS[] = {"NS_ERROR_FACTORY_NOT_REGISTERED",
                                                     "Failed to create the VirtualBox object",
                                                     "CO_E_SERVER_EXEC_FAILURE", nullptr};
// This list and the two below serve the TASK_ERROR rows, which look in the command output only and
// carry a null reason: code that prints a reason must check the kind first.
constexpr const char* DISK_IMAGE_TEXTS[] = {"Could not find file for the medium",
                                            "Could not get the storage format of the medium",
                                            nullptr};
// 7.1's wording, and the older "Guest OS type '...' is invalid".
constexpr const char* OS_TYPE_TEXTS[] = {"Unknown or invalid guest OS type", "Guest OS type '",
                                         nullptr};
constexpr const char* MEMORY_SIZE_TEXTS[] = {"Invalid RAM size", nullptr};

// Shared by the four rows that blame the kernel side, including the VM process that died without a
// logged reason.
constexpr const char* KERNEL_ADVICE =
    "    VirtualBox's kernel modules must match the installed VirtualBox: reload them "
    "(as root:\n"
    "    'vboxconfig' or 'modprobe vboxdrv'), or reboot; if that does not help, reinstall "
    "VirtualBox.\n";

using enum FAILURE_ID;
using enum FAILURE_KIND;
using enum FAILURE_SOURCE;

// In order: the first row that matches is the class. The specific reasons a
// VM log gives come before the VM process that died of them.
const FAILURE_CLASS CLASSES[] = {
    {HWVIRT_DISABLED, "hwvirt-disabled", HOST_CONDITION, ANYWHERE, HWVIRT_DISABLED_TEXTS,
     "Hardware acceleration for virtual machines is disabled on this computer.",
     "   NOTE: QUARN has detected that your computer's processor supports hardware "
     "acceleration for\n"
     "    virtual machines but the hypervisor failed to successfully launch with this feature "
     "enabled.\n"
     "    This means that the hardware acceleration feature has been disabled in the "
     "computer's BIOS.\n"
     "    Please enable this feature in your computer's BIOS.\n"
     "    Intel calls it 'VT-x'\n"
     "    AMD calls it 'AMD-V'\n"
     "    More information can be found here: https://en.wikipedia.org/wiki/X86_virtualization\n"
     "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n",
     RESCHEDULED},
    {HWVIRT_UNSUPPORTED, "hwvirt-missing", HOST_CONDITION, ANYWHERE, HWVIRT_UNSUPPORTED_TEXTS,
     "The processor offers no hardware acceleration for virtual machines.",
     "   NOTE: VirtualBox has reported an improperly configured virtual machine. It was "
     "configured to require\n"
     "    hardware acceleration for virtual machines, but your processor does not support the "
     "required feature.\n"
     "    Please report this issue to the project so that it can be addresssed.\n",
     RESCHEDULED},
    {HWVIRT_IN_USE, "hwvirt-in-use", HOST_CONDITION, ANYWHERE, HWVIRT_IN_USE_TEXTS,
     "Forign VM Hypervisor locked hardware acceleration features.",
     "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware "
     "acceleration\n"
     "    for virtual machines feature in exclusive mode.\n"
     "    Stop the other hypervisor (on Linux: unload the kvm_amd or kvm_intel module) to run "
     "this job.\n",
     RESCHEDULED},
    {HOST_OUT_OF_MEMORY, "host-memory", HOST_CONDITION, ANYWHERE, HOST_OUT_OF_MEMORY_TEXTS,
     "VM Hypervisor was unable to allocate enough memory to start VM.",
     "   NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual "
     "machine.\n"
     "    This might be a temporary problem and so this job will be rescheduled for another "
     "time.\n",
     ""},
    {KERNEL_DRIVER_MISMATCH, "kernel-driver-mismatch", HOST_CONDITION, ANYWHERE,
     KERNEL_DRIVER_MISMATCH_TEXTS, "VirtualBox's kernel modules do not match its installation.",
     "   NOTE: VirtualBox's kernel driver does not match this VirtualBox (typically right after "
     "an update,\n"
     "    while the old modules are still loaded).\n",
     KERNEL_ADVICE},
    {KERNEL_DRIVER_NOT_ACCESSIBLE, "kernel-driver-not-accessible", HOST_CONDITION, ANYWHERE,
     KERNEL_DRIVER_NOT_ACCESSIBLE_TEXTS, "VirtualBox's kernel driver is not accessible.",
     "   NOTE: VirtualBox's kernel driver is not loaded or not accessible (/dev/vboxdrv).\n",
     KERNEL_ADVICE},
    {KERNEL_DRIVER_ABSENT, "kernel-driver-absent", HOST_CONDITION, ANYWHERE,
     KERNEL_DRIVER_ABSENT_TEXTS, "VirtualBox runs without its kernel driver.",
     "   NOTE: VirtualBox started without its kernel driver, and the native API it then needs "
     "(NEM) is not\n"
     "    available on this computer.\n",
     KERNEL_ADVICE},
    {VM_PROCESS_DIED, "vm-process-died", HOST_CONDITION, ANYWHERE, VM_PROCESS_DIED_TEXTS,
     "VirtualBox's VM process ended during its start.",
     "   NOTE: VirtualBox's VM process ended during its start-up; its log names no reason. "
     "This is\n"
     "    most often VirtualBox's kernel driver.\n",
     KERNEL_ADVICE},
    {SERVICE_UNREACHABLE, "service-unreachable", HOST_CONDITION, COMMAND_OUTPUT,
     SERVICE_UNREACHABLE_TEXTS, "VirtualBox's service (VBoxSVC) cannot be reached.",
     "   NOTE: VirtualBox's service (VBoxSVC) could not be reached or started.\n"
     "    Check that VirtualBox itself starts; if it does not, reinstall it.\n",
     RESCHEDULED},
    {DISK_IMAGE, "disk-image", TASK_ERROR, COMMAND_OUTPUT, DISK_IMAGE_TEXTS, nullptr,
     "   NOTE: The job's disk image is missing or is not a disk image VirtualBox can read.\n", ""},
    {OS_TYPE, "os-type", TASK_ERROR, COMMAND_OUTPUT, OS_TYPE_TEXTS, nullptr,
     "   NOTE: VirtualBox does not know the job's guest OS type.\n", ""},
    {MEMORY_SIZE, "memory-size", TASK_ERROR, COMMAND_OUTPUT, MEMORY_SIZE_TEXTS, nullptr,
     "   NOTE: VirtualBox refuses the job's memory size.\n", ""},
};

// An empty searched text gives false. An empty string in a list would be found in every text and
// make its row match always, so a list must hold none.
bool any_text_in(const char* const* texts, const std::string& text) {
  for (const char* const* each = texts; *each; ++each) {
    if (text.find(*each) != std::string::npos) return true;
  }
  return false;
}

// The one matching rule behind both classify_failure and shows_failure, so the two cannot disagree
// about a single row.
bool row_matches(const FAILURE_CLASS& row, const std::string& vm_log_lines,
                 const std::string& command_output) {
  // The command output counts for every row, the VM log only for ANYWHERE rows: "Invalid RAM size"
  // in the log alone does not match MEMORY_SIZE.
  return any_text_in(row.texts, command_output) ||
         (row.source == ANYWHERE && any_text_in(row.texts, vm_log_lines));
}

}  // namespace

// Searches by id instead of indexing, so rows can be reordered for precedence without touching the
// enum.
const FAILURE_CLASS& failure_class(FAILURE_ID id) {
  for (const FAILURE_CLASS& row : CLASSES) {
    if (row.id == id) return row;
  }
  // An enumerator added without its row would come back as HWVIRT_DISABLED, so add both together.
  return CLASSES[0];  // every id has a row
}

// Row order outranks the place a text was found in. With "has terminated unexpectedly during
// startup" in the output and VERR_SVM_IN_USE in the log, HWVIRT_IN_USE is returned, because its
// row is tried before VM_PROCESS_DIED.
const FAILURE_CLASS* classify_failure(const std::string& vm_log_lines,
                                      const std::string& command_output) {
  for (const FAILURE_CLASS& row : CLASSES) {
    // Points into the constant table, so it stays valid and the caller never frees it.
    if (row_matches(row, vm_log_lines, command_output)) return &row;
  }
  return nullptr;
}

// Several ids can be true for the same texts, since only the one row is tested.
bool shows_failure(FAILURE_ID id, const std::string& vm_log_lines,
                   const std::string& command_output) {
  return row_matches(failure_class(id), vm_log_lines, command_output);
}

namespace {

// The order of the list decides, not that of the lines: with E_OUTOFMEMORY on the first line and
// VERR_NO_MEMORY on the second, the second line is returned.
std::string line_with_any(const char* const* texts, const std::string& text) {
  for (const char* const* each = texts; *each; ++each) {
    const size_t at = text.find(*each);
    if (at == std::string::npos) continue;
    // Cuts out the whole line around the match. In "ab\nrc=VERR_SVM_IN_USE\nc" the text is at 6
    // and the line feed before it at 2, so the line starts at 3 and runs 18 characters, up to the
    // line feed at 21.
    const size_t begin = text.rfind('\n', at);
    const size_t start = begin == std::string::npos ? 0 : begin + 1;
    // On a last line without a line feed, find gives npos; the length is then huge and substr
    // stops at the end of the text.
    return text.substr(start, text.find('\n', at) - start);
  }
  return "";
}

}  // namespace

// Looks in the same places as row_matches, so a row that classify_failure chose gives a non-empty
// line when passed the same two texts.
std::string failure_evidence(const FAILURE_CLASS& row, const std::string& vm_log_lines,
                             const std::string& command_output) {
  std::string line = line_with_any(row.texts, command_output);
  // A found line holds at least the matched text, so empty here means that the output had none.
  if (line.empty() && row.source == ANYWHERE) line = line_with_any(row.texts, vm_log_lines);
  return line;
}

int unknown_failure_delay(int exit_number) {
  // Seconds. The array is sized by the budget: raising the budget without adding a value here
  // leaves a delay of 0 at the end, and lowering it does not compile until a value is removed.
  constexpr int DELAYS[UNKNOWN_FAILURE_BUDGET] = {600, 3600, 21600};
  // Both clamps keep the index inside the array: 0 is treated as 1 and gives 600, 7 is treated as
  // 3 and gives 21600.
  if (exit_number < 1) exit_number = 1;
  if (exit_number > UNKNOWN_FAILURE_BUDGET) exit_number = UNKNOWN_FAILURE_BUDGET;
  return DELAYS[exit_number - 1];
}
