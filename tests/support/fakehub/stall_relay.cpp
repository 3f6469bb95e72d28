/*
 * Relays TCP connections from a loopback port to a target on one background thread. Start binds
 * the listener and hands it to the constructor, whose thread runs Run: it accepts a client, dials
 * the target with ConnectTo, keeps both sockets as a pair and moves bytes between them with Pump.
 * Other threads steer the loop only through the atomic flags stalled_ and stop_, which it rereads
 * on each turn.
 */
#include "tests/support/fakehub/stall_relay.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace drovantis::testsupport {
namespace {

// Splits at the last colon, so "[::1]:8080" gives port "8080" and host "[::1]", which becomes
// "::1" without its brackets. Only numeric hosts and ports are accepted, so no name lookup can
// hold up the relay thread. Gives -1 on failure.
int ConnectTo(const std::string& target) {
  size_t colon = target.rfind(':');
  if (colon == std::string::npos) return -1;
  std::string host = target.substr(0, colon);
  std::string port = target.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

// Copies what one side has ready to the other; false when either side ends.
bool Pump(int from, int to) {
  char buf[16384];
  ssize_t n = read(from, buf, sizeof buf);
  if (n <= 0) return false;
  for (ssize_t off = 0; off < n;) {
    ssize_t w = write(to, buf + off, static_cast<size_t>(n - off));
    if (w <= 0) return false;
    off += w;
  }
  return true;
}

}  // namespace

base::Result<std::unique_ptr<StallRelay>> StallRelay::Start(const std::string& target) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::ErrnoError("relay: socket", errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    close(fd);
    return base::Fail(base::ErrnoError("relay: listen", err));
  }
  return std::unique_ptr<StallRelay>(new StallRelay(fd, ntohs(sa.sin_port), target));
}

StallRelay::StallRelay(int listen_fd, int port, std::string target)
    : listen_fd_(listen_fd), port_(port), target_(std::move(target)) {
  thread_ = std::thread([this] { Run(); });
}

StallRelay::~StallRelay() {
  stop_ = true;
  // Joined before the listener is closed, so Run cannot poll a descriptor that is already gone.
  thread_.join();
  close(listen_fd_);
}

std::string StallRelay::Addr() const { return "127.0.0.1:" + std::to_string(port_); }

void StallRelay::Run() {
  struct Pair {
    int a, b;
  };
  std::vector<Pair> pairs;
  auto drop = [&](size_t i) {
    close(pairs[i].a);
    close(pairs[i].b);
    pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
  };
  while (!stop_) {
    std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
    if (!stalled_) {
      for (const auto& p : pairs) {
        fds.push_back({p.a, POLLIN, 0});
        fds.push_back({p.b, POLLIN, 0});
      }
    }
    // The 50 ms timeout lets an idle loop notice stop_ and stalled_.
    if (poll(fds.data(), fds.size(), 50) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        int s = ConnectTo(target_);
        if (s < 0) {
          close(c);
        } else {
          pairs.push_back({c, s});
        }
      }
    }
    // Catches a Stall that came after poll was set up: bytes already reported ready stay unread.
    if (stalled_) continue;
    // With two pairs fds holds 5 entries and 5 / 2 = 2, so a pair accepted in this turn waits for
    // the next poll. Going backwards keeps the lower indexes matched to fds when drop erases a
    // pair.
    for (size_t i = fds.size() / 2; i-- > 0;) {
      if (i >= pairs.size()) continue;
      short ra = fds[1 + 2 * i].revents;
      short rb = fds[2 + 2 * i].revents;
      bool ok = true;
      if (ra & (POLLIN | POLLHUP | POLLERR)) ok = Pump(pairs[i].a, pairs[i].b);
      if (ok && (rb & (POLLIN | POLLHUP | POLLERR))) ok = Pump(pairs[i].b, pairs[i].a);
      if (!ok) drop(i);
    }
  }
  for (const auto& p : pairs) {
    close(p.a);
    close(p.b);
  }
}

}  // namespace drovantis::testsupport
