#include "internal/dataplane/userspace/spoke/session.h"

#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "internal/base/gofmt.h"
#include "internal/logx/logx.h"
#include "internal/metricsx/metricsx.h"

namespace drovantis::dataplane {

namespace {

constexpr size_t kTunReadSize = 1600;
constexpr int kTunRetryMs = 20;
constexpr int kUdpRetryMs = 50;
constexpr size_t kRecvBatch = 16;
constexpr size_t kTunBatch = 64;
constexpr int kMaintenanceEveryMs = 30'000;

int64_t wallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void nameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

std::string envOnly(const char* key) {
  const char* v = std::getenv(key);
  return v ? std::string(v) : std::string();
}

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

base::Result<std::shared_ptr<DPSession>> OpenSession(const InterfaceSpec& spec, SessionOptions opts) {
  std::unique_ptr<TunDevice> tun = std::move(opts.tun);
  if (!tun) {
    auto opened = TUNOpen(spec.Name);
    if (!opened) return base::Fail(opened.error());
    tun = std::move(*opened);
  }
  auto sock = UdpSocket::Listen(spec.ListenPort);
  if (!sock) {
    (void)tun->Close();
    if (spec.ListenPort != 0) {
      return base::Failf(
          "udp: P2P-порт {} занят (iface {}): {} — освободите порт (чужой процесс или профиль кластера) либо "
          "задайте DROVANTIS_P2P_PORT для узла",
          spec.ListenPort, tun->Name(), sock.error());
    }
    return base::Fail(base::Wrapf(sock.error(), "udp: "));
  }
  auto kp = WGKeypairFromPriv(spec.PrivateKey);
  if (!kp) {
    (void)tun->Close();
    return base::Fail(kp.error());
  }

  std::shared_ptr<DPSession> s(new DPSession());
  s->tun_ = std::move(tun);
  s->iface_ = s->tun_->Name();
  s->udp_ = std::move(*sock);
  s->listenPort_ = s->udp_->LocalPort();
  s->resolve_ = std::make_unique<ResolveCache>(s->udp_->family(), opts.resolveTtl);
  s->keyTimers_ = opts.keyTimers;
  std::copy(kp->Priv.begin(), kp->Priv.end(), s->priv_.begin());
  std::copy(kp->Pub.begin(), kp->Pub.end(), s->pub_.begin());
  s->pubB64_ = kp->PubBase64();
  s->clock_ = opts.nowNs ? std::move(opts.nowNs) : std::function<int64_t()>(wallNs);
  s->inLocal_ = opts.inLocalSubnet ? std::move(opts.inLocalSubnet) : LocalSubnetTest(InLocalSubnet);
  s->selfAddrs_ = std::make_shared<const std::vector<IpAddr>>(ParseSelfAddrs(spec.Address));
  s->fallbackS_ = spec.FallbackS;
  s->rxStaleS_ = spec.RxStaleS;
  s->dpDebugIdx_ = envOnly("DROVANTIS_DP_DEBUG_IDX") == "1";
  if (auto n = base::ParseInt(envOnly("DROVANTIS_DP_DEBUG_DUMP_S")); n && *n > 0) s->dpDebugDumpEvery_ = *n;
  using metricsx::Kind;
  s->m_ = DPSession::Metrics{
      metricsx::Entry("drovantis_packets_rx_total", Kind::kCounter),
      metricsx::Entry("drovantis_bytes_rx_total", Kind::kCounter),
      metricsx::Entry("drovantis_packets_tx_total", Kind::kCounter),
      metricsx::Entry("drovantis_bytes_tx_total", Kind::kCounter),
      metricsx::Entry("drovantis_packets_dropped_total", Kind::kCounter),
      metricsx::Entry("drovantis_handshakes_total", Kind::kCounter),
      metricsx::Entry("drovantis_rekey_total", Kind::kCounter),
  };
  if (auto o = EngineObfuscation(spec.Obfusc)) {
    s->obfs_ = std::make_shared<const wg::ObfuscationParams>(std::move(*o));
  }
  {
    std::lock_guard lk(s->mu_);
    s->applyPeersLocked(spec.Peers);
  }
  s->run_.store(true);
  return s;
}

DPSession::~DPSession() { (void)Close(); }

base::Status DPSession::SetUp(const std::string& addr, const std::string& subnet) {
  std::shared_ptr<const wg::ObfuscationParams> obfs;
  {
    std::lock_guard lk(mu_);
    obfs = obfs_;
  }
  return tun_->SetUp(addr, subnet, TunnelMTU(obfs.get()));
}

void DPSession::PacketLoop(const base::ContextPtr& ctx) {
  logx::Infof("dp: packetloop start");
  std::lock_guard lk(mu_);
  if (!run_.load() || loopStarted_) return;
  loopStarted_ = true;
  loopCtx_ = ctx;
  std::weak_ptr<DPSession> weak = weak_from_this();
  loopCtxHook_ = ctx->OnDone([weak] {
    if (auto s = weak.lock()) s->inbound_.Shutdown();
  });
  threads_.emplace_back([this] { hubSockWatch(); });
  threads_.emplace_back([this] { mainSockReader(); });
  threads_.emplace_back([this, ctx] { tunTask(ctx); });
  threads_.emplace_back([this] { recvTask(); });
}

base::Status DPSession::Close() {
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<HubSock>> hubs;
  base::ContextPtr ctx;
  uint64_t hook = 0;
  {
    std::lock_guard lk(mu_);
    if (!run_.exchange(false)) return base::Ok();
    for (auto& [pub, hs] : hubSocks_) retired_.push_back(hs);
    hubSocks_.clear();
    hubSockBorn_.clear();
    hubSockLastRx_.clear();
    hubs.swap(retired_);
    threads.swap(threads_);
    ctx = std::move(loopCtx_);
    hook = loopCtxHook_;
  }
  wake_.Wake();
  for (auto& hs : hubs) {
    hs->stop.store(true);
    hs->wake.Wake();
  }
  inbound_.Shutdown();
  kick_.Poke();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  for (auto& hs : hubs) {
    if (hs->reader.joinable()) hs->reader.join();
  }
  if (ctx) ctx->RemoveOnDone(hook);
  {
    std::lock_guard lk(mu_);
    udp_.reset();  // closed once the last in-flight sender lets go of it
  }
  (void)tun_->Close();
  return base::Ok();
}

// ---- TUN task.

void DPSession::tunTask(base::ContextPtr ctx) {
  nameThread("dp-tun");
  // One slot per packet of a batch: the packets read while the device had
  // some waiting are routed under one lock and sent with one system call.
  struct Slot {
    std::vector<uint8_t> in = std::vector<uint8_t>(kTunReadSize);
    size_t n = 0;
    Route r;
    std::vector<uint8_t> out;
    std::span<const uint8_t> dgram;
    size_t mlen = 0;
    Endpoint ep;
  };
  std::vector<Slot> slots(kTunBatch);
  std::vector<const Endpoint*> eps;
  std::vector<std::span<const uint8_t>> dgrams;
  std::vector<Slot*> sent;
  std::vector<uint8_t> gso;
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
    size_t got = 0;
    bool failed = false;
    while (got < kTunBatch) {
      auto n = tun_->ReadPacket(ctx, slots[got].in);
      if (!n) {
        if (now - lastErrWarn >= kWarnEveryS) {
          logx::Warnf("dp: tun read err={}", n.error());
          lastErrWarn = now;
        }
        failed = true;
        break;
      }
      if (*n == 0) break;
      slots[got++].n = *n;
    }
    if (got == 0) {
      // Sleep until the device has a packet (or the session stops) rather
      // than on a timer, so an idle tunnel adds no latency.
      if (failed) {
        WaitReadable(wake_.fd(), wake_, kTunRetryMs);
      } else {
        WaitReadable(tun_->PollFd(), wake_, 1000);
      }
      continue;
    }
    bool wake = false;
    {
      std::lock_guard lk(mu_);
      for (size_t i = 0; i < got; ++i) {
        Slot& sl = slots[i];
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
    if (wake) kick_.Poke();
    sent.clear();
    for (size_t i = 0; i < got; ++i) {
      Slot& sl = slots[i];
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
      sent.push_back(&sl);
    }
    for (size_t i = 0; i < sent.size();) {
      size_t j = i;
      eps.clear();
      dgrams.clear();
      while (j < sent.size() && sent[j]->r.sock == sent[i]->r.sock) {
        eps.push_back(&sent[j]->ep);
        dgrams.push_back(sent[j]->dgram);
        ++j;
      }
      const UdpSocket& sock = *sent[i]->r.sock;
      size_t ok = 0;
      for (size_t k = 0; k < dgrams.size();) {
        size_t run = sameSizeRun(eps, dgrams, k);
        if (run >= 2 && sock.Segments()) {
          gso.clear();
          for (size_t r = k; r < k + run; ++r) gso.insert(gso.end(), dgrams[r].begin(), dgrams[r].end());
          if (sock.SendSegmented(*eps[k], gso, uint16_t(dgrams[k].size()))) {
            ok += run;
            k += run;
            continue;
          }
        }
        if (run < 1) run = 1;
        ok += sock.SendBatch(std::span(eps).subspan(k, run), std::span(dgrams).subspan(k, run));
        k += run;
      }
      if (ok < dgrams.size() && sent[i]->r.viaMain && !RateLimited(lastRawErrWarn_, now)) {
        logx::Warnf("dp: raw err={}", std::strerror(errno));
      }
      i = j;
    }
    for (Slot* sl : sent) {
      AdvanceTo(sl->r.peer->active, now);
      AdvanceTo(sl->r.kp->lastUsed, now);
      sl->r.kp->tx.fetch_add(sl->mlen, std::memory_order_relaxed);
    }
    for (size_t i = 0; i < got; ++i) slots[i].r = Route{};
  }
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

// ---- Main-socket reader.

void DPSession::mainSockReader() {
  nameThread("dp-udp");
  std::shared_ptr<UdpSocket> sock;
  {
    std::lock_guard lk(mu_);
    sock = udp_;
  }
  if (!sock) return;
  std::vector<std::vector<uint8_t>> bufs(kRecvBatch, std::vector<uint8_t>(kRecvBufSize));
  std::vector<size_t> lens, segs;
  std::vector<sockaddr_storage> srcs;
  std::vector<Inbound> batch;
  bool drained = true;
  while (true) {
    // Poll only once the socket ran dry; while datagrams keep coming the
    // batched reads alone tell.
    bool ready = !drained || WaitReadable(sock->fd(), wake_, -1);
    if (!run_.load(std::memory_order_acquire)) return;
    if (!ready) continue;
    int n = RecvBatch(sock->fd(), bufs, lens, srcs, segs);
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (!run_.load()) return;
      logx::Debugf("dp: udp read err={}", std::strerror(err));
      WaitReadable(wake_.fd(), wake_, kUdpRetryMs);
      drained = true;
      continue;
    }
    drained = n < int(kRecvBatch);
    if (n == 0) continue;
    batch.clear();
    uint64_t bytes = 0;
    size_t count = 0;
    for (int i = 0; i < n; ++i) {
      std::span<const uint8_t> b(bufs[size_t(i)].data(), lens[size_t(i)]);
      if (b.empty()) {
        ++count;
        continue;
      }
      size_t before = batch.size();
      count += AppendDatagrams(batch, b, segs[size_t(i)], FormatSockaddr(srcs[size_t(i)]), "", &bytes);
      if (logx::Enabled(logx::Level::kTrace)) {
        for (size_t k = before; k < batch.size(); ++k) logx::Tracef("dp: udp got {}", batch[k].pkt.size());
      }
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
  std::span<uint8_t> msg(in.pkt);
  uint32_t typ = wg::MessageType(msg);
  uint32_t initType = wg::kTypeInitiation;
  uint32_t respType = wg::kTypeResponse;
  if (obfuscating(obfs)) {
    initType = obfs->H1;
    respType = obfs->H2;
    size_t len = in.pkt.size();
    auto d = wg::DeobfuscatePacket(*obfs, msg);
    if (!d || d->Message.empty()) {
      logx::Tracef("dp: udp deobf err={} len={}", d ? std::string("empty") : d.error().Message(), len);
      m_.dropped->fetch_add(1, std::memory_order_relaxed);
      return;
    }
    msg = d->Message;
    typ = d->TypeValue;
    logx::Tracef("dp: udp deobf typ={} len={}", typ, msg.size());
  }
  if (typ == initType) {
    handleIncomingInit(msg, in.src, obfs);
  } else if (typ == respType) {
    handleHandshakeResponse(msg, in.src, obfs);
  } else {
    handleData(msg, in.src, obfs, plain);
  }
}

void DPSession::handleData(std::span<const uint8_t> msg, const std::string& src,
                           const std::shared_ptr<const wg::ObfuscationParams>& /*obfs*/, std::vector<uint8_t>& plain) {
  uint32_t idx = 0;
  if (msg.size() > 7) idx = uint32_t(msg[4]) | uint32_t(msg[5]) << 8 | uint32_t(msg[6]) << 16 | uint32_t(msg[7]) << 24;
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

}  // namespace drovantis::dataplane
