/*
 * Opens IPv4 datagram sockets inside a namespace and probes the path between two sockets by
 * resending until one datagram gets through.
 */
#include "tests/support/netns/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace drovantis::testsupport {

namespace {

sockaddr_in addrOf(const std::string& addr, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  return a;
}

}  // namespace

int BindUdpIn(const NetNs& ns, const std::string& addr, uint16_t port) {
  int fd = -1;
  (void)RunInNs(ns, [&] {
    // A socket stays in the namespace it was created in, so fd keeps working there after RunInNs
    // returns.
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto a = addrOf(addr, port);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  });
  return fd;
}

bool UdpReaches(int from, int to, const std::string& addr, uint16_t port, std::chrono::milliseconds limit) {
  auto dst = addrOf(addr, port);
  auto end = std::chrono::steady_clock::now() + limit;
  const char msg[] = "through the tunnel";
  while (std::chrono::steady_clock::now() < end) {
    ::sendto(from, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    pollfd p{to, POLLIN, 0};
    // The 100 ms wait paces the resends; the last round may run past limit by about that much.
    if (::poll(&p, 1, 100) > 0) {
      char buf[64];
      // sizeof msg counts the closing NUL, so 18 characters make 19 bytes.
      if (::recv(to, buf, sizeof buf, 0) == ssize_t(sizeof msg)) return true;
    }
  }
  return false;
}

}  // namespace drovantis::testsupport
