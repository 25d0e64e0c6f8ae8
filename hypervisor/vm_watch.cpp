// The real watch on the VM log and the VM process; see vm_watch.h.
#include "hypervisor/vm_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hypervisor/vm_log_states.h"
#include "lib/time_process.h"

namespace {

// The most one look reads; a log that grew more is read from its last
// LOOK_LIMIT bytes, and the look says lines may have been missed.
constexpr off_t LOOK_LIMIT = 1024 * 1024;

// A file descriptor closed with its owner.
class FD {
 public:
  FD() = default;
  explicit FD(int fd) : fd_(fd) {}
  ~FD() { reset(); }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// VBox.log read as it grows, and followed when a new one replaces it.
class LOG_FOLLOWER {
 public:
  explicit LOG_FOLLOWER(std::string path) : path_(std::move(path)) {}

  // Reads what was appended since the last read. False when there is no log.
  bool read(VM_WATCH_NEWS& news, int& process_id) {
    struct stat status;
    if (::stat(path_.c_str(), &status) != 0) return false;
    bool same = opened_ && status.st_dev == device_ && status.st_ino == inode_;
    if (!same || status.st_size < offset_) {
      if (opened_) news.log_replaced = true;
      int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return false;
      file_.reset(fd);
      opened_ = true;
      device_ = status.st_dev;
      inode_ = status.st_ino;
      offset_ = 0;
      reader_.restart();
    }
    off_t size = status.st_size;
    if (size - offset_ > LOOK_LIMIT) {
      news.log_skipped = true;
      offset_ = size - LOOK_LIMIT;
      reader_.restart();
    }
    VM_LOG_NEWS log_news;
    char buffer[8 * 1024];  // small: every page of it would stay resident
    while (offset_ < size) {
      ssize_t n = ::pread(file_.get(), buffer, sizeof buffer, offset_);
      if (n <= 0) break;
      offset_ += n;
      reader_.feed(std::string_view(buffer, static_cast<size_t>(n)), log_news);
    }
    news.state_lines += static_cast<int>(log_news.state_lines.size());
    if (log_news.process_id) process_id = log_news.process_id;
    return true;
  }

 private:
  std::string path_;
  FD file_;
  bool opened_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  off_t offset_ = 0;
  VM_LOG_STATE_READER reader_;
};

class REAL_VM_WATCH : public VM_WATCH {
 public:
  std::string start(const std::string& log_folder, int process_id,
                    std::vector<std::string>& notes) override {
    follower_ = std::make_unique<LOG_FOLLOWER>(log_folder + "/VBox.log");
    if (process_id <= 0) return "the VM log gives no process id";
    VM_WATCH_NEWS news;
    int header_pid = 0;
    if (!follower_->read(news, header_pid)) return "there is no VM log in " + log_folder;
    if (news.state_lines == 0) return "the VM log holds no state line";
    watch_folder(log_folder, notes);
    watch_process(process_id, notes);
    return "";
  }

  VM_WATCH_NEWS take_news() override {
    VM_WATCH_NEWS news;
    if (folder_changed()) {
      int pid = 0;
      follower_->read(news, pid);
      // A new log is a new VM process: its end is the one to see.
      if (news.log_replaced && pid > 0 && pid != process_id_) {
        process_ended_ = true;
        std::vector<std::string> ignored;
        watch_process(pid, ignored);
      }
    }
    news.process_ended = process_ended_ || process_gone();
    process_ended_ = false;
    return news;
  }

 private:
  void watch_folder(const std::string& folder, std::vector<std::string>& notes) {
    inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    const uint32_t events = IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                            IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
    if (inotify_.get() < 0 || ::inotify_add_watch(inotify_.get(), folder.c_str(), events) < 0) {
      notes.push_back(std::string("no inotify on the Logs folder (") + std::strerror(errno) +
                      "): the VM log is looked at once a pass");
      inotify_.reset();
    }
  }

  // True when the folder saw a change, or cannot be watched (then every
  // pass looks at the log).
  bool folder_changed() {
    if (inotify_.get() < 0) return true;
    bool changed = false;
    alignas(struct inotify_event) char buffer[4096];
    for (;;) {
      ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      changed = true;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        // The folder itself went away: look at the log every pass from now on.
        if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) lost_folder_ = true;
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
    }
    if (lost_folder_) inotify_.reset();
    return changed;
  }

  void watch_process(int pid, std::vector<std::string>& notes) {
    process_id_ = pid;
    pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd_.get() >= 0) return;
    if (errno == ESRCH) {
      process_ended_ = true;
      return;
    }
    notes.push_back(std::string("no pidfd for the VM process (") + std::strerror(errno) +
                    "): /proc is looked at once a pass");
  }

  bool process_gone() const {
    if (pidfd_.get() < 0) return !process_alive(process_id_);
    struct pollfd ready = {pidfd_.get(), POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0;
  }

  std::unique_ptr<LOG_FOLLOWER> follower_;
  FD inotify_;
  FD pidfd_;
  int process_id_ = 0;
  bool process_ended_ = false;
  bool lost_folder_ = false;
};

}  // namespace

std::unique_ptr<VM_WATCH> make_vm_watch() { return std::make_unique<REAL_VM_WATCH>(); }
