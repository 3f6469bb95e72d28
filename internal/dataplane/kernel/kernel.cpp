/*
 * Brings a kernel tunnel device in line with an InterfaceSpec and reads its state back.
 * ApplyConfig reads the device, builds a message with only the peers that differ, checks a new
 * listen port and writes the result, with a second attempt if trust-source may be the reason for a
 * refusal. The single-peer writes go through setPeer under the same mutex. The read methods go
 * through readDevice, and Counters and Handshakes are cut from what CurrentState returns.
 */
#include "internal/dataplane/kernel/kernel.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "internal/logx/logx.h"

namespace drovantis::dataplane {

namespace {

base::Result<std::unique_ptr<netlink::Client>> openClient(const std::string& mod) {
  auto c = netlink::OpenWith(mod);
  if (!c) return base::Fail(base::Wrapf(c.error(), "kernel netlink: "));
  return c;
}

bool sameCidrs(const std::vector<std::string>& cur, const std::vector<std::string>& want) {
  if (cur.size() != want.size()) return false;
  return std::all_of(want.begin(), want.end(),
                     [&](const std::string& w) { return std::find(cur.begin(), cur.end(), w) != cur.end(); });
}

// The pre-shared key is not compared: the device does not report it back
// to every reader, so a change of it alone is not pushed.
bool peerChanged(const netlink::PeerState& cur, const PeerSpec& want) {
  return cur.Endpoint != want.Endpoint || cur.Keepalive != want.Keepalive || !sameCidrs(cur.AllowedIPs, want.AllowedIPs);
}

// Each group hangs on its first value: with Jc at 0, jmin and jmax are not sent either, whatever
// they hold. The same goes for S1 and H1 with their groups.
void putObfuscation(netlink::DeviceConfig& cfg, const ObfuscationParams& o) {
  if (o.Jc != 0) {
    cfg.Obfuscation["jc"] = o.Jc;
    cfg.Obfuscation["jmin"] = o.Jmin;
    cfg.Obfuscation["jmax"] = o.Jmax;
  }
  if (o.S1 != 0) {
    cfg.Obfuscation["s1"] = o.S1;
    cfg.Obfuscation["s2"] = o.S2;
    cfg.Obfuscation["s3"] = o.S3;
    cfg.Obfuscation["s4"] = o.S4;
  }
  if (o.H1 != 0) {
    cfg.Obfuscation["h1"] = o.H1;
    cfg.Obfuscation["h2"] = o.H2;
    cfg.Obfuscation["h3"] = o.H3;
    cfg.Obfuscation["h4"] = o.H4;
  }
  if (!o.HeaderProtectionKey.empty()) cfg.HeaderProtectionKey = netlink::B64Encode(o.HeaderProtectionKey);
}

}  // namespace

base::Status KernelDP::ApplyConfig(const base::ContextPtr&, const InterfaceSpec& spec) {
  // Held from the read to the bookkeeping at the end, so a setPeer call on this object cannot
  // change the device between the comparison and the write, and trustSent_ stays guarded.
  std::lock_guard lk(mu_);
  auto c = openClient(mod_);
  if (!c) return base::Fail(c.error());
  auto& client = **c;

  std::map<std::string, netlink::PeerState> current;
  uint16_t currentPort = 0;
  // An unreadable device counts as empty: the Set below then reports why.
  if (auto dev = client.Get(spec.Name)) {
    for (auto& p : dev->Peers) current[p.PublicKey] = std::move(p);
    currentPort = dev->ListenPort;
  }

  netlink::DeviceConfig cfg;
  cfg.Ifname = spec.Name;
  if (!spec.PrivateKey.empty()) cfg.PrivateKey = netlink::B64Encode(spec.PrivateKey);
  putObfuscation(cfg, spec.Obfusc);

  // Read once, so all peers of this pass are built on the same answer.
  bool trustOK = trustSrcOK_.load();
  std::unordered_set<std::string> wanted;
  for (const auto& sp : spec.Peers) {
    wanted.insert(sp.PublicKey);
    // The comparison with the device does not cover trust-source, so trustSent_ remembers which
    // peers have had it. An otherwise unchanged peer is sent one more time for the flag and then
    // skipped on later calls.
    bool needTrust = sp.TrustSrc && trustOK && !trustSent_.contains(sp.PublicKey);
    auto cur = current.find(sp.PublicKey);
    bool unchanged = cur != current.end() && !peerChanged(cur->second, sp);
    // With three peers of which one has a new keepalive, the message carries that one alone.
    if (unchanged && !needTrust) continue;
    netlink::Peer p;
    p.PublicKey = sp.PublicKey;
    p.Endpoint = sp.Endpoint;
    p.Keepalive = sp.Keepalive;
    p.AllowedIPs = sp.AllowedIPs;
    // The list replaces the device's own, so a network dropped from the spec goes away: a device
    // with A and B and a spec with A ends up with A.
    p.ReplaceAllowedIPs = true;
    // Set for a peer the read above found; a new peer goes without it because it has to be
    // created. After a failed read all peers count as new.
    p.UpdateOnly = cur != current.end();
    if (!sp.Preshared.empty()) p.PresharedKey = netlink::B64Encode(sp.Preshared);
    if (sp.TrustSrc && trustOK) p.TrustSrc = p.SendTrustSrc = true;
    cfg.Peers.push_back(std::move(p));
  }
  // Peers the device has and the spec lacks are removed, so a spec with no peers empties the
  // device.
  for (const auto& [key, _] : current) {
    if (!wanted.contains(key)) cfg.Peers.push_back({.PublicKey = key, .Remove = true});
  }

  if (spec.ListenPort != 0) {
    cfg.ListenPort = spec.ListenPort;
    // Only a changed port is probed: on the current one the device's own socket would make the
    // bind fail. A busy port returns here, before anything is written.
    if (spec.ListenPort != currentPort) {
      if (auto busy = ProbeUDPPort(spec.ListenPort); !busy) {
        return base::Failf(
            "kernel: P2P-порт {} занят (iface {}): {} — освободите порт (чужой процесс или профиль кластера) либо "
            "задайте DROVANTIS_P2P_PORT для узла",
            spec.ListenPort, spec.Name, busy.error());
      }
    }
  }

  auto st = client.Set(cfg);
  bool carriedTrust = std::any_of(cfg.Peers.begin(), cfg.Peers.end(), [](const auto& p) { return p.SendTrustSrc; });
  if (!st && carriedTrust) {
    // Whatever the refusal's cause, trust-source stays off from now on, so
    // the warning comes once per back-end.
    trustSrcOK_.store(false);
    // The retry sends the same message without the trust flags, so the other changes still get
    // through; its result is the one returned.
    for (auto& p : cfg.Peers) p.TrustSrc = p.SendTrustSrc = false;
    logx::Warnf("dp: kernel {} не поддерживает trust-src (relay-chain выключен): {}", mod_, st.error());
    st = client.Set(cfg);
  }
  // Recorded only after a successful write, so a failed one is tried again by the next call. After
  // a retry the flags are clear and nothing is marked as sent.
  if (st) {
    for (const auto& p : cfg.Peers) {
      if (p.SendTrustSrc) trustSent_.insert(p.PublicKey);
      // Forgetting a removed peer makes a later one with the same key receive the flag again.
      if (p.Remove) trustSent_.erase(p.PublicKey);
    }
  }
  return st;
}

// The client is closed before the result is checked, so both outcomes release it. No lock is
// needed, as iface_ and mod_ are const.
base::Result<netlink::DeviceState> KernelDP::readDevice() {
  auto c = openClient(mod_);
  if (!c) return base::Fail(c.error());
  auto dev = (*c)->Get(iface_);
  (void)(*c)->Close();
  if (!dev) return base::Fail(base::Wrapf(dev.error(), "kernel get: "));
  return dev;
}

base::Result<BFDStatsByPeer> KernelDP::BFDStats(const base::ContextPtr&) {
  // A failed read is returned as an error, not as an empty map, which would look like a device
  // without peers.
  auto dev = readDevice();
  if (!dev) return base::Fail(dev.error());
  BFDStatsByPeer out;
  for (const auto& p : dev->Peers) {
    out[p.PublicKey] = BFDPeerStats{static_cast<int64_t>(p.BFDRttNs), static_cast<int64_t>(p.BFDLastOKTs), p.BFDLoss,
                                    p.BFDSeq};
  }
  return out;
}

base::Result<State> KernelDP::CurrentState(const base::ContextPtr&) {
  auto dev = readDevice();
  if (!dev) return base::Fail(dev.error());
  State s;
  s.Name = iface_;
  s.PublicKey = dev->PublicKey;
  s.ListenPort = dev->ListenPort;
  for (const auto& p : dev->Peers) {
    s.Peers.push_back(PeerState{p.PublicKey, p.Endpoint, p.AllowedIPs, p.LastHandshake, p.Rx, p.Tx});
  }
  return s;
}

base::Result<CountersByPeer> KernelDP::Counters(const base::ContextPtr& ctx) {
  auto s = CurrentState(ctx);
  if (!s) return base::Fail(s.error());
  CountersByPeer out;
  for (const auto& p : s->Peers) out[p.PublicKey] = {p.Rx, p.Tx};
  return out;
}

base::Result<HandshakesByPeer> KernelDP::Handshakes(const base::ContextPtr& ctx) {
  auto s = CurrentState(ctx);
  if (!s) return base::Fail(s.error());
  HandshakesByPeer out;
  for (const auto& p : s->Peers) out[p.PublicKey] = {p.LastHandshake};
  return out;
}

// A failure to open the client or to read the device both count as absent. EnsureInterface then
// tries to add the link and returns that error, while Close has nothing to delete and succeeds.
bool KernelDP::ifaceExists() {
  auto c = netlink::OpenWith(mod_);
  if (!c) return false;
  bool ok = (*c)->Get(iface_).has_value();
  (void)(*c)->Close();
  return ok;
}

base::Status KernelDP::EnsureInterface(const base::ContextPtr&) {
  // An interface that is already there is left as it is, so repeated calls are harmless; only a
  // newly added link is brought up here.
  if (ifaceExists()) return base::Ok();
  if (auto st = KernelLinkAdd(iface_, mod_); !st) return base::Fail(base::Wrapf(st.error(), "ip link add {}: ", iface_));
  KernelLinkUp(iface_);
  return base::Ok();
}

base::Status KernelDP::Close() {
  std::lock_guard lk(mu_);
  if (!ifaceExists()) return base::Ok();
  if (auto st = KernelLinkDel(iface_); !st) {
    return base::Fail(base::Wrapf(st.error(), "kernel: снести интерфейс {}: ", iface_));
  }
  return base::Ok();
}

base::Status KernelDP::setPeer(const netlink::Peer& p) {
  std::lock_guard lk(mu_);
  auto c = openClient(mod_);
  if (!c) return base::Fail(c.error());
  netlink::DeviceConfig cfg;
  cfg.Ifname = iface_;
  cfg.Peers.push_back(p);
  auto st = (*c)->Set(cfg);
  (void)(*c)->Close();
  return st;
}

base::Status KernelDP::SendProbe(const base::ContextPtr&, const std::string& key) {
  return setPeer({.PublicKey = key, .UpdateOnly = true, .SendProbe = true});
}

base::Status KernelDP::SetPeerAllowed(const base::ContextPtr&, const std::string& key,
                                      const std::vector<std::string>& allowed) {
  return setPeer({.PublicKey = key, .ReplaceAllowedIPs = true, .UpdateOnly = true, .AllowedIPs = allowed});
}

base::Status KernelDP::SetPeerEndpoint(const base::ContextPtr&, const std::string& key, const std::string& endpoint) {
  // An empty endpoint is a success without a write, so the peer keeps the endpoint it has.
  if (endpoint.empty()) return base::Ok();
  return setPeer({.PublicKey = key, .Endpoint = endpoint, .UpdateOnly = true});
}

}  // namespace drovantis::dataplane
