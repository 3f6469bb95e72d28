// UDP sockets, endpoint resolution and the wake-ups of the tasks that wait
// on them.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"

namespace drovantis::dataplane {

// Endpoint is a resolved UDP destination in the family of the sending socket.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool operator==(const Endpoint& o) const {
    return len == o.len && std::memcmp(&addr, &o.addr, len) == 0;
  }
};

// UdpSocket owns its descriptor; senders and readers share it through a
// shared_ptr, so the descriptor is closed only after the last of them is
// done with it and never under a thread blocked on it.
class UdpSocket {
 public:
  // Listen binds all addresses (dual-stack when the host has IPv6) at port
  // (0 for an ephemeral one), with a 2-second send timeout and buffers of a
  // few MiB so bursts survive a busy receive task.
  static base::Result<std::shared_ptr<UdpSocket>> Listen(uint16_t port);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int fd() const { return fd_; }
  int family() const { return family_; }
  uint16_t LocalPort() const;
  std::string LocalAddr() const;
  base::Status SendTo(const Endpoint& ep, std::span<const uint8_t> b) const;
  // SendSegmented sends the bytes of parts, taken end to end, as
  // consecutive datagrams of seg bytes (the last may be shorter) in one
  // call, letting the stack carry them as one packet as far as it can;
  // false when the kernel refuses that, after which the caller sends them
  // one by one.  The parts need not be datagrams: only seg cuts.
  bool SendSegmented(const Endpoint& ep, std::span<const iovec> parts, uint16_t seg) const;
  bool Segments() const { return segments_.load(std::memory_order_relaxed); }
  // SendBatch sends datagrams[i] to eps[i] with as few system calls as it
  // can; gives the number sent (all of them unless an error stopped it).
  size_t SendBatch(std::span<const Endpoint* const> eps, std::span<const std::span<const uint8_t>> datagrams) const;

 private:
  UdpSocket(int fd, int family) : fd_(fd), family_(family) {}
  int fd_;
  int family_;
  mutable std::atomic<bool> segments_{true};
};

// FormatSockaddr gives host:port, IPv6 hosts in brackets and IPv4-mapped
// addresses in their dotted form.
std::string FormatSockaddr(const sockaddr_storage& sa);

// ParseNumericEndpoint parses "a.b.c.d:port" or "[v6]:port" without any
// lookup; nullopt for host names and malformed texts.
std::optional<Endpoint> ParseNumericEndpoint(std::string_view ep, int family);

// How long the address of a host-name endpoint is used before the name is
// looked up again (a hub's name may move to another address).
inline constexpr std::chrono::seconds kResolveTtl{60};

// ResolveCache resolves endpoint texts and keeps the answers, so the packet
// path never waits for a lookup of a text it has seen.  Numeric texts never
// expire; a host name's address is looked up again by Refresh once it is
// ttl old, and by Renew on demand, both off the packet path; until then
// (and when a new lookup fails) the last address stays in use.
class ResolveCache {
 public:
  explicit ResolveCache(int family, std::chrono::seconds ttl = kResolveTtl) : family_(family), ttl_(ttl) {}
  base::Result<Endpoint> Resolve(const std::string& ep);
  // Refresh looks up again every host name older than ttl.
  void Refresh();
  // Renew looks up the host name in ep again now (nothing for a numeric or
  // unknown text).
  void Renew(const std::string& ep);

 private:
  struct Entry {
    Endpoint ep;
    bool named = false;
    std::chrono::steady_clock::time_point at;
  };
  static constexpr size_t kMaxEntries = 4096;
  base::Result<Entry> lookup(const std::string& text) const;
  void store(const std::string& text, const Entry& e);

  int family_;
  std::chrono::seconds ttl_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> cache_;
};

// WakeFd is an eventfd that makes a thread waiting in poll(2) return.
class WakeFd {
 public:
  WakeFd();
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  int fd() const { return fd_; }
  void Wake() const;

 private:
  int fd_;
};

// WaitReadable polls fd and wake together; gives true when fd is readable,
// false on a timeout or a wake-up (timeoutMs < 0 waits without limit).
bool WaitReadable(int fd, const WakeFd& wake, int timeoutMs);

}  // namespace drovantis::dataplane
