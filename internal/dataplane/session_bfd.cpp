// Liveness probes and ping answers inside the tunnel: the 30-byte BFD
// record carried as a data message's plaintext, and the echo reply to a
// ping of the session's own tunnel address.
#include <cstring>

#include "internal/base/gofmt.h"
#include "internal/dataplane/session.h"
#include "internal/logx/logx.h"

namespace drovantis::dataplane {

namespace {

constexpr uint8_t kBFDMagic[4] = {'D', 'V', 'B', 'F'};
constexpr uint8_t kBFDVersion = 1;

// Fills from the last byte backwards, most significant byte first: 0x0102 puts 0x02 in p[7] and
// 0x01 in p[6]. getBE64 reads the same order.
void putBE64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

uint64_t getBE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

// Layout: magic at 0, version at 4, type at 5, seq at 6, sender time at 14 and replier time at 22.
// DecodeBFDMarker reads the same offsets, so the two must change together.
std::array<uint8_t, kBFDSize> EncodeBFDMarker(uint8_t type, uint64_t seq, int64_t senderNs, int64_t replierNs) {
  std::array<uint8_t, kBFDSize> r{};
  std::memcpy(r.data(), kBFDMagic, 4);
  r[4] = kBFDVersion;
  r[5] = type;
  putBE64(r.data() + 6, seq);
  putBE64(r.data() + 14, static_cast<uint64_t>(senderNs));
  putBE64(r.data() + 22, static_cast<uint64_t>(replierNs));
  return r;
}

// Gives nullopt for anything that is not a probe or a reply of this version. Bytes after the
// record are ignored, so a longer buffer still decodes.
std::optional<BFDRecord> DecodeBFDMarker(std::span<const uint8_t> p) {
  if (p.size() < kBFDSize || std::memcmp(p.data(), kBFDMagic, 4) != 0 || p[4] != kBFDVersion) return std::nullopt;
  if (p[5] != kBFDProbe && p[5] != kBFDReply) return std::nullopt;
  return BFDRecord{p[5], getBE64(p.data() + 6), static_cast<int64_t>(getBE64(p.data() + 14)),
                   static_cast<int64_t>(getBE64(p.data() + 22))};
}

// Sends one probe to the peer. Having no session, no keys or no endpoint yet is not an error: the
// probe is skipped and the status is Ok.
base::Status DPSession::SendBFDProbe(const std::string& pub) {
  std::shared_ptr<PeerKeypair> kp;
  std::string ep;
  uint64_t seq = 0;
  {
    // Everything needed is copied out under mu_, and encoding and sending run after it is
    // released. The shared_ptr keeps the key pair alive even if the peer's list is replaced
    // meanwhile.
    std::lock_guard lk(mu_);
    auto it = sess_.find(pub);
    if (it == sess_.end()) {
      logx::Tracef("dp: bfd probe skip peer={}: нет сессии", ShortKey(pub));
      return base::Ok();
    }
    PeerKeys& e = *it->second;
    if (!e.HasKeys() || e.ep.empty()) {
      logx::Tracef("dp: bfd probe skip peer={}: keys={} ep={}", ShortKey(pub), e.keypairs->size(), base::Quote(e.ep));
      return base::Ok();
    }
    // front() relies on the HasKeys check above, since an empty list has no first element.
    kp = e.keypairs->front();
    ep = e.ep;
    seq = static_cast<uint64_t>(e.bfdSeq.fetch_add(1) + 1);
  }
  auto rec = EncodeBFDMarker(kBFDProbe, seq, nowNs(), 0);
  auto msg = wg::EncodeDataCopy(*kp->keys, rec);
  if (!msg) return base::Fail(base::Wrapf(msg.error(), "dp: bfd probe encode: "));
  if (auto st = sendPacketPub(pub, ep, *msg, wg::kTypeData); !st) {
    logx::Debugf("dp: bfd probe send peer={} ep={}: {}", ShortKey(pub), ep, st.error());
    return st;
  }
  logx::Tracef("dp: bfd probe sent peer={} seq={} ep={}", ShortKey(pub), seq, ep);
  return base::Ok();
}

// Handles both directions: a probe is answered at once, and a reply updates the peer's statistics.
// Plaintext that is not a valid record is ignored.
void DPSession::handleBFD(PeerKeys& e, const std::shared_ptr<PeerKeypair>& kp, std::span<const uint8_t> raw,
                          const std::string& src) {
  auto rec = DecodeBFDMarker(raw);
  if (!rec) return;
  int64_t nowN = nowNs();
  // nowNs counts nanoseconds while lastRx is in whole seconds, hence the division. Probes and
  // replies both count as received traffic for the liveness tests.
  AdvanceTo(e.lastRx, nowN / 1'000'000'000);
  if (rec->type == kBFDProbe) {
    // Returns the sender's own seq and time unchanged, so the other end can work out the round
    // trip without keeping a list of its probes.
    auto reply = EncodeBFDMarker(kBFDReply, rec->seq, rec->senderNs, nowN);
    auto msg = wg::EncodeDataCopy(*kp->keys, reply);
    if (!msg) {
      logx::Debugf("dp: bfd reply encode: {}", msg.error());
      return;
    }
    std::string to = src;
    // Without a source address the reply goes to the peer's stored endpoint, which is read under
    // mu_.
    if (to.empty()) {
      std::lock_guard lk(mu_);
      to = e.ep;
    }
    if (auto st = sendPacket(to, *msg, wg::kTypeData); !st) {
      logx::Debugf("dp: bfd reply send: {}", st.error());
      return;
    }
    logx::Tracef("dp: bfd probe reply peer={} seq={} ep={}", ShortKey(e.pub), rec->seq, to);
    return;
  }
  // Both times come from this host's clock, so the two ends need not agree on the time. If the
  // clock was set back, the negative value is not stored, but the reply still counts as a success.
  int64_t rtt = nowN - rec->senderNs;
  if (nowN >= rec->senderNs) e.bfdRTTNs.store(rtt);
  e.bfdLastOKTs.store(nowN);
  e.bfdLoss.store(0);
  logx::Tracef("dp: bfd reply peer={} seq={} rtt={}ns", ShortKey(e.pub), rec->seq, rtt);
}

BFDStatsByPeer DPSession::BFDStats() {
  std::lock_guard lk(mu_);
  BFDStatsByPeer out;
  // The counters are atomics that handleBFD updates without taking mu_ for them, so the values for
  // one peer may come from different moments.
  for (const auto& [pub, e] : sess_) {
    out[pub] = BFDPeerStats{e->bfdRTTNs.load(), e->bfdLastOKTs.load(), static_cast<uint32_t>(e->bfdLoss.load()),
                            static_cast<uint64_t>(e->bfdSeq.load())};
  }
  return out;
}

std::vector<IpAddr> ParseSelfAddrs(const std::string& address) {
  if (address.empty()) return {};
  std::optional<IpAddr> a;
  if (auto p = ParsePrefix(address)) {
    a = p->addr;
  } else {
    a = ParseIp(address);
  }
  if (!a) return {};
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // An IPv4-mapped IPv6 address is turned into plain IPv4, because IcmpEchoReplyIfSelf compares
  // family 4 entries only.
  if (a->family == 6 && std::memcmp(a->b.data(), mapped, 12) == 0) {
    IpAddr v4;
    v4.family = 4;
    std::memcpy(v4.b.data(), a->b.data() + 12, 4);
    a = v4;
  }
  return {*a};
}

// One's complement sum of big-endian 16-bit words, with an odd last byte taken as the high half.
// The bytes FF FF 00 02 sum to 0x10001, fold to 0x0002 and give 0xFFFD. The checksum field must be
// zero beforehand.
uint16_t IpChecksum(std::span<const uint8_t> b) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < b.size(); i += 2) sum += uint32_t(b[i]) << 8 | b[i + 1];
  if (i < b.size()) sum += uint32_t(b[i]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::optional<std::vector<uint8_t>> IcmpEchoReplyIfSelf(std::span<const uint8_t> p, const std::vector<IpAddr>& self) {
  // 28 is the smallest IPv4 header, 20 bytes, plus the 8-byte ICMP header.
  if (p.size() < 28 || p[0] >> 4 != 4) return std::nullopt;
  size_t h = size_t(p[0] & 0x0F) * 4;
  // Passes only ICMP (protocol 1) echo requests, type 8 with code 0. h covers IP options too; a
  // first byte of 0x45 gives 5 * 4 = 20.
  if (h < 20 || p.size() < h + 8 || p[9] != 1 || p[h] != 8 || p[h + 1] != 0) return std::nullopt;
  bool mine = false;
  for (const auto& a : self) {
    if (a.family == 4 && std::memcmp(a.b.data(), p.data() + 16, 4) == 0) mine = true;
  }
  if (!mine) return std::nullopt;
  size_t total = size_t(p[2]) << 8 | p[3];
  // The header's total length cuts off trailing padding. If it is too small or exceeds the buffer,
  // the whole buffer is used.
  size_t len = (total >= h + 8 && total <= p.size()) ? total : p.size();
  std::vector<uint8_t> r(p.begin(), p.begin() + static_cast<ptrdiff_t>(len));
  // Swaps source and destination; identifier, sequence number and payload stay, so the sender can
  // match the reply.
  for (int i = 0; i < 4; ++i) std::swap(r[12 + i], r[16 + i]);
  r[h] = 0;
  r[h + 2] = r[h + 3] = 0;
  uint16_t ic = IpChecksum(std::span<const uint8_t>(r.data() + h, len - h));
  r[h + 2] = static_cast<uint8_t>(ic >> 8);
  r[h + 3] = static_cast<uint8_t>(ic);
  r[10] = r[11] = 0;
  uint16_t hc = IpChecksum(std::span<const uint8_t>(r.data(), h));
  r[10] = static_cast<uint8_t>(hc >> 8);
  r[11] = static_cast<uint8_t>(hc);
  return r;
}

}  // namespace drovantis::dataplane
