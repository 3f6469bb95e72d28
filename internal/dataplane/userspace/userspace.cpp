/*
 * Keeps one tunnel session in step with the latest configuration and answers queries about it.
 * ApplyConfig stores the peers, then updates the running session or opens a spoke or hub one once
 * the spec has a port and a key. Queries start from the stored peers and lay the session's live
 * values over them, while calls that steer a spoke do nothing without one. Public methods that
 * touch this state take mu_, and the Locked helpers expect it held.
 */
#include "internal/dataplane/userspace/userspace.h"

#include "internal/dataplane/host/routes.h"
#include "internal/dataplane/userspace/spoke/session.h"
#include "internal/logx/logx.h"

namespace drovantis::dataplane {

UserspaceDP::UserspaceDP(std::string iface) : iface_(std::move(iface)) {}

UserspaceDP::~UserspaceDP() { (void)Close(); }

std::unique_ptr<UserspaceDP> NewUserspaceDP(const std::string& iface) {
  return std::make_unique<UserspaceDP>(iface);
}

// Peers marked Remove are instructions, not state, and are left out. Counters and handshake times
// are not carried over from the previous state; CurrentState fills them in again from the session.
State UserspaceDP::StateFromSpec(const InterfaceSpec& spec) {
  State st;
  st.Name = spec.Name;
  st.PrivateKey = spec.PrivateKey;
  st.ListenPort = spec.ListenPort;
  for (const auto& p : spec.Peers) {
    if (p.Remove) continue;
    PeerState ps;
    ps.PublicKey = p.PublicKey;
    ps.Endpoint = p.Endpoint;
    ps.AllowedIPs = p.AllowedIPs;
    st.Peers.push_back(std::move(ps));
  }
  return st;
}

base::Status UserspaceDP::ApplyConfig(const base::ContextPtr&, const InterfaceSpec& spec) {
  std::lock_guard<std::mutex> lk(mu_);
  state_ = StateFromSpec(spec);
  // The context is made once and shared by later calls; StopLocked clears it, so an ApplyConfig
  // after Close starts a fresh one.
  if (!sessCancel_) {
    // The tunnel's tasks must outlive the request that configured it; only
    // Close ends them.
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    sessCtx_ = ctx;
    sessCancel_ = cancel;
  }
  if (hub_) {
    HubUpdateLocked(spec);
    return base::Ok();
  }
  if (spoke_) {
    spoke_->UpdateConfig(spec);
    return base::Ok();
  }
  // A spec without a port or private key is only stored, and that counts as success. A later spec
  // with both opens the session.
  if (spec.ListenPort == 0 || spec.PrivateKey.empty()) return base::Ok();
  return OpenLocked(spec);
}

base::Status UserspaceDP::OpenLocked(const InterfaceSpec& spec) {
  const char* kind = spec.Server ? "server" : "client";
  base::Status opened = spec.Server ? OpenHubLocked(spec) : OpenSpokeLocked(spec);
  // After a failed open the stored state and the context remain, and the next ApplyConfig tries
  // again if no session was set.
  if (!opened) {
    logx::Warnf("userspace: {} session {} open err: {}", kind, spec.Name, opened.error());
    return base::Fail(base::Wrapf(opened.error(), "userspace {} session {}: ", kind, spec.Name));
  }
  logx::Infof("userspace: {} session iface={} obfs={} peers={}", kind, spec.Name, spec.Obfusc.Jc, spec.Peers.size());
  return base::Ok();
}

base::Status UserspaceDP::OpenSpokeLocked(const InterfaceSpec& spec) {
  auto sess = OpenSession(spec);
  if (!sess) return base::Fail(sess.error());
  spoke_ = *sess;
  (void)spoke_->SetUp(spec.Address, subnetOf(spec.Name, spec.Peers));
  spoke_->PacketLoop(sessCtx_);
  auto s = spoke_;
  auto ctx = sessCtx_;
  // The thread holds its own references to the session and context, so it never reads spoke_ or
  // sessCtx_, which mu_ guards. Assigning to scheduler_ needs a thread that is not joinable: a
  // spoke opens only while spoke_ is null, and StopLocked joins before it clears spoke_.
  scheduler_ = std::thread([s, ctx] { s->HandshakeAndKeepalive(ctx); });
  return base::Ok();
}

base::Result<BFDStatsByPeer> UserspaceDP::BFDStats(const base::ContextPtr&) {
  std::lock_guard<std::mutex> lk(mu_);
  // Hub mode has no BFD figures here, so it gets an empty map, as does a tunnel with no session.
  if (!spoke_) return BFDStatsByPeer{};
  return spoke_->BFDStats();
}

// The order matters: cancelling comes first so that the scheduler can end, then the sessions
// close, and the join comes last because it would otherwise wait for a thread nobody told to stop.
// Each step copes with nothing running, so Close may be repeated.
void UserspaceDP::StopLocked() {
  if (sessCancel_) {
    sessCancel_();
    sessCancel_ = nullptr;
    sessCtx_ = nullptr;
  }
  if (spoke_) (void)spoke_->Close();
  HubCloseLocked();
  // The scheduler ends with the cancelled context and never takes mu_.
  if (scheduler_.joinable()) scheduler_.join();
  spoke_ = nullptr;
}

base::Status UserspaceDP::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  StopLocked();
  return base::Ok();
}

CountersByPeer UserspaceDP::SessionCountersLocked() {
  if (spoke_) return spoke_->Counters();
  return HubCountersLocked();
}

base::Result<CountersByPeer> UserspaceDP::Counters(const base::ContextPtr&) {
  std::lock_guard<std::mutex> lk(mu_);
  CountersByPeer out;
  if (state_) {
    for (const auto& p : state_->Peers) out[p.PublicKey] = dataplane::Counters{p.Rx, p.Tx};
  }
  // Live values replace stored ones: a peer stored with Rx 100 and live at 250 reports 250. A peer
  // known to only one side is still listed.
  for (const auto& [k, v] : SessionCountersLocked()) out[k] = v;
  return out;
}

base::Result<State> UserspaceDP::CurrentState(const base::ContextPtr&) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!state_) return base::Failf("userspace: интерфейс {} не инициализирован", iface_);
  HandshakesByPeer hs;
  if (spoke_) hs = spoke_->Handshakes();
  CountersByPeer cs = SessionCountersLocked();
  // The merge writes into state_ itself, so the last values seen here can still be reported after
  // Close, which leaves state_ in place.
  for (auto& p : state_->Peers) {
    // A live time of 0 means no handshake yet in this session and must not erase an earlier one.
    if (auto it = hs.find(p.PublicKey); it != hs.end() && it->second.LastHandshake > 0) {
      p.LastHandshake = it->second.LastHandshake;
    }
    if (auto it = cs.find(p.PublicKey); it != cs.end()) {
      p.Rx = it->second.Rx;
      p.Tx = it->second.Tx;
    }
  }
  return *state_;
}

// Nothing is prepared ahead; a spoke's SetUp runs when ApplyConfig opens the session.
base::Status UserspaceDP::EnsureInterface(const base::ContextPtr&) { return base::Ok(); }

base::Result<HandshakesByPeer> UserspaceDP::Handshakes(const base::ContextPtr&) {
  std::lock_guard<std::mutex> lk(mu_);
  HandshakesByPeer out;
  if (state_) {
    for (const auto& p : state_->Peers) out[p.PublicKey] = Handshake{p.LastHandshake};
  }
  if (!spoke_) return out;
  for (const auto& [k, v] : spoke_->Handshakes()) {
    // A real live time wins, while a zero only fills a gap: stored 1000 with live 0 stays 1000,
    // but a peer missing from the stored state is added with 0.
    if (v.LastHandshake > 0) out[k] = v;
    else out.try_emplace(k, v);
  }
  return out;
}

std::string UserspaceDP::IfaceName() {
  std::lock_guard<std::mutex> lk(mu_);
  return spoke_ ? spoke_->Name() : iface_;
}

void UserspaceDP::RekeyAll() {
  std::lock_guard<std::mutex> lk(mu_);
  if (spoke_) spoke_->RekeyAll();
}

base::Status UserspaceDP::SendProbe(const base::ContextPtr&, const std::string& peer_key) {
  std::lock_guard<std::mutex> lk(mu_);
  // Without a spoke there is nothing to probe, and this counts as success; the two setters below
  // follow the same rule.
  if (!spoke_) return base::Ok();
  return spoke_->SendBFDProbe(peer_key);
}

base::Status UserspaceDP::SetPeerAllowed(const base::ContextPtr&, const std::string& peer_key,
                                         const std::vector<std::string>& allowed) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!spoke_) return base::Ok();
  // Goes to the session alone: state_ keeps the allowed addresses of the last ApplyConfig, and
  // CurrentState reports those.
  return spoke_->SetPeerAllowed(peer_key, allowed);
}

base::Status UserspaceDP::SetPeerEndpoint(const base::ContextPtr&, const std::string& peer_key,
                                          const std::string& endpoint) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!spoke_) return base::Ok();
  return spoke_->SetPeerEndpoint(peer_key, endpoint);
}

void UserspaceDP::KickHandshakes() {
  std::lock_guard<std::mutex> lk(mu_);
  if (spoke_) spoke_->KickHandshakes();
}

bool UserspaceDP::PeerDirectAlive(const std::string& peer_key) {
  std::lock_guard<std::mutex> lk(mu_);
  // Without a spoke no direct path is claimed, so hub mode answers false.
  return spoke_ ? spoke_->PeerDirectAlive(peer_key) : false;
}

int UserspaceDP::RotateHubSocksAll() {
  std::lock_guard<std::mutex> lk(mu_);
  return spoke_ ? spoke_->RotateHubSocksAll() : 0;
}

}  // namespace drovantis::dataplane
