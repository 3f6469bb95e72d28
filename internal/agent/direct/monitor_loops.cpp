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

void Monitor::RunBFD(const base::ContextPtr& ctx) {
  while (!ctx->Done()) {
    int64_t intervalMs = 0;
    bool enabled = false;
    {
      base::MutexLock lock(mu_);
      intervalMs = params_.BFDIntervalMS;
      enabled = params_.BFDEnabled;
    }
    if (!ctx->Sleep(std::chrono::milliseconds(intervalMs > 0 ? std::min(intervalMs, kMaxWait) : 1000))) return;
    if (!enabled || !dp_) continue;
    std::vector<std::string> keys;
    {
      base::MutexLock lock(mu_);
      keys.reserve(peers_.size());
      for (const auto& [key, e] : peers_) keys.push_back(key);
    }
    for (const auto& key : keys) {
      if (auto st = dp_->SendProbe(ctx, key); !st) {
        logx::Debugf("mon[{}]: bfd probe {}: {}", cluster_, key.substr(0, 12), st.error());
      }
    }
  }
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

void Monitor::RunICMP(const base::ContextPtr& ctx) {
  while (!ctx->Done()) {
    int64_t probeS = 0;
    {
      base::MutexLock lock(mu_);
      probeS = params_.ProbeS;
    }
    if (!ctx->Sleep(std::chrono::seconds(probeS > 0 ? std::min(probeS, kMaxWait) : 5))) return;
    auto targets = probeTargets();
    int64_t t = nowS();
    for (const auto& tg : targets) {
      if (ctx->Done()) return;
      auto r = deps_.Ping(iface_, tg.addr, tg.cnt, 1);
      bool ok = r && r->Received > 0;
      base::MutexLock lock(mu_);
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
}

}  // namespace drovantis::monitor
