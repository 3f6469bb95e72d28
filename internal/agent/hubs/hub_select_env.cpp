#include "internal/agent/hubs/hub_select_env.h"

#include <chrono>
#include <mutex>

#include "internal/agent/control/control.h"
#include "internal/agent/direct/tunnel_rtt.h"
#include "internal/agent/hubs/hub_entry.h"
#include "internal/base/mutex.h"

namespace drovantis::agent {

namespace {

base::Mutex g_mu;
HubSelectEnv g_env GUARDED_BY(g_mu);

template <class F>
F member(F HubSelectEnv::*m) {
  base::MutexLock lk(g_mu);
  return g_env.*m;
}

}  // namespace

void setHubSelectEnvForTest(HubSelectEnv env) {
  base::MutexLock lk(g_mu);
  g_env = std::move(env);
}

int64_t hubNowNs() {
  if (auto f = member(&HubSelectEnv::nowNs)) return f();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t hubNowUnix() { return hubNowNs() / 1'000'000'000; }

double hubPing(const std::string& iface, const std::string& addr) {
  if (auto f = member(&HubSelectEnv::ping)) return f(iface, addr);
  return pingExitRtt(iface, addr);
}

bool hubControlAliveEnv(const SpokeProfile& p, const KnownHub& h) {
  if (auto f = member(&HubSelectEnv::controlAlive)) return f(p, h);
  return hubControlAlive(p, h);
}

dataplane::ProbeResult hubProbeUDP(const std::string& host, int port, base::Duration timeout) {
  if (auto f = member(&HubSelectEnv::probeUDP)) return f(host, port, timeout);
  return dataplane::ProbeUDP(host, port, timeout);
}

bool hubReachableEnv(SpokeProfile& p, const base::ContextPtr& ctx, const KnownHub& h) {
  if (auto f = member(&HubSelectEnv::hubReachable)) return f(p, ctx, h);
  return hubProbeReachable(p, ctx, h);
}

}  // namespace drovantis::agent
