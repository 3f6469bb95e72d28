// The spoke loop of one profile and the ways a profile's network comes
// down: disabled by the hub, taken off the node (leave, or removed by the
// hub), and the whole agent stopping.
//
// Threads: runSpokeLoop is one task per profile; its side tasks run under
// the profile's sideCtx.  A leave requested from a local request is carried
// out by the loop itself (requestLeave), so no pass re-creates what the
// leave removes.  teardownNet and shutdown take no profile lock and are
// called on the loop's task, except ShutdownSpokeNet after every loop has
// ended (or the wait for them gave up).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/agent/profile.h"
#include "internal/api/handler.h"
#include "internal/base/context.h"
#include "internal/base/gofmt.h"

namespace drovantis::agent {

// runSpokeLoop runs passes until ctx ends, the hub removes the node or the
// profile leaves the node.  poll > 0.
void runSpokeLoop(const SpokeProfilePtr& p, const base::ContextPtr& ctx, std::shared_ptr<api::LocalHandlerImpl> h,
                  base::Duration poll);

// spokeTick: one second when BFD is on and the poll is longer, else the
// poll.  Chosen once when the loop starts.
base::Duration spokeTick(bool bfdEnabled, base::Duration poll);

// pokeSpokeLoops offers one wake-up to every running profile; never blocks.
void pokeSpokeLoops();

// warnPass logs a warning of the profile's pass, the same text at most
// once per 30 s with the count of its repeats; clearPassWarnings after a
// good pass lets the next failure be told at once.  The spoke loop's task
// only.
void warnPass(SpokeProfile& p, const std::string& line);
void clearPassWarnings(SpokeProfile& p);

// exitToggleOff: this node must not send internet traffic through the
// cluster.  Takes ProfilesMu for clusterExitUse: never call it with
// ProfilesMu held (use exitToggleOffFor there).
bool exitToggleOff(const SpokeProfile& p);
// exitToggleOffFor is the rule itself: the hub's intent "on" gives false,
// "off" true; otherwise true unless exit.toggle exists in the data
// directory or the profile directory.
bool exitToggleOffFor(const std::string& exitUse, const std::string& dataDir, const std::string& dir);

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

}  // namespace drovantis::agent
