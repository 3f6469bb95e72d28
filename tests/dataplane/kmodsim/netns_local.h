// Namespaces, a daemon started inside one, and tiny ping and TCP helpers
// for the tunnel test (the test machines need not have ping or nc).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/command.h"

namespace kmodtest {

// Gives the exit code of ip, or -1 when the command could not be run.
inline int Ip(const std::vector<std::string>& args) {
  drovantis::base::ExecRunner r;
  auto res = r.Run("ip", args);
  return res ? res->exit_code : -1;
}

class Netns {
 public:
  explicit Netns(std::string name) : name_(std::move(name)) {
    // Removes a namespace of the same name left by an earlier run, or the add below would fail.
    // The result is ignored because usually there is none.
    Ip({"netns", "del", name_});
    ok_ = Ip({"netns", "add", name_}) == 0;
    // Loopback starts down in a new namespace.
    if (ok_) Ip({"-n", name_, "link", "set", "lo", "up"});
  }
  ~Netns() {
    // Deletes only what this object created.
    if (ok_) Ip({"netns", "del", name_});
  }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  // Runs f on a thread inside the namespace.
  template <class F>
  auto Run(F f) -> decltype(f()) {
    // The task carries the result of f, or its exception, back to the caller through the future.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    std::string path = "/run/netns/" + name_;
    // setns moves only the calling thread, so a short-lived thread leaves the caller in its own
    // namespace. Capturing by reference works because the join comes before the locals go away.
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

 private:
  std::string name_;
  bool ok_ = false;
};

// A program started (with ip netns exec when ns is not empty) and stopped
// with SIGTERM.
class Daemon {
 public:
  Daemon(const std::string& ns, std::vector<std::string> argv, const std::string& readyLine) {
    int p[2];
    // Both ends close on exec; the copy the child makes on descriptor 1 does not inherit the flag
    // and stays open as its output.
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    std::vector<std::string> full;
    if (!ns.empty()) full = {"ip", "netns", "exec", ns};
    full.insert(full.end(), argv.begin(), argv.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(p[1], 1);
      std::vector<char*> args;
      for (auto& a : full) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(p[1]);
    out_ = p[0];
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits up to ten seconds for the line, in slices of 200 ms so that the deadline is checked
    // even when nothing arrives. Output is collected in got because the line may be split over
    // several reads.
    while (got.find(readyLine) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd pf{out_, POLLIN, 0};
      if (::poll(&pf, 1, 200) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(out_, buf, sizeof buf);
      // End of output before the line means the program gave up, so ready stays false.
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    ready_ = got.find(readyLine) != std::string::npos;
  }
  // The read end is closed after the child has been reaped, so output written during its shutdown
  // does not meet a closed pipe.
  ~Daemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool ready_ = false;
};

// Internet checksum: the complement of the one's-complement sum of big-endian 16-bit words. An odd
// last byte counts as the high half of a word. The bytes 08 00 00 01 sum to 0x0801 and give
// 0xF7FE.
inline uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t(p[i]) << 8 | p[i + 1];
  if (n % 2) s += uint32_t(p[n - 1]) << 8;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

// One echo request answered within wait; call inside the namespace.
inline bool PingOnce(const std::string& dst, uint16_t seq, std::chrono::milliseconds wait) {
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  ::inet_pton(AF_INET, dst.c_str(), &to.sin_addr);
  uint16_t id = static_cast<uint16_t>(::getpid());
  // Type 8 is an echo request. The checksum field has to be zero while the sum is taken and is
  // filled in afterwards.
  uint8_t req[64] = {8, 0, 0, 0, uint8_t(id >> 8), uint8_t(id), uint8_t(seq >> 8), uint8_t(seq)};
  uint16_t c = Checksum(req, sizeof req);
  req[2] = uint8_t(c >> 8);
  req[3] = uint8_t(c);
  ::sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  bool ok = false;
  auto end = std::chrono::steady_clock::now() + wait;
  // A raw ICMP socket also sees other ICMP traffic, so packets are read until one matches both id
  // and sequence or the time is up.
  while (!ok) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) break;
    uint8_t buf[1500];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 28) continue;
    // The packet starts with its IP header, whose length is in 32-bit words in the low four bits:
    // 5 means 20 bytes.
    size_t h = size_t(buf[0] & 0x0F) * 4;
    ok = size_t(n) >= h + 8 && buf[h] == 0 && (uint16_t(buf[h + 4]) << 8 | buf[h + 5]) == id &&
         (uint16_t(buf[h + 6]) << 8 | buf[h + 7]) == seq;
  }
  ::close(fd);
  return ok;
}

// Each try uses a new sequence number, so a late answer to an earlier one is not counted. The last
// try may run up to 300 ms past the limit.
inline bool PingUntil(const std::string& dst, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (uint16_t seq = 1; std::chrono::steady_clock::now() < end; ++seq) {
    if (PingOnce(dst, seq, std::chrono::milliseconds(300))) return true;
  }
  return false;
}

}  // namespace kmodtest
