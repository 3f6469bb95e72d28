// A responder on an ephemeral loopback port served by a thread of its own,
// and a bare UDP peer for tests that play one end of the protocol by hand.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "internal/speedtest/speedtest.h"

namespace drovantis::speedtest::testing {

class Responder {
 public:
  explicit Responder(AcceptFunc accept = DefaultAccept, int port = 0) : srv_(port, std::move(accept)) {
    auto st = srv_.Listen();
    if (!st) throw std::runtime_error(st.error().Message());
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, c = ctx] { srv_.Run(c); });
  }
  ~Responder() {
    cancel_();
    thread_.join();
  }
  int port() const { return srv_.BoundPort(); }
  Server& server() { return srv_; }

 private:
  Server srv_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

// Peer is a UDP socket on 127.0.0.1 that sends to one address and reads
// with a limit.
class Peer {
 public:
  explicit Peer(int bindPort = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(bindPort);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("bind test peer");
    }
  }
  ~Peer() { ::close(fd_); }
  int port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  void sendTo(int port, const Bytes& b) {
    sockaddr_in to = loopback(port);
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  void reply(const Bytes& b) { sendTo(lastPort_, b); }
  // recv gives the next datagram that parses, or none within limit.
  std::optional<Message> recv(std::chrono::milliseconds limit, size_t* len = nullptr) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
      uint8_t buf[readBufLen];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 0) continue;
      lastPort_ = ntohs(from.sin_port);
      auto m = parse(ByteView(buf, size_t(n)));
      if (!m) continue;
      if (len) *len = size_t(n);
      return *m;
    }
  }
  // recvType skips other types.
  std::optional<Message> recvType(uint8_t type, std::chrono::milliseconds limit, size_t* len = nullptr) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto m = recv(left, len);
      if (!m || m->Type == type) return m;
    }
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  int fd_ = -1;
  int lastPort_ = 0;
};

inline base::ContextPtr Background() { return base::Context::Background(); }

}  // namespace drovantis::speedtest::testing
