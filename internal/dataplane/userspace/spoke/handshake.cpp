// Handshake scheduling: the scheduler, the per-peer decision, the
// responder and the initiator's completion.
#include <algorithm>

#include "internal/dataplane/userspace/spoke/session.h"
#include "internal/logx/logx.h"

namespace drovantis::dataplane {

namespace {

// Sets up and renews transport keys with the configured peers, as initiator and as responder.
// HandshakeAndKeepalive walks a copy of peers_ and calls ensureHandshake, which decides whether to
// initiate, sends the initiation and leaves its state in the peer's hs; handleHandshakeResponse
// later matches the answer to that state and installs the keys. handleIncomingInit serves the
// other direction and installs keys as it answers. Both publish a new pair through AddKeypair and
// byIndexSetLocked. mu_ guards sess_, byIndex_ and peers_, and is released before anything is
// sent.
constexpr auto kFastRound = std::chrono::seconds(2);
constexpr auto kSlowRound = std::chrono::seconds(25);

}  // namespace

void DPSession::HandshakeAndKeepalive(const base::ContextPtr& ctx) {
  while (true) {
    std::vector<PeerSpec> peers;
    {
      std::lock_guard lk(mu_);
      if (!run_.load()) return;
      // The round works on a copy because ensureHandshake takes mu_ itself and sends packets. A
      // change to peers_ is seen in the next round.
      peers = peers_;
    }
    bool fast = false;
    for (const auto& p : peers) {
      if (p.Endpoint.empty() && p.EndpointCandidates.empty()) continue;
      if (peerNeedsFastRetry(p.PublicKey)) fast = true;
      ensureHandshake(p);
    }
    // One peer in need of a fast retry puts the whole round on the 2-second pace; otherwise the
    // next round comes after 25 seconds. KickHandshakes pokes the same kick_ to start one sooner.
    kick_.Wait(*ctx, fast ? base::Clock::duration(kFastRound) : base::Clock::duration(kSlowRound));
    if (ctx->Done()) return;
  }
}

void DPSession::KickHandshakes() { kick_.Poke(); }

void DPSession::RekeyAll() {
  {
    std::lock_guard lk(mu_);
    for (auto& [pub, e] : sess_) {
      // A peer without keys keeps its pending initiation and endpoint, so an answer already on its
      // way can still complete.
      if (!e->HasKeys()) continue;
      logx::Debugf("dp: rekey-all сброс ключей peer={}", ShortKey(pub));
      DropKeypairs(*e, byIndex_);
      e->hs.reset();
      // With the endpoint empty, the next ensureHandshake starts again from the first candidate
      // rather than from an address learned earlier. Until then SendBFDProbe skips the peer.
      e->ep.clear();
    }
    byIndex_.clear();
  }
  KickHandshakes();
}

bool DPSession::peerNeedsFastRetry(const std::string& pub) {
  std::lock_guard lk(mu_);
  auto it = sess_.find(pub);
  std::optional<PeerTimes> t;
  if (it != sess_.end()) t = TimesOf(*it->second);
  return NeedsFastRetry(t, nowSec(), staleLocked());
}

// Looks at pending initiations as well, because their index enters byIndex_ only once the response
// arrives; two peers sharing one would make that response ambiguous. It takes mu_, so
// buildHandshake and Respond, which call back into it, must run with the lock released.
bool DPSession::indexInUse(uint32_t idx) {
  std::lock_guard lk(mu_);
  if (byIndex_.count(idx) != 0) return true;
  for (const auto& [pub, e] : sess_) {
    if (e->hs && e->hs->SenderIndex == idx) return true;
  }
  return false;
}

base::Result<DPSession::BuiltInit> DPSession::buildHandshake(
    const std::string& peerPub, const std::shared_ptr<const wg::ObfuscationParams>& obfs) {
  auto raw = DecodeBase64(peerPub);
  if (!raw) return base::Fail(raw.error());
  // The copy below writes into a fixed-size key, so a longer decoded value would run past its end
  // and a shorter one would leave zero bytes in it.
  if (raw->size() != 32) return base::Failf("dp: ключ пира не 32 байта (len={})", raw->size());
  wg::Key peer{};
  std::copy(raw->begin(), raw->end(), peer.begin());
  auto ss = wg::X25519(priv_, peer);
  if (!ss) return base::Fail(ss.error());
  uint32_t t1 = obfuscating(obfs) ? obfs->H1 : wg::kTypeInitiation;
  uint32_t t2 = obfuscating(obfs) ? obfs->H2 : wg::kTypeResponse;
  BuiltInit b{wg::NewHandshake(priv_, pub_, peer, peer, *ss, t1, t2), {}};
  auto init = b.hs.CreateInitiation([this](uint32_t i) { return indexInUse(i); });
  if (!init) return base::Fail(init.error());
  b.msg = wg::EncodeInit(*init);
  // The MACs cover the encoded bytes, so this comes last; a later change to b.msg would make the
  // peer reject it.
  if (auto st = wg::SetInitMacs(b.msg, peer); !st) return base::Fail(st.error());
  return b;
}

// Works in separate locked steps: decide, store the new handshake, choose the target. The lock is
// dropped in between, so each step looks the peer up again and must cope with a session that
// handleIncomingInit has made meanwhile.
void DPSession::ensureHandshake(const PeerSpec& spec) {
  const std::string& pub = spec.PublicKey;
  if (pub.size() < 12) {
    logx::Warnf("dp: ensureHandshake: короткий pubkey пира (len={}), пропуск", pub.size());
    return;
  }
  int64_t now = nowSec();
  HandshakeDecision d;
  bool alive = false;
  bool hadKeys = false;
  bool unanswered = false;
  std::shared_ptr<const wg::ObfuscationParams> obfs;
  {
    std::lock_guard lk(mu_);
    int64_t stale = staleLocked();
    // One snapshot serves both the message types and the junk below, so a configuration change
    // midway cannot mix two sets of parameters in one attempt.
    obfs = obfs_;
    auto it = sess_.find(pub);
    std::optional<HandshakeView> view;
    if (it != sess_.end()) {
      const PeerKeys& e = *it->second;
      view = HandshakeView{TimesOf(e), e.supDown, e.hs.has_value(), e.initiated, e.keylessSince, !e.forcedEp.empty()};
      if (e.HasKeys()) {
        const PeerKeypair& newest = *e.keypairs->front();
        view->ownKeys = newest.ours;
        view->ownKeysAt = newest.created;
      }
      view->lastTx = e.lastTx.load(std::memory_order_relaxed);
      view->rekeyAfterS = keyTimers_.rekeyAfterS;
      alive = AliveForInitiation(view->times, now, stale);
      hadKeys = e.HasKeys();
    }
    d = DecideHandshake(view, now, stale);
    unanswered = view && view->hsPresent;
    // A new initiation overwrites hs, after which the answer to the old one matches nothing. The
    // spacing gives that answer time to arrive, even when kicks start rounds in quick succession.
    if ((d.kind == HandshakeDecision::kInitiate || d.kind == HandshakeDecision::kRekey) && it != sess_.end() &&
        it->second->hs && nowNs() - it->second->hsAtNs < kInitSpacingNs) {
      return;
    }
    switch (d.kind) {
      case HandshakeDecision::kHeldDown:
      case HandshakeDecision::kFresh:
      case HandshakeDecision::kGrace:
        return;
      // This case and kRekey dereference the session iterator, so DecideHandshake may return them
      // only for a peer that has a session.
      case HandshakeDecision::kAwaitAnswer: {
        PeerKeys& e = *it->second;
        if (!RateLimited(e.lastWaitWarn, now)) {
          PeerTimes t = view->times;
          logx::Warnf(
              "dp: ждём ответа на rekey pub={} {}s (проб был {}, кандидатов {}, keyless={}, rx_stale={}, "
              "rx_never={})",
              ShortKey(pub), d.waitLeft, d.waited, e.cands.size(), !t.hasKeys, RxStale(t, now, stale),
              RxStarved(t, now, stale));
        }
        return;
      }
      case HandshakeDecision::kRekey: {
        PeerKeys& e = *it->second;
        logx::Debugf("dp: rekey pub={} (сессия старше {}s, старые ключи оставляем)", ShortKey(pub),
                     now - std::max(e.ts, e.active.load()));
        m_.rekeys->fetch_add(1, std::memory_order_relaxed);
        // Only the pending handshake goes. The key pairs stay in place and carry traffic until the
        // new ones are added.
        e.hs.reset();
        e.initiated = now;
        break;
      }
      case HandshakeDecision::kInitiate:
        break;
    }
  }
  logx::Debugf("dp: ensureHandshake pub={} ep={} keys={}", ShortKey(pub), spec.Endpoint, hadKeys);
  auto built = buildHandshake(pub, obfs);
  if (!built) {
    logx::Warnf("dp: build init pub={}: {}", ShortKey(pub), built.error());
    return;
  }
  std::vector<std::string> cands = OrderCandsClassify(inLocal_, spec);
  if (cands.empty()) return;
  // The last initiation got no answer: the peer's name may have moved.
  if (unanswered) {
    for (const auto& c : cands) resolve_->Renew(c);
  }
  {
    std::lock_guard lk(mu_);
    auto it = sess_.find(pub);
    if (it != sess_.end()) {
      PeerKeys& e = *it->second;
      // Stored before the message is sent, so that even an immediate response finds its handshake
      // by sender index.
      e.hs = built->hs;
      e.hsAtNs = nowNs();
      e.cands = cands;
      e.SetAllowed(spec.AllowedIPs);
      e.direct = spec.Direct;
      // An endpoint already set stays, since it may be the address the peer was last heard from;
      // the candidates only fill a gap.
      if (e.ep.empty()) e.ep = cands.front();
      if (!e.HasKeys()) e.keylessSince = d.keylessTime;
    } else {
      auto e = std::make_shared<PeerKeys>();
      e->pub = pub;
      e->hs = built->hs;
      e->hsAtNs = nowNs();
      e->ep = cands.front();
      e->cands = cands;
      e->SetAllowed(spec.AllowedIPs);
      e->direct = spec.Direct;
      e->keylessSince = d.keylessTime;
      sess_[pub] = std::move(e);
    }
  }
  if (obfuscating(obfs)) {
    for (const auto& junk : wg::EmitJunk(*obfs)) {
      // A failed junk packet is only logged; the initiation still goes out after it.
      if (auto st = sendRawPub(pub, cands.front(), junk); !st) logx::Warnf("dp: junk err={}", st.error());
    }
  }
  std::string target;
  std::shared_ptr<PeerKeys> entry;
  {
    std::lock_guard lk(mu_);
    auto it = sess_.find(pub);
    size_t unused = 0;
    if (it != sess_.end()) entry = it->second;
    target = ChooseTarget(entry != nullptr, entry ? entry->forcedEp : "", alive, entry ? entry->ep : "", cands,
                          entry ? &entry->candIdx : &unused);
  }
  if (target.empty()) return;
  if (auto st = sendPacketPub(pub, target, built->msg, wg::kTypeInitiation); !st) {
    // Shares lastWaitWarn with the warning about an awaited answer, so the two are rate-limited
    // together. Holding entry as a shared pointer keeps the stamp valid after the unlock.
    if (!entry || !RateLimited(entry->lastWaitWarn, now)) {
      logx::Warnf("dp: handshake send failed pub={} ep={} err={}", ShortKey(pub), target, st.error());
    }
  }
}

// Needs mu_ held. The last writer wins, so the check for another owner has to come before the
// assignment, which erases the trace of it.
void DPSession::byIndexSetLocked(uint32_t idx, const std::string& pub, const char* reason) {
  if (dpDebugIdx_) {
    auto it = byIndex_.find(idx);
    if (it != byIndex_.end() && it->second != pub) {
      logx::Warnf("dp-dbg: byIndex[{}] ПЕРЕТЁРТ peer {} → {} ({})", idx, ShortKey(it->second), ShortKey(pub), reason);
    } else {
      logx::Infof("dp-dbg: byIndex[{}]={}{} ({})", idx, ShortKey(pub), it != byIndex_.end() ? " новый" : "", reason);
    }
  }
  byIndex_[idx] = pub;
}

void DPSession::handleIncomingInit(std::span<const uint8_t> msg, const std::string& src,
                                   const std::shared_ptr<const wg::ObfuscationParams>& obfs) {
  auto answer = InitiationAnswer::Consume(msg, priv_, pub_, obfs.get(), "dp");
  if (!answer) return;
  const std::string& peerPub = answer->PeerPub();
  int64_t now = nowSec();
  std::optional<PeerSpec> spec;
  std::optional<std::vector<uint8_t>> resend;
  {
    std::lock_guard lk(mu_);
    for (const auto& p : peers_) {
      if (p.PublicKey == peerPub) {
        spec = p;
        break;
      }
    }
    // A valid initiation from a key that is not in peers_ gets no answer and leaves no state.
    if (!spec) return;
    auto it = sess_.find(peerPub);
    if (it != sess_.end()) {
      PeerKeys& e = *it->second;
      // The same initiator index within the window means that our response was probably lost.
      // Sending the stored one again keeps both sides on the same keys, where a new answer would
      // derive another pair.
      if (e.HasKeys() && e.lastInitIndex == answer->InitiatorIndex() && now - e.ts < kRetransmitWindowS) {
        resend = e.lastResp;
      }
    }
    // A captured initiation replayed later carries an old timestamp: only
    // a newer one than the last accepted may take the peer's traffic.
    auto ts = initTs_.find(peerPub);
    // A retransmission carries the timestamp already on record, and equal is not newer, so without
    // the resend exception it would be dropped here.
    if (!resend && ts != initTs_.end() && !(ts->second < answer->Timestamp())) {
      logx::Debugf("dp: init replay pub={} dropped", ShortKey(peerPub));
      return;
    }
  }
  if (resend) {
    if (!resend->empty()) (void)sendPacketPub(peerPub, src, *resend, wg::kTypeResponse);
    return;
  }
  auto made = answer->Respond([this](uint32_t i) { return indexInUse(i); });
  if (!made) return;
  auto keys = made->keys;
  {
    std::lock_guard lk(mu_);
    // The lock was released while the response was computed, so the session may have stopped
    // since; nothing is recorded then.
    if (!run_.load()) return;
    // Recorded only once Respond has succeeded, so a failed attempt does not block the same
    // initiation from being tried again.
    initTs_[peerPub] = answer->Timestamp();
    auto it = sess_.find(peerPub);
    std::shared_ptr<PeerKeys> e;
    if (it != sess_.end()) {
      e = it->second;
    } else {
      e = std::make_shared<PeerKeys>();
      e->pub = peerPub;
      // Routing needs the peer's networks at once (it may only ever
      // initiate), and a hub must not be taken for a direct peer.
      e->SetAllowed(spec->AllowedIPs);
      sess_[peerPub] = e;
    }
    e->direct = spec->Direct;
    e->ep = src;
    // Our own initiation in flight stays: when both sides initiate at once,
    // each must still take the answer to its own, or both end with keys
    // the other side never derived.
    e->lastInitIndex = answer->InitiatorIndex();
    e->lastResp = made->msg;
    e->ts = now;
    AddKeypair(*e, keys, now, byIndex_);
    // The index is in place before the response leaves, so the peer's first data message on the
    // new keys already resolves.
    byIndexSetLocked(keys->SenderIndex(), peerPub, "incoming-init(responder)");
  }
  (void)sendPacketPub(peerPub, src, made->msg, wg::kTypeResponse);
  logx::Infof("dp: P2P handshake OK responder peer={}...", ShortKey(peerPub));
  m_.handshakes->fetch_add(1, std::memory_order_relaxed);
}

void DPSession::handleHandshakeResponse(std::span<const uint8_t> msg, const std::string& src,
                                        const std::shared_ptr<const wg::ObfuscationParams>& obfs) {
  auto resp = wg::ParseResponse(msg);
  if (!resp) {
    logx::Debugf("dp: ParseResponse err: {}", resp.error());
    return;
  }
  // mac1 is keyed with the receiver's public key, so this cheap test discards messages not made
  // for us before the lock and the costly key computation.
  if (!wg::VerifyMac1(msg, pub_)) return;
  std::shared_ptr<PeerKeypair> confirm;
  std::string pub, ep;
  {
    std::lock_guard lk(mu_);
    std::shared_ptr<PeerKeys> e;
    // The index of a pending initiation is not in byIndex_ yet, hence the scan. The loop's pub
    // hides the outer one, which is filled in further down for the send.
    for (auto& [pub, cand] : sess_) {
      if (cand->hs && cand->hs->SenderIndex == resp->ReceiverIndex) {
        e = cand;
        break;
      }
    }
    if (!e) return;
    // Work on a copy: a forged response must not spoil the handshake the
    // genuine answer still needs.
    wg::NoiseHandshake hs = *e->hs;
    if (auto st = hs.ConsumeResponse(*resp); !st) {
      logx::Warnf("dp: ConsumeResponse err: {}", st.error());
      return;
    }
    auto keys = wg::DeriveTransportKeys(hs.ChainingKey(), true, hs.SenderIndex, resp->SenderIndex);
    wg::SetDataType(*keys, obfuscating(obfs) ? obfs->H4 : wg::kTypeData);
    // With the pending state gone, a duplicate of this response matches no session and is dropped.
    e->hs.reset();
    e->initiated = 0;
    e->ts = nowSec();
    if (!src.empty()) e->ep = src;
    AddKeypair(*e, keys, e->ts, byIndex_, true);
    byIndexSetLocked(keys->SenderIndex(), e->pub, "handshake-response(initiator)");
    logx::Infof("dp: handshake OK (keys set) peer={} ep={}", ShortKey(e->pub), e->ep);
    // Taken under the lock, while the pair just added is still at the front; the shared pointer
    // keeps it usable for the send even if the list changes.
    confirm = e->keypairs->front();
    pub = e->pub;
    ep = e->ep;
  }
  m_.handshakes->fetch_add(1, std::memory_order_relaxed);
  // A responder may hold its traffic until it receives on the new keys;
  // an empty data message confirms them at once instead of with our next
  // packet, whenever that comes.
  auto keepalive = wg::EncodeDataCopy(*confirm->keys, {});
  if (!keepalive) return;
  if (auto st = sendPacketPub(pub, ep, *keepalive, wg::kTypeData); !st) {
    logx::Debugf("dp: confirm keepalive pub={}: {}", ShortKey(pub), st.error());
    return;
  }
  confirm->tx.fetch_add(keepalive->size(), std::memory_order_relaxed);
}

}  // namespace drovantis::dataplane
