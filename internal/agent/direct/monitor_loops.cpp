/*
 * Drives the two periodic probers, BFD and ICMP. Each loop sleeps, copies what it needs from the
 * table under mu_, and sends with the mutex released. ICMP results go back into the entries as
 * failure counts and last-success times, which Tick later judges; BFD answers are not read here
 * but come through the data plane's statistics. Intervals are worked out anew before every sleep,
 * so changed parameters apply from the next one.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>

#include "internal/agent/direct/monitor.h"
#include "internal/dataplane/userspace/net/packet.h"
#include "internal/logx/logx.h"

namespace drovantis::monitor {
namespace {

// Hub tuning can be any number; a wait is kept within what the clock's
// duration type can hold.
constexpr int64_t kMaxWait = int64_t(1) << 32;

}  // namespace

base::Clock::duration Monitor::BFDInterval() const {
  base::MutexLock lock(mu_);
  const int64_t ms = params_.BFDIntervalMS;
  // The interval stays positive even while BFD is off, so the loop idles and notices when it is
  // switched on.
  return std::chrono::milliseconds(ms > 0 ? std::min(ms, kMaxWait) : 1000);
}

void Monitor::BFDRound(const base::ContextPtr& ctx) {
  std::vector<std::string> keys;
  {
    base::MutexLock lock(mu_);
    if (!params_.BFDEnabled || !dp_) return;
    keys.reserve(peers_.size());
    for (const auto& [key, e] : peers_) keys.push_back(key);
  }
  for (const auto& key : keys) {
    if (auto st = dp_->SendProbe(ctx, key); !st) {
      logx::Debugf("mon[{}]: bfd probe {}: {}", cluster_, key.substr(0, 12), st.error());
    }
  }
}

void Monitor::RunBFD(const base::ContextPtr& ctx) {
  while (ctx->Sleep(BFDInterval())) BFDRound(ctx);
}

std::vector<Monitor::target> Monitor::probeTargets() const {
  std::vector<target> out;
  base::MutexLock lock(mu_);
  if (params_.ProbeS <= 0 || iface_.empty()) return out;
  int cnt = static_cast<int>(std::clamp<int64_t>(params_.ProbeK, 2, INT32_MAX));
  for (const auto& [key, e] : peers_) {
    if (!e.direct) continue;
    std::string addr = e.wgAddr.substr(0, e.wgAddr.find('/'));
    if (!dataplane::ParseIp(addr)) continue;
    out.push_back({key, addr, cnt});
  }
  return out;
}

base::Clock::duration Monitor::ICMPInterval() const {
  base::MutexLock lock(mu_);
  const int64_t probeS = params_.ProbeS;
  return std::chrono::seconds(probeS > 0 ? std::min(probeS, kMaxWait) : 5);
}

void Monitor::ICMPRound(const base::ContextPtr& ctx) {
  auto targets = probeTargets();
  int64_t t = nowS();
  for (const auto& tg : targets) {
    if (ctx->Done()) return;
    auto r = deps_.Ping(iface_, tg.addr, tg.cnt, 1);
    // One reply out of cnt is enough; an error from the ping counts as a failed round.
    bool ok = r && r->Received > 0;
    base::MutexLock lock(mu_);
    // The mutex was free during the ping, so the entry is looked up again. The lock ends with this
    // pass, before the next ping.
    auto it = peers_.find(tg.pub);
    if (it == peers_.end()) continue;
    if (ok) {
      it->second.probeFails = 0;
      it->second.lastProbeOk = t;
    } else {
      ++it->second.probeFails;
    }
  }
}

void Monitor::RunICMP(const base::ContextPtr& ctx) {
  while (ctx->Sleep(ICMPInterval())) ICMPRound(ctx);
}

}  // namespace drovantis::monitor
