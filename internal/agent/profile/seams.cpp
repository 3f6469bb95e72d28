#include "internal/agent/profile/seams.h"

#include <mutex>

#include "internal/dataplane/kernel/modsel/modsel.h"

namespace drovantis::agent {

namespace {

std::mutex g_mu;
HostNetSeams g_test;                        // g_mu
std::shared_ptr<firewall::Manager> g_fw;     // g_mu; set by InitFirewall
std::shared_ptr<nat::Manager> g_nat;         // g_mu; made on first use
std::shared_ptr<dns::SplitDNS> g_dns;        // g_mu; made on first use

}  // namespace

base::Result<dataplane::DatapathPtr> newDatapath(const std::string& kind, const std::string& iface) {
  DatapathFactory f;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    f = g_test.datapath;
  }
  if (f) return f(kind, iface);
  return dataplane::New(kind, iface);
}

std::string resolveKind(const std::string& kind) {
  KindResolver f;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    f = g_test.resolve;
  }
  if (f) return f(kind);
  return modsel::Resolve(kind);
}

dataplane::SpokeRoutesState applySpokeRoutes(const dataplane::SpokeRoutesState& prev, const std::string& iface,
                                             const dataplane::InterfaceSpec& spec) {
  RoutesApplier f;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    f = g_test.applyRoutes;
  }
  if (f) return f(prev, iface, spec);
  return dataplane::ApplySpokeRoutes(prev, spec, iface);
}

nat::Manager& natMgr() {
  std::lock_guard<std::mutex> lk(g_mu);
  if (g_test.nat) return *g_test.nat;
  if (!g_nat) g_nat = nat::Detect();
  return *g_nat;
}

dns::SplitDNS& agentSplitDNS() {
  std::lock_guard<std::mutex> lk(g_mu);
  if (g_test.dns) return *g_test.dns;
  if (!g_dns) g_dns = dns::NewSplitDNS();
  return *g_dns;
}

firewall::Manager* fwMgr() {
  std::lock_guard<std::mutex> lk(g_mu);
  if (g_test.fw) return g_test.fw.get();
  return g_fw.get();
}

dataplane::RouteOps& spokeRouteOps() {
  std::lock_guard<std::mutex> lk(g_mu);
  if (g_test.routes) return *g_test.routes;
  return dataplane::routeOps();
}

void SetHostNetForTest(HostNetSeams s) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_test = std::move(s);
}

void ResetHostNetForTest() {
  std::lock_guard<std::mutex> lk(g_mu);
  g_test = HostNetSeams{};
}

void InitFirewall(const config::Map& cfg) {
  if (config::IsDarwin()) return;
  std::shared_ptr<firewall::Manager> fw = firewall::Detect(config::Get(cfg, "DROVANTIS_UFW", "auto"));
  std::lock_guard<std::mutex> lk(g_mu);
  g_fw = std::move(fw);
}

firewall::Manager* Firewall() { return fwMgr(); }

}  // namespace drovantis::agent
