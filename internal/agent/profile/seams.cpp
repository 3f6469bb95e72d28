/*
 * Hands out the tunnel back-end, the route applier and the shared host managers, choosing on each
 * call between a test replacement and the production default. One mutex guards the replacements
 * and the managers made so far. Replaceable functions are copied under the lock and run after it
 * is released, while the managers are looked up, and if need be created, with it held.
 */
#include "internal/agent/profile/seams.h"

#include <mutex>

#include "internal/base/mutex.h"
#include "internal/dataplane/kernel/modsel/modsel.h"

namespace drovantis::agent {

namespace {

base::Mutex g_mu;
HostNetSeams g_test GUARDED_BY(g_mu);
std::shared_ptr<firewall::Manager> g_fw GUARDED_BY(g_mu);  // set by InitFirewall
std::shared_ptr<nat::Manager> g_nat GUARDED_BY(g_mu);      // made on first use
std::shared_ptr<dns::SplitDNS> g_dns GUARDED_BY(g_mu);     // made on first use

}  // namespace

base::Result<dataplane::DatapathPtr> newDatapath(const std::string& kind, const std::string& iface) {
  DatapathFactory f;
  {
    base::MutexLock lk(g_mu);
    // Copied so that the factory runs without g_mu; one that asks for natMgr, for example, would
    // otherwise block on it.
    f = g_test.datapath;
  }
  if (f) return f(kind, iface);
  return dataplane::New(kind, iface);
}

std::string resolveKind(const std::string& kind) {
  KindResolver f;
  {
    base::MutexLock lk(g_mu);
    f = g_test.resolve;
  }
  if (f) return f(kind);
  return modsel::Resolve(kind);
}

dataplane::SpokeRoutesState applySpokeRoutes(const dataplane::SpokeRoutesState& prev, const std::string& iface,
                                             const dataplane::InterfaceSpec& spec) {
  RoutesApplier f;
  {
    base::MutexLock lk(g_mu);
    f = g_test.applyRoutes;
  }
  if (f) return f(prev, iface, spec);
  // The default takes spec before iface, the reverse of the seam's order.
  return dataplane::ApplySpokeRoutes(prev, spec, iface);
}

nat::Manager& natMgr() {
  base::MutexLock lk(g_mu);
  if (g_test.nat) return *g_test.nat;
  // Detection stays under the lock so that two first callers cannot make two managers.
  if (!g_nat) g_nat = nat::Detect();
  return *g_nat;
}

dns::SplitDNS& agentSplitDNS() {
  base::MutexLock lk(g_mu);
  if (g_test.dns) return *g_test.dns;
  if (!g_dns) g_dns = dns::NewSplitDNS();
  return *g_dns;
}

firewall::Manager* fwMgr() {
  base::MutexLock lk(g_mu);
  if (g_test.fw) return g_test.fw.get();
  return g_fw.get();
}

dataplane::RouteOps& spokeRouteOps() {
  base::MutexLock lk(g_mu);
  if (g_test.routes) return *g_test.routes;
  return dataplane::routeOps();
}

void SetHostNetForTest(HostNetSeams s) {
  base::MutexLock lk(g_mu);
  // Replaces the whole set: a member left empty in s returns to its default.
  g_test = std::move(s);
}

void ResetHostNetForTest() {
  base::MutexLock lk(g_mu);
  g_test = HostNetSeams{};
}

void InitFirewall(const config::Map& cfg) {
  if (config::IsDarwin()) return;
  std::shared_ptr<firewall::Manager> fw = firewall::Detect(config::Get(cfg, "DROVANTIS_UFW", "auto"));
  base::MutexLock lk(g_mu);
  g_fw = std::move(fw);
}

firewall::Manager* Firewall() { return fwMgr(); }

}  // namespace drovantis::agent
