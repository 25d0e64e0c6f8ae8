// Reading the task's log by offset, and picking the lines worth showing.
#include "tools/client_sim/task_log_follower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The most bytes read from the log in one call; the rest waits for the next.
constexpr size_t MOST_READ = 65536;

// The text between "(old = '" style quotes after marker, or "".
std::string quoted_after(const std::string& line, const std::string& marker) {
  const size_t at = line.find(marker);
  if (at == std::string::npos) return "";
  const size_t start = at + marker.size();
  const size_t end = line.find('\'', start);
  return end == std::string::npos ? "" : line.substr(start, end - start);
}

}  // namespace

TASK_LOG_FOLLOWER::TASK_LOG_FOLLOWER(const std::string& path) : path_(path) {
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) offset_ = info.st_size;
}

std::vector<std::string> TASK_LOG_FOLLOWER::new_lines() {
  std::vector<std::string> lines;
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lines;
  struct stat info {};
  if (fstat(fd, &info) == 0 && info.st_size < offset_) offset_ = 0;  // truncated: start over
  std::string chunk(MOST_READ, '\0');
  const ssize_t got = pread(fd, chunk.data(), chunk.size(), offset_);
  close(fd);
  if (got <= 0) return lines;
  offset_ += got;
  partial_.append(chunk.data(), static_cast<size_t>(got));
  size_t start = 0;
  for (size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(partial_.substr(start, end - start));
  }
  partial_.erase(0, start);
  return lines;
}

TASK_LOG_EVENT task_log_event(const std::string& line) {
  TASK_LOG_EVENT event;
  // The log line's text follows "<date> <time> (<pid>): ".
  const size_t stamp = line.find("): ");
  const std::string text = stamp == std::string::npos ? line : line.substr(stamp + 3);
  if (text.compare(0, 17, "quarn_client_sim:") == 0) return event;  // the simulator's own note
  if (text.compare(0, 25, "VM state change detected.") == 0) {
    event.name = "machine_state";
    event.state = quoted_after(text, "new = '");
    event.previous = quoted_after(text, "old = '");
  } else if (text.compare(0, 23, "Successfully started VM") == 0) {
    event.name = "machine_state";
    event.state = "started";
  } else if (text == "Powering off VM.") {
    event.name = "machine_state";
    event.state = "powering off";
  } else if (text.compare(0, 8, "WARNING:") == 0 || text.compare(0, 6, "ERROR:") == 0) {
    event.name = "task_problem";
    event.text = text;
  }
  return event;
}
