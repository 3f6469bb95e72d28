// Turning a profile's desired tunnel into the applied one, and the host
// glue the sync pass drives: exit NAT, split DNS, the staged next
// obfuscation (obfs.next) and the firewall openings of the direct-path and
// speed-test ports.
//
// Threads: applySpecOpt runs on the profile's spoke loop and on the task
// of a local exit-control request; the profile's applyMu keeps the two from
// interleaving.  The NAT, firewall and split-DNS managers are process-wide
// and serialise themselves.
#pragma once

#include <string>
#include <vector>

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/dataplane/datapath.h"

namespace drovantis::agent {

struct SpokeProfile;

// applySpecOpt applies lastRawSpec as this node decides to use it; success
// at once without one.  fastOwner elects the exit owner without measuring
// RTTs.  A failure leaves lastSpec and the routes as they were and gives
// "iface: ..." or "apply: ..."; with a deadline on ctx it also gives up
// waiting for another apply of the profile at that deadline.  It writes
// the loop's fields and publishes the profile's view: only the profile's
// loop task calls it (others hand it to the loop, see ExitControl).
base::Status applySpecOpt(SpokeProfile& p, const base::ContextPtr& ctx, bool fastOwner);

// What the last apply chose: the exit owner and whether the client toggle
// was off.  Read under applyMu, so any task may ask.
struct AppliedExit {
  std::string owner;
  bool toggleOff = false;
};
AppliedExit appliedExitOf(SpokeProfile& p);

// ---- the exit route, as pure rules ----

enum class ExitRoute {
  kHold,       // after a network change, until the local owner is live
  kOff,        // the client toggle is off
  kElsewhere,  // the owner is a peer of another cluster
  kLocal,      // the owner is this cluster's peer localOwner
  kAsIs,       // no owner anywhere: the hub's allowed IPs stand
};
ExitRoute decideExitRoute(bool toggleOff, bool hold, const std::string& owner, const std::string& localOwner);
// routeExit rewrites the peers' "0.0.0.0/0" entries for the decision.
void routeExit(std::vector<dataplane::PeerSpec>& peers, ExitRoute r, const std::string& localOwner);
// overrideHubEndpoint points the first relaying peer that carries subnet
// at ep; nothing without both.
void overrideHubEndpoint(std::vector<dataplane::PeerSpec>& peers, const std::string& subnet, const std::string& ep);

// ---- exit NAT ----

// exitNAT turns NAT on for iface when exitNode (true when that worked),
// off otherwise; nothing for an empty or invalid name.
bool exitNAT(const std::string& iface, bool exitNode);
void syncExitNAT(SpokeProfile& p, bool exitNode);

// ---- split DNS ----

base::Status applySplitDNS(const std::string& iface, const std::string& zone, const std::string& server);
base::Status removeSplitDNS(const std::string& iface, const std::string& zone);
// syncSplitDNS sends the hub's zone and server to the profile's interface
// on every pass; a zone or server that is not well formed is refused.
void syncSplitDNS(SpokeProfile& p, const std::string& zone, const std::string& server);

// ---- staged obfuscation ----

// stageObfs stores next in <dir>/obfs.next; true when it holds it.
bool stageObfs(const std::string& dir, const std::string& next);
// stagedObfsMatch: obfs.next holds exactly the non-empty current text.
bool stagedObfsMatch(const std::string& dir, const std::string& current);
void applyStagedObfs(const std::string& dir);

// ---- firewall openings ----

std::string FwAllow(int port, const std::string& proto);
std::string FwAllowOnIface(const std::string& iface, int port, const std::string& proto);
void FwRelease(const std::string& key);
void fwEnsure(SpokeProfile& p);
void fwRelease(SpokeProfile& p);

inline constexpr int kSpeedtestPort = 51999;

}  // namespace drovantis::agent
