// The link between a VBoxManage run and a VM process: how the VM process
// is started and found, and the one-line request protocol on its local
// socket (an abstract Unix socket named after the user home and the
// machine UUID). Used by vm_launch.cpp (the caller's side) and
// vm_process.cpp (the VM process's side).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>

// The environment variable that tells a started VM process where to report
// its start (a pipe descriptor), and the name it runs under.
inline constexpr const char* vm_status_fd_variable = "VBOXSIM_VM_STATUS_FD";
inline constexpr const char* vm_front_end_name = "VBoxHeadless";

// The abstract socket name of a machine's VM process.
std::string vm_socket_name(const std::string& home, const std::string& uuid);
// Fills address for name; returns its length for bind or connect.
socklen_t vm_socket_address(const std::string& name, sockaddr_un& address);
// Reads fd until end of file; false when timeout seconds pass first.
bool read_until_eof(int fd, std::string& text, double timeout);

// A savestate that takes its time, as either engine runs it: "saveprogress"
// answers how far it is, and every other request is refused meanwhile.
class SAVE_IN_PROGRESS {
 public:
  void begin(double seconds);
  void end() { active_ = false; }
  bool active() const { return active_; }
  bool due() const;  // the time asked for has passed
  // True when the save answers the request itself (set in answer).
  bool answers(const std::string& request, std::string& answer) const;

 private:
  bool active_ = false;
  double start_ = 0, end_ = 0;
};
