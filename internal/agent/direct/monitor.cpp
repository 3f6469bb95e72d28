/*
 * Holds the part of the monitor that needs no data plane: construction, parameter changes, edits
 * to single peer entries and the copy handed out as a Snapshot. Callers create entries through
 * SyncPeer or SeedHub, and the other setters silently ignore an unknown key. Each access to the
 * table or the parameters takes mu_, so the probe loops and Tick can run beside these calls. The
 * two window helpers at the end turn the tuning into durations for the verdicts.
 */
#include "internal/agent/direct/monitor.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace drovantis::monitor {
namespace {

int64_t systemNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Filled in once at construction, so the other methods can call both functions without checking
// for empty ones.
Deps withDefaults(Deps d) {
  if (!d.Now) d.Now = systemNowNs;
  if (!d.Ping) d.Ping = ping::Run;
  return d;
}

}  // namespace

Monitor::Monitor(std::shared_ptr<dataplane::Datapath> dp, std::string iface, std::string cluster, Deps deps)
    : dp_(std::move(dp)), iface_(std::move(iface)), cluster_(std::move(cluster)), deps_(withDefaults(std::move(deps))) {}

int64_t Monitor::nowS() const { return deps_.Now() / 1'000'000'000; }

void Monitor::SetParams(const Params& p) {
  std::lock_guard lock(mu_);
  if (params_.BFDEnabled && !p.BFDEnabled) {
    // Clears the verdict but keeps bfdLastOK, so with BFD on again the peer reads as stale until a
    // new answer counts.
    for (auto& [key, e] : peers_) e.bfdActive = false;
  }
  params_ = p;
}

Params Monitor::GetParams() const {
  std::lock_guard lock(mu_);
  return params_;
}

void Monitor::SyncPeer(const std::string& key, const std::string& wgAddr) {
  int64_t now = nowS();
  std::lock_guard lock(mu_);
  auto [it, fresh] = peers_.try_emplace(key);
  if (fresh) {
    // Starting the idle clock at creation keeps a new peer from looking idle before it had a
    // chance to send.
    it->second.lastData = now;
    it->second.direct = true;
  }
  it->second.wgAddr = wgAddr;
}

void Monitor::SeedHub(const std::string& key) {
  std::lock_guard lock(mu_);
  // An existing entry keeps its other fields; a new one starts with direct false, so ICMP rounds
  // skip it.
  peers_[key].isHub = true;
}

void Monitor::SetDirect(const std::string& key, bool direct) {
  std::lock_guard lock(mu_);
  if (auto it = peers_.find(key); it != peers_.end()) it->second.direct = direct;
}

void Monitor::ResetProbe(const std::string& key) {
  std::lock_guard lock(mu_);
  if (auto it = peers_.find(key); it != peers_.end()) {
    it->second.probeFails = 0;
    it->second.probeDeadUntil = 0;
  }
}

void Monitor::SetProbeDeadUntil(const std::string& key, int64_t until) {
  std::lock_guard lock(mu_);
  if (auto it = peers_.find(key); it != peers_.end()) it->second.probeDeadUntil = until;
}

void Monitor::MarkData(const std::string& key, int64_t now) {
  std::lock_guard lock(mu_);
  if (auto it = peers_.find(key); it != peers_.end()) it->second.lastData = now;
}

int64_t Monitor::LastData(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(key);
  return it == peers_.end() ? 0 : it->second.lastData;
}

std::map<std::string, State> Monitor::Snapshot() const {
  std::lock_guard lock(mu_);
  std::map<std::string, State> out;
  for (const auto& [key, e] : peers_) {
    State s;
    s.PrevRx = e.prevRx;
    s.PrevTx = e.prevTx;
    s.LastData = e.lastData;
    s.ProbeFails = e.probeFails;
    s.LastProbeOK = e.lastProbeOk;
    s.ProbeDeadUntil = e.probeDeadUntil;
    s.BFDRttNs = e.bfdRttNs;
    s.BFDLastOK = e.bfdLastOK;
    s.BFDLoss = e.bfdLoss;
    // A verdict stored while BFD was on says nothing once it is off.
    s.BFDActive = params_.BFDEnabled && e.bfdActive;
    // Stale needs an earlier answer: a peer that never answered BFD is neither active nor stale.
    s.BFDStale = params_.BFDEnabled && !e.bfdActive && e.bfdLastOK > 0;
    s.Source = e.source;
    out.emplace(key, std::move(s));
  }
  return out;
}

int64_t verifyWindow(const Params& p) {
  if (p.ProbeS < 1) return 15;
  // ProbeS 5 and ProbeK 3 give 30 s; ProbeS 2 and ProbeK 3 give 12, raised to 15. The products
  // saturate, so extreme tuning cannot overflow.
  return std::max<int64_t>(15, base::MulSat(base::MulSat(p.ProbeS, p.ProbeK), 2));
}

int64_t bfdWindowNs(const Params& p) {
  int64_t interval = p.BFDIntervalMS < 1 ? 1000 : p.BFDIntervalMS;
  int64_t loss = p.BFDLoss < 1 ? 3 : p.BFDLoss;
  // An interval of 300 ms and a loss of 3 give 900,000,000 ns; with both unset it is three
  // seconds.
  return base::MulSat(base::MulSat(interval, loss), 1'000'000);
}

}  // namespace drovantis::monitor
