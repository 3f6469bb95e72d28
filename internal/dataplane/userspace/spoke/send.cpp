// The outbound path of a spoke session.  The TUN task runs its stages over
// batches of up to 64 packets, one function each:
//   TunBatcher  takes the packets waiting on the device, each into its
//               slot behind room for the header and padding, and ends a
//               batch where the flows' lane changes;
//   routeBatch  picks each packet's peer, and once per peer of the batch
//               its key pair, socket and resolved endpoint, under one lock
//               (a hub socket still to be made is made after);
// then hands the batch to its flows' outbound lane, where a worker seals it
// in place (OutBatch::Seal) and, in the order the lane's batches were read,
//   noteSent    records activity and byte counts, and
//   OutBatch::Send hands the datagrams to their sockets, runs of one size
//               to one destination as one segmented send.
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

}  // namespace

void DPSession::tunTask(base::ContextPtr ctx) {
  nameThread("dp-tun");
  JobRing<SealJob> ring(jobWindow(), [this] {
    auto j = std::make_unique<SealJob>();
    j->s = this;
    j->lane = &outLanes_->At(0);
    return j;
  });
  TunBatcher reader;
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
    if (!run_.load(std::memory_order_acquire)) break;
    // Sleep until the device has a packet (or the session stops) rather
    // than on a timer, so an idle tunnel adds no latency and no wake-ups;
    // a read that just found the device empty is not repeated before the
    // poll.  A quiet device gives the ring's buffers back.
    if (reader.Drained()) {
      if (WaitReadable(tun_->PollFd(), wake_, ring.IdleWaitMs())) {
        reader.Readable();
      } else if (run_.load(std::memory_order_acquire) && ring.Used()) {
        (void)ring.Trim();
      }
      continue;
    }
    SealJob& j = ring.Next();
    std::optional<base::Error> err;
    j.b.got = reader.Fill(*tun_, ctx, *outLanes_, j.b, &err);
    if (err && now - lastErrWarn >= kWarnEveryS) {
      logx::Warnf("dp: tun read err={}", *err);
      lastErrWarn = now;
    }
    if (j.b.got == 0) {
      if (err) WaitReadable(wake_.fd(), wake_, kTunRetryMs);
      continue;
    }
    routeBatch(j.b, now);
    j.now = now;
    j.lane = &outLanes_->At(reader.Lane());
    j.lane->Submit(&j, j.b.got == 1);
    ring.Submitted(j);
  }
  // The jobs live on this task's stack.
  outLanes_->Drain();
}

void DPSession::routeBatch(OutBatch& b, int64_t now) {
  bool wake = false;
  b.routes.clear();
  {
    std::lock_guard lk(mu_);
    const PeerKeys* last = nullptr;
    int lastRoute = -1;
    for (size_t i = 0; i < b.got; ++i) {
      OutSlot& sl = b.slots[i];
      logx::Tracef("dp: tun read {}", sl.n);
      auto peer = peerForDstRelayLocked(sl.Packet(), now);
      if (!peer || !peer->HasKeys()) continue;
      if (peer.get() == last) {
        sl.route = lastRoute;
        continue;
      }
      AdvanceTo(peer->lastTx, now);
      wake = wakeSchedulerForLocked(*peer, now) || wake;
      if (KeysExpired(*peer->keypairs->front(), now, keyTimers_)) continue;
      const PeerKeys* key = peer.get();
      size_t before = b.routes.size();
      OutRoute r;
      r.peer = peer;
      int idx = b.RouteFor(key, std::move(r));
      if (b.routes.size() != before) {
        OutRoute& nr = b.routes.back();
        nr.kp = peer->keypairs->front();
        nr.obfs = obfs_;
        nr.sock = routeSockLocked(peer->pub, &nr.viaMain);
      }
      sl.route = idx;
      last = key;
      lastRoute = idx;
    }
  }
  m_.txPackets->fetch_add(b.got, std::memory_order_relaxed);
  uint64_t bytes = 0;
  for (size_t i = 0; i < b.got; ++i) bytes += b.slots[i].n;
  m_.txBytes->fetch_add(bytes, std::memory_order_relaxed);
  // Resolved here, once per peer of the batch, so that sealing and sending
  // see a ready socket address.
  for (OutRoute& r : b.routes) {
    if (!r.sock) hubSockOrMain(r.peer->pub, &r.sock, &r.viaMain);
    if (!r.sock) continue;
    std::string ep;
    {
      std::lock_guard lk(mu_);
      ep = r.peer->ep;
    }
    auto addr = resolve_->Resolve(ep);
    if (!addr) continue;
    r.addr = *addr;
    r.ready = true;
    if (r.viaMain) logx::Tracef("dp: raw send ep={}", ep);
  }
  if (wake) kick_.Poke();
}

// Counted before the send, so that whoever sees the datagram arrive also
// sees it in the counters.
void DPSession::noteSent(OutBatch& b, int64_t now) {
  for (OutRoute& r : b.routes) {
    if (r.sealed == 0) continue;
    AdvanceTo(r.peer->active, now);
    AdvanceTo(r.kp->lastUsed, now);
    r.kp->tx.fetch_add(r.sealedBytes, std::memory_order_relaxed);
  }
}

void DPSession::finishOut(SealJob& j) {
  noteSent(j.b, j.now);
  size_t refused = j.b.Send();
  if (refused > 0 && !RateLimited(lastRawErrWarn_, j.now)) {
    bool viaMain = false;
    for (const OutRoute& r : j.b.routes) viaMain = viaMain || r.viaMain;
    if (viaMain) logx::Warnf("dp: raw err={}", std::strerror(errno));
  }
  j.b.Release();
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
