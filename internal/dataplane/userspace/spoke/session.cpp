/*
 * Builds, starts and tears down a spoke session; the packet, handshake and routing work itself is
 * done by other methods of the class. OpenSession fills in the session's fields and only then sets
 * run_, PacketLoop starts nothing unless run_ is set, and Close clears it first, so the flag
 * bounds the time in which tasks may be started. Starting and stopping exclude each other through
 * mu_: Close takes the threads and the chore id out of the session under the lock, then waits for
 * them after letting it go.
 */
#include "internal/dataplane/userspace/spoke/session.h"

#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "internal/base/gofmt.h"
#include "internal/logx/logx.h"
#include "internal/metricsx/metricsx.h"

namespace drovantis::dataplane {

namespace {

std::string envOnly(const char* key) {
  const char* v = std::getenv(key);
  return v ? std::string(v) : std::string();
}

}  // namespace

base::Result<std::shared_ptr<DPSession>> OpenSession(const InterfaceSpec& spec, SessionOptions opts) {
  auto ends = OpenEnds(spec, std::move(opts.tun), [&](const base::Error& e, const TunDevice& tun) {
    // With port 0 the system picks the port, so the advice to free a port or set another makes
    // sense only for a fixed one.
    if (spec.ListenPort == 0) return base::Wrapf(e, "udp: ");
    return base::Errorf(
        "udp: P2P-порт {} занят (iface {}): {} — освободите порт (чужой процесс или профиль кластера) либо "
        "задайте DROVANTIS_P2P_PORT для узла",
        spec.ListenPort, tun.Name(), e);
  });
  if (!ends) return base::Fail(ends.error());
  const WGKeypair* kp = &ends->keys;

  // The constructor is private and out of reach of std::make_shared; plain new works because
  // OpenSession is a friend.
  std::shared_ptr<DPSession> s(new DPSession());
  s->tun_ = std::move(ends->tun);
  s->iface_ = s->tun_->Name();
  s->udp_ = std::move(ends->udp);
  // Read back from the socket, since a requested port of 0 is replaced by a real one only on
  // binding.
  s->listenPort_ = s->udp_->LocalPort();
  s->resolve_ = std::make_unique<ResolveCache>(s->udp_->family(), opts.resolveTtl);
  s->keyTimers_ = opts.keyTimers;
  // Must come before the lanes, which are handed the resulting pointer.
  s->pool_ = PoolFor(opts.workers, s->ownPool_);
  s->outLanes_ = std::make_unique<FlowLanes>(s->pool_);
  s->inLane_ = std::make_unique<OrderedLane>(s->pool_);
  std::copy(kp->Priv.begin(), kp->Priv.end(), s->priv_.begin());
  std::copy(kp->Pub.begin(), kp->Pub.end(), s->pub_.begin());
  s->pubB64_ = kp->PubBase64();
  s->clock_ = ClockOr(std::move(opts.nowNs));
  s->inLocal_ = opts.inLocalSubnet ? std::move(opts.inLocalSubnet) : LocalSubnetTest(InLocalSubnet);
  s->selfAddrs_ = std::make_shared<const std::vector<IpAddr>>(ParseSelfAddrs(spec.Address));
  s->fallbackS_ = spec.FallbackS;
  s->rxStaleS_ = spec.RxStaleS;
  s->dpDebugIdx_ = envOnly("DROVANTIS_DP_DEBUG_IDX") == "1";
  if (auto n = base::ParseInt(envOnly("DROVANTIS_DP_DEBUG_DUMP_S")); n && *n > 0) s->dpDebugDumpEvery_ = *n;
  s->m_ = EngineMetrics::Registered();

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
    // The copied pointer keeps the parameters alive after the lock is released, so the device is
    // configured without holding mu_.
    std::lock_guard lk(mu_);
    obfs = obfs_;
  }
  return tun_->SetUp(addr, subnet, TunnelMTU(obfs.get()));
}

void DPSession::PacketLoop(const base::ContextPtr& ctx) {
  logx::Infof("dp: packetloop start");
  std::lock_guard lk(mu_);
  // mu_ is held for the whole start, so a concurrent Close finds either none of the tasks or all
  // of them.
  if (!run_.load() || loopStarted_) return;
  loopStarted_ = true;
  chores_ = choreSettings();
  choreId_ = ChoreThread::Shared().Add([this] { return choreRound(); });
  threads_.emplace_back([this] { mainSockReader(); });
  threads_.emplace_back([this, ctx] { tunTask(ctx); });
}

base::Status DPSession::Close() {
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<HubSock>> hubs;
  uint64_t chore = 0;
  {
    std::lock_guard lk(mu_);
    // The exchange lets one caller through; a later one returns at once, even if the first is
    // still joining.
    if (!run_.exchange(false)) return base::Ok();
    // Hub sockets in use join those already retired, so one list covers every reader still to be
    // joined.
    for (auto& [pub, hs] : hubSocks_) retired_.push_back(hs);
    hubSocks_.clear();
    hubSockBorn_.clear();
    hubSockLastRx_.clear();
    hubs.swap(retired_);
    threads.swap(threads_);
    chore = std::exchange(choreId_, 0);
  }
  wake_.Wake();
  for (auto& hs : hubs) {
    // stop is set before the wake, so a reader that wakes finds it set.
    hs->stop.store(true);
    hs->wake.Wake();
  }
  kick_.Poke();
  // After this no chore round of the session runs or will.
  ChoreThread::Shared().Remove(chore);
  // Joined without mu_ held: a task waiting for the lock on its way out could otherwise never
  // finish.
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  for (auto& hs : hubs) {
    if (hs->reader.joinable()) hs->reader.join();
  }
  {
    std::lock_guard lk(mu_);
    udp_.reset();  // closed once the last in-flight sender lets go of it
  }
  (void)tun_->Close();
  return base::Ok();
}

}  // namespace drovantis::dataplane
