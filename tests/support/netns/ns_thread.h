// Lightweight network namespaces for the data-plane tests: named by the
// caller (names carry the pid), entered by a helper thread that gives back
// the function's value, removed on destruction.  Also a tiny ICMP echo client and a TCP transfer, since the
// test machines need not have ping or nc.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/command.h"

namespace drovantis::testns {

inline int Ip(const std::vector<std::string>& args) {
  base::ExecRunner r;
  auto res = r.Run("ip", args);
  return res ? res->exit_code : -1;
}

class Netns {
 public:
  explicit Netns(std::string name) : name_(std::move(name)) {
    Ip({"netns", "del", name_});
    ok_ = Ip({"netns", "add", name_}) == 0;
    if (ok_) Ip({"-n", name_, "link", "set", "lo", "up"});
  }
  ~Netns() {
    if (ok_) Ip({"netns", "del", name_});
  }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  // Run calls f on a thread that has entered the namespace; sockets and
  // devices it opens belong to the namespace, and tools it starts run there.
  template <class F>
  auto Run(F f) -> decltype(f()) {
    using R = decltype(f());
    std::packaged_task<R()> task(std::move(f));
    auto fut = task.get_future();
    std::string path = "/run/netns/" + name_;
    std::thread t([&] {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        ::setns(fd, CLONE_NEWNET);
        ::close(fd);
      }
      task();
    });
    t.join();
    return fut.get();
  }

  int Exec(std::vector<std::string> args) {
    std::vector<std::string> full = {"netns", "exec", name_};
    full.insert(full.end(), args.begin(), args.end());
    return Ip(full);
  }

 private:
  std::string name_;
  bool ok_ = false;
};

// Veth joins two namespaces with an address on each end.
inline bool Veth(Netns& a, const std::string& ifA, const std::string& addrA, Netns& b, const std::string& ifB,
                 const std::string& addrB) {
  if (Ip({"link", "add", ifA, "netns", a.name(), "type", "veth", "peer", "name", ifB, "netns", b.name()}) != 0) {
    return false;
  }
  Ip({"-n", a.name(), "addr", "add", addrA, "dev", ifA});
  Ip({"-n", b.name(), "addr", "add", addrB, "dev", ifB});
  Ip({"-n", a.name(), "link", "set", ifA, "up"});
  Ip({"-n", b.name(), "link", "set", ifB, "up"});
  return true;
}

inline uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t(p[i]) << 8 | p[i + 1];
  if (n % 2) s += uint32_t(p[n - 1]) << 8;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

// Ping sends one echo request per attempt until one is answered; call it
// inside the namespace (Netns::Run).  Gives the number of answered probes.
inline int Ping(const std::string& dst, int count, std::chrono::milliseconds wait) {
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return 0;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  ::inet_pton(AF_INET, dst.c_str(), &to.sin_addr);
  int answered = 0;
  uint16_t id = static_cast<uint16_t>(::getpid() ^ reinterpret_cast<uintptr_t>(&fd));
  for (int seq = 1; seq <= count; ++seq) {
    uint8_t req[64] = {8, 0, 0, 0, uint8_t(id >> 8), uint8_t(id), uint8_t(seq >> 8), uint8_t(seq)};
    for (size_t i = 8; i < sizeof req; ++i) req[i] = static_cast<uint8_t>(i);
    uint16_t c = Checksum(req, sizeof req);
    req[2] = uint8_t(c >> 8);
    req[3] = uint8_t(c);
    ::sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      uint8_t buf[1500];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 28) continue;
      size_t h = size_t(buf[0] & 0x0F) * 4;
      if (size_t(n) < h + 8 || buf[h] != 0) continue;
      if ((uint16_t(buf[h + 4]) << 8 | buf[h + 5]) != id || (uint16_t(buf[h + 6]) << 8 | buf[h + 7]) != seq) continue;
      ++answered;
      break;
    }
  }
  ::close(fd);
  return answered;
}

// PingUntil retries single probes until one is answered or the limit passes.
inline bool PingUntil(const std::string& dst, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (Ping(dst, 1, std::chrono::milliseconds(300)) == 1) return true;
  }
  return false;
}

}  // namespace drovantis::testns
