// The seams of the spoke lifecycle: how a profile gets its tunnel
// back-end and the host-network managers it shares with every other
// profile.  Production code asks these functions; tests replace what they
// need (SetHostNetForTest) so that lifecycle tests run without root.
//
// Lifetime: the managers are process-wide and live until the process
// ends; a replacement given by a test must outlive every profile that may
// still use it (reset with ResetHostNetForTest after the profiles ended).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/dataplane/backend.h"
#include "internal/dataplane/host/nat/nat.h"
#include "internal/dataplane/host/routes.h"
#include "internal/dns/dns.h"
#include "internal/firewall/firewall.h"

namespace drovantis::agent {

// DatapathFactory makes a back-end for a resolved kind and an interface
// name; the default is dataplane::New.
using DatapathFactory =
    std::function<base::Result<dataplane::DatapathPtr>(const std::string& kind, const std::string& iface)>;
// KindResolver turns the configured kind into a concrete one; the default
// is modsel::Resolve.
using KindResolver = std::function<std::string(const std::string& kind)>;
// RoutesApplier is dataplane::ApplySpokeRoutes by default.
using RoutesApplier = std::function<dataplane::SpokeRoutesState(
    const dataplane::SpokeRoutesState& prev, const std::string& iface, const dataplane::InterfaceSpec& spec)>;

base::Result<dataplane::DatapathPtr> newDatapath(const std::string& kind, const std::string& iface);
std::string resolveKind(const std::string& kind);
dataplane::SpokeRoutesState applySpokeRoutes(const dataplane::SpokeRoutesState& prev, const std::string& iface,
                                             const dataplane::InterfaceSpec& spec);

// The process-wide managers.  natMgr and agentSplitDNS are made on first
// use; fwMgr is null until InitFirewall (and always on macOS).
nat::Manager& natMgr();
dns::SplitDNS& agentSplitDNS();
firewall::Manager* fwMgr();
dataplane::RouteOps& spokeRouteOps();

// InitFirewall sets the agent-wide ufw manager from DROVANTIS_UFW (default
// "auto"), except on macOS.
void InitFirewall(const config::Map& cfg);
// Firewall is the agent-wide ufw manager (null before InitFirewall).
firewall::Manager* Firewall();

// What a test may replace; an empty member keeps the production default.
struct HostNetSeams {
  DatapathFactory datapath;
  KindResolver resolve;
  RoutesApplier applyRoutes;
  std::shared_ptr<nat::Manager> nat;
  std::shared_ptr<dns::SplitDNS> dns;
  std::shared_ptr<firewall::Manager> fw;
  std::shared_ptr<dataplane::RouteOps> routes;
};
void SetHostNetForTest(HostNetSeams s);
void ResetHostNetForTest();

}  // namespace drovantis::agent
