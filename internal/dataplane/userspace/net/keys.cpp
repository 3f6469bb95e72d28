/*
 * Keeps a peer's list of key pairs in step with the shared map from sender index to peer. Adding,
 * pruning and dropping each build a new list and swap it in, rather than editing the one readers
 * may hold. A pair leaving the list first has its byte counts added to the retired totals, which
 * Counted then sums with the live pairs.
 */
#include "internal/dataplane/userspace/net/keys.h"

namespace drovantis::dataplane {

bool KeysExpired(const PeerKeypair& kp, int64_t now, const KeyTimers& t) {
  // The limit itself counts as expired: with a limit of 180, a pair made at 1000 is refused from
  // 1180 on.
  return kp.ours && now - kp.created >= t.rejectAfterS;
}

// ---- Key pairs.

namespace {

void retire(PeerKeys& e, const PeerKeypair& kp) {
  e.retiredRx += kp.rx.load(std::memory_order_relaxed);
  e.retiredTx += kp.tx.load(std::memory_order_relaxed);
}

}  // namespace

dataplane::Counters PeerKeys::Counted() const {
  dataplane::Counters c{retiredRx, retiredTx};
  for (const auto& kp : *keypairs) {
    c.Rx += kp->rx.load(std::memory_order_relaxed);
    c.Tx += kp->tx.load(std::memory_order_relaxed);
  }
  return c;
}

void AddKeypair(PeerKeys& e, std::shared_ptr<wg::TransportKeys> keys, int64_t now,
                std::unordered_map<uint32_t, std::string>& byIndex, bool ours) {
  auto kp = std::make_shared<PeerKeypair>(std::move(keys), now, ours);
  auto next = std::make_shared<KeypairList>();
  next->reserve(e.keypairs->size() + 1);
  bool replaced = false;
  for (const auto& old : *e.keypairs) {
    // A pair with the same sender index is replaced where it stands, so one index never names two
    // pairs through this call.
    if (!replaced && old->senderIndex == kp->senderIndex) {
      retire(e, *old);
      next->push_back(kp);
      replaced = true;
    } else {
      next->push_back(old);
    }
  }
  if (!replaced) next->insert(next->begin(), kp);
  e.keypairs = std::move(next);
  byIndex[kp->senderIndex] = e.pub;
  e.keylessSince = 0;
  PruneKeypairs(e, now, byIndex);
}

void PruneKeypairs(PeerKeys& e, int64_t now, std::unordered_map<uint32_t, std::string>& byIndex) {
  const KeypairList& cur = *e.keypairs;
  if (cur.size() < 2) return;
  auto next = std::make_shared<KeypairList>();
  for (size_t i = 0; i < cur.size(); ++i) {
    const auto& kp = cur[i];
    // The first pair stays however idle it is; another last used at 1000 stays at 1179 and goes at
    // 1180.
    if (i == 0 || now - kp->lastUsed.load(std::memory_order_relaxed) < kKeypairIdleS) {
      next->push_back(kp);
      continue;
    }
    retire(e, *kp);
    auto it = byIndex.find(kp->senderIndex);
    // The index may by now point at another peer, whose entry must survive.
    if (it != byIndex.end() && it->second == e.pub) byIndex.erase(it);
  }
  if (next->size() != cur.size()) e.keypairs = std::move(next);
}

void DropKeypairs(PeerKeys& e, std::unordered_map<uint32_t, std::string>& byIndex) {
  for (const auto& kp : *e.keypairs) {
    retire(e, *kp);
    auto it = byIndex.find(kp->senderIndex);
    if (it != byIndex.end() && it->second == e.pub) byIndex.erase(it);
  }
  e.keypairs = std::make_shared<const KeypairList>();
}

}  // namespace drovantis::dataplane
