// Primary-hub selection of one spoke profile.  The hub server offers a
// hub (the master); the spoke keeps its own primary (hubActive), reports
// it in every status report and moves it away from a hub that BFD shows
// dead, that shows no sign of life, or whose tunnel RTT has degraded.
// A change of primary clears the etag, so that the next sync fetches the
// whole configuration.
//
// Threads: everything runs on the profile's spoke-loop task.  hubBFDSeen
// and the hub blocks are taken under supMu (before the Monitor's mutex,
// never inside it); the two caches are replaced whole and read without a
// lock.  Times come from hubNowUnix (hub_select_env.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/agent/profile/exit_params.h"
#include "internal/agent/profile/profile.h"
#include "internal/base/context.h"
#include "internal/dataplane/host/udpprobe.h"

namespace drovantis::agent {

inline constexpr int64_t hubDeadTTL = 30;
inline constexpr int64_t hubBfdSettleS = 5;

// ---- pure rules ----

// sampleInto adds a positive rtt to the window, keeping the last window
// samples (at least 1); true when the window is full.  A non-positive rtt
// is dropped and gives false.
bool sampleInto(std::vector<double>& samples, double rtt, int64_t window);

// degradedStep judges a full window: the first one only sets the
// baseline; later a median above baseline*Factor and FloorMs counts a bad
// run, K of them in a row degrade (and restart the count).
struct rttJudge {
  double baseline = 0;
  int64_t badRuns = 0;
};
bool degradedStep(const std::vector<double>& samples, rttJudge& j, const ExitParams& ep);

// hubPeerDead: BFD quiet beyond its window and no handshake within grace,
// or no BFD reply ever while the last handshake is older than grace.
// Times in Unix seconds; 0 means never.
bool hubPeerDead(int64_t lastOK, int64_t hs, int64_t now, int64_t bfdWindowS, int64_t graceS);

// bfdQuiet: the last good BFD reply (Unix ns) lies more than
// interval*loss ago (1000 ms and 3 when not positive).
bool bfdQuiet(int64_t lastOKNs, int64_t nowNs, int64_t intervalMS, int64_t loss);

// ---- dead marks ----

void markHubDead(SpokeProfile& p, const std::string& name, int64_t now);
void clearHubDead(SpokeProfile& p, const std::string& name);
bool hubIsDead(const SpokeProfile& p, const std::string& name, int64_t now);

// ---- measurements ----

// activeHubName: the hub carrying the data plane (the subnet's peer),
// else the master, else the primary.
std::string activeHubName(const SpokeProfile& p);
// hubAliveBFD gives (alive, known): BFD's verdict on the data-plane hub.
std::pair<bool, bool> hubAliveBFD(SpokeProfile& p, const base::ContextPtr& ctx);
// hubAlive: signs of life of the primary without BFD (traffic, ping,
// handshake); true when there is nothing to judge.
bool hubAlive(SpokeProfile& p, const base::ContextPtr& ctx);
// measureHubRtt: tunnel ping RTT in ms to a hub; 0 when it cannot be
// measured.  measureHubRttOf works from copies, for other tasks.
double measureHubRtt(SpokeProfile& p, const std::string& name);
double measureHubRttOf(const std::optional<dataplane::InterfaceSpec>& spec, const std::string& name,
                       const std::string& primary, const std::string& dnsServer);

struct hubPick {
  std::string name;  // empty: none
  double rtt = 0;
};
// hubBest: the other enabled hub with the lowest positive RTT (the
// earlier one on a tie), first among hubs neither dead nor blocked.
hubPick hubBest(SpokeProfile& p);
// hubBestControl: the first other enabled hub whose control endpoint
// answers, first among hubs neither dead nor blocked.
std::string hubBestControl(SpokeProfile& p);

// hubSampleRtt / hubDegraded: the rules above on the primary's window.
bool hubSampleRtt(SpokeProfile& p, double rtt);
bool hubDegraded(SpokeProfile& p);

// ---- decisions ----

// switchHub makes name the primary and starts its settle and cool-down
// times afresh; the caller sets hubSwitchReason.
void switchHub(SpokeProfile& p, const std::string& name);
// pickHubActive applies the leader's offer to a profile without a
// primary; true when hubActive changed.  Called by the sync pass.
bool pickHubActive(SpokeProfile& p, const base::ContextPtr& ctx);
// hubAutonomyTick evaluates the primary once per spoke pass.
void hubAutonomyTick(SpokeProfile& p, const base::ContextPtr& ctx);

// ---- per-pass caches and the early probe ----

HubRttMap hubRTTMs(SpokeProfile& p);
HubAliveMap hubPeerAlive(SpokeProfile& p);
// refreshHubRTT publishes both maps afresh.
void refreshHubRTT(SpokeProfile& p);
// probeHub: UDP probe (2 s) of the hub entry point; reachable when the
// entry point does not split into a host and a positive port.
dataplane::ProbeResult probeHub(SpokeProfile& p);

}  // namespace drovantis::agent
