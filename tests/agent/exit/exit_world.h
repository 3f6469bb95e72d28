// A scripted world for the exit pool: a clock the test moves, tunnel RTTs
// per candidate, the internet probe's and the UDP check's answers; plus
// running profiles registered with their exit candidates, each candidate a
// peer of the profile's applied tunnel with a /32 of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/exit_env.h"
#include "internal/agent/exit_intent.h"
#include "internal/agent/exit_pool.h"
#include "internal/agent/profile.h"
#include "internal/agent/tuning.h"
#include "tests/agent/monitor/fake_datapath.h"

namespace drovantis::agent::testing {

inline constexpr int64_t kT0 = 1'700'000'000;

class ExitWorld {
 public:
  ExitWorld() {
    ExitEnv env;
    env.nowUnix = [this] { return now(); };
    env.ping = [this](const std::string& iface, const std::string& addr) { return ping(iface, addr); };
    env.internet = [this](const std::string&, const std::string&, base::Duration) {
      std::lock_guard lk(mu_);
      ++internetProbes_;
      return internet_;
    };
    env.probeUDP = [this](const std::string& host, int port, base::Duration) {
      std::lock_guard lk(mu_);
      udpChecks_.push_back(host + ":" + std::to_string(port));
      return dataplane::ProbeResult{udpOk_, udpOk_ ? "" : "connection refused"};
    };
    setExitEnvForTest(env);
  }
  ~ExitWorld() { setExitEnvForTest({}); }
  ExitWorld(const ExitWorld&) = delete;
  ExitWorld& operator=(const ExitWorld&) = delete;

  int64_t now() {
    std::lock_guard lk(mu_);
    return now_;
  }
  void advance(int64_t s) {
    std::lock_guard lk(mu_);
    now_ += s;
  }
  // The RTT the candidate's address answers with; 0 is no reply.
  void rtt(const std::string& addr, double ms) {
    std::lock_guard lk(mu_);
    rtts_[addr] = ms;
  }
  // Each ping waits until n pings run at once (or 3 s passed), so a
  // serial election shows as a concurrency of 1.
  void expectParallel(int n) {
    std::lock_guard lk(mu_);
    parallel_ = n;
  }
  int maxInflight() {
    std::lock_guard lk(mu_);
    return maxInflight_;
  }
  std::vector<std::string> takePings() {
    std::lock_guard lk(mu_);
    return std::exchange(pings_, {});
  }
  void internet(bool ok) {
    std::lock_guard lk(mu_);
    internet_ = ok;
  }
  void udpOk(bool ok) {
    std::lock_guard lk(mu_);
    udpOk_ = ok;
  }
  std::vector<std::string> udpChecks() {
    std::lock_guard lk(mu_);
    return udpChecks_;
  }

 private:
  double ping(const std::string&, const std::string& addr) {
    std::unique_lock lk(mu_);
    pings_.push_back(addr);
    ++inflight_;
    maxInflight_ = std::max(maxInflight_, inflight_);
    cv_.notify_all();
    cv_.wait_for(lk, std::chrono::seconds(3), [&] { return inflight_ >= parallel_ || released_; });
    released_ = released_ || inflight_ >= parallel_;
    double v = rtts_.contains(addr) ? rtts_[addr] : 0;
    if (--inflight_ == 0) released_ = false;
    return v;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int64_t now_ = kT0;
  std::map<std::string, double> rtts_;
  std::vector<std::string> pings_;
  int parallel_ = 1, inflight_ = 0, maxInflight_ = 0;
  bool released_ = false;
  bool internet_ = true;
  bool udpOk_ = true;
  int internetProbes_ = 0;
  std::vector<std::string> udpChecks_;
};

// candAddr: the tunnel address of the i-th candidate of the n-th cluster.
inline std::string candAddr(int cluster, int i) {
  return "10.50." + std::to_string(cluster) + "." + std::to_string(i + 1);
}

// Profiles registers running profiles and takes them, the pool and any
// intent away again.
class Profiles {
 public:
  Profiles() {
    char tmpl[] = "/tmp/dvt-exit-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~Profiles() {
    {
      std::lock_guard lk(ProfilesMu);
      agentProfiles.clear();
    }
    poolResetForTest();
    exitIntentResetForTest();
    std::filesystem::remove_all(dir_);
  }
  Profiles(const Profiles&) = delete;
  Profiles& operator=(const Profiles&) = delete;

  // add registers cluster with its candidates, toggle on, enabled, and an
  // applied tunnel with a hub peer and one peer per candidate.
  SpokeProfilePtr add(const std::string& cluster, std::vector<std::string> cands, ExitParams ep = {}) {
    const int n = static_cast<int>(++count_);
    auto p = std::make_shared<SpokeProfile>();
    p->cluster = cluster;
    p->dataDir = dir_;
    p->dir = dir_ + "/clusters/" + cluster;
    std::filesystem::create_directories(p->dir);
    p->iface = "drovantis" + std::to_string(n);
    p->clusterExitUse = "on";
    p->exitCandidates = cands;
    p->ep = ep;
    auto dp = std::make_shared<monitor::testing::FakeDatapath>();
    p->dp = dp;
    supParams t = paramsFromLoad(*p);
    t.ep = ep;
    p->curParams = std::make_shared<const supParams>(t);
    dataplane::InterfaceSpec spec;
    spec.Name = p->iface;
    dataplane::PeerSpec hub;
    hub.Name = "hub";
    hub.PublicKey = "key-hub-" + cluster;
    hub.AllowedIPs = {"10.50." + std::to_string(n) + ".0/24"};
    spec.Peers.push_back(hub);
    for (size_t i = 0; i < cands.size(); ++i) {
      dataplane::PeerSpec peer;
      peer.Name = cands[i];
      peer.PublicKey = "key-" + cluster + "-" + cands[i];
      peer.AllowedIPs = {candAddr(n, static_cast<int>(i)) + "/32"};
      spec.Peers.push_back(peer);
    }
    p->lastRawSpec = spec;
    p->lastSpec = spec;
    dps_[cluster] = dp;
    std::lock_guard lk(ProfilesMu);
    agentProfiles[cluster] = p;
    return p;
  }
  monitor::testing::FakeDatapath& dp(const std::string& cluster) { return *dps_.at(cluster); }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  size_t count_ = 0;
  std::map<std::string, std::shared_ptr<monitor::testing::FakeDatapath>> dps_;
};

}  // namespace drovantis::agent::testing
