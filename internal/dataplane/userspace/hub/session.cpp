// The hub-mode session's life cycle, configuration, the TUN task and the
// keepalives.
#include "internal/dataplane/userspace/hub/session.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "internal/base/gofmt.h"
#include "internal/logx/logx.h"
#include "internal/metricsx/metricsx.h"

namespace drovantis::dataplane {

base::Result<std::shared_ptr<HubSession>> OpenServerSession(const InterfaceSpec& spec, ServerOptions opts) {
  auto ends = OpenEnds(spec, std::move(opts.tun), [&](const base::Error& e, const TunDevice&) {
    return base::Wrapf(e, "server udp {}: ", spec.ListenPort);
  });
  if (!ends) return base::Fail(ends.error());
  const WGKeypair* kp = &ends->keys;

  std::shared_ptr<HubSession> s(new HubSession());
  s->tun_ = std::move(ends->tun);
  s->iface_ = spec.Name;
  s->udp_ = std::move(ends->udp);
  s->listenPort_ = s->udp_->LocalPort();
  s->resolve_ = std::make_unique<ResolveCache>(s->udp_->family());
  std::copy(kp->Priv.begin(), kp->Priv.end(), s->priv_.begin());
  std::copy(kp->Pub.begin(), kp->Pub.end(), s->pub_.begin());
  s->pubB64_ = kp->PubBase64();
  s->clock_ = ClockOr(std::move(opts.nowNs));
  s->pool_ = PoolFor(opts.workers, s->ownPool_);
  s->outLanes_ = std::make_unique<FlowLanes>(s->pool_);
  s->inLane_ = std::make_unique<OrderedLane>(s->pool_);
  s->m_ = EngineMetrics::Registered();

  if (auto o = EngineObfuscation(spec.Obfusc)) s->obfs_ = std::make_shared<const wg::ObfuscationParams>(std::move(*o));
  {
    std::lock_guard lk(s->mu_);
    for (const auto& p : spec.Peers) {
      if (!p.Remove && !p.PublicKey.empty()) s->addPeerLocked(p);
    }
  }
  s->run_.store(true);
  return s;
}

HubSession::~HubSession() { (void)Close(); }

base::Status HubSession::SetUp(const std::string& addr, const std::string& subnet) {
  Obfs obfs;
  {
    std::lock_guard lk(mu_);
    obfs = obfs_;
  }
  return tun_->SetUp(addr, subnet, TunnelMTU(obfs.get()));
}

void HubSession::PacketLoop(const base::ContextPtr& ctx) {
  logx::Infof("server: packetloop start iface={} port={}", iface_, udp_->LocalAddr());
  std::lock_guard lk(mu_);
  if (!run_.load() || loopStarted_) return;
  loopStarted_ = true;
  threads_.emplace_back([this, ctx] { tunLoop(ctx); });
  threads_.emplace_back([this] { udpLoop(); });
}

base::Status HubSession::Close() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    run_.store(false);
    threads.swap(threads_);
  }
  stopCv_.notify_all();
  tunWake_.Wake();
  udpWake_.Wake();
  // The tasks read the descriptors without the lock: they must be gone
  // before the socket and the device are closed.
  for (auto& t : threads) t.join();
  std::shared_ptr<UdpSocket> udp;
  {
    std::lock_guard lk(mu_);
    udp.swap(udp_);
  }
  udp.reset();
  (void)tun_->Close();
  return base::Ok();
}

void HubSession::addPeerLocked(const PeerSpec& p) {
  auto sp = std::make_shared<ServerPeer>();
  sp->e.pub = p.PublicKey;
  sp->e.SetAllowed(p.AllowedIPs);
  sp->e.ep = p.Endpoint;
  sp->trustSrc = p.TrustSrc;
  peers_[p.PublicKey] = std::move(sp);
}

void HubSession::UpdatePeers(const std::vector<PeerSpec>& peers) {
  std::lock_guard lk(mu_);
  std::unordered_set<std::string> wanted;
  for (const auto& p : peers) {
    if (p.Remove || p.PublicKey.empty()) continue;
    wanted.insert(p.PublicKey);
    auto it = peers_.find(p.PublicKey);
    if (it == peers_.end()) {
      addPeerLocked(p);
      continue;
    }
    ServerPeer& sp = *it->second;
    sp.e.SetAllowed(p.AllowedIPs);
    sp.trustSrc = p.TrustSrc;
    // The endpoint learnt from the peer's own handshake is better than a
    // configured one.
    if (sp.e.ep.empty()) sp.e.ep = p.Endpoint;
  }
  // A peer dropped from the configuration must stop working at once, so
  // its key pairs and their index entries go with it.
  for (auto it = peers_.begin(); it != peers_.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    logx::Infof("server: peer {} removed", ShortKey(it->first));
    DropKeypairs(it->second->e, byIndex_);
    it = peers_.erase(it);
  }
}

void HubSession::UpdateObfuscation(const ObfuscationParams& configured) {
  std::optional<wg::ObfuscationParams> next = EngineObfuscation(configured);
  std::lock_guard lk(mu_);
  bool same = obfs_ ? (next && *next == *obfs_) : !next;
  if (same) return;
  obfs_ = next ? std::make_shared<const wg::ObfuscationParams>(std::move(*next)) : nullptr;
  // Key pairs carry the data type of the old obfuscation and a stored
  // response its message type: both must be made again by new handshakes.
  for (auto& [pub, sp] : peers_) {
    DropKeypairs(sp->e, byIndex_);
    sp->e.lastResp.clear();
  }
  logx::Infof("server: obfuscation changed, key pairs dropped (peers={})", peers_.size());
}

CountersByPeer HubSession::Counters() {
  std::lock_guard lk(mu_);
  CountersByPeer out;
  for (const auto& [pub, sp] : peers_) {
    out[pub] = sp->e.Counted();
  }
  return out;
}

void HubSession::pruneAllKeypairsLocked(int64_t now) {
  for (auto& [pub, sp] : peers_) PruneKeypairs(sp->e, now, byIndex_);
}

std::shared_ptr<HubSession::ServerPeer> HubSession::peerForDstLocked(const IpAddr& dst) const {
  for (const auto& [pub, sp] : peers_) {
    if (!sp->e.HasKeys()) continue;
    for (const auto& net : sp->e.allowedNets) {
      if (net.Contains(dst)) return sp;
    }
  }
  return nullptr;
}

std::string HubSession::noTargetListLocked() const {
  std::vector<std::string> parts;
  for (const auto& [pub, sp] : peers_) {
    parts.push_back(fmt::format("{}(allowed={},keys={},ep={})", ShortKey(pub), base::JoinV(sp->e.allowed),
                                sp->e.HasKeys(), sp->e.ep));
  }
  return base::JoinV(parts);
}

// The TUN task: batches of packets from the device, routed to the keyed
// peer whose allowed IPs hold their destination under one lock per batch,
// then sealed by a worker and sent in the order read.
void HubSession::tunLoop(base::ContextPtr ctx) {
  JobRing<SealJob> ring(jobWindow(), [this] {
    auto j = std::make_unique<SealJob>();
    j->s = this;
    j->lane = &outLanes_->At(0);
    return j;
  });
  TunBatcher reader;
  while (run_.load()) {
    // Nothing waiting: sleep until the device turns readable.  A failing
    // read may leave it readable, so that case backs off instead.
    if (reader.Drained()) {
      int fd = tun_->PollFd();
      if (fd < 0) {
        (void)WaitReadable(tunWake_.fd(), tunWake_, 20);
      } else if (WaitReadable(fd, tunWake_, ring.IdleWaitMs())) {
        reader.Readable();
      } else if (run_.load() && ring.Used()) {
        (void)ring.Trim();
      }
      continue;
    }
    SealJob& j = ring.Next();
    std::optional<base::Error> err;
    j.b.got = reader.Fill(*tun_, ctx, *outLanes_, j.b, &err);
    if (j.b.got == 0) {
      if (err) (void)WaitReadable(tunWake_.fd(), tunWake_, 20);
      continue;
    }
    routeBatch(j.b);
    j.lane = &outLanes_->At(reader.Lane());
    j.lane->Submit(&j, j.b.got == 1);
    ring.Submitted(j);
  }
  // The jobs live on this task's stack.
  outLanes_->Drain();
}

void HubSession::routeBatch(OutBatch& b) {
  b.routes.clear();
  std::vector<std::string> eps;
  uint64_t bytes = 0;
  {
    std::lock_guard lk(mu_);
    std::optional<IpAddr> lastDst;
    std::shared_ptr<ServerPeer> lastSp;
    for (size_t i = 0; i < b.got; ++i) {
      OutSlot& sl = b.slots[i];
      bytes += sl.n;
      logx::Tracef("server: tun read {}", sl.n);
      std::optional<IpAddr> dst = PacketDst(sl.Packet());
      // A batch mostly goes to one destination: its peer is looked up once.
      if (dst != lastDst) {
        lastSp = dst ? peerForDstLocked(*dst) : nullptr;
        lastDst = dst;
      }
      const std::shared_ptr<ServerPeer>& sp = lastSp;
      if (!sp) {
        logx::Warnf("server: tun dst={} no target (peers={}): {}", dst ? dst->String() : "", peers_.size(),
                    noTargetListLocked());
        continue;
      }
      if (logx::Enabled(logx::Level::kTrace)) {
        logx::Tracef("server: tun dst={} -> {}", dst->String(), ShortKey(sp->e.pub));
      }
      size_t before = b.routes.size();
      OutRoute r;
      // The route keeps its peer by an aliasing pointer to the peer's keys.
      r.peer = std::shared_ptr<PeerKeys>(sp, &sp->e);
      sl.route = b.RouteFor(&sp->e, std::move(r));
      if (b.routes.size() != before) {
        OutRoute& nr = b.routes.back();
        nr.kp = sp->e.keypairs->front();
        nr.obfs = obfs_;
        nr.sock = udp_;
        eps.push_back(sp->e.ep);
      }
    }
  }
  m_.txPackets->fetch_add(b.got, std::memory_order_relaxed);
  m_.txBytes->fetch_add(bytes, std::memory_order_relaxed);
  // Resolved once per peer of the batch, so that sealing and sending see a
  // ready socket address.
  for (size_t i = 0; i < b.routes.size(); ++i) {
    OutRoute& r = b.routes[i];
    if (!r.sock || eps[i].empty()) continue;
    auto addr = resolve_->Resolve(eps[i]);
    if (!addr) continue;
    r.addr = *addr;
    r.ready = true;
  }
}

void HubSession::finishOut(SealJob& j) {
  int64_t now = nowSec();
  // Counted before the send, so that whoever sees the datagram arrive also
  // sees it in the counters.
  for (OutRoute& r : j.b.routes) {
    if (r.sealed == 0) continue;
    AdvanceTo(r.kp->lastUsed, now);
    r.kp->tx.fetch_add(r.sealedBytes, std::memory_order_relaxed);
  }
  (void)j.b.Send();
  j.b.Release();
}

void HubSession::ServerKeepalives(const base::ContextPtr&) {
  while (KeepaliveRound()) {
    std::unique_lock lk(mu_);
    // Close wakes the wait, so stopping never waits out a whole period.
    stopCv_.wait_for(lk, std::chrono::seconds(kServerKeepaliveS), [this] { return !run_.load(); });
  }
}

bool HubSession::KeepaliveRound() {
  std::vector<std::pair<std::shared_ptr<PeerKeypair>, std::string>> targets;
  Obfs obfs;
  {
    std::lock_guard lk(mu_);
    if (!run_.load()) return false;
    for (const auto& [pub, sp] : peers_) {
      if (sp->e.HasKeys() && !sp->e.ep.empty()) targets.emplace_back(sp->e.keypairs->front(), sp->e.ep);
    }
    obfs = obfs_;
  }
  for (const auto& [kp, ep] : targets) {
    auto msg = wg::EncodeDataCopy(*kp->keys, {});
    if (msg) (void)sendMsg(obfs, ep, *msg, wg::kTypeData);
  }
  return true;
}

base::Status HubSession::sendMsg(const Obfs& obfs, const std::string& ep, std::span<const uint8_t> msg, uint32_t kind) {
  if (!active(obfs)) return sendUDP(ep, msg);
  std::vector<uint8_t> out(wg::ObfuscatedMaxSize(*obfs, msg.size(), kind));
  size_t n = wg::ObfuscatePacket(*obfs, msg, kind, out);
  return sendUDP(ep, std::span<const uint8_t>(out.data(), n));
}

base::Status HubSession::sendUDP(const std::string& ep, std::span<const uint8_t> b) {
  if (ep.empty()) return base::Failf("server: no endpoint");
  auto addr = resolve_->Resolve(ep);
  if (!addr) return base::Fail(addr.error());
  std::shared_ptr<UdpSocket> sock;
  {
    std::lock_guard lk(mu_);
    sock = udp_;
  }
  if (!sock) return base::Failf("server: closed");
  // The socket carries a 2-second send timeout of its own.
  return sock->SendTo(*addr, b);
}

}  // namespace drovantis::dataplane
