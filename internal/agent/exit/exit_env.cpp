/*
 * Wraps the four outside calls of the exit code, so that each goes through one process-wide table
 * of replaceable functions. A wrapper names its ExitEnv member and hands Call the real
 * implementation beside it, followed by the arguments.
 */
#include "internal/agent/exit/exit_env.h"

#include <chrono>

#include "internal/agent/direct/tunnel_rtt.h"
#include "internal/base/seams.h"
#include "internal/uplink/uplink.h"

namespace drovantis::agent {

namespace {

base::Seams<ExitEnv> g_env;

}  // namespace

void setExitEnvForTest(ExitEnv env) { g_env.Set(std::move(env)); }

int64_t exitNowUnix() {
  return g_env.Call(&ExitEnv::nowUnix, [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  });
}

double exitPing(const std::string& iface, const std::string& addr) {
  return g_env.Call(&ExitEnv::ping, pingExitRtt, iface, addr);
}

// The fallback keeps only the Ok field of the probe's result; a replacement returns that bool
// directly.
bool exitInternet(const std::string& iface, const std::string& addr, base::Duration timeout) {
  return g_env.Call(
      &ExitEnv::internet,
      [](const std::string& i, const std::string& a, base::Duration t) { return uplink::Probe(i, a, t).Ok; }, iface,
      addr, timeout);
}

dataplane::ProbeResult exitProbeUDP(const std::string& host, int port, base::Duration timeout) {
  return g_env.Call(&ExitEnv::probeUDP, dataplane::ProbeUDP, host, port, timeout);
}

}  // namespace drovantis::agent
