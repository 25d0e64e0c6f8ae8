// Free loopback ports and close-on-exec sockets.
#include "lib/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "lib/error_codes.h"

TEST(FindFreePort, PortCanBeListenedOnAfterwards) {
  int first = 0, second = 0;
  ASSERT_EQ(find_free_port(first), 0);
  // The two ports need not differ; only their range is checked, and the first one is then used.
  ASSERT_EQ(find_free_port(second), 0);
  for (int port : {first, second}) {
    EXPECT_GT(port, 0);
    EXPECT_LE(port, 65535);
  }
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(first));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // SO_REUSEADDR is not set, so the bind would fail if find_free_port still held the port.
  EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(listen(listener, 1), 0);
  close(listener);
}

TEST(OpenStreamSocket, IsCloseOnExec) {
  int sock = -1;
  ASSERT_EQ(open_stream_socket(sock, AF_INET), 0);
  EXPECT_TRUE(fcntl(sock, F_GETFD) & FD_CLOEXEC);
  close(sock);
}

TEST(OpenStreamSocket, FailureIsReportedWithTimestamp) {
  int sock = -7;
  testing::internal::CaptureStderr();
  EXPECT_EQ(open_stream_socket(sock, -1), ERR_SOCKET);  // no such family
  std::string err = testing::internal::GetCapturedStderr();
  // On failure the caller's variable keeps its value.
  EXPECT_EQ(sock, -7);
  // regex_match has to cover the whole output, so exactly one line is allowed: date, time,
  // "socket():" and the system's text.
  EXPECT_TRUE(std::regex_match(
      err, std::regex(R"(\d\d-[A-Z][a-z]{2}-\d{4} \d\d:\d\d:\d\d socket\(\): [^\n]+\n)")))
      << err;
}

TEST(FindFreePort, DescriptorLimitExhaustedIsSocketError) {
  rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  testing::internal::CaptureStderr();
  // With room for no descriptor beyond those open now, socket() fails.
  int highest = dup(0);
  close(highest);
  rlimit tight = old_limit;
  // Only the soft limit is lowered, so the old one can be restored without privileges.
  tight.rlim_cur = static_cast<rlim_t>(highest > 0 ? highest : 0);
  int port = -3;
  int result = 0;
  // If the limit can't be set, result stays 0 and the check below fails instead of passing
  // unproved.
  if (highest >= 0 && setrlimit(RLIMIT_NOFILE, &tight) == 0) result = find_free_port(port);
  // Restored before the captured text is fetched, which needs a descriptor again.
  setrlimit(RLIMIT_NOFILE, &old_limit);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, ERR_SOCKET);
  EXPECT_EQ(port, -3);
  EXPECT_NE(err.find(" socket(): Too many open files"), std::string::npos) << err;
}
