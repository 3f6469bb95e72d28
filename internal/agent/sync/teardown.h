// The ways a profile's network comes down: disabled by the hub, taken off
// the node (leave, or removed by the hub), and the whole agent stopping.
//
// Threads: teardownNet and shutdown take no profile lock and are called on
// the profile's spoke loop, or once no loop runs the profile any more
// (ShutdownSpokeNet sees to that).  A leave requested from a local
// request is carried out by the loop itself (requestLeave), so no pass
// re-creates what the leave removes.
#pragma once

#include <string>
#include <vector>

#include "internal/agent/profile/profile.h"
#include "internal/api/local/handler.h"
#include "internal/base/context.h"
#include "internal/base/gofmt.h"

namespace drovantis::agent {

// ensureEnabledState brings the data plane down or up to match
// clusterProfileEnabled.
void ensureEnabledState(SpokeProfile& p, const base::ContextPtr& ctx);

// teardownNet removes the profile's network from the host: exit NAT, the
// spoke routes and resolver settings, recorded host routes, the split-DNS
// zone, and the back-end.  Firewall openings and the hub connection stay.
void teardownNet(SpokeProfile& p);

// shutdown takes the profile off the node: firewall openings, network,
// handler, registry, directory; publishes cluster.down.  Nothing but the
// registry entry is touched when another profile is registered under the
// name.
void shutdown(SpokeProfile& p, api::LocalHandlerImpl* h);

// requestLeave asks the running loop of cluster to shut its profile down
// and waits for it up to limit.  Errors: no such profile, or the loop did
// not finish in time (it will still finish the leave).
base::Status requestLeave(const std::string& cluster, base::Duration limit);

// The scan loop forgets a name once its profile was shut down for good,
// so that a join right after a leave starts the profile again.
void forgetProfileName(const std::string& cluster);
std::vector<std::string> takeForgottenNames();

// ShutdownSpokeNet tears down the network of every loaded profile: on the
// caller for a profile whose loop has ended, on the loop between its
// passes otherwise.  It waits for the loops until deadline; a loop busy
// past it keeps the teardown for when it next serves its queue, and the
// shut-down no longer touches that profile.
void ShutdownSpokeNet(base::Clock::time_point deadline);

}  // namespace drovantis::agent
