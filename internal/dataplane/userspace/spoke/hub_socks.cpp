// Send paths and the per-hub sockets with their rotation.
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/gofmt.h"
#include "internal/config/config.h"
#include "internal/dataplane/userspace/spoke/session.h"
#include "internal/logx/logx.h"

namespace drovantis::dataplane {

namespace {

int64_t envIntDefault(const char* key, int64_t def) {
  auto v = base::ParseInt(config::Lookup(key, ""));
  return v && *v > 0 ? *v : def;
}

}  // namespace

// ---- Choosing the socket.

std::shared_ptr<UdpSocket> DPSession::routeSockLocked(const std::string& pub, bool* viaMain) {
  *viaMain = true;
  if (pub.empty() || hubPeers_.count(pub) == 0) return udp_;
  *viaMain = false;
  auto it = hubSocks_.find(pub);
  return it == hubSocks_.end() ? nullptr : it->second->sock;
}

void DPSession::hubSockOrMain(const std::string& pub, std::shared_ptr<UdpSocket>* sock, bool* viaMain) {
  *sock = openHubSock(pub);
  if (*sock) return;
  // Without a hub socket the hub is still reached, through the main one.
  std::lock_guard lk(mu_);
  *sock = udp_;
  *viaMain = true;
}

// openHubSock makes pub's hub socket and starts its reader before taking
// the lock to publish it; a sender that raced it, or a Close that came
// first, leaves this one to be stopped and joined here.
std::shared_ptr<UdpSocket> DPSession::openHubSock(const std::string& pub) {
  {
    std::lock_guard lk(mu_);
    if (!run_.load()) return nullptr;
    auto it = hubSocks_.find(pub);
    if (it != hubSocks_.end()) return it->second->sock;
  }
  auto sock = UdpSocket::Listen(0);
  if (!sock) {
    logx::Debugf("dp: hub sock listen: {}", sock.error());
    return nullptr;
  }
  auto hs = std::make_shared<HubSock>();
  hs->pub = pub;
  hs->sock = std::move(*sock);
  hs->reader = std::thread([this, hs] { hubSockReader(hs); });
  std::shared_ptr<UdpSocket> winner;
  {
    std::lock_guard lk(mu_);
    auto it = hubSocks_.find(pub);
    if (run_.load() && it == hubSocks_.end()) {
      int64_t now = nowSec();
      hubSocks_[pub] = hs;
      hubSockBorn_[pub] = now;
      hubSockLastRx_[pub] = now;
      logx::Infof("dp: hub sock created pub={} local={}", ShortKey(pub), hs->sock->LocalAddr());
      // The chores look at hub sockets every tick from now on.
      ChoreThread::Shared().Poke(choreId_);
      return hs->sock;
    }
    if (run_.load()) winner = it->second->sock;
  }
  hs->stop.store(true);
  hs->wake.Wake();
  hs->reader.join();
  return winner;
}

std::shared_ptr<UdpSocket> DPSession::HubSockForPub(const std::string& pub) {
  std::lock_guard lk(mu_);
  auto it = hubSocks_.find(pub);
  return it == hubSocks_.end() ? nullptr : it->second->sock;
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

DPSession::ChoreSettings DPSession::choreSettings() {
  ChoreSettings c;
  c.tick = envIntDefault("DROVANTIS_HUB_SOCK_TICK_S", c.tick);
  c.minAge = envIntDefault("DROVANTIS_HUB_SOCK_MIN_AGE_S", c.minAge);
  c.idle = envIntDefault("DROVANTIS_HUB_SOCK_IDLE_S", c.idle);
  return c;
}

// A round of the session's timed chores, run on the process's chore
// thread: hub-socket rotation and the reaping of retired readers,
// host-name refresh and key-pair pruning.  While the session has hub
// sockets the next round comes after a tick (their times follow the
// session's clock, which may step); without any, when the next pruning is
// due, or when a hub socket is made.
std::chrono::milliseconds DPSession::choreRound() {
  int64_t now = nowSec();
  if (lastPrune_ < 0 || now - lastPrune_ >= kMaintenanceEveryS) {
    maintenance(now);
    lastPrune_ = now;
  }
  std::vector<std::string> rotated;
  int64_t waitS;
  {
    std::lock_guard lk(mu_);
    if (!run_.load()) return std::chrono::hours(1);
    rotated = rotateStaleHubSocksLocked(now, chores_.minAge, chores_.idle);
    // Retired readers are joined on the next round.
    waitS = hubSocks_.empty() && retired_.empty() ? kMaintenanceEveryS : chores_.tick;
  }
  reapRetired(false);
  for (const auto& pub : rotated) pokeHubAfterRotate(pub);
  resolve_->Refresh();
  waitS = std::clamp<int64_t>(std::min(waitS, lastPrune_ + kMaintenanceEveryS - now), 1, kMaintenanceEveryS);
  return std::chrono::seconds(waitS);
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

}  // namespace drovantis::dataplane
