#include "internal/agent/exit/exit_env.h"

#include <chrono>
#include <mutex>

#include "internal/agent/direct/tunnel_rtt.h"
#include "internal/base/mutex.h"
#include "internal/uplink/uplink.h"

namespace drovantis::agent {

namespace {

base::Mutex g_mu;
ExitEnv g_env GUARDED_BY(g_mu);

template <class F>
F member(F ExitEnv::*m) {
  base::MutexLock lk(g_mu);
  return g_env.*m;
}

}  // namespace

void setExitEnvForTest(ExitEnv env) {
  base::MutexLock lk(g_mu);
  g_env = std::move(env);
}

int64_t exitNowUnix() {
  if (auto f = member(&ExitEnv::nowUnix)) return f();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double exitPing(const std::string& iface, const std::string& addr) {
  if (auto f = member(&ExitEnv::ping)) return f(iface, addr);
  return pingExitRtt(iface, addr);
}

bool exitInternet(const std::string& iface, const std::string& addr, base::Duration timeout) {
  if (auto f = member(&ExitEnv::internet)) return f(iface, addr, timeout);
  return uplink::Probe(iface, addr, timeout).Ok;
}

dataplane::ProbeResult exitProbeUDP(const std::string& host, int port, base::Duration timeout) {
  if (auto f = member(&ExitEnv::probeUDP)) return f(host, port, timeout);
  return dataplane::ProbeUDP(host, port, timeout);
}

}  // namespace drovantis::agent
