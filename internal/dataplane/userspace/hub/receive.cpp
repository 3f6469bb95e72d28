// The hub-mode session's UDP task: handshake answers, data messages, BFD
// replies and delivery to the TUN device.
#include <sys/socket.h>

#include <cerrno>

#include "internal/base/bytes.h"
#include "internal/base/gofmt.h"
#include "internal/dataplane/userspace/hub/session.h"
#include "internal/logx/logx.h"

namespace drovantis::dataplane {

namespace {

constexpr size_t kServerRecvBatch = 8;
// The task wakes this often to prune key pairs on time.
constexpr int kPollMs = 1000;

}  // namespace

void HubSession::udpLoop() {
  std::shared_ptr<UdpSocket> sock;
  {
    std::lock_guard lk(mu_);
    sock = udp_;
  }
  if (!sock) return;
  DatagramReader reader(kServerRecvBatch);
  JobRing<OpenJob> ring(jobWindow(), [this] {
    auto j = std::make_unique<OpenJob>();
    j->s = this;
    j->lane = inLane_.get();
    return j;
  });
  int64_t lastPrune = -1;
  bool drained = true;
  int quietPolls = 0;
  while (true) {
    int64_t now = nowSec();
    if (lastPrune < 0 || now - lastPrune >= kServerPruneEveryS) {
      std::lock_guard lk(mu_);
      pruneAllKeypairsLocked(now);
      lastPrune = now;
    }
    if (!run_.load()) break;
    // Poll only once the socket ran dry; while datagrams keep coming the
    // batched reads alone tell.
    // A socket quiet for a while gives its buffers back.
    if (drained && !WaitReadable(sock->fd(), udpWake_, kPollMs)) {
      if (++quietPolls * std::chrono::milliseconds(kPollMs) >= kBuffersIdle && ring.Used() && ring.Trim()) {
        reader.Shrink();
      }
      continue;
    }
    quietPolls = 0;
    size_t count = 0;
    uint64_t bytes = 0;
    // Read straight into the buffers of the ring's next job, once its last
    // batch has finished.
    OpenJob& j = ring.Next();
    int n = reader.Read(sock->fd(), "", j.rbuf, j.in, &count, &bytes);
    drained = !reader.Filled(n);
    if (n <= 0 || j.in.empty()) continue;
    if (!run_.load()) break;
    {
      std::lock_guard lk(mu_);
      j.obfs = obfs_;
    }
    inLane_->Submit(&j, j.in.size() == 1);
    ring.Submitted(j);
  }
  // The jobs live on this task's stack.
  inLane_->Drain();
}

void HubSession::openJob(OpenJob& j) {
  j.out.resize(j.in.size());
  j.seen = OpenJob::Seen{};
  for (size_t i = 0; i < j.in.size(); ++i) {
    Opened& m = j.out[i];
    m = Opened{};
    std::span<uint8_t> dgram = j.in[i].pkt;
    size_t readLen = dgram.size();
    auto u = dgram.empty() ? base::Result<Incoming>(base::Failf("empty")) : Unwrap(j.obfs.get(), dgram);
    if (!u) {
      m.dropped = true;
      continue;
    }
    logx::Tracef("server: udp got {} typ={} from {}", readLen, u->type, j.in[i].src);
    m_.rxPackets->fetch_add(1, std::memory_order_relaxed);
    m_.rxBytes->fetch_add(readLen, std::memory_order_relaxed);
    m.msg = u->msg;
    // A hub only answers: a response is no more than data it cannot match.
    m.init = u->kind == Incoming::kInitiation;
    if (!m.init) openData(m, &j.seen);
  }
}

// Finds the message's peer and opens it in place.  Run by a worker first;
// a message it could not place is tried again in order, after the
// handshakes before it in the lane.  With seen, a lookup of the same index
// earlier in the batch is used again.
void HubSession::openData(Opened& m, OpenJob::Seen* seen) {
  m.sp = nullptr;
  if (m.msg.size() < 8) return;
  uint32_t idx = base::LoadLE<uint32_t>(m.msg.data() + 4);
  KeypairListPtr kps;
  if (seen && seen->known && seen->idx == idx) {
    m.sp = seen->sp;
    kps = seen->kps;
  } else {
    std::lock_guard lk(mu_);
    auto bi = byIndex_.find(idx);
    auto it = bi == byIndex_.end() ? peers_.end() : peers_.find(bi->second);
    if (it != peers_.end()) {
      m.sp = it->second;
      kps = m.sp->e.keypairs;
    }
    if (seen) *seen = OpenJob::Seen{true, idx, m.sp, kps};
  }
  if (!m.sp) return;
  if (kps->empty()) {
    m.sp = nullptr;
    return;
  }
  for (const auto& kp : *kps) {
    auto d = wg::OpenData(*kp->keys, m.msg);
    if (d) {
      m.kp = kp;
      m.payload = *d;
      return;
    }
    m.err = d.error();
    // A failed authentication spoils the bytes: no other key may try them.
    if (m.err.Is(base::ErrorKind::kSpoilt)) return;
  }
}

void HubSession::finishIn(OpenJob& j) {
  j.tunPkts.clear();
  for (size_t i = 0; i < j.in.size() && run_.load(); ++i) {
    Opened& m = j.out[i];
    if (m.dropped) continue;
    if (m.init) {
      handleInit(m.msg, j.in[i].src, j.obfs);
    } else {
      afterOpen(j, m, j.in[i].src);
    }
  }
  if (!j.tunPkts.empty()) {
    auto w = tun_->WritePackets(j.tunPkts);
    if (!w)
      logx::Warnf("server: tun write: {}", w.error());
    else
      logx::Tracef("server: tun wrote {} packets", j.tunPkts.size());
  }
  j.tunPkts.clear();
  // j.rbuf and j.in stay with the job: the reader reads its next batch
  // into them.
  j.obfs = nullptr;
  j.seen = OpenJob::Seen{};
  for (auto& m : j.out) m = Opened{};
}

void HubSession::afterOpen(OpenJob& j, Opened& m, const std::string& src) {
  if (!m.kp && !m.err.Is(base::ErrorKind::kSpoilt)) openData(m, nullptr);
  if (!m.sp) return;
  if (!m.kp) {
    logx::Warnf("server: decode err peer={}: {}", ShortKey(m.sp->e.pub), m.err);
    m_.dropped->fetch_add(1, std::memory_order_relaxed);
    return;
  }
  AdvanceTo(m.kp->lastUsed, nowSec());
  m.kp->rx.fetch_add(m.msg.size(), std::memory_order_relaxed);
  if (m.payload.empty()) return;

  if (auto rec = DecodeBFDMarker(m.payload)) {
    if (rec->type != kBFDProbe) return;
    auto reply = EncodeBFDMarker(kBFDReply, rec->seq, rec->senderNs, nowNs());
    auto out = wg::EncodeDataCopy(*m.kp->keys, reply);
    if (!out) {
      logx::Debugf("server: bfd reply encode: {}", out.error());
      return;
    }
    // The probe's own source: the path it took is the one being measured.
    if (auto st = sendMsg(j.obfs, src, *out, wg::kTypeData); !st) {
      logx::Debugf("server: bfd reply send: {}", st.error());
    }
    return;
  }

  std::optional<IpAddr> from = PacketSrc(m.payload);
  bool inside;
  {
    std::lock_guard lk(mu_);
    inside = m.sp->trustSrc || (from && LongestMatch(m.sp->e.allowedNets, *from) >= 0);
  }
  if (!inside) {
    logx::Debugf("server: drop src={} from peer={}: outside allowed", from ? from->String() : "",
                 ShortKey(m.sp->e.pub));
    return;
  }
  // Written at the end of the batch, so the device can take consecutive
  // segments of one flow in one write.
  j.tunPkts.push_back(m.payload);
}

bool HubSession::indexInUse(uint32_t idx) {
  std::lock_guard lk(mu_);
  return byIndex_.contains(idx);
}

void HubSession::handleInit(std::span<const uint8_t> msg, const std::string& src, const Obfs& obfs) {
  logx::Debugf("server: init from {} len={}", src, msg.size());
  auto answer = InitiationAnswer::Consume(msg, priv_, pub_, obfs.get(), "server");
  if (!answer) return;
  const std::string& peerPub = answer->PeerPub();
  int64_t now = nowSec();
  std::vector<uint8_t> resend;
  {
    std::lock_guard lk(mu_);
    auto it = peers_.find(peerPub);
    if (it == peers_.end()) return;
    const ServerPeer& sp = *it->second;
    if (sp.e.HasKeys()) {
      const auto& kp = sp.e.keypairs->front();
      if (kp->keys->ReceiverIndex() == answer->InitiatorIndex() &&
          now - kp->lastUsed.load(std::memory_order_relaxed) < kRetransmitWindowS && !sp.e.lastResp.empty()) {
        resend = sp.e.lastResp;
      }
    }
    // A captured initiation replayed later carries an old timestamp: only
    // a newer one than the last accepted may take the peer's traffic.
    if (resend.empty() && sp.lastInit && !(*sp.lastInit < answer->Timestamp())) {
      logx::Debugf("server: init replay peer={} dropped", ShortKey(peerPub));
      return;
    }
  }
  if (!resend.empty()) {
    (void)sendMsg(obfs, src, resend, wg::kTypeResponse);
    return;
  }
  auto made = answer->Respond([this](uint32_t i) { return indexInUse(i); });
  if (!made) return;
  {
    std::lock_guard lk(mu_);
    if (!run_.load()) return;
    auto it = peers_.find(peerPub);
    // Removed, or the obfuscation changed, while the response was made.
    if (it == peers_.end() || obfs_ != obfs) return;
    ServerPeer& sp = *it->second;
    sp.e.ep = src;
    sp.e.lastResp = made->msg;
    sp.e.ts = now;
    sp.lastInit = answer->Timestamp();
    AddKeypair(sp.e, std::move(made->keys), now, byIndex_);
  }
  // Sent once the keys are in place: the peer may send on them (or expect
  // our traffic on them) as soon as it has the response.
  (void)sendMsg(obfs, src, made->msg, wg::kTypeResponse);
  logx::Infof("server: handshake OK peer={}... ep={}", ShortKey(peerPub), src);
  m_.handshakes->fetch_add(1, std::memory_order_relaxed);
}

}  // namespace drovantis::dataplane
