// What the real-machine scenarios need from the host: the test guest built
// by tools/qemu_guest/build_guest.sh, QEMU on PATH, real VDI disks, the
// CPU time of a process, and a plain HTTP request to a forwarded port.
// Every scenario starts with HW_SKIP_WITHOUT_QEMU(), so a machine without
// QEMU or without a built guest skips them (with the reason) and still
// passes ctest.
//
//   TEST(QemuE2E, Something) {
//     HW_SKIP_WITHOUT_QEMU();
//     std::vector<std::string> env = qemu_engine_environment();  // VBOXSIM_ENGINE=qemu ...
//     std::string error;
//     ASSERT_TRUE(make_vdi(dir + "/disk.vdi", 16, &error)) << error;
//   }
//
// Threads: the test's thread only.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/e2e_task.h"  // make_vdi, run_program, E2E_TASK

// The guest's directory: HW_QEMU_GUEST_DIR when set, else the builder's
// default cache ($XDG_CACHE_HOME or ~/.cache, then hyperwarden/qemu-guest).
// "" when that directory holds no vmlinux or no initrd.gz.
std::string qemu_guest_dir();

// Whether an executable of this name is found on PATH.
bool on_path(const std::string& program);

// Why the real-machine scenarios cannot run here ("" when they can): no
// qemu-system-x86_64 or qemu-img on PATH, or no built guest.
std::string qemu_missing_reason();

// Skips the current test, with the reason, when QEMU or the guest is
// missing; fails it instead when HW_QEMU_REQUIRED=1 (the test command sets
// it, having installed QEMU and built the guest, so that nothing is skipped
// there unnoticed). Use at the top of a TEST body.
#define HW_SKIP_WITHOUT_QEMU()                           \
  do {                                                   \
    std::string hw_qemu_reason_ = qemu_missing_reason(); \
    if (!hw_qemu_reason_.empty()) {                      \
      if (qemu_required()) FAIL() << hw_qemu_reason_;    \
      GTEST_SKIP() << hw_qemu_reason_;                   \
    }                                                    \
  } while (0)

// Whether HW_QEMU_REQUIRED=1 is set.
bool qemu_required();

// One or more of the host's places for real machines, held while the
// object lives. The places are as many as the CPUs this process may use
// (HW_QEMU_PARALLEL overrides), so that ctest -j with more jobs than CPUs
// runs the real-machine scenarios a few at a time instead of starving
// every guest, whose protocol timings then fail. Places are lock files in
// the temporary directory, shared by every test process of this user;
// a process that dies lets go of its place. The constructor waits as long
// as it takes (the test's own time limit ends a wait too long).
class QEMU_PLACES {
 public:
  explicit QEMU_PLACES(int machines = 1);
  ~QEMU_PLACES();
  QEMU_PLACES(const QEMU_PLACES&) = delete;
  QEMU_PLACES& operator=(const QEMU_PLACES&) = delete;

 private:
  std::vector<int> held_;  // descriptors of the locked place files
};

// The settings that make the VBoxManage substitute run machines under
// QEMU with the test guest (VBOXSIM_ENGINE, VBOXSIM_QEMU_GUEST), plus the
// kernel command-line words in append (VBOXSIM_QEMU_APPEND) when not empty.
std::vector<std::string> qemu_engine_environment(const std::string& append = "");

// Makes task run its machine under QEMU with the test guest: the engine's
// settings in its environment (append: extra kernel command-line words)
// and a real VDI as its disk image.
void prepare_qemu_task(E2E_TASK& task, const std::string& append = "");

// Polls done every step seconds until it holds; false after timeout seconds.
bool wait_until(const std::function<bool()>& done, double timeout, double step = 0.2);

// The non-empty lines of a file; empty when it cannot be read.
std::vector<std::string> file_lines(const std::string& path);
// The whole content of a file; empty when it cannot be read.
std::string read_text(const std::string& path);

// User + system CPU seconds of a running process from /proc/<pid>/stat;
// -1 when the process is gone or unreadable.
double process_cpu_seconds(pid_t pid);

// The CPU a process used over the next seconds, in cores (1.0 = one core
// busy all the time); -1 when it is gone before the end.
double cpu_rate(pid_t pid, double seconds);

// The QEMU process id recorded as "Process ID: <pid>" in a machine's
// VBox.log text (the last one, since a log can hold several runs); -1 when
// there is none.
pid_t logged_process_id(const std::string& vbox_log);

// One HTTP GET of path from 127.0.0.1:port, every step bounded by
// timeout seconds. The whole response (status line, headers and body), or
// nullopt when the connection fails, stalls or closes without a byte.
std::optional<std::string> http_get(int port, const std::string& path, double timeout);

// Polls http_get until the response holds part or deadline seconds have
// passed (a forwarded port accepts before the guest's server listens, so
// readiness is checked at the HTTP level). The last response, or nullopt.
std::optional<std::string> http_wait_for(int port, const std::string& part, double deadline);
