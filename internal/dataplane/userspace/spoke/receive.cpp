// The inbound path of a spoke session: the readers of the main socket and
// of each hub socket hand their batches to the inbound lane, where a worker
// takes each datagram apart and opens the data messages in place
// (openJob), and, in the order the batches were read, finishIn answers
// handshakes, does the data step (liveness, roaming, BFD, echo replies)
// and writes the batch's packets to the device in one call.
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
  OpenRing ring = openRing();
  bool drained = true;
  while (true) {
    // Poll only once the socket ran dry; while datagrams keep coming the
    // batched reads alone tell.  A quiet socket gives its buffers back.
    bool ready = !drained || WaitReadable(sock->fd(), wake_, ring.IdleWaitMs());
    if (!run_.load(std::memory_order_acquire)) break;
    if (!ready) {
      if (ring.Used() && ring.Trim()) reader.Shrink();
      continue;
    }
    size_t count = 0;
    uint64_t bytes = 0;
    OpenJob& j = ring.Next();
    int n = reader.Read(sock->fd(), "", j.rbuf, j.in, &count, &bytes);
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (!run_.load()) break;
      logx::Debugf("dp: udp read err={}", std::strerror(err));
      WaitReadable(wake_.fd(), wake_, kUdpRetryMs);
      drained = true;
      continue;
    }
    drained = !reader.Filled(n);
    if (n == 0) continue;
    if (logx::Enabled(logx::Level::kTrace)) {
      for (const auto& in : j.in) logx::Tracef("dp: udp got {}", in.pkt.size());
    }
    m_.rxPackets->fetch_add(count, std::memory_order_relaxed);
    m_.rxBytes->fetch_add(bytes, std::memory_order_relaxed);
    dispatch(ring, j);
  }
  ring.Drain();
}

// ---- Maintenance.

void DPSession::maintenance(int64_t now) {
  std::lock_guard lk(mu_);
  for (auto& [pub, e] : sess_) PruneKeypairs(*e, now, byIndex_);
  dumpByIndexLocked(now);
}

// ---- The inbound lane.

DPSession::OpenRing DPSession::openRing() {
  return OpenRing(jobWindow(), [this] {
    auto j = std::make_unique<OpenJob>();
    j->s = this;
    j->lane = inLane_.get();
    return j;
  });
}

// Hands j, just read into from ring.Next(), to the inbound lane; a job
// left empty, or finished already, stays the ring's next.
void DPSession::dispatch(OpenRing& ring, OpenJob& j) {
  if (j.in.empty()) return;
  {
    std::lock_guard lk(mu_);
    j.obfs = obfs_;
  }
  inLane_->Submit(&j, j.in.size() == 1);
  ring.Submitted(j);
}

// A worker's part: deobfuscate every datagram and open every data message
// whose key pair is known by now.  Lookups that fail here are tried again
// in order (a handshake earlier in the lane may be what makes the keys).
void DPSession::openJob(OpenJob& j) {
  j.out.resize(j.in.size());
  j.seen.known = false;
  j.seen.e = nullptr;
  j.seen.kps = nullptr;
  for (size_t i = 0; i < j.in.size(); ++i) {
    OpenedMsg& m = j.out[i];
    m = OpenedMsg{};
    Inbound& in = j.in[i];
    if (in.pkt.empty()) {
      m.dropped = true;
      continue;
    }
    auto u = Unwrap(j.obfs.get(), in.pkt);
    if (!u) {
      logx::Tracef("dp: udp deobf err={} len={}", u.error(), in.pkt.size());
      m_.dropped->fetch_add(1, std::memory_order_relaxed);
      m.dropped = true;
      continue;
    }
    if (obfuscating(j.obfs)) logx::Tracef("dp: udp deobf typ={} len={}", u->type, u->msg.size());
    m.msg = u->msg;
    m.kind = u->kind;
    if (m.kind == Incoming::kOther) openData(m, in.src, false, &j.seen);
  }
}

// Finds the message's peer and opens it in place with the first key pair
// that takes it.  With last, this is the final try and its failure counts.
// With seen, a lookup of the same index earlier in the batch is used again.
void DPSession::openData(OpenedMsg& m, const std::string& src, bool last, OpenJob::Seen* seen) {
  uint32_t idx = m.msg.size() > 7 ? base::LoadLE<uint32_t>(m.msg.data() + 4) : 0;
  KeypairListPtr kps;
  std::string pub;
  if (seen && seen->known && seen->idx == idx) {
    m.e = seen->e;
    kps = seen->kps;
  } else {
    std::lock_guard lk(mu_);
    m.e = nullptr;
    auto bi = byIndex_.find(idx);
    if (bi != byIndex_.end()) {
      pub = bi->second;
      auto it = sess_.find(pub);
      if (it != sess_.end()) m.e = it->second;
    }
    if (m.e) kps = m.e->keypairs;
    if (last && dpDebugIdx_) debugDataRecvLocked(src, m.msg.size(), idx, pub, kps ? kps->size() : 0);
    if (seen) {
      seen->known = true;
      seen->idx = idx;
      seen->e = m.e;
      seen->kps = kps;
    }
  }
  if (!m.e || kps->empty()) {
    m.e = nullptr;
    if (last && dpDebugIdx_) {
      logx::Warnf("dp-dbg: drop без сессий: idx не резолвнулся в пира с ключами (pub={})", base::Quote(pub));
    }
    return;
  }
  int64_t now = nowSec();
  for (const auto& kp : *kps) {
    if (KeysExpired(*kp, now, keyTimers_)) continue;
    // Opened in place: the payload lands where the ciphertext was.
    auto r = wg::OpenData(*kp->keys, m.msg);
    if (r) {
      m.kp = kp;
      m.payload = *r;
      return;
    }
    m.err = r.error();
    // A failed authentication zeroes the output: the message is gone.
    if (m.err.Is(base::ErrorKind::kSpoilt)) break;
  }
}

void DPSession::finishIn(OpenJob& j) {
  j.tunPkts.clear();
  j.seen.policyFor = nullptr;
  j.seen.epFor = nullptr;
  for (size_t i = 0; i < j.in.size(); ++i) {
    OpenedMsg& m = j.out[i];
    if (m.dropped) continue;
    switch (m.kind) {
      case Incoming::kInitiation: handleIncomingInit(m.msg, j.in[i].src, j.obfs); break;
      case Incoming::kResponse: handleHandshakeResponse(m.msg, j.in[i].src, j.obfs); break;
      case Incoming::kOther: afterOpen(j, m, j.in[i].src); break;
    }
  }
  if (!j.tunPkts.empty()) {
    auto w = tun_->WritePackets(j.tunPkts);
    if (logx::Enabled(logx::Level::kTrace)) {
      for (const auto& p : j.tunPkts) {
        logx::Tracef("dp: tun write n={} err={}", w ? p.size() : 0, w ? std::string("<nil>") : w.error().Message());
      }
    }
  }
  j.tunPkts.clear();
  // j.rbuf and j.in stay with the job: the reader reads its next batch
  // into them.
  j.obfs = nullptr;
  j.seen = OpenJob::Seen{};
  for (auto& m : j.out) m = OpenedMsg{};
}

void DPSession::afterOpen(OpenJob& j, OpenedMsg& m, const std::string& src) {
  // Not opened by the worker: the keys may have come with a handshake
  // handled since, unless the ciphertext is already spoilt.
  if (!m.kp && !m.err.Is(base::ErrorKind::kSpoilt)) openData(m, src, true, nullptr);
  if (!m.e) return;
  PeerKeys& e = *m.e;
  int64_t now = nowSec();
  if (!m.kp) {
    if (!RateLimited(e.lastDecodeWarn, now)) logx::Warnf("dp: decode err: {}", m.err);
    if (dpDebugIdx_) {
      std::lock_guard lk(mu_);
      debugDecodeErrLocked(e, m.msg);
    }
    m_.dropped->fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (logx::Enabled(logx::Level::kTrace)) {
    logx::Tracef("dp: udp data recv typ={} len={} peer={}", wg::MessageType(m.msg), m.msg.size(), ShortKey(e.pub));
  }
  // A match holds for the rest of the batch: the endpoint changes only in
  // this step, or by configuration, which the next batch then sees.
  bool epMatches = j.seen.epFor == &e && j.seen.epSrc == src;
  if (!epMatches) {
    std::lock_guard lk(mu_);
    epMatches = e.ep == src;
  }
  if (epMatches) {
    j.seen.epFor = &e;
    j.seen.epSrc = src;
  }
  AdvanceTo(e.active, now);
  AdvanceTo(e.lastRx, now);
  if (!epMatches) noteDataSrc(e, src);
  AdvanceTo(m.kp->lastUsed, now);
  m.kp->rx.fetch_add(m.msg.size(), std::memory_order_relaxed);
  if (m.payload.empty()) return;
  if (auto rec = DecodeBFDMarker(m.payload)) {
    handleBFD(e, m.kp, m.payload, src);
    return;
  }
  deliverIp(j, e, m.kp, m.payload, src);
}

void DPSession::deliverIp(OpenJob& j, PeerKeys& e, const std::shared_ptr<PeerKeypair>& kp, std::span<uint8_t> pkt,
                          const std::string& src) {
  if (j.seen.policyFor != &e) {
    std::lock_guard lk(mu_);
    auto pit = policies_.find(e.pub);
    j.seen.policy = pit != policies_.end() ? pit->second : nullptr;
    j.seen.self = selfAddrs_;
    j.seen.policyFor = &e;
  }
  const std::shared_ptr<const PeerPolicy>& policy = j.seen.policy;
  const std::shared_ptr<const std::vector<IpAddr>>& self = j.seen.self;
  if (!policy) return;
  if (!policy->trustSrc) {
    auto from = PacketSrc(pkt);
    if (!from || LongestMatch(policy->allowed, *from) < 0) return;
  }
  if (auto reply = IcmpEchoReplyIfSelf(pkt, *self)) {
    std::string to = src;
    if (to.empty()) {
      std::lock_guard lk(mu_);
      to = e.ep;
    }
    auto enc = wg::EncodeDataCopy(*kp->keys, *reply, size_t(TunnelMTU(j.obfs.get())));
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
  // Written at the end of the batch, so the device can take consecutive
  // segments of one flow in one write.
  j.tunPkts.push_back(pkt);
}

// ---- Per-hub reader.

void DPSession::hubSockReader(std::shared_ptr<HubSock> hs) {
  nameThread("dp-hubrd");
  DatagramReader reader(kRecvBatch);
  OpenRing ring = openRing();
  int64_t lastNoted = 0;
  bool drained = true;
  while (true) {
    bool ready = !hs->stop.load() && (!drained || WaitReadable(hs->sock->fd(), hs->wake, ring.IdleWaitMs()));
    int n = 0;
    int err = 0;
    size_t count = 0;
    uint64_t bytes = 0;
    OpenJob* j = nullptr;
    if (!ready && !hs->stop.load() && ring.Used() && ring.Trim()) reader.Shrink();
    if (ready) {
      j = &ring.Next();
      n = reader.Read(hs->sock->fd(), hs->pub, j->rbuf, j->in, &count, &bytes);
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
      dispatch(ring, *j);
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
  ring.Drain();
  hs->done.store(true);
}

}  // namespace drovantis::dataplane
