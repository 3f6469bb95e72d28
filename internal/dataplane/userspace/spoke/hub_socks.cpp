// Send paths and the per-hub sockets with their rotation.
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "internal/base/gofmt.h"
#include "internal/config/config.h"
#include "internal/dataplane/userspace/spoke/session.h"
#include "internal/logx/logx.h"

namespace drovantis::dataplane {

namespace {

constexpr size_t kRecvBatch = 16;
constexpr int kHubReadDeadlineMs = 30'000;

int64_t envIntDefault(const char* key, int64_t def) {
  auto v = base::ParseInt(config::Lookup(key, ""));
  return v && *v > 0 ? *v : def;
}

}  // namespace

// ---- Choosing the socket.

std::shared_ptr<UdpSocket> DPSession::routeSockLocked(const std::string& pub, bool* viaMain) {
  *viaMain = true;
  if (!pub.empty() && hubPeers_.count(pub) != 0) {
    if (auto s = hubSockForLocked(pub)) {
      *viaMain = false;
      return s;
    }
  }
  return udp_;
}

std::shared_ptr<UdpSocket> DPSession::hubSockForLocked(const std::string& pub) {
  auto it = hubSocks_.find(pub);
  if (it != hubSocks_.end()) return it->second->sock;
  if (!run_.load()) return nullptr;
  auto sock = UdpSocket::Listen(0);
  if (!sock) {
    logx::Debugf("dp: hub sock listen: {}", sock.error());
    return nullptr;
  }
  auto hs = std::make_shared<HubSock>();
  hs->pub = pub;
  hs->sock = std::move(*sock);
  int64_t now = nowSec();
  hubSocks_[pub] = hs;
  hubSockBorn_[pub] = now;
  hubSockLastRx_[pub] = now;
  hs->reader = std::thread([this, hs] { hubSockReader(hs); });
  logx::Infof("dp: hub sock created pub={} local={}", ShortKey(pub), hs->sock->LocalAddr());
  return hs->sock;
}

std::shared_ptr<UdpSocket> DPSession::HubSockForPub(const std::string& pub) {
  std::lock_guard lk(mu_);
  auto it = hubSocks_.find(pub);
  return it == hubSocks_.end() ? nullptr : it->second->sock;
}

// ---- Per-hub reader.

void DPSession::hubSockReader(std::shared_ptr<HubSock> hs) {
  pthread_setname_np(pthread_self(), "dp-hubrd");
  std::vector<std::vector<uint8_t>> bufs(kRecvBatch, std::vector<uint8_t>(kRecvBufSize));
  std::vector<size_t> lens, segs;
  std::vector<sockaddr_storage> srcs;
  std::vector<Inbound> batch;
  int64_t lastNoted = 0;
  bool drained = true;
  while (true) {
    bool ready = !hs->stop.load() && (!drained || WaitReadable(hs->sock->fd(), hs->wake, kHubReadDeadlineMs));
    int n = 0;
    int err = 0;
    if (ready) {
      n = RecvBatch(hs->sock->fd(), bufs, lens, srcs, segs);
      if (n < 0) err = errno;
    }
    if (!run_.load(std::memory_order_acquire)) break;
    drained = n < int(kRecvBatch);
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
      batch.clear();
      uint64_t bytes = 0;
      for (int i = 0; i < n; ++i) {
        std::span<const uint8_t> b(bufs[size_t(i)].data(), lens[size_t(i)]);
        if (!b.empty()) AppendDatagrams(batch, b, segs[size_t(i)], FormatSockaddr(srcs[size_t(i)]), hs->pub, &bytes);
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

// ---- Rotation.

void DPSession::retireHubSockLocked(const std::string& pub, int64_t now) {
  auto it = hubSocks_.find(pub);
  if (it == hubSocks_.end()) return;
  auto hs = it->second;
  hs->stop.store(true);
  hs->wake.Wake();
  retired_.push_back(hs);
  hubSocks_.erase(it);
  hubSockBorn_.erase(pub);
  hubSockLastRx_.erase(pub);
  hubSockLastRotate_[pub] = now;
}

std::vector<std::string> DPSession::rotateStaleHubSocksLocked(int64_t now, int64_t minAge, int64_t idle) {
  std::vector<std::string> rotated;
  std::vector<std::string> keys;
  for (const auto& [pub, hs] : hubSocks_) keys.push_back(pub);
  for (const auto& pub : keys) {
    int64_t born = hubSockBorn_.count(pub) ? hubSockBorn_[pub] : 0;
    int64_t lastRx = hubSockLastRx_.count(pub) ? hubSockLastRx_[pub] : 0;
    int64_t age = now - born;
    int64_t silence = now - lastRx;
    if (age < minAge || silence < idle) continue;
    auto lr = hubSockLastRotate_.find(pub);
    if (lr != hubSockLastRotate_.end() && lr->second != 0 &&
        now - lr->second < envIntDefault("DROVANTIS_HUB_SOCK_ROTATE_MIN_S", 60)) {
      continue;
    }
    logx::Infof("dp: hub sock rotate pub={} (age={}s rx={}s назад) — SNAT-путь протух", ShortKey(pub), age, silence);
    retireHubSockLocked(pub, now);
    rotated.push_back(pub);
  }
  return rotated;
}

void DPSession::reapRetired(bool all) {
  std::vector<std::shared_ptr<HubSock>> done;
  {
    std::lock_guard lk(mu_);
    for (auto it = retired_.begin(); it != retired_.end();) {
      if (all || (*it)->done.load()) {
        done.push_back(*it);
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& hs : done) {
    if (hs->reader.joinable()) hs->reader.join();
  }
}

void DPSession::hubSockWatch() {
  pthread_setname_np(pthread_self(), "dp-hubwatch");
  const int64_t tick = envIntDefault("DROVANTIS_HUB_SOCK_TICK_S", 5);
  const int64_t minAge = envIntDefault("DROVANTIS_HUB_SOCK_MIN_AGE_S", 60);
  const int64_t idle = envIntDefault("DROVANTIS_HUB_SOCK_IDLE_S", 45);
  while (true) {
    WaitReadable(wake_.fd(), wake_, static_cast<int>(tick * 1000));
    std::vector<std::string> rotated;
    {
      std::lock_guard lk(mu_);
      if (!run_.load()) return;
      rotated = rotateStaleHubSocksLocked(nowSec(), minAge, idle);
    }
    reapRetired(false);
    for (const auto& pub : rotated) pokeHubAfterRotate(pub);
    resolve_->Refresh();
  }
}

void DPSession::pokeHubAfterRotate(const std::string& pub) {
  if (auto st = SendBFDProbe(pub); !st) logx::Debugf("dp: hub sock poke bfd pub={}: {}", ShortKey(pub), st.error());
  std::optional<PeerSpec> spec;
  {
    std::lock_guard lk(mu_);
    for (const auto& p : peers_) {
      if (p.PublicKey == pub) {
        spec = p;
        break;
      }
    }
    auto it = sess_.find(pub);
    if (spec && it != sess_.end() && it->second->HasKeys()) spec.reset();
  }
  if (spec) ensureHandshake(*spec);
}

int DPSession::RotateHubSocksAll() {
  int n = 0;
  {
    std::lock_guard lk(mu_);
    if (hubSocks_.empty()) return 0;
    std::vector<std::string> keys;
    for (const auto& [pub, hs] : hubSocks_) keys.push_back(pub);
    int64_t now = nowSec();
    for (const auto& pub : keys) {
      retireHubSockLocked(pub, now);
      ++n;
    }
  }
  logx::Infof("dp: ротация всех per-hub сокетов ({}) — смена физики", n);
  return n;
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
  return sendOn(sock, viaMain, obfs, ep, msg, kind, nullptr);
}

base::Status DPSession::sendRawPub(const std::string& pub, const std::string& ep, std::span<const uint8_t> msg) {
  std::shared_ptr<UdpSocket> sock;
  bool viaMain = true;
  {
    std::lock_guard lk(mu_);
    sock = routeSockLocked(pub, &viaMain);
  }
  return sendOn(sock, viaMain, nullptr, ep, msg, 0, nullptr);
}

base::Status DPSession::sendPacket(const std::string& ep, std::span<const uint8_t> msg, uint32_t kind) {
  return sendPacketPub("", ep, msg, kind);
}

}  // namespace drovantis::dataplane
