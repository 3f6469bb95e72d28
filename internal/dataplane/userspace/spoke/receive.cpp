// The inbound path of a spoke session: the readers of the main socket and
// of each hub socket, the hand-over to the receive task (or handling in the
// reader itself when that task is idle), and per datagram the dispatch by
// message type, the data step (decryption, liveness, roaming) and delivery
// to the device.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "internal/base/bytes.h"
#include "internal/base/gofmt.h"
#include "internal/dataplane/userspace/spoke/session.h"
#include "internal/logx/logx.h"

namespace drovantis::dataplane {

namespace {

constexpr int kUdpRetryMs = 50;
constexpr size_t kRecvBatch = 16;
constexpr int kMaintenanceEveryMs = 30'000;
constexpr int kHubReadDeadlineMs = 30'000;

}  // namespace

// ---- Main-socket reader.

void DPSession::mainSockReader() {
  nameThread("dp-udp");
  std::shared_ptr<UdpSocket> sock;
  {
    std::lock_guard lk(mu_);
    sock = udp_;
  }
  if (!sock) return;
  DatagramReader reader(kRecvBatch);
  std::vector<Inbound> batch;
  bool drained = true;
  while (true) {
    // Poll only once the socket ran dry; while datagrams keep coming the
    // batched reads alone tell.
    bool ready = !drained || WaitReadable(sock->fd(), wake_, -1);
    if (!run_.load(std::memory_order_acquire)) return;
    if (!ready) continue;
    size_t count = 0;
    uint64_t bytes = 0;
    int n = reader.Read(sock->fd(), "", batch, &count, &bytes);
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (!run_.load()) return;
      logx::Debugf("dp: udp read err={}", std::strerror(err));
      WaitReadable(wake_.fd(), wake_, kUdpRetryMs);
      drained = true;
      continue;
    }
    drained = !reader.Filled(n);
    if (n == 0) continue;
    if (logx::Enabled(logx::Level::kTrace)) {
      for (const auto& in : batch) logx::Tracef("dp: udp got {}", in.pkt.size());
    }
    m_.rxPackets->fetch_add(count, std::memory_order_relaxed);
    m_.rxBytes->fetch_add(bytes, std::memory_order_relaxed);
    dispatch(batch);
  }
}

// ---- Receive task.

void DPSession::maintenance(int64_t now) {
  std::lock_guard lk(mu_);
  for (auto& [pub, e] : sess_) PruneKeypairs(*e, now, byIndex_);
  dumpByIndexLocked(now);
}

void DPSession::recvTask() {
  nameThread("dp-recv");
  std::deque<Inbound> batch;
  int64_t iter = 0;
  int64_t lastMaint = 0;
  bool first = true;
  while (true) {
    ++iter;
    int64_t now = nowSec();
    if (first || now - lastMaint > 29) {
      logx::Tracef("dp: udploop alive iter={}", iter);
      maintenance(now);
      lastMaint = now;
      first = false;
    }
    if (!run_.load(std::memory_order_acquire)) return;
    if (!inbound_.PopAll(batch, std::chrono::milliseconds(kMaintenanceEveryMs))) return;
    if (batch.empty()) continue;
    std::lock_guard lk(procMu_);
    for (auto& in : batch) {
      if (!in.pkt.empty()) handleDatagram(in, plain_);
    }
    flushTunWrites();
    batch.clear();
  }
}

void DPSession::dispatch(std::vector<Inbound>& batch) {
  // With nothing queued and the receive task idle, the reader handles its
  // datagrams itself: one thread wake-up less per datagram on an idle
  // tunnel.  The processing lock keeps datagrams handled one at a time,
  // and a busy receive task still gets them in order through the queue.
  if (inbound_.Empty() && !inbound_.Closed() && procMu_.try_lock()) {
    std::lock_guard lk(procMu_, std::adopt_lock);
    if (inbound_.Empty()) {
      for (auto& in : batch) {
        if (!in.pkt.empty()) handleDatagram(in, plain_);
      }
      flushTunWrites();
      return;
    }
  }
  if (size_t dropped = inbound_.PushBatch(batch)) m_.dropped->fetch_add(dropped, std::memory_order_relaxed);
}

void DPSession::handleDatagram(Inbound& in, std::vector<uint8_t>& plain) {
  std::shared_ptr<const wg::ObfuscationParams> obfs;
  {
    std::lock_guard lk(mu_);
    obfs = obfs_;
  }
  auto u = Unwrap(obfs.get(), in.pkt);
  if (!u) {
    logx::Tracef("dp: udp deobf err={} len={}", u.error(), in.pkt.size());
    m_.dropped->fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (obfuscating(obfs)) logx::Tracef("dp: udp deobf typ={} len={}", u->type, u->msg.size());
  switch (u->kind) {
    case Incoming::kInitiation: handleIncomingInit(u->msg, in.src, obfs); break;
    case Incoming::kResponse: handleHandshakeResponse(u->msg, in.src, obfs); break;
    case Incoming::kOther: handleData(u->msg, in.src, obfs, plain); break;
  }
}

void DPSession::handleData(std::span<const uint8_t> msg, const std::string& src,
                           const std::shared_ptr<const wg::ObfuscationParams>& /*obfs*/, std::vector<uint8_t>& plain) {
  uint32_t idx = 0;
  if (msg.size() > 7) idx = base::LoadLE<uint32_t>(msg.data() + 4);
  std::shared_ptr<PeerKeys> e;
  KeypairListPtr kps;
  std::shared_ptr<const PeerPolicy> policy;
  std::shared_ptr<const std::vector<IpAddr>> self;
  bool epMatches = false;
  {
    std::lock_guard lk(mu_);
    auto bi = byIndex_.find(idx);
    std::string pub = bi == byIndex_.end() ? std::string() : bi->second;
    if (!pub.empty()) {
      auto it = sess_.find(pub);
      if (it != sess_.end()) e = it->second;
    }
    if (e) {
      kps = e->keypairs;
      epMatches = e->ep == src;
      auto pit = policies_.find(e->pub);
      if (pit != policies_.end()) policy = pit->second;
      self = selfAddrs_;
    }
    if (dpDebugIdx_) debugDataRecvLocked(src, msg.size(), idx, pub, kps ? kps->size() : 0);
    if (!e || kps->empty()) {
      if (dpDebugIdx_) {
        logx::Warnf("dp-dbg: drop без сессий: idx не резолвнулся в пира с ключами (pub={})", base::Quote(pub));
      }
      return;
    }
  }
  logx::Tracef("dp: udp data recv typ={} len={} peer={}", wg::MessageType(msg), msg.size(), ShortKey(e->pub));
  if (plain.size() < msg.size()) plain.resize(msg.size());
  std::shared_ptr<PeerKeypair> used;
  std::span<uint8_t> payload;
  base::Error lastErr;
  int64_t now = nowSec();
  for (const auto& kp : *kps) {
    if (KeysExpired(*kp, now, keyTimers_)) continue;
    auto r = wg::DecodeData(*kp->keys, msg, plain);
    if (r) {
      used = kp;
      payload = *r;
      break;
    }
    lastErr = r.error();
  }
  if (!used) {
    if (!RateLimited(e->lastDecodeWarn, now)) logx::Warnf("dp: decode err: {}", lastErr);
    if (dpDebugIdx_) {
      std::lock_guard lk(mu_);
      debugDecodeErrLocked(*e, msg);
    }
    m_.dropped->fetch_add(1, std::memory_order_relaxed);
    return;
  }
  AdvanceTo(e->active, now);
  AdvanceTo(e->lastRx, now);
  if (!epMatches) noteDataSrc(*e, src);
  AdvanceTo(used->lastUsed, now);
  used->rx.fetch_add(msg.size(), std::memory_order_relaxed);
  if (payload.empty()) return;
  if (auto rec = DecodeBFDMarker(payload)) {
    handleBFD(*e, used, payload, src);
    return;
  }
  deliverIp(*e, used, payload, src, policy, *self);
}

void DPSession::deliverIp(PeerKeys& e, const std::shared_ptr<PeerKeypair>& kp, std::span<uint8_t> pkt,
                          const std::string& src, const std::shared_ptr<const PeerPolicy>& policy,
                          const std::vector<IpAddr>& self) {
  if (!policy) return;
  if (!policy->trustSrc) {
    auto from = PacketSrc(pkt);
    if (!from || LongestMatch(policy->allowed, *from) < 0) return;
  }
  if (auto reply = IcmpEchoReplyIfSelf(pkt, self)) {
    std::string to = src;
    if (to.empty()) {
      std::lock_guard lk(mu_);
      to = e.ep;
    }
    std::shared_ptr<const wg::ObfuscationParams> obfs;
    {
      std::lock_guard lk(mu_);
      obfs = obfs_;
    }
    auto enc = wg::EncodeDataCopy(*kp->keys, *reply, size_t(TunnelMTU(obfs.get())));
    if (!enc) {
      logx::Debugf("dp: icmp reply encode: {}", enc.error());
      return;
    }
    if (auto st = sendPacket(to, *enc, wg::kTypeData); !st) {
      logx::Debugf("dp: icmp reply send: {}", st.error());
      return;
    }
    if (logx::Enabled(logx::Level::kTrace)) {
      auto dst = PacketDst(pkt);
      logx::Tracef("dp: icmp echo-reply peer={} dst={}", ShortKey(e.pub), dst ? dst->String() : "");
    }
    return;
  }
  // Held until the end of the receive batch, so the device can take
  // consecutive segments of one flow in one write.
  if (tunOutN_ == tunOut_.size()) tunOut_.emplace_back();
  tunOut_[tunOutN_++].assign(pkt.begin(), pkt.end());
}

void DPSession::flushTunWrites() {
  if (tunOutN_ == 0) return;
  std::vector<std::span<const uint8_t>> pkts;
  pkts.reserve(tunOutN_);
  for (size_t i = 0; i < tunOutN_; ++i) pkts.emplace_back(tunOut_[i]);
  auto w = tun_->WritePackets(pkts);
  if (logx::Enabled(logx::Level::kTrace)) {
    for (const auto& p : pkts) {
      logx::Tracef("dp: tun write n={} err={}", w ? p.size() : 0, w ? std::string("<nil>") : w.error().Message());
    }
  }
  tunOutN_ = 0;
}

// ---- Per-hub reader.

void DPSession::hubSockReader(std::shared_ptr<HubSock> hs) {
  nameThread("dp-hubrd");
  DatagramReader reader(kRecvBatch);
  std::vector<Inbound> batch;
  int64_t lastNoted = 0;
  bool drained = true;
  while (true) {
    bool ready = !hs->stop.load() && (!drained || WaitReadable(hs->sock->fd(), hs->wake, kHubReadDeadlineMs));
    int n = 0;
    int err = 0;
    size_t count = 0;
    uint64_t bytes = 0;
    if (ready) {
      n = reader.Read(hs->sock->fd(), hs->pub, batch, &count, &bytes);
      if (n < 0) err = errno;
    }
    if (!run_.load(std::memory_order_acquire)) break;
    drained = !reader.Filled(n);
    if (n > 0) {
      int64_t now = nowSec();
      // The silence test works in whole seconds, so one update a second is
      // as good as one per datagram and keeps the lock off the fast path.
      if (now != lastNoted) {
        std::lock_guard lk(mu_);
        auto it = hubSocks_.find(hs->pub);
        if (run_.load() && it != hubSocks_.end() && it->second == hs) hubSockLastRx_[hs->pub] = now;
        lastNoted = now;
      }
      dispatch(batch);
      continue;
    }
    if (hs->stop.load()) {
      logx::Debugf("dp: hub sock read pub={} err={}", ShortKey(hs->pub), "use of closed network connection");
      break;
    }
    if (n == 0 || err == EINTR) continue;  // the read deadline passed: read on
    logx::Debugf("dp: hub sock read pub={} err={}", ShortKey(hs->pub), std::strerror(err));
    break;
  }
  hs->done.store(true);
}

}  // namespace drovantis::dataplane
