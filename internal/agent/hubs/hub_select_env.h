// What primary-hub selection and the hub entry points ask of the world:
// the clock, the tunnel ping, the control-plane check of one hub, the UDP
// probe of one endpoint and the reachability check of one hub.  The agent
// uses the real ones; a test replaces any of them to script a scenario.
//
// Threads: the environment is process-wide.  Each call copies the member
// it uses under a mutex, so a test may swap it while loops run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/agent/profile/profile.h"
#include "internal/base/context.h"
#include "internal/base/gofmt.h"
#include "internal/dataplane/host/udpprobe.h"

namespace drovantis::agent {

struct HubSelectEnv {
  // Unix nanoseconds.
  std::function<int64_t()> nowNs;
  // Average tunnel RTT in ms to addr through iface; 0 on failure
  // (pingExitRtt).
  std::function<double(const std::string& iface, const std::string& addr)> ping;
  // The hub answers on its control endpoint (hubControlAlive).
  std::function<bool(const SpokeProfile&, const KnownHub&)> controlAlive;
  // One UDP datagram to host:port (dataplane::ProbeUDP).
  std::function<dataplane::ProbeResult(const std::string& host, int port, base::Duration timeout)> probeUDP;
  // The hub's control or data-plane endpoint answers (hubProbeReachable).
  std::function<bool(SpokeProfile&, const base::ContextPtr&, const KnownHub&)> hubReachable;
};

// setHubSelectEnvForTest installs env; an empty member keeps the real one,
// and an empty env restores them all.
void setHubSelectEnvForTest(HubSelectEnv env);

int64_t hubNowNs();
int64_t hubNowUnix();
double hubPing(const std::string& iface, const std::string& addr);
bool hubControlAliveEnv(const SpokeProfile& p, const KnownHub& h);
dataplane::ProbeResult hubProbeUDP(const std::string& host, int port, base::Duration timeout);
bool hubReachableEnv(SpokeProfile& p, const base::ContextPtr& ctx, const KnownHub& h);

}  // namespace drovantis::agent
