// The outbound path of a spoke session.  The TUN task runs its stages over
// batches of up to 64 packets, one function each:
//   readBatch   takes the packets waiting on the device;
//   routeBatch  picks each packet's peer, key pair, endpoint and socket
//               under one lock (a hub socket still to be made is made after);
//   sealBatch   encrypts each routed packet, obfuscates it when configured
//               and resolves its endpoint;
//   noteSent    records activity and byte counts;
//   sendBatch   hands the datagrams to their sockets, runs of one size to
//               one destination as one segmented send;
//   releaseBatch lets go of the routes.
// Every other message (handshakes, keepalives, probes, echo replies) leaves
// through sendPacketPub or sendRawPub.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/dataplane/userspace/spoke/session.h"
#include "internal/logx/logx.h"

namespace drovantis::dataplane {

namespace {

constexpr int kTunRetryMs = 20;

// The datagrams from k on that can leave as one segmented send: same
// destination, same size (the last may be shorter), at most 64 of them.
size_t sameSizeRun(const std::vector<const Endpoint*>& eps, const std::vector<std::span<const uint8_t>>& d, size_t k) {
  size_t seg = d[k].size();
  size_t total = 0;
  size_t r = k;
  while (r < d.size() && r - k < 64 && *eps[r] == *eps[k] && d[r].size() <= seg && total + d[r].size() <= 65000) {
    total += d[r].size();
    ++r;
    if (d[r - 1].size() < seg) break;
  }
  return r - k;
}

}  // namespace

void DPSession::tunTask(base::ContextPtr ctx) {
  nameThread("dp-tun");
  OutBatch b;
  b.slots.resize(kTunBatch);
  int64_t iter = 0;
  int64_t lastAlive = 0;
  int64_t lastErrWarn = 0;
  while (true) {
    ++iter;
    int64_t now = nowSec();
    if (now - lastAlive > 29) {
      logx::Tracef("dp: tunloop alive iter={}", iter);
      lastAlive = now;
    }
    if (!run_.load(std::memory_order_acquire)) return;
    bool failed = false;
    b.got = readBatch(ctx, b, now, &lastErrWarn, &failed);
    if (b.got == 0) {
      // Sleep until the device has a packet (or the session stops) rather
      // than on a timer, so an idle tunnel adds no latency.
      if (failed) {
        WaitReadable(wake_.fd(), wake_, kTunRetryMs);
      } else {
        WaitReadable(tun_->PollFd(), wake_, 1000);
      }
      continue;
    }
    routeBatch(b, now);
    sealBatch(b);
    noteSent(b, now);
    sendBatch(b, now);
    releaseBatch(b);
  }
}

size_t DPSession::readBatch(const base::ContextPtr& ctx, OutBatch& b, int64_t now, int64_t* lastErrWarn,
                            bool* failed) {
  size_t got = 0;
  while (got < b.slots.size()) {
    auto n = tun_->ReadPacket(ctx, b.slots[got].in);
    if (!n) {
      if (now - *lastErrWarn >= kWarnEveryS) {
        logx::Warnf("dp: tun read err={}", n.error());
        *lastErrWarn = now;
      }
      *failed = true;
      break;
    }
    if (*n == 0) break;
    b.slots[got++].n = *n;
  }
  return got;
}

void DPSession::routeBatch(OutBatch& b, int64_t now) {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    for (size_t i = 0; i < b.got; ++i) {
      OutSlot& sl = b.slots[i];
      sl.r = Route{};
      auto peer = peerForDstRelayLocked(std::span<const uint8_t>(sl.in.data(), sl.n), now);
      if (!peer || !peer->HasKeys()) continue;
      AdvanceTo(peer->lastTx, now);
      wake = wakeSchedulerForLocked(*peer, now) || wake;
      if (KeysExpired(*peer->keypairs->front(), now, keyTimers_)) continue;
      sl.r.peer = std::move(peer);
      sl.r.kp = sl.r.peer->keypairs->front();
      sl.r.ep = sl.r.peer->ep;
      sl.r.obfs = obfs_;
      sl.r.sock = routeSockLocked(sl.r.peer->pub, &sl.r.viaMain);
    }
  }
  for (size_t i = 0; i < b.got; ++i) {
    Route& r = b.slots[i].r;
    if (r.peer && !r.sock) hubSockOrMain(r.peer->pub, &r.sock, &r.viaMain);
  }
  if (wake) kick_.Poke();
}

void DPSession::sealBatch(OutBatch& b) {
  b.sent.clear();
  for (size_t i = 0; i < b.got; ++i) {
    OutSlot& sl = b.slots[i];
    std::span<const uint8_t> pkt(sl.in.data(), sl.n);
    logx::Tracef("dp: tun read {}", sl.n);
    m_.txPackets->fetch_add(1, std::memory_order_relaxed);
    m_.txBytes->fetch_add(sl.n, std::memory_order_relaxed);
    if (!sl.r.peer || !sl.r.sock) continue;
    bool obf = obfuscating(sl.r.obfs);
    size_t pad = obf ? wg::PaddingFor(*sl.r.obfs, wg::kTypeData) : 0;
    size_t need = pad + wg::EncodedSize(pkt.size());
    if (obf) need = std::max(need, wg::ObfuscatedMaxSize(*sl.r.obfs, wg::EncodedSize(pkt.size()), wg::kTypeData));
    if (sl.out.size() < need) sl.out.resize(need);
    auto mlen = wg::EncodeData(*sl.r.kp->keys, pkt, std::span<uint8_t>(sl.out.data() + pad, sl.out.size() - pad),
                               size_t(TunnelMTU(sl.r.obfs.get())));
    if (!mlen) continue;
    sl.mlen = *mlen;
    if (obf) {
      size_t dlen = wg::ObfuscatePacket(*sl.r.obfs, std::span<const uint8_t>(sl.out.data() + pad, *mlen),
                                        wg::kTypeData, sl.out);
      sl.dgram = std::span<const uint8_t>(sl.out.data(), dlen);
    } else {
      sl.dgram = std::span<const uint8_t>(sl.out.data(), *mlen);
    }
    auto addr = resolve_->Resolve(sl.r.ep);
    if (!addr) continue;
    sl.ep = *addr;
    if (sl.r.viaMain) logx::Tracef("dp: raw send ep={} len={}", sl.r.ep, sl.dgram.size());
    b.sent.push_back(&sl);
  }
}

// Counted before the send, so that whoever sees the datagram arrive also
// sees it in the counters.
void DPSession::noteSent(OutBatch& b, int64_t now) {
  for (OutSlot* sl : b.sent) {
    AdvanceTo(sl->r.peer->active, now);
    AdvanceTo(sl->r.kp->lastUsed, now);
    sl->r.kp->tx.fetch_add(sl->mlen, std::memory_order_relaxed);
  }
}

void DPSession::sendBatch(OutBatch& b, int64_t now) {
  for (size_t i = 0; i < b.sent.size();) {
    size_t j = i;
    b.eps.clear();
    b.dgrams.clear();
    while (j < b.sent.size() && b.sent[j]->r.sock == b.sent[i]->r.sock) {
      b.eps.push_back(&b.sent[j]->ep);
      b.dgrams.push_back(b.sent[j]->dgram);
      ++j;
    }
    const UdpSocket& sock = *b.sent[i]->r.sock;
    size_t ok = 0;
    for (size_t k = 0; k < b.dgrams.size();) {
      size_t run = sameSizeRun(b.eps, b.dgrams, k);
      if (run >= 2 && sock.Segments()) {
        b.gso.clear();
        for (size_t r = k; r < k + run; ++r) b.gso.insert(b.gso.end(), b.dgrams[r].begin(), b.dgrams[r].end());
        if (sock.SendSegmented(*b.eps[k], b.gso, uint16_t(b.dgrams[k].size()))) {
          ok += run;
          k += run;
          continue;
        }
      }
      if (run < 1) run = 1;
      ok += sock.SendBatch(std::span(b.eps).subspan(k, run), std::span(b.dgrams).subspan(k, run));
      k += run;
    }
    if (ok < b.dgrams.size() && b.sent[i]->r.viaMain && !RateLimited(lastRawErrWarn_, now)) {
      logx::Warnf("dp: raw err={}", std::strerror(errno));
    }
    i = j;
  }
}

// The routes hold key pairs and sockets alive; they go with the batch.
void DPSession::releaseBatch(OutBatch& b) {
  for (size_t i = 0; i < b.got; ++i) b.slots[i].r = Route{};
}
// The packet path wakes the scheduler, instead of leaving the peer to its
// next round, when data goes out to a peer that stopped answering or on
// keys that are due for renewal or past use: at most once per fast round
// per peer, since the scheduler then keeps the peer in fast rounds.
bool DPSession::wakeSchedulerForLocked(PeerKeys& e, int64_t now) {
  if (now - e.kickedAt < kWaitAnswerFastS) return false;
  PeerTimes t = TimesOf(e);
  const PeerKeypair& kp = *e.keypairs->front();
  bool silent = RxStale(t, now, staleLocked()) || RxStarved(t, now, staleLocked());
  bool old = kp.ours && now - kp.created >= keyTimers_.rekeyAfterS && !e.hs;
  if (!silent && !old) return false;
  e.kickedAt = now;
  return true;
}

// ---- Sending.

base::Status DPSession::sendVia(const UdpSocket& sock, bool viaMain, const std::string& ep,
                                std::span<const uint8_t> b) {
  if (viaMain) logx::Tracef("dp: raw send ep={} len={}", ep, b.size());
  auto addr = resolve_->Resolve(ep);
  if (!addr) return base::Fail(base::Wrapf(addr.error(), "udp resolve {}: ", ep));
  auto st = sock.SendTo(*addr, b);
  if (!viaMain) return st;
  if (!st) {
    if (!RateLimited(lastRawErrWarn_, nowSec())) logx::Warnf("dp: raw err={}", st.error());
    return st;
  }
  logx::Tracef("dp: raw ok n={}", b.size());
  return st;
}

base::Status DPSession::sendOn(const std::shared_ptr<UdpSocket>& sock, bool viaMain,
                               const std::shared_ptr<const wg::ObfuscationParams>& obfs, const std::string& ep,
                               std::span<const uint8_t> msg, uint32_t kind, std::vector<uint8_t>* scratch) {
  if (!sock) return base::Failf("dp: session closed");
  if (!obfuscating(obfs) || kind == 0) return sendVia(*sock, viaMain, ep, msg);
  std::vector<uint8_t> local;
  std::vector<uint8_t>& buf = scratch ? *scratch : local;
  size_t max = wg::ObfuscatedMaxSize(*obfs, msg.size(), kind);
  if (buf.size() < max) buf.resize(max);
  size_t n = wg::ObfuscatePacket(*obfs, msg, kind, buf);
  return sendVia(*sock, viaMain, ep, std::span<const uint8_t>(buf.data(), n));
}

base::Status DPSession::sendPacketPub(const std::string& pub, const std::string& ep, std::span<const uint8_t> msg,
                                      uint32_t kind) {
  std::shared_ptr<UdpSocket> sock;
  std::shared_ptr<const wg::ObfuscationParams> obfs;
  bool viaMain = true;
  {
    std::lock_guard lk(mu_);
    obfs = obfs_;
    sock = routeSockLocked(pub, &viaMain);
  }
  if (!sock && run_.load()) hubSockOrMain(pub, &sock, &viaMain);
  return sendOn(sock, viaMain, obfs, ep, msg, kind, nullptr);
}

base::Status DPSession::sendRawPub(const std::string& pub, const std::string& ep, std::span<const uint8_t> msg) {
  std::shared_ptr<UdpSocket> sock;
  bool viaMain = true;
  {
    std::lock_guard lk(mu_);
    sock = routeSockLocked(pub, &viaMain);
  }
  if (!sock && run_.load()) hubSockOrMain(pub, &sock, &viaMain);
  return sendOn(sock, viaMain, nullptr, ep, msg, 0, nullptr);
}

base::Status DPSession::sendPacket(const std::string& ep, std::span<const uint8_t> msg, uint32_t kind) {
  return sendPacketPub("", ep, msg, kind);
}

}  // namespace drovantis::dataplane
