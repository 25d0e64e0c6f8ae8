// Helpers of the reliability scenarios: runs among several in one slot,
// hyperwarden's process, the checkpoint file, the checkpoint offset, and a
// small file system for full-disk faults.
#include "tests/e2e/reliability_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// A file that cannot be opened reads as an empty string, not as an error. The checkpoint reader
// then finds no start tag, and the log helpers see a log with nothing in it.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Resolves links because the result is compared with what /proc reports for a process, and the
// kernel gives resolved paths there. A path that cannot be resolved comes back unchanged.
std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  if (!realpath(path.c_str(), resolved)) return path;
  return resolved;
}

std::string link_target(const std::string& path) {
  char target[PATH_MAX];
  // readlink adds no terminating null, so one byte of the buffer is kept for it.
  ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  // The empty string equals no resolved path, so find_task_process passes over a process that has
  // just ended or whose links it may not read.
  if (n < 0) return "";
  target[n] = '\0';
  return target;
}

// The text of <name>...</name> in text, when both tags are there.
std::optional<std::string> element_text(const std::string& text, const std::string& name) {
  size_t start = text.find("<" + name + ">");
  size_t end = text.find("</" + name + ">");
  if (start == std::string::npos || end == std::string::npos) return std::nullopt;
  // The 2 counts the angle brackets: for cpu_time, start moves on 8 + 2 = 10 characters, to the
  // first one of the value.
  start += name.size() + 2;
  // With the end tag first, end - start would wrap to a huge length.
  if (end < start) return std::nullopt;
  return text.substr(start, end - start);
}

// The checkpoint offset hyperwarden draws after seeding the C library's
// generator with the current second times the disk image's time (both
// taken as 32-bit unsigned numbers).
int offset_for_seed(uint32_t seed) {
  std::srand(seed);
  // r lies between 0 and 1, so the result lies between 0 and 599: an r of 0.5 gives 50000 % 600 =
  // 200.
  double r = static_cast<double>(std::rand()) / 2147483647.0;
  return static_cast<int>(static_cast<long long>(r * 100000) % 600);
}

}  // namespace

std::optional<CHECKPOINT_VALUES> read_checkpoint_file(const E2E_TASK& task) {
  std::string text = read_file(task.slot_file("vbox_checkpoint.xml"));
  if (text.rfind("<vbox_checkpoint>", 0) != 0 ||
      text.find("</vbox_checkpoint>") == std::string::npos) {
    return std::nullopt;
  }
  auto elapsed = element_text(text, "elapsed_time");
  auto cpu = element_text(text, "cpu_time");
  auto webapi = element_text(text, "webapi_port");
  auto desktop = element_text(text, "remote_desktop_port");
  if (!elapsed || !cpu || !webapi || !desktop) return std::nullopt;
  CHECKPOINT_VALUES values;
  // The elements are known to be present, but their text is not checked: atof and atoi turn text
  // that is no number into 0.
  values.elapsed_time = std::atof(elapsed->c_str());
  values.cpu_time = std::atof(cpu->c_str());
  values.webapi_port = std::atoi(webapi->c_str());
  values.remote_desktop_port = std::atoi(desktop->c_str());
  return values;
}

size_t task_log_size(const E2E_TASK& task) {
  struct stat status;
  if (stat(task.slot_file("stderr.txt").c_str(), &status) != 0) return 0;
  return static_cast<size_t>(status.st_size);
}

std::string task_log_since(const E2E_TASK& task, size_t offset) {
  std::string log = read_file(task.slot_file("stderr.txt"));
  // The comparison also keeps substr from throwing when the log is now shorter than offset.
  return offset < log.size() ? log.substr(offset) : "";
}

bool wait_for_log_since(const E2E_TASK& task, size_t offset, const std::string& part,
                        double timeout) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  // Until the process has been seen once, its absence means only that it has not started yet, so
  // the wait then goes on to the deadline. Afterwards four checks in a row must miss it, and one
  // sighting starts that count again.
  bool seen_running = false;
  int gone_checks = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (task_log_since(task, offset).find(part) != std::string::npos) return true;
    if (find_task_process(task) > 0) {
      seen_running = true;
      gone_checks = 0;
    } else if (seen_running && ++gone_checks > 3) {
      // Ended without writing it; one last look at what it wrote.
      return task_log_since(task, offset).find(part) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

pid_t find_task_process(const E2E_TASK& task) {
  // The program is the same for every task and is resolved once; the slot differs by task and is
  // resolved on each call.
  static const std::string program = real_path(HW_HYPERWARDEN);
  const std::string slot = real_path(task.slot());
  DIR* proc = opendir("/proc");
  if (!proc) return -1;
  pid_t found = -1;
  while (dirent* entry = readdir(proc)) {
    // Names in /proc that are not numbers, such as "self", give 0 and are skipped.
    pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::string base = std::string("/proc/") + entry->d_name;
    // Both links must match: the same binary may be running in another slot, and other programs
    // may run in this one.
    if (link_target(base + "/exe") != program) continue;
    if (link_target(base + "/cwd") != slot) continue;
    std::string status = read_file(base + "/stat");
    // The state letter follows the command name, which stands in parentheses and may itself
    // contain ')', hence the search from the end. In "41 (a) b) Z 1" the last ')' is followed by a
    // space and then Z, a process that has ended but was not yet waited for.
    size_t close = status.rfind(')');
    if (close != std::string::npos && close + 2 < status.size() && status[close + 2] == 'Z') {
      continue;
    }
    found = pid;
    break;
  }
  closedir(proc);
  return found;
}

bool kill_task_process(const E2E_TASK& task, int signal_number) {
  pid_t pid = find_task_process(task);
  // The test for pid > 0 must come first: kill with -1 would signal every process this user may
  // signal.
  return pid > 0 && kill(pid, signal_number) == 0;
}

void make_checkpoint_offset_short(const E2E_TASK& task, int max_offset) {
  // Without the image (a clean-up deleted it) there is nothing to set.
  if (!task.exists("vm_image.vdi")) return;
  // A start late in this second may read the next one.
  uint32_t second = static_cast<uint32_t>(std::time(nullptr));
  // The products wrap modulo 2^32, as the seed does. With max_offset 1, 2 of 600 offsets will do,
  // so a time suits both seconds about once in 90000 tries; the loop has some two million.
  for (uint32_t mtime = 1000000; mtime < 2000000000u; mtime += 977) {
    if (offset_for_seed(second * mtime) <= max_offset &&
        offset_for_seed((second + 1) * mtime) <= max_offset) {
      task.set_disk_image_time(static_cast<time_t>(mtime));
      return;
    }
  }
  ADD_FAILURE() << "no disk image time gives a short checkpoint offset";
}

int logged_checkpoint_offset(const std::string& log) {
  static const std::string line = "Feature: Checkpoint interval offset (";
  size_t at = log.find(line);
  if (at == std::string::npos) return -1;
  // atoi stops at the first character after the digits. Only the first such line counts, so a log
  // holding several runs gives the earliest one's offset.
  return std::atoi(log.c_str() + at + line.size());
}

int count_action(const TASK_RESULT& result, const std::string& sub_command,
                 const std::string& action) {
  int n = 0;
  for (const auto& args : result.commands) {
    if (args.empty() || args[0] != sub_command) continue;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == action) {
        ++n;
        // A command counts once even if action appears again, for instance as a snapshot's name.
        break;
      }
    }
  }
  return n;
}

double largest_trickled_elapsed(const TASK_RESULT& result) {
  // Starting below zero keeps a trickle that reports 0 distinct from no trickle at all.
  double largest = -1;
  for (const std::string& event : result.events("trickle_up")) {
    if (event.find("\"variety\":\"cpu_time\"") == std::string::npos) continue;
    size_t at = event.find("<cpu_time>");
    if (at == std::string::npos) continue;
    double value = std::atof(event.c_str() + at + strlen("<cpu_time>"));
    if (value > largest) largest = value;
  }
  return largest;
}

SMALL_FILESYSTEM::SMALL_FILESYSTEM(const std::string& directory, unsigned size_kib)
    : directory_(directory) {
  // The result is not needed: an existing directory is fine, and a missing one makes the mount
  // fail.
  mkdir(directory.c_str(), 0755);
  std::string options = "size=" + std::to_string(size_kib) + "k,mode=0755";
  if (mount("hw_reliability", directory.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) !=
      0) {
    why_ = std::string("cannot mount a small tmpfs (") + std::strerror(errno) +
           "); this needs root and a system that allows mounts";
    return;
  }
  mounted_ = true;
}

SMALL_FILESYSTEM::~SMALL_FILESYSTEM() {
  if (!mounted_) return;
  // Whatever still has a file open there (a leftover VM process) must not
  // keep the mount alive after the test.
  if (umount2(directory_.c_str(), MNT_DETACH) != 0) {
    ADD_FAILURE() << "cannot unmount " << directory_ << ": " << std::strerror(errno);
  }
}

// Call it only when mounted() is true; otherwise the loops would fill the file system that holds
// the directory.
void SMALL_FILESYSTEM::fill(const std::string& name) const {
  std::string path = directory_ + "/" + name;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    ADD_FAILURE() << "cannot create " << path;
    return;
  }
  static const char block[4096] = {};
  // Whole blocks first, then single bytes into the last partial one.
  while (::write(fd, block, sizeof block) > 0) {
  }
  while (::write(fd, block, 1) > 0) {
  }
  close(fd);
}

NO_LEAK_CHECK_IN_CHILDREN::NO_LEAK_CHECK_IN_CHILDREN() {
  const char* options = std::getenv("ASAN_OPTIONS");
  had_ = options != nullptr;
  if (had_) saved_ = options;
  // When an option is repeated the last one wins, so appending overrides an earlier setting and
  // keeps the rest: "verbosity=1" becomes "verbosity=1:detect_leaks=0". This process read its own
  // options at start-up and is not affected.
  std::string changed = had_ ? saved_ + ":detect_leaks=0" : "detect_leaks=0";
  setenv("ASAN_OPTIONS", changed.c_str(), 1);
}

NO_LEAK_CHECK_IN_CHILDREN::~NO_LEAK_CHECK_IN_CHILDREN() {
  if (had_) {
    setenv("ASAN_OPTIONS", saved_.c_str(), 1);
  } else {
    // A variable that was not set is removed again, not left empty.
    unsetenv("ASAN_OPTIONS");
  }
}
