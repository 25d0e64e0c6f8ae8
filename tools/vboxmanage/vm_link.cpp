// The link between a VBoxManage run and a VM process (see vm_link.h).
#include "tools/vboxmanage/vm_link.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>

#include "tools/vboxmanage/output.h"

// Names and reads the channel between the two sides, and answers for a save that is under way.
// vm_socket_name gives caller and VM process the same name from the same home and UUID, and
// vm_socket_address turns it into an address whose length counts only the bytes used, since each
// byte of an abstract name matters. SAVE_IN_PROGRESS works by the clock alone: begin fixes the
// span, and once it has passed, due stays true until end is called.
std::string vm_socket_name(const std::string& home, const std::string& uuid) {
  return "vboxsim-vm:" + uuid + ":" + std::to_string(std::hash<std::string>{}(home));
}

socklen_t vm_socket_address(const std::string& name, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  size_t length = std::min(name.size(), sizeof address.sun_path - 1);
  std::memcpy(address.sun_path + 1, name.data(), length);  // abstract: leading NUL
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

bool read_until_eof(int fd, std::string& text, double timeout) {
  double deadline = mono_now() + timeout;
  char buffer[4096];
  for (;;) {
    double left = deadline - mono_now();
    if (left <= 0) return false;
    struct pollfd p = {fd, POLLIN, 0};
    // Rounds up: 0.4 ms left gives a wait of 1 ms, where 0 would make the loop spin.
    int ready = ::poll(&p, 1, static_cast<int>(left * 1000) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    text.append(buffer, static_cast<size_t>(n));
  }
}

void SAVE_IN_PROGRESS::begin(double seconds) {
  active_ = true;
  start_ = mono_now();
  end_ = start_ + seconds;
}

bool SAVE_IN_PROGRESS::due() const { return active_ && mono_now() >= end_; }

bool SAVE_IN_PROGRESS::answers(const std::string& request, std::string& answer) const {
  if (request == "saveprogress") {
    if (!active_) {
      answer = "error the machine is not saving its state";
      return true;
    }
    char text[64];
    // 1.5 s into a save of 3 s gives "ok 0.500".
    std::snprintf(text, sizeof text, "ok %.3f",
                  std::min(1.0, (mono_now() - start_) / (end_ - start_)));
    answer = text;
    return true;
  }
  if (!active_) return false;
  answer = "error Invalid machine state: Saving";
  return true;
}
