// Hub entry points and hub blocks of a spoke profile.
//
// A hub may be reached at several data-plane addresses (its entry points).
// When BFD shows the hub in use dead, tryNextHubEndpoint moves the hub
// peer onto the next entry point that answers a UDP probe, through an
// override that the next apply writes into the peer's endpoint.  A hub
// whose control and data-plane endpoints both stay silent from this spoke
// is blocked for DROVANTIS_HUB_BLOCK_TTL_S seconds and left out of
// primary-hub selection meanwhile.
//
// Threads: everything runs on the profile's spoke-loop task, except the
// hub blocks, which live under supMu because the reach report reads them.
// Times are Unix seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drovantis/v1/drovantis.pb.h"
#include "internal/agent/profile/profile.h"
#include "internal/base/context.h"

namespace drovantis::agent {

inline constexpr int64_t hubEpDeadTTL = 60;
inline constexpr int64_t hubEpSettleS = 8;
inline constexpr int64_t exitHoldAfterNetChangeS = 600;

// parseWholeInt: the whole text as a decimal integer with one optional
// sign; nullopt for anything else (empty, blanks, trailing text).
std::optional<int64_t> parseWholeInt(std::string_view s);

// splitHostPort: host and port of "host:port" or "[v6]:port"; an empty
// host and 0 for anything else (no port, a second colon outside brackets,
// a port that is not an integer).
std::pair<std::string, int64_t> splitHostPort(std::string_view ep);

// hubEndpointList: the entry points of one hub of the hub list, the
// data-plane endpoint first, then every endpoint of an empty or the
// "amneziawg-v1" transport; each once.  Null gives none.
std::vector<std::string> hubEndpointList(const v1::HubEndpoint* he);

// currentHubEndpoint: the endpoint of the applied hub peer that carries
// the subnet; empty when none.
std::string currentHubEndpoint(const SpokeProfile& p);

// Entry points held dead after the spoke left them.
void markHubEpDead(SpokeProfile& p, const std::string& ep, int64_t now);
bool hubEpIsDead(const SpokeProfile& p, const std::string& ep, int64_t now);
void clearHubEpDead(SpokeProfile& p, const std::string& ep);

// setHubEndpointOverride: the entry point the next apply gives the hub
// peer; empty goes back to the configured one.
void setHubEndpointOverride(SpokeProfile& p, const std::string& ep);
// probeEndpointAlive: a 1-second UDP probe of host:port does not fail.
bool probeEndpointAlive(const std::string& ep);
// tryNextHubEndpoint moves the hub peer to the next live entry point of
// the master hub; true when it moved.  active is the data-plane hub.
bool tryNextHubEndpoint(SpokeProfile& p, const std::string& active);

// networkChanged resets what the old physical uplink taught: probe cache,
// RTT baseline, entry-point override; rekeys the tunnel and starts a new
// network epoch.
void networkChanged(SpokeProfile& p, const std::string& prevKey, const std::string& nextKey);

// ---- hub blocks (supMu taken inside) ----

// hubBlockedTTLS: DROVANTIS_HUB_BLOCK_TTL_S, 600 when unset, not an
// integer or negative; 0 switches blocking off.
int64_t hubBlockedTTLS();
void markHubBlocked(SpokeProfile& p, const std::string& name, int64_t now);
void clearHubBlocked(SpokeProfile& p, const std::string& name);
bool hubIsBlocked(SpokeProfile& p, const std::string& name, int64_t now);

// hubProbeReachable: TCP to the control endpoint or UDP to the data-plane
// endpoint answers (both probed at once, through the profile's prober and
// its cache); a hub without a usable endpoint counts as reachable.
bool hubProbeReachable(SpokeProfile& p, const base::ContextPtr& ctx, const KnownHub& hub);

// What one look at a hub found.  A probe that came back empty after its
// context ended was cut short and says nothing about the hub: unknown
// blocks no hub and moves no primary, and the next pass looks again.
enum class HubReach { kReachable, kUnreachable, kUnknown };
HubReach hubReach(SpokeProfile& p, const base::ContextPtr& ctx, const KnownHub& hub);
// hubReachUnlessBlocked: unreachable while the hub is blocked (without a
// probe), else hubReach.
HubReach hubReachUnlessBlocked(SpokeProfile& p, const base::ContextPtr& ctx, int64_t now, const KnownHub& hub);
// hubFirstReachable: the first other enabled hub neither blocked nor
// unreachable; each unreachable one passed over is blocked.  Empty: none;
// nullopt: a probe was cut short before one was found.
std::optional<std::string> hubFirstReachable(SpokeProfile& p, const base::ContextPtr& ctx);

// ---- own endpoint candidates ----

// One interface of the host as the candidates see it.
struct hostIface {
  std::string name;
  bool loopback = false;
  bool pointToPoint = false;
  std::vector<std::string> addrs;  // bare IP addresses
};
// hostIfaces lists the host's interfaces in the system's order; an empty
// list when they cannot be read.
std::vector<hostIface> hostIfaces();
// skipVirtualIface: container, bridge, tap and loopback names.
bool skipVirtualIface(std::string_view name);
// candidatesFrom: the IPv4 addresses of the kept interfaces with the port
// (when positive), then the host of the hub endpoint; in order, unsorted.
std::vector<std::string> candidatesFrom(const std::vector<hostIface>& ifaces, int port,
                                        const std::string& lastHubEndpoint);
// recentHostIfaces: hostIfaces as listed at most a second ago in the
// calling thread's network namespace; every profile's pass asks, and one
// listing serves them all.
std::vector<hostIface> recentHostIfaces();
// localCandidates: this node's direct-path endpoint candidates.
std::vector<std::string> localCandidates(SpokeProfile& p);

}  // namespace drovantis::agent
