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

}  // namespace

void HubSession::udpLoop() {
  std::shared_ptr<UdpSocket> sock;
  {
    std::lock_guard lk(mu_);
    sock = udp_;
  }
  if (!sock) return;
  DatagramReader reader(kServerRecvBatch);
  std::vector<Inbound> batch;
  int64_t lastPrune = -1;
  while (true) {
    int64_t now = nowSec();
    if (lastPrune < 0 || now - lastPrune >= kServerPruneEveryS) {
      std::lock_guard lk(mu_);
      pruneAllKeypairsLocked(now);
      lastPrune = now;
    }
    if (!run_.load()) return;
    if (!WaitReadable(sock->fd(), udpWake_, 1000)) continue;
    size_t count = 0;
    uint64_t bytes = 0;
    if (reader.Read(sock->fd(), "", batch, &count, &bytes) <= 0) continue;
    for (auto& in : batch) {
      if (!run_.load()) return;
      handleDatagram(in.pkt, in.src);
    }
  }
}

void HubSession::handleDatagram(std::vector<uint8_t>& dgram, const std::string& src) {
  Obfs obfs;
  {
    std::lock_guard lk(mu_);
    obfs = obfs_;
  }
  size_t readLen = dgram.size();
  auto u = Unwrap(obfs.get(), dgram);
  if (!u) return;
  logx::Tracef("server: udp got {} typ={} from {}", readLen, u->type, src);
  m_.rxPackets->fetch_add(1, std::memory_order_relaxed);
  m_.rxBytes->fetch_add(readLen, std::memory_order_relaxed);
  // A hub only answers: a response is no more than data it cannot match.
  if (u->kind == Incoming::kInitiation) {
    handleInit(u->msg, src, obfs);
  } else {
    handleData(u->msg, src, obfs);
  }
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

void HubSession::handleData(std::span<const uint8_t> msg, const std::string& src, const Obfs& obfs) {
  std::shared_ptr<ServerPeer> sp;
  KeypairListPtr kps;
  std::vector<IpPrefix> allowed;
  bool trustSrc = false;
  {
    std::lock_guard lk(mu_);
    if (msg.size() < 8) return;
    auto idx = byIndex_.find(base::LoadLE<uint32_t>(msg.data() + 4));
    if (idx == byIndex_.end()) return;
    auto it = peers_.find(idx->second);
    if (it == peers_.end()) return;
    sp = it->second;
    kps = sp->e.keypairs;
    allowed = sp->e.allowedNets;
    trustSrc = sp->trustSrc;
  }
  if (kps->empty()) return;
  if (plain_.size() < msg.size()) plain_.resize(msg.size());
  std::shared_ptr<PeerKeypair> used;
  std::span<uint8_t> payload;
  std::string lastErr;
  for (const auto& kp : *kps) {
    auto d = wg::DecodeData(*kp->keys, msg, plain_);
    if (d) {
      used = kp;
      payload = *d;
      break;
    }
    lastErr = d.error().Message();
  }
  if (!used) {
    logx::Warnf("server: decode err peer={} sessions={}: {}", ShortKey(sp->e.pub), kps->size(), lastErr);
    m_.dropped->fetch_add(1, std::memory_order_relaxed);
    return;
  }
  AdvanceTo(used->lastUsed, nowSec());
  used->rx.fetch_add(msg.size(), std::memory_order_relaxed);
  if (payload.empty()) return;

  if (auto rec = DecodeBFDMarker(payload)) {
    if (rec->type != kBFDProbe) return;
    auto reply = EncodeBFDMarker(kBFDReply, rec->seq, rec->senderNs, nowNs());
    auto out = wg::EncodeDataCopy(*used->keys, reply);
    if (!out) {
      logx::Debugf("server: bfd reply encode: {}", out.error());
      return;
    }
    // The probe's own source: the path it took is the one being measured.
    if (auto st = sendMsg(obfs, src, *out, wg::kTypeData); !st) logx::Debugf("server: bfd reply send: {}", st.error());
    return;
  }

  std::optional<IpAddr> from = PacketSrc(payload);
  if (!trustSrc && (!from || LongestMatch(allowed, *from) < 0)) {
    logx::Debugf("server: drop src={} from peer={}: outside allowed", from ? from->String() : "", ShortKey(sp->e.pub));
    return;
  }
  auto w = tun_->WritePacket(payload);
  if (!w) {
    logx::Warnf("server: tun write: {}", w.error());
    return;
  }
  logx::Tracef("server: tun wrote {} bytes", payload.size());
}

}  // namespace drovantis::dataplane
