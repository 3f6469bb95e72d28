/*
 * Keeps the record of a profile's direct peers and the copy of its hubs that supervision works
 * from. Configuration data comes in through syncDirectSup and seedHubPeersLocked; monitorTickOnce
 * and queries such as directDisabled read it back. That state is guarded by supMu, which is not
 * recursive, so code already holding it goes through the Locked helpers. The Monitor is created on
 * first need and handed out as a shared pointer, so a tick can go on using it after releasing
 * supMu.
 */
#include "internal/agent/direct/supervision.h"

#include <algorithm>
#include <string_view>

#include "internal/endpoint/endpoint.h"
#include "internal/logx/logx.h"

namespace drovantis::agent {
namespace {

// The view points into key, so key must outlive it; a key shorter than 12 characters is given
// whole.
std::string_view short12(const std::string& key) { return std::string_view(key).substr(0, 12); }

// The suffix stays on the result, because setAllowed later hands the string over unchanged as the
// peer's allowed IP.
std::string slash32(const dataplane::PeerSpec& peer) {
  for (const auto& a : peer.AllowedIPs) {
    if (a.ends_with("/32")) return a;
  }
  return "";
}

// candidatesOf: the endpoint, then the candidates, first of each kept.
std::vector<std::string> candidatesOf(const dataplane::PeerSpec& peer) {
  std::vector<std::string> raw;
  if (!peer.Endpoint.empty()) raw.push_back(peer.Endpoint);
  for (const auto& c : peer.EndpointCandidates) {
    // With endpoint A and candidates B, A the list becomes A, B before SortCands puts it in its
    // final order.
    if (std::find(raw.begin(), raw.end(), c) == raw.end()) raw.push_back(c);
  }
  return endpoint::SortCands(raw);
}

// takeCandidatesLocked: a changed list restarts at its first candidate; a
// relayed peer is pointed at it and retried at once.
void takeCandidatesLocked(SpokeProfile& p, const base::ContextPtr& ctx, directSupPeer& sp,
                          std::vector<std::string> cands, int64_t now) {
  // An unchanged list must leave idx and retryAt alone, or each configuration pass would restart
  // the rotation and cut the back-off short. cands must not be empty, since cands[0] is read
  // below; syncDirectSup skips empty lists.
  if (cands == sp.cands) return;
  sp.cands = std::move(cands);
  sp.idx = 0;
  // A direct peer keeps its present endpoint; the new list matters to it from the next rotation or
  // retry.
  if (sp.direct) return;
  if (auto st = p.dp ? p.dp->SetPeerEndpoint(ctx, sp.pub, sp.cands[0]) : base::Ok(); st) {
    logx::Infof("sup[{}]: кандидаты изменились, endpoint {} → {} (relay-пир)", p.cluster, short12(sp.pub), sp.cands[0]);
  } else {
    logx::Warnf("sup[{}]: syncDirectSup endpoint {} → {}: {}", p.cluster, short12(sp.pub), sp.cands[0], st.error());
  }
  // Set even when the endpoint call failed: supDecide then answers supRetry at the next tick, and
  // retry sets the endpoint again.
  sp.retryAt = now;
}

// Clearing first drops endpoints of hubs that are gone. The copy lets supervision read hub data
// under supMu alone.
void copyHubsLocked(SpokeProfile& p) REQUIRES(p.supMu) {
  p.supHubEps.clear();
  for (const auto& h : p.knownHubs) {
    if (!h.DataplaneEp.empty()) p.supHubEps.insert(h.DataplaneEp);
  }
  p.supMasterHub = p.masterHub;
  p.supActiveHub = p.hubActive;
}

// Presence of the key is what counts; the stored value is not compared with any clock here.
bool heldLocked(const SpokeProfile& p, const std::string& pub) REQUIRES(p.supMu) {
  return p.peerHeldUntil.contains(pub);
}

// A peer unknown to supervision counts as not relayed.
bool relayedLocked(const SpokeProfile& p, const std::string& pub) REQUIRES(p.supMu) {
  auto it = p.directSup.find(pub);
  return it != p.directSup.end() && !it->second.direct;
}

}  // namespace

monitor::Params monitorParams(const supParams& t) {
  monitor::Params m;
  m.HSFreshS = t.p2pHSFreshS;
  m.ProbeS = t.p2pProbeS;
  m.ProbeK = t.p2pProbeK;
  m.RxWindowS = t.p2pRxWindowS;
  m.IdleTTLS = t.p2pIdleTtlS;
  m.BFDEnabled = t.bfdEnabled;
  m.BFDIntervalMS = t.bfdIntervalMS;
  m.BFDLoss = t.bfdLoss;
  return m;
}

// supTick builds this and monitorParams from one supParams value, so the rules and the Monitor use
// the same probeK within a tick.
supTuning supTuningOf(const supParams& t) {
  supTuning s;
  s.p2pProbeS = t.p2pProbeS;
  s.p2pProbeK = t.p2pProbeK;
  s.p2pRetryS = t.p2pRetryS;
  s.p2pPulseS = t.p2pPulseS;
  s.p2pBackoffMaxS = t.p2pBackoffMaxS;
  s.p2pIdleTtlS = t.p2pIdleTtlS;
  s.bfdEnabled = t.bfdEnabled;
  return s;
}

// Parameters are set here at creation only; supTick and monitorTickOnce refresh them before each
// Monitor tick.
std::shared_ptr<monitor::Monitor> ensureMonLocked(SpokeProfile& p) {
  if (!p.mon) {
    p.mon = std::make_shared<monitor::Monitor>(p.dp, p.iface, p.cluster);
    p.mon->SetParams(monitorParams(params(p)));
  }
  return p.mon;
}

std::shared_ptr<monitor::Monitor> supMon(SpokeProfile& p) {
  base::MutexLock lk(p.supMu);
  return ensureMonLocked(p);
}

// Holds supMu for the whole pass, including the endpoint calls. Peers missing from the list are
// not removed from directSup here.
void syncDirectSup(SpokeProfile& p, const base::ContextPtr& ctx, const std::vector<dataplane::PeerSpec>& peers,
                   int64_t now) {
  base::MutexLock lk(p.supMu);
  auto mon = ensureMonLocked(p);
  for (const auto& peer : peers) {
    if (!peer.Direct) continue;
    std::string addr = slash32(peer);
    if (addr.empty()) continue;
    auto cands = candidatesOf(peer);
    if (cands.empty()) continue;
    // Must come before addr is moved into the record below.
    mon->SyncPeer(peer.PublicKey, addr);
    auto it = p.directSup.find(peer.PublicKey);
    if (it == p.directSup.end()) {
      directSupPeer sp;
      sp.pub = peer.PublicKey;
      sp.wgAddr = std::move(addr);
      sp.cands = std::move(cands);
      p.directSup.emplace(peer.PublicKey, std::move(sp));
      continue;
    }
    takeCandidatesLocked(p, ctx, it->second, std::move(cands), now);
    // Only the record changes here; setAllowed uses the new address the next time it switches the
    // path on.
    it->second.wgAddr = std::move(addr);
  }
}

void seedHubPeersLocked(SpokeProfile& p, const std::vector<dataplane::PeerSpec>& peers) {
  auto mon = ensureMonLocked(p);
  for (const auto& peer : peers) {
    // A peer not marked Direct is taken as a hub. Entries are keyed by public key, so one without
    // a key is skipped.
    if (!peer.Direct && !peer.PublicKey.empty()) mon->SeedHub(peer.PublicKey);
  }
  copyHubsLocked(p);
}

void noteHubs(SpokeProfile& p) {
  base::MutexLock lk(p.supMu);
  copyHubsLocked(p);
}

// backoffN stays as it is, so a forced retry that fails still waits the grown delay. Direct peers
// are passed over because supDecide reads retryAt only for relayed ones.
void supForceProbe(SpokeProfile& p, int64_t now) {
  base::MutexLock lk(p.supMu);
  for (auto& [_, sp] : p.directSup) {
    if (!sp.direct) sp.retryAt = now;
  }
}

bool supRelayed(SpokeProfile& p, const std::string& pub) {
  base::MutexLock lk(p.supMu);
  return relayedLocked(p, pub);
}

// Both checks run under one lock, so the answer describes a single moment.
bool directDisabled(SpokeProfile& p, const std::string& pub) {
  base::MutexLock lk(p.supMu);
  return relayedLocked(p, pub) || heldLocked(p, pub);
}

std::map<std::string, monitor::PeerInfo> supervisionInfos(SpokeProfile& p) {
  base::MutexLock lk(p.supMu);
  std::map<std::string, monitor::PeerInfo> infos;
  for (const auto& [key, sp] : p.directSup) infos[key] = {sp.direct, sp.probing, sp.wgAddr};
  // try_emplace leaves an existing entry alone, so a key that is also in directSup keeps its real
  // flags.
  for (const auto& [key, _] : p.hubSup) infos.try_emplace(key);
  return infos;
}

std::unordered_map<std::string, std::string> hubNames(SpokeProfile& p) {
  base::MutexLock lk(p.supMu);
  return p.hubSup;
}

// Without a Monitor the data times stay empty, and the period is 10 s unless BFD or a trial
// shortens it.
int64_t supPeriodOf(SpokeProfile& p, int64_t now) {
  const supTuning t = supTuningOf(params(p));
  base::MutexLock lk(p.supMu);
  bool anyProbing = false;
  std::vector<int64_t> lastData;
  for (const auto& [key, sp] : p.directSup) {
    anyProbing |= sp.probing;
    if (p.mon) lastData.push_back(p.mon->LastData(key));
  }
  return supPeriodS(t, anyProbing, lastData, now);
}

// Unlike supTick, this passes hubs to the Monitor too and drops the verdicts, so no path changes.
void monitorTickOnce(SpokeProfile& p, const base::ContextPtr& ctx, int64_t now) {
  auto infos = supervisionInfos(p);
  std::shared_ptr<monitor::Monitor> mon;
  std::set<std::string> hubEps;
  {
    base::MutexLock lk(p.supMu);
    mon = ensureMonLocked(p);
    hubEps = p.supHubEps;
  }
  // supervisionInfos has already released supMu, and Tick below runs without it, so other users of
  // the profile need not wait for the tick.
  if (infos.empty()) return;
  mon->SetParams(monitorParams(params(p)));
  mon->Tick(ctx, now, infos, hubEps);
}

}  // namespace drovantis::agent
