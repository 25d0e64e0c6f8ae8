// A free loopback TCP port, and close-on-exec stream sockets.
#include "lib/network.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/error_codes.h"
#include "lib/text_format.h"
#include "lib/time_process.h"

// Opens stream sockets that are closed on exec, and uses one to learn a free loopback port. The
// port search binds such a socket, asks the system which number it was given and closes it again.
// Results are stored in the caller's variables only after the calls that can fail have succeeded.
int open_stream_socket(int& sock, int family) {
  int fd = socket(family, SOCK_STREAM, 0);
  if (fd < 0) {
    char message[256];
    std::snprintf(message, sizeof message, "%s socket()", format_timestamp(now_seconds()));
    std::perror(message);
    return ERR_SOCKET;
  }
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) == -1) {
    close(fd);
    return ERR_FCNTL;
  }
  sock = fd;
  return 0;
}

int find_free_port(int& port) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  // Port 0 makes bind() choose a free port; getsockname() then writes the chosen number into
  // address.
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int sock;
  int retval = open_stream_socket(sock, AF_INET);
  if (retval) return retval;
  if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(sock);
    return ERR_BIND;
  }
  socklen_t length = sizeof address;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Saved first, because close() may change errno.
    int error = errno;
    close(sock);
    return error;
  }
  port = ntohs(address.sin_port);
  close(sock);
  return 0;
}
