// What the exit pool asks of the world: the clock, the tunnel ping of a
// candidate, the internet probe through a tunnel and the UDP check of a
// hub entry point.  The agent uses the real ones; a test replaces any of
// them to script a scenario.
//
// Threads: the environment is process-wide.  Each call copies the member
// it uses under a mutex, so a test may swap it while loops run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/gofmt.h"
#include "internal/dataplane/host/udpprobe.h"

namespace drovantis::agent {

struct ExitEnv {
  // Unix seconds.
  std::function<int64_t()> nowUnix;
  // Average RTT in ms of an ICMP run to addr; 0 on failure (pingExitRtt).
  std::function<double(const std::string& iface, const std::string& addr)> ping;
  // The internet answers through iface (uplink::Probe).
  std::function<bool(const std::string& iface, const std::string& addr, base::Duration timeout)> internet;
  // One UDP datagram to host:port (dataplane::ProbeUDP).
  std::function<dataplane::ProbeResult(const std::string& host, int port, base::Duration timeout)> probeUDP;
};

// setExitEnvForTest installs env; an empty member keeps the real one, and
// an empty env restores them all.
void setExitEnvForTest(ExitEnv env);

int64_t exitNowUnix();
double exitPing(const std::string& iface, const std::string& addr);
bool exitInternet(const std::string& iface, const std::string& addr, base::Duration timeout);
dataplane::ProbeResult exitProbeUDP(const std::string& host, int port, base::Duration timeout);

}  // namespace drovantis::agent
