// The reachability of a profile's hubs from this spoke, as the local
// method reach_info shows it: one row per hub or observer with its TCP
// and UDP probes, its block and, for the primary, the tunnel RTT.
//
// The report runs on a local request's task.  It reads the hubs, the
// primary and the DNS server from the copy the spoke loop publishes under
// liveMu (publishHubView), the blocks under supMu, and shares the
// profile's prober and its 15-second cache with the hub blocks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/profile/profile.h"
#include "internal/base/context.h"
#include "internal/reach/reach.h"

namespace drovantis::agent {

struct ReachRow {
  std::string Name, Role;
  bool Enabled = false;
  std::string ControlEp, DataplaneEp;
  bool TCP = false, UDP = false, Blocked = false, Active = false;
  double TunnelRTTMs = 0;
};
// ReachReportFor: the report of the running profile of cluster (with an
// empty name, the one whose cluster sorts first).
base::Result<std::vector<ReachRow>> ReachReportFor(const base::ContextPtr& ctx, const std::string& cluster);

// The profile's reachability prober (reach::Prober with its defaults).
class Prober : public reach::Prober {};

// proberOf gives the profile's prober, making it on first use (under
// supMu); existingProber gives it only when made, else null.
std::shared_ptr<Prober> proberOf(SpokeProfile& p);
std::shared_ptr<Prober> existingProber(SpokeProfile& p);

// hubTarget: a probe target named name at ep, when ep splits into a host
// and a port of 1 to 65535.
std::optional<reach::Target> hubTarget(const std::string& name, const std::string& ep, reach::Kind kind);

// publishHubView copies the known hubs, the primary and the DNS server for
// the reach report; the spoke loop calls it whenever it may have changed
// them.
void publishHubView(SpokeProfile& p);

// ReachReport: one row per known hub of role "hub" or "observer", in list
// order; the probes run one after the other.
std::vector<ReachRow> ReachReport(SpokeProfile& p, const base::ContextPtr& ctx);

}  // namespace drovantis::agent
