/*
 * Keeps the node's own network epoch on disk and reacts to the epochs of other nodes. A rise seen
 * by applyPeerNetEpochs empties the peer's allowed addresses in the data plane and records a
 * deadline in peerHeldUntil; releaseHeldPeers later ends the hold and puts the peer's /32 back.
 * The two share that map under supMu, which is not held here while the data plane is called. Both
 * take the time from the caller, in the same Unix seconds as the handshake times.
 */
#include "internal/agent/direct/epochs.h"

#include <charconv>
#include <string_view>
#include <vector>

#include "internal/agent/direct/supervision.h"
#include "internal/base/files.h"
#include "internal/base/gofmt.h"
#include "internal/config/config.h"
#include "internal/logx/logx.h"

namespace drovantis::agent {
namespace {

constexpr int64_t kDefaultHoldS = 15;
// A handshake this recent shows the peer reachable at its new address.
constexpr int64_t kFreshHandshakeS = 10;

// The view points into key, so key must outlive it. A shorter key comes back whole.
std::string_view short12(const std::string& key) { return std::string_view(key).substr(0, 12); }

template <class Int>
bool parseDecimal(std::string_view s, Int& out) {
  // from_chars would accept a minus sign for a signed type; demanding a leading digit rules that
  // out, along with blanks and empty text.
  if (s.empty() || s.front() < '0' || s.front() > '9') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be consumed: "15" passes, "15s" does not, nor does a number too large for
  // Int. Use out only after a true result, as "15s" has already written 15 to it.
  return ec == std::errc() && end == s.data() + s.size();
}

std::string slash32Of(const std::optional<dataplane::InterfaceSpec>& spec, const std::string& pub) {
  if (!spec) return "";
  for (const auto& peer : spec->Peers) {
    if (peer.PublicKey != pub) continue;
    for (const auto& a : peer.AllowedIPs) {
      if (a.ends_with("/32")) return a;
    }
  }
  return "";
}

// directAddrOf: the peer's /32 in the hub's configuration.  The applied
// one lacks it while the peer is held, since the apply keeps the hold.
std::string directAddrOf(const SpokeProfile& p, const std::string& pub) {
  std::lock_guard<std::mutex> lk(p.liveMu);
  std::string addr = slash32Of(p.lastSpec, pub);
  return addr.empty() ? slash32Of(p.lastRawSpec, pub) : addr;
}

bool hasHandshakeWithin(const dataplane::HandshakesByPeer& hs, const std::string& pub, int64_t now) {
  auto it = hs.find(pub);
  // A time of 0 means no handshake yet. At now = 1010 a handshake at 1000 still counts, one at 999
  // does not.
  return it != hs.end() && it->second.LastHandshake >= 1 && now - it->second.LastHandshake <= kFreshHandshakeS;
}

void withdraw(SpokeProfile& p, const base::ContextPtr& ctx, const dataplane::InterfaceSpec& spec,
              const std::string& name, uint64_t epoch, int64_t until) {
  for (const auto& peer : spec.Peers) {
    if (peer.Name != name || !peer.Direct || peer.PublicKey.empty()) continue;
    // An empty address list takes the peer's direct route away while the peer itself stays
    // configured. The hold is recorded only once this succeeded.
    if (auto st = p.dp->SetPeerAllowed(ctx, peer.PublicKey, {}); !st) {
      logx::Warnf("net[{}]: пир {} сменил сеть (эпоха {}), снять direct: {}", p.cluster, name, epoch, st.error());
      continue;
    }
    {
      std::lock_guard<std::mutex> lk(p.supMu);
      // A second rise during a hold overwrites the deadline and so extends it.
      p.peerHeldUntil[peer.PublicKey] = until;
    }
    logx::Infof("net[{}]: пир {} сменил сеть (эпоха {}) — direct снят, трафик через relay", p.cluster, name, epoch);
  }
}

void giveBack(SpokeProfile& p, const base::ContextPtr& ctx, const std::string& pub) {
  const std::string addr = directAddrOf(p, pub);
  if (addr.empty()) return;
  // Supervision has moved this peer to the relay, so its address must not be restored here.
  if (supRelayed(p, pub)) return;
  if (auto st = p.dp->SetPeerAllowed(ctx, pub, {addr}); !st) {
    logx::Debugf("net[{}]: вернуть direct пиру {}: {}", p.cluster, short12(pub), st.error());
    return;
  }
  if (auto* kick = dataplane::CapabilityOf<dataplane::HandshakeKicker>(p.dp.get())) kick->KickHandshakes();
  logx::Infof("net[{}]: удержание снято — direct пиру {} возвращён, подтверждение за супервизией", p.cluster,
              short12(pub));
}

}  // namespace

uint64_t loadNetEpoch(const std::string& dir) {
  auto text = readOptionalFile(dir, "net.epoch");
  uint64_t v = 0;
  if (!text) return 0;
  if (!parseDecimal(base::TrimSpace(*text), v)) {
    const std::string path = base::JoinPath(dir, "net.epoch");
    warnStateFile(path, base::Errorf("{}: не десятичное число — эпоха начинается заново", path));
    return 0;
  }
  return v;
}

uint64_t bumpNetEpoch(SpokeProfile& p) {
  const uint64_t stored = p.dir.empty() ? 0 : loadNetEpoch(p.dir);
  // Numbering starts at 2 because 0 stands for "nothing stored"; a stored 7 becomes 8.
  const uint64_t next = stored == 0 ? 2 : stored + 1;
  if (!p.dir.empty()) saveCacheFile(p.dir, "net.epoch", std::to_string(next));
  logx::Infof("net[{}]: эпоха сети → {} (пиры снимут direct-сессии, пока адрес не подтверждён)", p.cluster, next);
  p.netEpoch = next;
  return next;
}

int64_t peerHoldS() {
  const std::string v = config::Lookup("DROVANTIS_P2P_HOLD_S", "");
  int64_t s = 0;
  if (v.empty() || !parseDecimal(std::string_view(v), s)) return kDefaultHoldS;
  return s;
}

void applyPeerNetEpochs(SpokeProfile& p, const base::ContextPtr& ctx, const std::map<std::string, uint64_t>& epochs,
                        int64_t now) {
  if (epochs.empty() || !p.dp) return;
  auto spec = lastSpecOf(p);
  if (!spec) return;
  const std::string self = nodeNameOf(p);
  // With now = 1000 and the default hold, the deadline is 1015. The sum saturates, so a huge
  // configured hold cannot wrap into the past.
  const int64_t until = base::AddSat(now, peerHoldS());
  for (const auto& [name, epoch] : epochs) {
    if (name == self || epoch == 0) continue;
    // The first epoch seen for a node is just a baseline. After that 3 → 5 withdraws, while 5 → 5
    // or 5 → 4 merely stores the value. An epoch of 0 was skipped above and leaves the stored one
    // alone.
    auto [it, first] = p.peerNetEpoch.try_emplace(name, epoch);
    const uint64_t before = it->second;
    it->second = epoch;
    if (!first && before < epoch) withdraw(p, ctx, *spec, name, epoch, until);
  }
}

void releaseHeldPeers(SpokeProfile& p, const base::ContextPtr& ctx, int64_t now) {
  StrUnixMap held;
  {
    std::lock_guard<std::mutex> lk(p.supMu);
    // Works on a copy, so supMu is free during the data plane calls and the erasures below cannot
    // disturb the loop.
    held = p.peerHeldUntil;
  }
  if (held.empty() || !p.dp || !lastSpecOf(p)) return;
  auto hs = p.dp->Handshakes(ctx);
  const dataplane::HandshakesByPeer none;
  // If handshakes cannot be read, none count as fresh and holds end by their deadline alone.
  const auto& handshakes = hs ? *hs : none;
  for (const auto& [pub, until] : held) {
    // With a deadline of 1015, a peer at now = 1008 stays held unless it shows a recent handshake;
    // at 1015 it is released regardless.
    if (now < until && !hasHandshakeWithin(handshakes, pub, now)) continue;
    {
      std::lock_guard<std::mutex> lk(p.supMu);
      p.peerHeldUntil.erase(pub);
    }
    giveBack(p, ctx, pub);
  }
}

}  // namespace drovantis::agent
