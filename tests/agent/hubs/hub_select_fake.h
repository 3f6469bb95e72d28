// A scripted world for primary-hub selection: a clock the test moves,
// tunnel RTTs per address, hubs whose control endpoint answers, hubs
// reachable by their probes and entry points that answer UDP; plus a
// profile with three hubs A, B and C whose tunnel A carries.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/agent/hubs/hub_entry.h"
#include "internal/agent/hubs/hub_select.h"
#include "internal/agent/hubs/hub_select_env.h"
#include "tests/agent/direct/fake_datapath.h"

namespace drovantis::agent::testing {

inline constexpr int64_t kT0 = 1'700'000'000;
inline const std::string kSubnet = "10.77.0.0/24";

// The tunnel address of hub X is 10.77.0.<n>, its entry point
// 192.0.2.<n>:51820, its key "key-X".
inline std::string hubAddr(char hub) { return "10.77.0." + std::to_string(hub - 'A' + 1); }
inline std::string hubEp(char hub) { return "192.0.2." + std::to_string(hub - 'A' + 1) + ":51820"; }
inline std::string hubKey(char hub) { return std::string("key-") + hub; }

class CountingDatapath : public monitor::testing::FakeDatapath {
 public:
  void RekeyAll() override {
    std::lock_guard lk(mu_);
    ++rekeys_;
  }
  int Rekeys() {
    std::lock_guard lk(mu_);
    return rekeys_;
  }

 private:
  std::mutex mu_;
  int rekeys_ = 0;
};

class HubWorld {
 public:
  HubWorld() {
    HubSelectEnv env;
    env.nowNs = [this] { return now() * 1'000'000'000; };
    env.ping = [this](const std::string&, const std::string& addr) { return takeRtt(addr); };
    env.controlAlive = [this](const SpokeProfile&, const KnownHub& h) { return has(controlAlive_, h.Name); };
    env.probeUDP = [this](const std::string& host, int port, base::Duration) {
      std::lock_guard lk(mu_);
      udpProbes_.push_back(host + ":" + std::to_string(port));
      bool ok = udpAlive_.contains(host + ":" + std::to_string(port));
      return dataplane::ProbeResult{ok, ok ? "" : "connection refused"};
    };
    env.hubReachable = [this](SpokeProfile& p, const base::ContextPtr& ctx, const KnownHub& h) {
      if (realReach_) return hubProbeReachable(p, ctx, h);
      return has(reachable_, h.Name);
    };
    setHubSelectEnvForTest(env);
  }
  ~HubWorld() { setHubSelectEnvForTest({}); }
  HubWorld(const HubWorld&) = delete;
  HubWorld& operator=(const HubWorld&) = delete;

  int64_t now() {
    std::lock_guard lk(mu_);
    return now_;
  }
  void advance(int64_t s) {
    std::lock_guard lk(mu_);
    now_ += s;
  }
  // rtt scripts the replies of a hub's tunnel address: each ping takes
  // the next value, the last one repeats; 0 is no reply.
  void rtt(char hub, std::deque<double> values) {
    std::lock_guard lk(mu_);
    rtts_[hubAddr(hub)] = std::move(values);
  }
  void rttAt(const std::string& addr, std::deque<double> values) {
    std::lock_guard lk(mu_);
    rtts_[addr] = std::move(values);
  }
  void controlAlive(std::set<std::string> hubs) {
    std::lock_guard lk(mu_);
    controlAlive_ = std::move(hubs);
  }
  void reachable(std::set<std::string> hubs) {
    std::lock_guard lk(mu_);
    reachable_ = std::move(hubs);
  }
  // realReach: hub reachability by the real probes instead of the script.
  void realReach(bool on) { realReach_ = on; }
  void udpAlive(std::set<std::string> eps) {
    std::lock_guard lk(mu_);
    udpAlive_ = std::move(eps);
  }
  std::vector<std::string> pings() {
    std::lock_guard lk(mu_);
    return pings_;
  }
  std::vector<std::string> udpProbes() {
    std::lock_guard lk(mu_);
    return udpProbes_;
  }

 private:
  double takeRtt(const std::string& addr) {
    std::lock_guard lk(mu_);
    pings_.push_back(addr);
    auto it = rtts_.find(addr);
    if (it == rtts_.end() || it->second.empty()) return 0;
    double v = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return v;
  }
  bool has(const std::set<std::string>& s, const std::string& name) {
    std::lock_guard lk(mu_);
    return s.contains(name);
  }

  std::mutex mu_;
  int64_t now_ = kT0;
  std::map<std::string, std::deque<double>> rtts_;
  std::set<std::string> controlAlive_, reachable_, udpAlive_;
  std::atomic<bool> realReach_{false};
  std::vector<std::string> pings_, udpProbes_;
};

// A socket on a free loopback port: a TCP listener, for probes that must
// succeed, or a silent UDP socket, to which a datagram is not refused.
class LoopbackPort {
 public:
  explicit LoopbackPort(int type) {
    fd_ = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        (type == SOCK_STREAM && ::listen(fd_, 16) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("loopback port");
    }
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackPort() { close(); }
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;
  std::string ep() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct LoopbackListener : LoopbackPort {
  LoopbackListener() : LoopbackPort(SOCK_STREAM) {}
};
struct UdpSink : LoopbackPort {
  UdpSink() : LoopbackPort(SOCK_DGRAM) {}
};

inline KnownHub knownHub(char hub, std::string role = "hub", bool enabled = true) {
  return KnownHub{std::string(1, hub),
                  std::move(role),
                  "192.0.2." + std::to_string(hub - 'A' + 1) + ":7443",
                  hubEp(hub),
                  "",
                  enabled};
}

inline dataplane::PeerSpec hubPeer(char hub, bool carriesSubnet) {
  dataplane::PeerSpec s;
  s.Name = std::string(1, hub);
  s.PublicKey = hubKey(hub);
  s.Endpoint = hubEp(hub);
  if (carriesSubnet) s.AllowedIPs.push_back(kSubnet);
  s.AllowedIPs.push_back(hubAddr(hub) + "/32");
  return s;
}

// hubProfile: known hubs A, B, C (A the master and the primary), the
// applied tunnel with A carrying the subnet, and the given tuning.
inline void hubProfile(SpokeProfile& p, std::shared_ptr<CountingDatapath> dp, const supParams& t) {
  p.cluster = "c1";
  p.subnet = kSubnet;
  p.dp = dp;
  p.knownHubs = {knownHub('A'), knownHub('B'), knownHub('C')};
  p.masterHub = "A";
  p.hubActive = "A";
  p.hubEvaluated = true;
  p.lastHubEndpoint = hubEp('A');
  p.curParams = std::make_shared<const supParams>(t);
  dataplane::InterfaceSpec spec;
  spec.Name = "drovantis0";
  spec.Peers = {hubPeer('A', true), hubPeer('B', false), hubPeer('C', false)};
  base::MutexLock lk(p.liveMu);
  p.lastSpec = spec;
}

}  // namespace drovantis::agent::testing
