// Reachability of named targets by TCP connect, UDP datagram or ICMP echo,
// with a per-target result cache.  A Prober is shared by the tasks of a
// profile; its mutex guards only the cache and is never held while a probe
// runs, so two probes of one target may run at once (the later store
// wins).  Set Timeout, TTL and Now before the Prober is shared.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/gofmt.h"

namespace drovantis::reach {

enum Kind : int {
  KindTCP = 0,
  KindUDP = 1,
  KindICMP = 2,
};

// String is "tcp", "udp" or "icmp"; any other value reads "tcp".
std::string String(Kind k);

struct Target {
  std::string Name;
  std::string Address;  // host or IP address, without brackets
  int Port = 0;         // not used by ICMP
  std::string Transport;
  int Priority = 0;
  reach::Kind Kind = KindTCP;

  // HostPort: the bare address for ICMP or without a positive port, else
  // address:port with an IPv6 address in brackets.
  std::string HostPort() const;
  // Key is the cache key "name|address:port|transport|kind".
  std::string Key() const;
};

using TimePoint = std::chrono::system_clock::time_point;
using NowFunc = std::function<TimePoint()>;

struct Result {
  reach::Target Target;
  bool Alive = false;
  base::Duration RTT{0};  // connect time (TCP), probe time (UDP), echo RTT (ICMP)
  std::string Err;        // empty on success
  TimePoint Checked{};    // when the probe ended
};

inline constexpr base::Duration DefaultTimeout = std::chrono::seconds(2);
inline constexpr base::Duration DefaultTTL = std::chrono::seconds(15);

class Prober {
 public:
  Prober() = default;
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;

  base::Duration Timeout = DefaultTimeout;  // one probe
  base::Duration TTL = DefaultTTL;          // how long a result is served from the cache
  NowFunc Now = [] { return std::chrono::system_clock::now(); };

  // Probe serves a cached result younger than TTL, else probes with
  // Timeout.  A result reached after ctx ended carries ctx's error when the
  // probe was cut short, and is returned but not cached.
  Result Probe(const base::ContextPtr& ctx, const Target& t);
  // ProbeAll probes every target in a task of its own; results in the
  // order of the targets.  A target the system had no task for fails with
  // the start's error and is not cached.
  std::vector<Result> ProbeAll(const base::ContextPtr& ctx, const std::vector<Target>& targets);
  // Flush empties the cache.
  void Flush();

 private:
  std::mutex mu_;
  std::unordered_map<std::string, Result> cache_;
};

// New gives a Prober with the default timeout and TTL and an empty cache.
std::shared_ptr<Prober> New();

// DialTCP connects to host:port within timeout, bound to the device when
// one is named (SO_BINDTODEVICE; failing to bind fails the connect), and
// closes the connection at once.  A name is resolved within the same
// timeout and its addresses tried in turn.  When ctx ends first the error
// is ctx's own.
base::Status DialTCP(const base::ContextPtr& ctx, const std::string& host, int port, base::Duration timeout,
                     const std::string& device = "");

// HostPortOf puts an address that holds a colon (IPv6) in brackets before
// the port: "[fd00::1]:443".
std::string HostPortOf(const std::string& host, int port);

}  // namespace drovantis::reach
