// Configuration changes, routing by longest prefix with relay through
// another peer, roaming and the read-outs the agent polls.
#include "internal/dataplane/userspace/spoke/session.h"
#include "internal/logx/logx.h"

namespace drovantis::dataplane {

namespace {

// The active hub: the first peer with an endpoint and a non-empty allowed
// network.
std::string activePeer(const std::vector<PeerSpec>& peers) {
  for (const auto& p : peers) {
    if (p.Endpoint.empty()) continue;
    for (const auto& a : p.AllowedIPs) {
      if (!a.empty()) return p.PublicKey;
    }
  }
  // UpdateConfig takes the empty result as no hub and then skips its hub-change reset.
  return "";
}

}  // namespace

void DPSession::applyPeersLocked(const std::vector<PeerSpec>& peers) {
  peers_ = peers;
  hubPeers_.clear();
  policies_.clear();
  for (const auto& p : peers) {
    if (!p.Direct) hubPeers_.insert(p.PublicKey);
    // A new object per peer, not an edit of the old one, so code still holding the earlier pointer
    // sees an unchanged policy.
    auto pol = std::make_shared<PeerPolicy>();
    pol->allowed = ParsePrefixes(p.AllowedIPs);
    pol->trustSrc = p.TrustSrc;
    policies_[p.PublicKey] = std::move(pol);
  }
}

void DPSession::deleteEntryLocked(const std::string& pub) {
  // Several indexes can name one peer, so the whole map is scanned. Erasing only from sess_ would
  // leave indexes that point to a vanished entry.
  for (auto it = byIndex_.begin(); it != byIndex_.end();) {
    if (it->second == pub) {
      it = byIndex_.erase(it);
    } else {
      ++it;
    }
  }
  sess_.erase(pub);
}

void DPSession::UpdateConfig(const InterfaceSpec& spec) {
  bool obfsChanged = false;
  {
    std::lock_guard lk(mu_);
    // Must be read before applyPeersLocked overwrites peers_.
    std::string oldHub = activePeer(peers_);
    std::string newHub = activePeer(spec.Peers);
    applyPeersLocked(spec.Peers);
    fallbackS_ = spec.FallbackS;
    rxStaleS_ = spec.RxStaleS;
    selfAddrs_ = std::make_shared<const std::vector<IpAddr>>(ParseSelfAddrs(spec.Address));
    std::unordered_set<std::string> keep;
    for (const auto& p : spec.Peers) {
      keep.insert(p.PublicKey);
      auto it = sess_.find(p.PublicKey);
      // Existing entries are updated in place and keep their keys; a peer without an entry gets
      // none here.
      if (it == sess_.end()) continue;
      it->second->SetAllowed(p.AllowedIPs);
      it->second->direct = p.Direct;
    }
    // Collected first, because deleteEntryLocked erases from sess_ and would invalidate the
    // iterator of a loop over it.
    std::vector<std::string> gone;
    for (const auto& [pub, e] : sess_) {
      if (keep.count(pub) == 0) gone.push_back(pub);
    }
    for (const auto& pub : gone) {
      logx::Infof("dp: пир {} удалён из сессии (block/дельтa)", ShortKey(pub));
      deleteEntryLocked(pub);
    }
    if (auto o = EngineObfuscation(spec.Obfusc)) {
      // Compared before the move below empties o. Going from no parameters to some does not count
      // as a change.
      obfsChanged = obfs_ && *obfs_ != *o;
      obfs_ = std::make_shared<const wg::ObfuscationParams>(std::move(*o));
    }
    if (!oldHub.empty() && !newHub.empty() && oldHub != newHub) {
      logx::Infof("dp: активный хаб сменился ({} → {}), сбрасываем ключи", ShortKey(oldHub), ShortKey(newHub));
      deleteEntryLocked(oldHub);
    }
  }
  // Key pairs made under the old message types would go on carrying them.
  if (obfsChanged) RekeyAll();
}

void DPSession::UpdatePeers(const std::vector<PeerSpec>& peers) {
  InterfaceSpec spec;
  spec.Peers = peers;
  UpdateConfig(spec);
}

std::shared_ptr<PeerKeys> PeerForDst(const PeerMap& sess, const IpAddr& dst) {
  std::shared_ptr<PeerKeys> best;
  // Starting below zero lets a match of zero bits, such as a default route, still win.
  int bestBits = -1;
  for (const auto& [pub, e] : sess) {
    int m = LongestMatch(e->allowedNets, dst);
    if (m > bestBits) {
      bestBits = m;
      best = e;
    }
  }
  return best;
}

std::shared_ptr<PeerKeys> PeerForDstRelay(const PeerMap& sess, std::span<const uint8_t> pkt, int64_t now,
                                          int64_t fallbackS, int64_t stale) {
  auto dst = PacketDst(pkt);
  if (!dst) return nullptr;
  auto r = PeerForDst(sess, *dst);
  // Only a direct peer can give way to a relay. Another match is returned without a liveness check
  // and perhaps without keys, which routeBatch tests for.
  if (!r || !r->direct) return r;
  if (r->HasKeys() && DirectPathAlive(*r, now, stale)) return r;
  // A keyless direct peer keeps its traffic until the fallback time has passed: with fallbackS 10
  // and keylessSince 100 it is still chosen at 109, and a relay is sought from 110. A fallbackS of
  // zero or less turns this off.
  if (!r->HasKeys() && (fallbackS <= 0 || r->keylessSince == 0 || now - r->keylessSince < fallbackS)) return r;
  std::shared_ptr<PeerKeys> relay;
  int bestBits = -1;
  for (const auto& [pub, e] : sess) {
    // A relay must have keys already. If no other keyed entry covers the destination the result is
    // null, and routeBatch leaves the packet without a route.
    if (e == r || !e->HasKeys()) continue;
    int m = LongestMatch(e->allowedNets, *dst);
    if (m > bestBits) {
      bestBits = m;
      relay = e;
    }
  }
  return relay;
}

bool DirectPathAlive(const PeerKeys& e, int64_t now, int64_t stale) {
  int64_t lastRx = e.lastRx.load(std::memory_order_relaxed);
  if (lastRx > 0 && now - lastRx < stale) return true;
  if (e.ts > 0 && now - e.ts < kHandshakeFreshS) return true;
  int64_t ok = e.bfdLastOKTs.load(std::memory_order_relaxed);
  // The BFD time is in nanoseconds while now and stale are in seconds. With now 100 and stale 5, a
  // reply at 96 s is 4e9 ns old and counts as alive; one at 95 s does not.
  return ok > 0 && now * 1'000'000'000 - ok < stale * 1'000'000'000;
}

std::shared_ptr<PeerKeys> DPSession::peerForDstRelayLocked(std::span<const uint8_t> pkt, int64_t now) const {
  return PeerForDstRelay(sess_, pkt, now, fallbackS_, staleLocked());
}

bool DPSession::directPathAliveLocked(const PeerKeys& e, int64_t now) const {
  return DirectPathAlive(e, now, staleLocked());
}

void DPSession::noteDataSrc(PeerKeys& e, const std::string& src) {
  if (src.empty()) return;
  // routeBatch copies ep under the same lock, so the string is not read while it is being
  // replaced.
  std::lock_guard lk(mu_);
  e.ep = src;
}

base::Status DPSession::SetPeerEndpoint(const std::string& pub, const std::string& endpoint) {
  std::lock_guard lk(mu_);
  auto it = sess_.find(pub);
  if (it != sess_.end()) it->second->forcedEp = endpoint;
  return base::Ok();
}

base::Status DPSession::SetPeerAllowed(const std::string& pub, const std::vector<std::string>& allowed) {
  std::lock_guard lk(mu_);
  auto it = sess_.find(pub);
  if (it == sess_.end()) return base::Ok();
  it->second->SetAllowed(allowed);
  it->second->direct = !allowed.empty();
  // An empty list withdraws the peer from direct use and marks it held down; a later non-empty
  // list undoes both.
  it->second->supDown = allowed.empty();
  return base::Ok();
}

bool DPSession::PeerDirectAlive(const std::string& pub) {
  std::lock_guard lk(mu_);
  auto it = sess_.find(pub);
  if (it == sess_.end()) return false;
  const PeerKeys& e = *it->second;
  // Stricter than DirectPathAlive alone: a recent handshake or BFD reply does not count without
  // keys.
  return e.direct && e.HasKeys() && directPathAliveLocked(e, nowSec());
}

HandshakesByPeer DPSession::Handshakes() {
  std::lock_guard lk(mu_);
  HandshakesByPeer out;
  for (const auto& [pub, e] : sess_) out[pub] = Handshake{e->ts};
  return out;
}

CountersByPeer DPSession::Counters() {
  std::lock_guard lk(mu_);
  CountersByPeer out;
  for (const auto& [pub, e] : sess_) {
    out[pub] = e->Counted();
  }
  return out;
}

}  // namespace drovantis::dataplane
