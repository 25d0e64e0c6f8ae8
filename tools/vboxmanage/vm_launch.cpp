// The caller's side of the VM process (see vm_process.h): startvm launches
// it detached and waits for its report; controlvm and snapshot send it
// requests.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/vboxmanage/output.h"
#include "tools/vboxmanage/vm_link.h"
#include "tools/vboxmanage/vm_process.h"

// Starts a VM process and later talks to it. launch_vm_process forks twice so that the front end
// runs detached, then waits on a pipe for "up <pid>" or "fail\n<text>"; end of file without either
// means that the process died. Once it is up, vm_request reaches it by a socket whose name follows
// from home and UUID, with one connection for each request. The two calls share no state in
// memory, and both use read_until_eof, so the other side must close its end to finish an answer.
LAUNCH_RESULT launch_vm_process(const std::string& home, const MACHINE& machine,
                                const std::vector<std::string>& extra_env) {
  LAUNCH_RESULT result;
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    result.message = "Cannot find the VM front end (" + std::string(std::strerror(errno)) + ")";
    return result;
  }
  exe[n] = '\0';
  // The guest script and the QEMU guest named in the environment, as
  // absolute paths: the VM process works in "/".
  std::string script, qemu_guest;
  if (const char* named = std::getenv("VBOXSIM_GUEST_SCRIPT"))
    script = *named ? absolute_path(named) : "";
  if (const char* named = std::getenv("VBOXSIM_QEMU_GUEST"))
    qemu_guest = *named ? absolute_path(named) : "";
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result.message = "Cannot create a pipe (" + std::string(std::strerror(errno)) + ")";
    return result;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t child = ::fork();
  if (child < 0) {
    result.message = "Cannot start the VM process (" + std::string(std::strerror(errno)) + ")";
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return result;
  }
  if (child == 0) {
    // Like VBoxSVC's spawn: a new session, then the front end as a grandchild
    // that the caller does not own and that keeps none of its descriptors.
    ::setsid();
    pid_t grandchild = ::fork();
    // The middle process exits at once, so the waitpid below returns quickly and the grandchild is
    // left to the system to reap.
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    // dup2 onto the same number would leave close-on-exec set, so a pipe end that is already 3
    // goes through a copy at 10 or above; the descriptor 3 made from it survives execv, and
    // closefrom drops the copy.
    int status_copy = ::fcntl(pipe_fds[1], F_DUPFD, 10);
    ::dup2(status_copy, 3);
    ::closefrom(4);
    if (::chdir("/") != 0) ::_exit(126);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setenv(vm_status_fd_variable, "3", 1);
    if (!script.empty()) ::setenv("VBOXSIM_GUEST_SCRIPT", script.c_str(), 1);
    if (!qemu_guest.empty()) ::setenv("VBOXSIM_QEMU_GUEST", qemu_guest.c_str(), 1);
    ::setenv("VBOX_USER_HOME", home.c_str(), 1);
    for (const std::string& setting : extra_env) {
      // The first '=' splits, so "A=b=c" sets A to "b=c"; a name without '=' is removed. These
      // come last and override the settings above.
      size_t equals = setting.find('=');
      if (equals == std::string::npos) {
        ::unsetenv(setting.c_str());
      } else {
        ::setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
      }
    }
    std::string name = machine.config.name;
    std::string uuid = machine.uuid;
    // is_vm_process_invocation looks for this argv[0], so the same executable runs as the VM
    // process.
    const char* argv[] = {vm_front_end_name, "--comment", name.c_str(), "--startvm",
                          uuid.c_str(),      "--vrde",    "config",     nullptr};
    ::execv(exe, const_cast<char**>(argv));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  std::string text;
  bool complete = read_until_eof(pipe_fds[0], text, 60);
  ::close(pipe_fds[0]);
  // A report counts even if the end of file did not follow in time; "up 1234\n" gives pid 1234.
  if (text.compare(0, 3, "up ") == 0) {
    result.up = true;
    result.pid = std::atoi(text.c_str() + 3);
    return result;
  }
  if (text.compare(0, 5, "fail\n") == 0) {
    result.message = text.substr(5);
    return result;
  }
  result.died = complete;
  result.message =
      complete ? "The virtual machine '" + machine.config.name +
                     "' has terminated unexpectedly during startup with exit code 1 (0x1)"
               : "The virtual machine '" + machine.config.name + "' did not power up in time";
  return result;
}

bool vm_request(const std::string& home, const std::string& uuid, const std::string& request,
                std::string& reply, double timeout) {
  reply.clear();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    reply = std::strerror(errno);
    return false;
  }
  sockaddr_un address;
  socklen_t length = vm_socket_address(vm_socket_name(home, uuid), address);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    reply = std::strerror(errno);
    ::close(fd);
    return false;
  }
  ::signal(SIGPIPE, SIG_IGN);
  if (!write_all(fd, request + "\n")) {
    reply = std::strerror(errno);
    ::close(fd);
    return false;
  }
  std::string text;
  bool complete = read_until_eof(fd, text, timeout);
  ::close(fd);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  reply = text;
  // A late answer is dropped, even if part of it has arrived.
  if (!complete) {
    reply = "the VM process did not answer in time";
    return false;
  }
  // "ok 0.500" replies "0.500" and a bare "ok" an empty string; a longer word such as "okay" is no
  // success.
  if (text == "ok" || text.compare(0, 3, "ok ") == 0) {
    reply = text.size() > 3 ? text.substr(3) : "";
    return true;
  }
  if (text.compare(0, 6, "error ") == 0) reply = text.substr(6);
  if (text.empty()) reply = "the VM process went away";
  return false;
}
