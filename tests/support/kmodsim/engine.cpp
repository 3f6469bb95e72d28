// The daemon's devices made real: the link is a TUN of the device's name,
// and once the device has a private key a userspace session carries its
// traffic with the configured obfuscation, answering and sending BFD
// probes as the module does.
#include <cerrno>
#include <map>
#include <thread>

#include "internal/base/command.h"
#include "internal/base/context.h"
#include "internal/dataplane/datapath.h"
#include "tests/support/kmodsim/kmodsim.h"
#include "internal/dataplane/userspace/spoke/session.h"
#include "internal/dataplane/userspace/tun/tun.h"
#include "internal/logx/logx.h"

namespace drovantis::kmodsim {

namespace {

using dataplane::TunDevice;

// The session closes its device when it ends; the link must outlive a
// session that is replaced after a key or port change, so each session
// gets a view whose Close leaves the TUN open.
class SharedTun final : public TunDevice {
 public:
  // Several views may share one TUN over time, but each has its own closed_ flag, so closing the
  // view of an old session does not affect the view of its successor.
  explicit SharedTun(std::shared_ptr<TunDevice> t) : t_(std::move(t)) {}
  base::Status Close() override {
    closed_ = true;
    return base::Ok();
  }
  std::string Name() const override { return t_->Name(); }
  base::Result<size_t> ReadPacket(const base::ContextPtr& ctx, std::span<uint8_t> b) override {
    // An ended view reads as zero bytes without touching the TUN, so it cannot take packets meant
    // for the next session.
    if (closed_) return size_t(0);
    return t_->ReadPacket(ctx, b);
  }
  base::Status SetUp(const std::string& addr, const std::string& subnet, int mtu) override {
    return t_->SetUp(addr, subnet, mtu);
  }
  base::Result<size_t> WritePacket(std::span<const uint8_t> b) override {
    if (closed_) return base::Failf("tun: closed");
    return t_->WritePacket(b);
  }
  // The poll call ignores negative descriptors, so -1 takes a closed view out of a poll set.
  int PollFd() const override { return closed_ ? -1 : t_->PollFd(); }

 private:
  std::shared_ptr<TunDevice> t_;
  std::atomic<bool> closed_{false};
};

// One live session with the thread that drives its handshakes. priv and port record what it was
// opened with, so Applied can tell whether a change needs a new session.
struct Running {
  std::shared_ptr<dataplane::DPSession> session;
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  std::thread sched;
  Key priv{};
  uint16_t port = 0;

  // Must run before a Running is destroyed, because destroying a std::thread that is still
  // joinable terminates the process. Cancelling and closing come first so that the join has
  // something to end it.
  void Stop() {
    cancel();
    (void)session->Close();
    if (sched.joinable()) sched.join();
  }
};

// Translates the device's attributes, stored by number, into named parameters. An attribute that
// was not set becomes 0, and the header protection key stays empty without hpk.
dataplane::ObfuscationParams obfsOf(const DeviceRec& d) {
  auto v = [&](uint16_t t) -> uint32_t {
    auto it = d.obfs.find(t);
    return it == d.obfs.end() ? 0 : it->second;
  };
  dataplane::ObfuscationParams o;
  o.Jc = v(9);
  o.Jmin = v(10);
  o.Jmax = v(11);
  o.S1 = v(12);
  o.S2 = v(13);
  o.S3 = v(19);
  o.S4 = v(20);
  o.H1 = v(14);
  o.H2 = v(15);
  o.H3 = v(16);
  o.H4 = v(17);
  if (d.hpk) o.HeaderProtectionKey.assign(d.hpk->begin(), d.hpk->end());
  return o;
}

// Builds a complete description from the record on each call, so a peer removed from d.peers is
// simply absent from the next spec.
dataplane::InterfaceSpec specOf(const DeviceRec& d) {
  dataplane::InterfaceSpec s;
  s.Name = d.name;
  s.ListenPort = d.port;
  if (d.priv) s.PrivateKey.assign(d.priv->begin(), d.priv->end());
  s.Obfusc = obfsOf(d);
  for (const auto& p : d.peers) {
    dataplane::PeerSpec ps;
    ps.PublicKey = p.PubBase64();
    if (p.psk) ps.Preshared.assign(p.psk->begin(), p.psk->end());
    ps.AllowedIPs = p.AllowedTexts();
    ps.Endpoint = p.EndpointText();
    ps.Keepalive = p.keepalive;
    ps.TrustSrc = p.trustSrc;
    s.Peers.push_back(std::move(ps));
  }
  return s;
}

// Links and sessions are kept by device name: LinkAdded creates the TUN, and Applied opens a
// session on it once there is a private key. The maps have no lock of their own, so calls into one
// Engine must not overlap.
class Engine final : public Hooks {
 public:
  ~Engine() override {
    for (auto& [_, r] : running_) r->Stop();
  }

  int LinkAdded(DeviceRec& d) override {
    auto t = dataplane::TUNOpen(d.name);
    if (!t) {
      logx::Warnf("kmodsim: tun {}: {}", d.name, t.error());
      return EPERM;
    }
    tuns_[d.name] = std::shared_ptr<TunDevice>(std::move(*t));
    return 0;
  }

  void LinkUp(DeviceRec& d) override {
    base::ExecRunner r;
    (void)r.Run("ip", {"link", "set", d.name, "up"});
  }

  void LinkDeleted(const DeviceRec& d) override {
    // The session goes before the TUN, since it reads and writes through a view of that device.
    if (auto it = running_.find(d.name); it != running_.end()) {
      it->second->Stop();
      running_.erase(it);
    }
    if (auto it = tuns_.find(d.name); it != tuns_.end()) {
      (void)it->second->Close();
      tuns_.erase(it);
    }
  }

  int Applied(DeviceRec& d) override {
    auto tun = tuns_.find(d.name);
    // Not an error: a device without a key has no traffic to carry yet, and a later call with the
    // key opens the session.
    if (tun == tuns_.end() || !d.priv) return 0;
    auto spec = specOf(d);
    auto it = running_.find(d.name);
    // Only a new key or a different explicit port forces a restart. With a session on port 40000,
    // a d.port of 0 or 40000 keeps it and 51820 replaces it. Other changes go through
    // UpdateConfig, which leaves the session in place.
    if (it != running_.end() && (it->second->priv != *d.priv || (d.port != 0 && d.port != it->second->port))) {
      // The old session is stopped before the new one opens. If that open fails, the device is
      // left without a session until a later call succeeds.
      it->second->Stop();
      running_.erase(it);
      it = running_.end();
    }
    if (it != running_.end()) {
      it->second->session->UpdateConfig(spec);
      d.port = it->second->port;
      return 0;
    }
    dataplane::SessionOptions opts;
    // The session gets a view instead of the TUN itself, so the link survives when this session
    // closes its device.
    opts.tun = std::make_unique<SharedTun>(tun->second);
    auto s = dataplane::OpenSession(spec, std::move(opts));
    if (!s) {
      logx::Warnf("kmodsim: {}: {}", d.name, s.error());
      // The errno is chosen by the request, not by the actual cause, which is only logged: an
      // explicit port gives EADDRINUSE, port 0 gives EINVAL.
      return d.port != 0 ? EADDRINUSE : EINVAL;
    }
    auto r = std::make_unique<Running>();
    r->session = *s;
    std::tie(r->ctx, r->cancel) = base::Context::WithCancel(base::Context::Background());
    r->session->PacketLoop(r->ctx);
    // Captures copies of the session and context pointers, so the thread does not depend on the
    // Running that is moved into the map below.
    r->sched = std::thread([s = r->session, ctx = r->ctx] { s->HandshakeAndKeepalive(ctx); });
    r->priv = *d.priv;
    // Read back from the session and written to the record, so a device that asked for port 0
    // shows the port really in use.
    r->port = r->session->ListenPort();
    d.port = r->port;
    running_[d.name] = std::move(r);
    return 0;
  }

  void Probe(DeviceRec& d, PeerRec& p) override {
    auto it = running_.find(d.name);
    if (it == running_.end()) return;
    (void)it->second->session->SendBFDProbe(p.PubBase64());
  }

  // Copies the session's figures into the peer records, matched by base64 public key. A peer
  // missing from one of the maps keeps its earlier values, and without a session nothing changes.
  void Refresh(DeviceRec& d) override {
    auto it = running_.find(d.name);
    if (it == running_.end()) return;
    auto& s = *it->second->session;
    auto counters = s.Counters();
    auto hs = s.Handshakes();
    auto bfd = s.BFDStats();
    for (auto& p : d.peers) {
      auto key = p.PubBase64();
      if (auto c = counters.find(key); c != counters.end()) {
        p.rx = c->second.Rx;
        p.tx = c->second.Tx;
      }
      if (auto h = hs.find(key); h != hs.end()) p.lastHandshake = h->second.LastHandshake;
      if (auto b = bfd.find(key); b != bfd.end()) {
        p.bfdRttNs = uint64_t(b->second.RTTNs);
        p.bfdLastOKTs = uint64_t(b->second.LastOKTs);
        p.bfdLoss = b->second.Loss;
        p.bfdSeq = b->second.Seq;
      }
    }
  }

 private:
  std::map<std::string, std::shared_ptr<TunDevice>> tuns_;
  std::map<std::string, std::unique_ptr<Running>> running_;
};

}  // namespace

std::unique_ptr<Hooks> NewEngine() { return std::make_unique<Engine>(); }

}  // namespace drovantis::kmodsim
