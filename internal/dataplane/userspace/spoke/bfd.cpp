// BFD probes and their replies inside the tunnel, and the path
// measurements they give.
#include <cstring>

#include "internal/base/gofmt.h"
#include "internal/dataplane/userspace/spoke/session.h"
#include "internal/logx/logx.h"

namespace drovantis::dataplane {

// Measures the path to a peer by sending timestamped probes as encrypted data messages and timing
// the replies. SendBFDProbe takes the newest key pair, the endpoint and the next sequence number
// under mu_, then encrypts and sends with the lock released; a peer without session, keys or
// endpoint is skipped and still gives Ok. On receipt, afterOpen hands the decrypted record to
// handleBFD, which answers a probe or stores a reply's results in PeerKeys atomics, from which
// BFDStats takes its snapshot.
base::Status DPSession::SendBFDProbe(const std::string& pub) {
  std::shared_ptr<PeerKeypair> kp;
  std::string ep;
  uint64_t seq = 0;
  {
    std::lock_guard lk(mu_);
    auto it = sess_.find(pub);
    if (it == sess_.end()) {
      logx::Tracef("dp: bfd probe skip peer={}: нет сессии", ShortKey(pub));
      return base::Ok();
    }
    PeerKeys& e = *it->second;
    if (!e.HasKeys() || e.ep.empty()) {
      logx::Tracef("dp: bfd probe skip peer={}: keys={} ep={}", ShortKey(pub), e.keypairs->size(), base::Quote(e.ep));
      return base::Ok();
    }
    kp = e.keypairs->front();
    ep = e.ep;
    // fetch_add returns the old value: a counter at 5 sends 6 and stays at 6, so BFDStats reports
    // the last number used. A probe that then fails to encode or send has still used up its
    // number.
    seq = static_cast<uint64_t>(e.bfdSeq.fetch_add(1) + 1);
  }
  auto rec = EncodeBFDMarker(kBFDProbe, seq, nowNs(), 0);
  auto msg = wg::EncodeDataCopy(*kp->keys, rec);
  if (!msg) return base::Fail(base::Wrapf(msg.error(), "dp: bfd probe encode: "));
  if (auto st = sendPacketPub(pub, ep, *msg, wg::kTypeData); !st) {
    logx::Debugf("dp: bfd probe send peer={} ep={}: {}", ShortKey(pub), ep, st.error());
    return st;
  }
  logx::Tracef("dp: bfd probe sent peer={} seq={} ep={}", ShortKey(pub), seq, ep);
  return base::Ok();
}

void DPSession::handleBFD(PeerKeys& e, const std::shared_ptr<PeerKeypair>& kp, std::span<const uint8_t> raw,
                          const std::string& src) {
  auto rec = DecodeBFDMarker(raw);
  if (!rec) return;
  int64_t nowN = nowNs();
  AdvanceTo(e.lastRx, nowN / 1'000'000'000);
  if (rec->type == kBFDProbe) {
    auto reply = EncodeBFDMarker(kBFDReply, rec->seq, rec->senderNs, nowN);
    auto msg = wg::EncodeDataCopy(*kp->keys, reply);
    if (!msg) {
      logx::Debugf("dp: bfd reply encode: {}", msg.error());
      return;
    }
    std::string to = src;
    if (to.empty()) {
      std::lock_guard lk(mu_);
      to = e.ep;
    }
    if (auto st = sendPacket(to, *msg, wg::kTypeData); !st) {
      logx::Debugf("dp: bfd reply send: {}", st.error());
      return;
    }
    logx::Tracef("dp: bfd probe reply peer={} seq={} ep={}", ShortKey(e.pub), rec->seq, to);
    return;
  }
  // The reply echoes our own send time, so both ends of the subtraction come from this host's
  // clock: sent at 5,000,000 and back at 17,000,000 gives 12,000,000 ns. If the clock stepped back
  // in between, the negative value is not stored, yet the reply still counts as a sign of life.
  int64_t rtt = nowN - rec->senderNs;
  if (nowN >= rec->senderNs) e.bfdRTTNs.store(rtt);
  e.bfdLastOKTs.store(nowN);
  e.bfdLoss.store(0);
  logx::Tracef("dp: bfd reply peer={} seq={} rtt={}ns", ShortKey(e.pub), rec->seq, rtt);
}

BFDStatsByPeer DPSession::BFDStats() {
  std::lock_guard lk(mu_);
  BFDStatsByPeer out;
  for (const auto& [pub, e] : sess_) {
    out[pub] = BFDPeerStats{e->bfdRTTNs.load(), e->bfdLastOKTs.load(), static_cast<uint32_t>(e->bfdLoss.load()),
                            static_cast<uint64_t>(e->bfdSeq.load())};
  }
  return out;
}

}  // namespace drovantis::dataplane
