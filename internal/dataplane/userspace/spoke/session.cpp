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


int64_t wallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string envOnly(const char* key) {
  const char* v = std::getenv(key);
  return v ? std::string(v) : std::string();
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

}  // namespace drovantis::dataplane
