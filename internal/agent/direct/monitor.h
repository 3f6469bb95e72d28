// The peer liveness monitor of one spoke profile: a table of the peers it
// watches (direct peers and hubs) that combines the data plane's
// handshakes, traffic counters and BFD statistics with its own ICMP probe
// rounds into one verdict per peer.  Direct-path supervision feeds it and
// acts on its verdicts; hub selection and the diagnostic views read its
// Snapshot.  It also runs the profile's BFD sender and ICMP prober.
//
// Lifetime: the profile creates one Monitor and keeps it for its life;
// entries are never removed.  RunBFD and RunICMP run until their context
// ends; the Datapath is shared with the profile and only read through its
// interface.  One mutex guards the table and the parameters; it is never
// held while the data plane is read, a probe is sent or a ping runs.
// Callers that hold the profile's supervision mutex take it first.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/saturate.h"
#include "internal/base/mutex.h"
#include "internal/dataplane/datapath.h"
#include "internal/ping/ping.h"

namespace drovantis::monitor {

// Tuning, replaced as a whole by SetParams.  Times in seconds unless the
// name says ms.
struct Params {
  int64_t HSFreshS = 0;   // a handshake younger than this is fresh
  int64_t ProbeS = 0;     // ICMP round period; not positive: probe rules off
  int64_t ProbeK = 0;     // failed rounds before a direct peer is dead; echoes per round (at least 2)
  int64_t RxWindowS = 0;  // positive: traffic-counter rules on
  int64_t IdleTTLS = 0;   // a direct peer without received data longer is idle; not positive: off
  bool BFDEnabled = false;
  int64_t BFDIntervalMS = 0;
  int64_t BFDLoss = 0;  // missed intervals before BFD goes stale

  bool operator==(const Params&) const = default;
};

// The caller's view of one peer for Tick.
struct PeerInfo {
  bool Direct = false;   // meant to be reached directly
  bool Probing = false;  // supervision is trying a direct path to it
  std::string WGAddr;    // tunnel address, possibly with a /prefix
};

// One entry of a Snapshot.
struct State {
  uint64_t PrevRx = 0;
  uint64_t PrevTx = 0;
  int64_t LastData = 0;
  int ProbeFails = 0;
  int64_t LastProbeOK = 0;
  int64_t ProbeDeadUntil = 0;
  int64_t BFDRttNs = 0;
  int64_t BFDLastOK = 0;  // Unix seconds
  uint32_t BFDLoss = 0;
  bool BFDActive = false;  // only while BFD is on
  bool BFDStale = false;
  std::string Source;
};

// One verdict of Tick.
struct Liveness {
  bool Alive = false;
  bool HasHS = false;
  int64_t LastHandshake = 0;
  int64_t LastData = 0;
  int ProbeFails = 0;
  int64_t LastProbeOK = 0;
  int64_t ProbeDeadUntil = 0;
  bool IdleExpired = false;
  std::string Source;  // "bfd", "hs", "probe", "rx", "idle" or empty
  int64_t BFDRttNs = 0;
  int64_t BFDLastOK = 0;
  uint32_t BFDLoss = 0;
  bool BFDActive = false;
  bool BFDStale = false;
};

// What the verdict rows read of an entry and of the evaluation.
struct VerdictInput {
  bool BFDActive = false;
  bool BFDStale = false;
  bool HSFresh = false;
  bool Direct = false;
  bool Probing = false;
  int ProbeFails = 0;
  int64_t LastProbeOK = 0;
  int64_t ProbeDeadUntil = 0;
};

struct Verdict {
  bool Alive = false;
  std::string Source;
  int64_t ProbeDeadUntil = 0;  // the entry's value after the verdict
};

// decideVerdict applies the first row that holds: BFD active, BFD stale,
// probes off, inside the probe-dead window, relayed or on trial, a direct
// peer with a recent probe, without one, and a direct peer whose probes
// failed ProbeK rounds (dead for verifyS seconds from now).
Verdict decideVerdict(const VerdictInput& in, int64_t now, const Params& p, int64_t verifyS);

// Pinger runs one echo round (ping::Run's contract).
using Pinger =
    std::function<base::Result<ping::Result>(const std::string& iface, const std::string& addr, int count, int wait)>;
// NowNs gives the wall clock in Unix nanoseconds.
using NowNs = std::function<int64_t()>;

// What a Monitor uses besides its data plane; empty members take the
// system clock and ping::Run.
struct Deps {
  NowNs Now;
  Pinger Ping;
};

class Monitor {
 public:
  // dp may be null: Tick then judges nothing and the loops only wait.
  Monitor(std::shared_ptr<dataplane::Datapath> dp, std::string iface, std::string cluster, Deps deps = {});
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // SetParams replaces the tuning.  Switching BFD off also drops the stored
  // BFD verdicts, so that a stale "active" cannot outlive the switch.
  void SetParams(const Params& p);
  Params GetParams() const;

  // SyncPeer creates the entry when absent (direct, data seen now), then
  // sets its address.
  void SyncPeer(const std::string& key, const std::string& wgAddr);
  // SeedHub creates a zeroed entry when absent and marks it a hub.
  void SeedHub(const std::string& key);
  // The following change an existing entry only.
  void SetDirect(const std::string& key, bool direct);
  void ResetProbe(const std::string& key);
  void SetProbeDeadUntil(const std::string& key, int64_t until);
  void MarkData(const std::string& key, int64_t now);
  // LastData is 0 for a key without an entry.
  int64_t LastData(const std::string& key) const;

  std::map<std::string, State> Snapshot() const;

  // Tick judges the peers of infos at now (Unix seconds); hubEps holds the
  // known hubs' data-plane endpoints.  Peers of infos get entries.  Empty
  // without a data plane, without infos, or when handshakes cannot be read.
  std::map<std::string, Liveness> Tick(const base::ContextPtr& ctx, int64_t now,
                                       const std::map<std::string, PeerInfo>& infos,
                                       const std::set<std::string>& hubEps);

  // RunBFD sends one BFD probe to every entry per interval while BFD is on:
  // BFDRound after each BFDInterval.
  void RunBFD(const base::ContextPtr& ctx);
  base::Clock::duration BFDInterval() const;
  void BFDRound(const base::ContextPtr& ctx);
  // RunICMP pings every direct entry's address once per ProbeS and counts
  // failed rounds (ICMPRound after each ICMPInterval); Tick draws the
  // consequences.
  void RunICMP(const base::ContextPtr& ctx);
  base::Clock::duration ICMPInterval() const;
  void ICMPRound(const base::ContextPtr& ctx);

 private:
  struct peerState {
    std::string wgAddr;
    bool direct = false;
    bool isHub = false;
    bool probing = false;
    uint64_t prevRx = 0;
    uint64_t prevTx = 0;
    int64_t lastData = 0;
    int probeFails = 0;
    int64_t lastProbeOk = 0;
    int64_t probeDeadUntil = 0;
    int64_t bfdRttNs = 0;
    int64_t bfdLastOK = 0;
    uint32_t bfdLoss = 0;
    bool bfdActive = false;
    std::string source;
  };
  struct target {
    std::string pub;
    std::string addr;
    int cnt = 0;
  };
  struct Readings;

  int64_t nowS() const;
  Readings readDataplane(const base::ContextPtr& ctx, const Params& p);
  Liveness judge(peerState& e, const std::string& key, int64_t now, const Params& p, const Readings& r,
                 const std::set<std::string>& hubEps);
  std::vector<target> probeTargets() const;

  const std::shared_ptr<dataplane::Datapath> dp_;
  const std::string iface_;
  const std::string cluster_;
  const Deps deps_;

  mutable base::Mutex mu_;
  std::map<std::string, peerState> peers_ GUARDED_BY(mu_);
  Params params_ GUARDED_BY(mu_);
};

// verifyWindow is how long a direct peer declared dead by its probes stays
// dead: 15 s, or ProbeS × ProbeK × 2 when that is longer.
int64_t verifyWindow(const Params& p);
// bfdWindowNs is BFDIntervalMS (1000 below 1) × BFDLoss (3 below 1) in ns.
int64_t bfdWindowNs(const Params& p);

}  // namespace drovantis::monitor
