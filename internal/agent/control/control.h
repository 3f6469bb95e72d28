// The control connection of a spoke profile: the ordered control
// candidates, the parallel race that adopts the first hub to answer,
// server.last, failover to another hub when the control endpoint stops
// working, and the move onto the primary hub once hub selection has
// settled on one other than the leader's offer.
//
// Threads: every operation runs on the profile's spoke-loop task (the
// race adds one short task per candidate) and only that task writes the
// fields it owns (lastAddr, lastGoodAddr, lastFailoverAt, lastOutageLog;
// client under liveMu).  No profile lock is held while the handler
// registers a client.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/agent/profile/profile.h"
#include "internal/api/hub/client.h"
#include "internal/api/local/handler.h"
#include "internal/base/context.h"

namespace drovantis::agent {

// One control candidate: "last", "join" or a hub's name, its address and
// the hub's pin when the known-hub list gives one.
struct controlTarget {
  std::string name;
  std::string addr;
  std::string pin;

  // "name (addr)", or the bare address without a name.
  std::string label() const;
  bool operator==(const controlTarget&) const = default;
};

struct probeResult {
  api::ClientPtr cl;  // null when the probe failed
  controlTarget t;
  std::string why;  // failureReason of a failed probe
};

// failureReason names why a probe failed in a few words: "пин не
// совпадает", "TLS", "таймаут", "отказ соединения", else the error's own
// (clipped) text.
std::string failureReason(const base::Error& e);

// "last" (server.last), "join" (server.addr), then every known hub that
// is not an observer and has a control endpoint; no address twice; pins
// from the known hubs that have both an endpoint and a pin.
std::vector<controlTarget> controlCandidates(const SpokeProfile& p);

// dialTarget prepares a client (no connection yet): pinned by t.pin, else
// by the profile's server.pin (recorded on first use).
base::Result<api::ClientPtr> dialTarget(const SpokeProfile& p, const controlTarget& t);

// probeTarget gives a client that answered Ping (or, from a hub without
// Ping, FetchConfig), each under 2 s; a failed probe leaves no client open.
base::Result<api::ClientPtr> probeTarget(const SpokeProfile& p, const base::ContextPtr& ctx, const controlTarget& t);

struct probeWinner {
  api::ClientPtr cl;
  controlTarget t;
  bool found = false;
  // Without a winner: "<label>: <reason>" of every candidate, in order.
  std::vector<std::string> failures;
};
// failureList gives the failures as the outage log lines end: ": a: x;
// b: y", empty when there are none.
std::string failureList(const probeWinner& w);
// probeControl probes all targets at once and keeps the first answer;
// every other client is closed.  While server.pin holds no pin yet, the
// candidates that rely on it record what they saw privately, and only the
// winner's pin is written to server.pin.
probeWinner probeControl(const SpokeProfile& p, const base::ContextPtr& ctx, const std::vector<controlTarget>& targets);

// adoptControl closes the previous client, makes cl the profile's control
// connection at addr, registers it for the cluster and saves server.last.
void adoptControl(SpokeProfile& p, api::ClientPtr cl, const std::string& addr, api::LocalHandlerImpl* h);
// saveLastAddr writes server.last when lastAddr is set and changed.
void saveLastAddr(SpokeProfile& p);

// tryFailover adopts another hub's control endpoint; false when none
// answered (the outage warning at most every 30 s).
bool tryFailover(SpokeProfile& p, const base::ContextPtr& ctx, api::LocalHandlerImpl* h);
// alignControlToHubActive moves the control connection onto hubActive
// (not within 30 s of a failover); true when it moved.
bool alignControlToHubActive(SpokeProfile& p, const base::ContextPtr& ctx, api::LocalHandlerImpl* h);
// hubControlAlive: the hub answers on its control endpoint within 1.5 s.
bool hubControlAlive(const SpokeProfile& p, const KnownHub& h);

// ---- what failover asks of primary-hub selection ----

// activeName: the hub that carries the data plane; aliveBFD: BFD's
// verdict on it as (alive, known).  The defaults read the profile's plain
// fields and know no BFD verdict; hub selection installs its own.
struct FailoverHubView {
  std::function<std::string(const SpokeProfile&)> activeName;
  std::function<std::pair<bool, bool>(SpokeProfile&, const base::ContextPtr&)> aliveBFD;
};
void setFailoverHubView(FailoverHubView v);
// installHubSelectionBFD: the BFD verdict that hub selection gives, used
// where no view above names one.  The spoke loop installs it before its
// first pass, so that control needs nothing from the layer above it.
void installHubSelectionBFD(std::function<std::pair<bool, bool>(SpokeProfile&, const base::ContextPtr&)> aliveBFD);
// The default activeName: the first non-direct named peer of lastSpec
// whose allowed IPs hold the subnet, else masterHub, else hubActive.
std::string dataPlaneHubName(const SpokeProfile& p);

// ---- time ----

// Unix seconds as the failover timers see them; tests move it.
int64_t controlNowUnix();
void setControlClockForTest(std::function<int64_t()> now);  // empty: the wall clock

// warnPass logs a warning of the profile's pass, the same text at most
// once per 30 s (on the clock above) with the count of its repeats;
// clearPassWarnings after a good pass lets the next failure be told at
// once.  The spoke loop's task only.
void warnPass(SpokeProfile& p, const std::string& line);
void clearPassWarnings(SpokeProfile& p);

}  // namespace drovantis::agent
