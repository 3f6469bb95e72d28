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

#include "internal/agent/exit/exit_env.h"
#include "internal/agent/exit/exit_intent.h"
#include "internal/agent/exit/exit_pool.h"
#include "internal/agent/profile/profile.h"
#include "internal/agent/profile/tuning.h"
#include "tests/agent/direct/fake_datapath.h"

namespace drovantis::agent::testing {

inline constexpr int64_t kT0 = 1'700'000'000;

// The environment's functions share the world's state, not the world: the
// exit engine task may still be inside one when a test's world goes away.
class ExitWorld {
 public:
  ExitWorld() : s_(std::make_shared<State>()) {
    ExitEnv env;
    auto s = s_;
    env.nowUnix = [s] {
      std::lock_guard lk(s->mu);
      return s->now;
    };
    env.ping = [s](const std::string&, const std::string& addr) { return s->ping(addr); };
    env.internet = [s](const std::string&, const std::string&, base::Duration) {
      std::lock_guard lk(s->mu);
      return s->internet;
    };
    env.probeUDP = [s](const std::string& host, int port, base::Duration) {
      std::lock_guard lk(s->mu);
      s->udpChecks.push_back(host + ":" + std::to_string(port));
      return dataplane::ProbeResult{s->udpOk, s->udpOk ? "" : "connection refused"};
    };
    setExitEnvForTest(env);
  }
  ~ExitWorld() { setExitEnvForTest({}); }
  ExitWorld(const ExitWorld&) = delete;
  ExitWorld& operator=(const ExitWorld&) = delete;

  int64_t now() {
    std::lock_guard lk(s_->mu);
    return s_->now;
  }
  void advance(int64_t secs) {
    std::lock_guard lk(s_->mu);
    s_->now += secs;
  }
  // The RTT the candidate's address answers with; 0 is no reply.
  void rtt(const std::string& addr, double ms) {
    std::lock_guard lk(s_->mu);
    s_->rtts[addr] = ms;
  }
  // Each ping waits until n pings run at once (or 3 s passed), so a
  // serial election shows as a concurrency of 1.
  void expectParallel(int n) {
    std::lock_guard lk(s_->mu);
    s_->parallel = n;
  }
  int maxInflight() {
    std::lock_guard lk(s_->mu);
    return s_->maxInflight;
  }
  std::vector<std::string> takePings() {
    std::lock_guard lk(s_->mu);
    return std::exchange(s_->pings, {});
  }
  void udpOk(bool ok) {
    std::lock_guard lk(s_->mu);
    s_->udpOk = ok;
  }
  std::vector<std::string> udpChecks() {
    std::lock_guard lk(s_->mu);
    return s_->udpChecks;
  }

 private:
  struct State {
    double ping(const std::string& addr) {
      std::unique_lock lk(mu);
      pings.push_back(addr);
      ++inflight;
      maxInflight = std::max(maxInflight, inflight);
      cv.notify_all();
      cv.wait_for(lk, std::chrono::seconds(3), [&] { return inflight >= parallel || released; });
      released = released || inflight >= parallel;
      const double v = rtts.contains(addr) ? rtts[addr] : 0;
      if (--inflight == 0) released = false;
      return v;
    }

    std::mutex mu;
    std::condition_variable cv;
    int64_t now = kT0;
    std::map<std::string, double> rtts;
    std::vector<std::string> pings;
    int parallel = 1, inflight = 0, maxInflight = 0;
    bool released = false;
    bool internet = true;
    bool udpOk = true;
    std::vector<std::string> udpChecks;
  };
  std::shared_ptr<State> s_;
};

// A back-end of the userspace kind, so that no profile task starts the
// kernel back-end's ICMP prober.
class ExitDatapath : public monitor::testing::FakeDatapath {
 public:
  std::string Name() override { return "userspace"; }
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
      base::MutexLock lk(ProfilesMu);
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
    auto dp = std::make_shared<ExitDatapath>();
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
    base::MutexLock lk(ProfilesMu);
    agentProfiles[cluster] = p;
    return p;
  }
  ExitDatapath& dp(const std::string& cluster) { return *dps_.at(cluster); }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  size_t count_ = 0;
  std::map<std::string, std::shared_ptr<ExitDatapath>> dps_;
};

}  // namespace drovantis::agent::testing
