/*
 * Gives hub selection its clock, tunnel ping, control check, UDP probe and reachability check
 * through one process-wide holder of replaceable functions. Each wrapper names a member of
 * HubSelectEnv and the real function that runs when that member is empty. Seconds are derived from
 * the nanosecond clock, so replacing nowNs moves both.
 */
#include "internal/agent/hubs/hub_select_env.h"

#include <chrono>

#include "internal/agent/control/control.h"
#include "internal/agent/direct/tunnel_rtt.h"
#include "internal/agent/hubs/hub_entry.h"
#include "internal/base/seams.h"

namespace drovantis::agent {

namespace {

base::Seams<HubSelectEnv> g_env;

}  // namespace

void setHubSelectEnvForTest(HubSelectEnv env) { g_env.Set(std::move(env)); }

int64_t hubNowNs() {
  return g_env.Call(&HubSelectEnv::nowNs, [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  });
}

// Integer division drops the fraction: 1,999,999,999 ns gives second 1, so ages computed from this
// clock are whole seconds.
int64_t hubNowUnix() { return hubNowNs() / 1'000'000'000; }

double hubPing(const std::string& iface, const std::string& addr) {
  return g_env.Call(&HubSelectEnv::ping, pingExitRtt, iface, addr);
}

bool hubControlAliveEnv(const SpokeProfile& p, const KnownHub& h) {
  return g_env.Call(&HubSelectEnv::controlAlive, hubControlAlive, p, h);
}

dataplane::ProbeResult hubProbeUDP(const std::string& host, int port, base::Duration timeout) {
  return g_env.Call(&HubSelectEnv::probeUDP, dataplane::ProbeUDP, host, port, timeout);
}

bool hubReachableEnv(SpokeProfile& p, const base::ContextPtr& ctx, const KnownHub& h) {
  return g_env.Call(&HubSelectEnv::hubReachable, hubProbeReachable, p, ctx, h);
}

}  // namespace drovantis::agent
