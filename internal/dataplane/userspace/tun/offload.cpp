#include "internal/dataplane/userspace/tun/offload.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "internal/base/bytes.h"

namespace drovantis::dataplane {

namespace {

constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpAck = 0x10;
constexpr uint8_t kTcpCwr = 0x80;
constexpr size_t kMaxCoalesced = 64;
constexpr size_t kMaxIpLen = 65535;


// The TCP pseudo-header sum for a segment of tcpLen bytes.
uint32_t pseudoSum(const uint8_t* ip, bool v6, size_t tcpLen) {
  uint32_t s = 0;
  if (v6) {
    s = ChecksumAdd(std::span<const uint8_t>(ip + 8, 32), 0);
    s += uint32_t(tcpLen >> 16) + uint32_t(tcpLen & 0xFFFF);
  } else {
    s = ChecksumAdd(std::span<const uint8_t>(ip + 12, 8), 0);
    s += uint32_t(tcpLen);
  }
  return s + kProtoTCP;
}

void fixIpv4Checksum(uint8_t* ip, size_t ihl) {
  base::StoreBE<uint16_t>(ip + 10, 0);
  base::StoreBE<uint16_t>(ip + 10, uint16_t(~ChecksumFold(ChecksumAdd(std::span<const uint8_t>(ip, ihl), 0))));
}

void fixTcpChecksum(uint8_t* ip, bool v6, size_t ipHl, size_t tcpLen) {
  uint8_t* tcp = ip + ipHl;
  base::StoreBE<uint16_t>(tcp + 16, 0);
  uint32_t s = ChecksumAdd(std::span<const uint8_t>(tcp, tcpLen), pseudoSum(ip, v6, tcpLen));
  base::StoreBE<uint16_t>(tcp + 16, uint16_t(~ChecksumFold(s)));
}

}  // namespace

uint32_t ChecksumAdd(std::span<const uint8_t> b, uint32_t start) {
  // Ones-complement addition does not care about byte order: sum the data
  // as native 32-bit words and swap the folded result once at the end.
  uint64_t s = 0;
  const uint8_t* p = b.data();
  size_t n = b.size();
  while (n >= 16) {
    uint32_t w[4];
    std::memcpy(w, p, 16);
    s += uint64_t(w[0]) + w[1] + w[2] + w[3];
    p += 16;
    n -= 16;
  }
  while (n >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    s += w;
    p += 4;
    n -= 4;
  }
  if (n > 0) {
    uint32_t w = 0;
    std::memcpy(&w, p, n);
    s += w;
  }
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  uint16_t native = uint16_t(s);
  uint16_t be = uint16_t(native >> 8 | native << 8);
  if constexpr (std::endian::native == std::endian::big) be = native;
  return start + be;
}

uint16_t ChecksumFold(uint32_t s) {
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return uint16_t(s);
}

VnetHdr ParseVnetHdr(std::span<const uint8_t> b) {
  VnetHdr h;
  if (b.size() < kVnetHdrLen) return h;
  h.flags = b[0];
  h.gsoType = b[1];
  h.hdrLen = base::LoadLE<uint16_t>(&b[2]);
  h.gsoSize = base::LoadLE<uint16_t>(&b[4]);
  h.csumStart = base::LoadLE<uint16_t>(&b[6]);
  h.csumOffset = base::LoadLE<uint16_t>(&b[8]);
  return h;
}

void PutVnetHdr(const VnetHdr& h, std::span<uint8_t> out) {
  out[0] = h.flags;
  out[1] = h.gsoType;
  base::StoreLE<uint16_t>(&out[2], h.hdrLen);
  base::StoreLE<uint16_t>(&out[4], h.gsoSize);
  base::StoreLE<uint16_t>(&out[6], h.csumStart);
  base::StoreLE<uint16_t>(&out[8], h.csumOffset);
}

bool SplitFrame(const VnetHdr& h, std::span<const uint8_t> pkt, std::vector<std::vector<uint8_t>>& out) {
  size_t n = out.size();
  bool ok = SplitFrameInto(h, pkt, out, &n);
  out.resize(n);
  return ok;
}

bool SplitFrameInto(const VnetHdr& h, std::span<const uint8_t> pkt, std::vector<std::vector<uint8_t>>& out,
                    size_t* n) {
  // The next entry to write, reusing its buffer when out already has one.
  auto next = [&](size_t len) -> std::vector<uint8_t>& {
    if (*n == out.size()) out.emplace_back();
    std::vector<uint8_t>& e = out[(*n)++];
    e.resize(len);
    return e;
  };
  uint8_t gso = h.gsoType & 0x7F;
  if (gso == kGsoNone) {
    if ((h.flags & kVnetNeedsCsum) &&
        (h.csumStart > pkt.size() || size_t(h.csumStart) + h.csumOffset + 2 > pkt.size())) {
      return false;
    }
    std::vector<uint8_t>& p = next(pkt.size());
    std::memcpy(p.data(), pkt.data(), pkt.size());
    if (h.flags & kVnetNeedsCsum) {
      size_t at = size_t(h.csumStart) + h.csumOffset;
      // The field holds the pseudo-header sum; the sum over the rest completes it.
      uint32_t s = ChecksumAdd(std::span<const uint8_t>(p.data() + h.csumStart, p.size() - h.csumStart), 0);
      uint16_t c = uint16_t(~ChecksumFold(s));
      // In UDP a zero field means "no checksum" (and is refused over IPv6):
      // a sum that comes out as zero is written as its other form, all ones.
      if (c == 0 && h.csumOffset == kUdpCsumOffset) c = 0xFFFF;
      base::StoreBE<uint16_t>(p.data() + at, c);
    }
    return true;
  }
  if (gso != kGsoTCPv4 && gso != kGsoTCPv6) return false;
  if (pkt.size() < 20 || h.gsoSize == 0) return false;
  bool v6 = (pkt[0] >> 4) == 6;
  size_t ipHl;
  if (v6) {
    if (pkt.size() < 60 || pkt[6] != kProtoTCP) return false;
    ipHl = 40;
  } else {
    if ((pkt[0] >> 4) != 4 || pkt[9] != kProtoTCP) return false;
    ipHl = size_t(pkt[0] & 0x0F) * 4;
  }
  if (pkt.size() < ipHl + 20) return false;
  size_t tcpHl = size_t(pkt[ipHl + 12] >> 4) * 4;
  size_t hl = ipHl + tcpHl;
  if (tcpHl < 20 || pkt.size() < hl) return false;
  size_t payload = pkt.size() - hl;
  size_t mss = h.gsoSize;
  uint32_t seq0 = base::LoadBE<uint32_t>(&pkt[ipHl + 4]);
  uint16_t id0 = v6 ? 0 : base::LoadBE<uint16_t>(&pkt[4]);
  size_t segs = payload == 0 ? 1 : (payload + mss - 1) / mss;
  for (size_t i = 0; i < segs; ++i) {
    size_t off = i * mss;
    size_t len = std::min(mss, payload - off);
    std::vector<uint8_t>& s = next(hl + len);
    std::memcpy(s.data(), pkt.data(), hl);
    std::memcpy(s.data() + hl, pkt.data() + hl + off, len);
    if (v6) {
      base::StoreBE<uint16_t>(&s[4], uint16_t(tcpHl + len));
    } else {
      base::StoreBE<uint16_t>(&s[2], uint16_t(hl + len));
      base::StoreBE<uint16_t>(&s[4], uint16_t(id0 + i));
      fixIpv4Checksum(s.data(), ipHl);
    }
    uint8_t* tcp = s.data() + ipHl;
    base::StoreBE<uint32_t>(tcp + 4, seq0 + uint32_t(off));
    if (i + 1 < segs) tcp[13] &= uint8_t(~(kTcpFin | kTcpPsh));
    if (i > 0) tcp[13] &= uint8_t(~kTcpCwr);
    fixTcpChecksum(s.data(), v6, ipHl, tcpHl + len);
  }
  return true;
}

namespace {

// A packet that may start or join a run: IPv4 without options or
// fragments, TCP carrying data with only ACK (and PSH) set.
struct TcpSeg {
  std::span<const uint8_t> p;
  size_t tcpHl = 0;
  size_t payload = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
};

bool asSegment(std::span<const uint8_t> p, TcpSeg* s) {
  if (p.size() < 40 || p[0] != 0x45 || p[9] != kProtoTCP) return false;
  if (base::LoadBE<uint16_t>(&p[2]) != p.size()) return false;
  if ((base::LoadBE<uint16_t>(&p[6]) & 0x3FFF) != 0) return false;  // MF or a fragment offset
  size_t tcpHl = size_t(p[20 + 12] >> 4) * 4;
  if (tcpHl < 20 || p.size() <= 20 + tcpHl) return false;
  uint8_t flags = p[20 + 13];
  if ((flags & ~(kTcpAck | kTcpPsh)) != 0 || !(flags & kTcpAck)) return false;
  s->p = p;
  s->tcpHl = tcpHl;
  s->payload = p.size() - 20 - tcpHl;
  s->seq = base::LoadBE<uint32_t>(&p[24]);
  s->flags = flags;
  return true;
}

bool sameFlow(const TcpSeg& a, const TcpSeg& b) {
  const uint8_t* x = a.p.data();
  const uint8_t* y = b.p.data();
  if (a.tcpHl != b.tcpHl || x[1] != y[1] || x[8] != y[8]) return false;    // TOS, TTL
  if (std::memcmp(x + 12, y + 12, 8) != 0) return false;                   // addresses
  if (std::memcmp(x + 20, y + 20, 4) != 0) return false;                   // ports
  if (std::memcmp(x + 28, y + 28, 4) != 0) return false;                   // ack number
  if (std::memcmp(x + 34, y + 34, 2) != 0) return false;                   // window
  return std::memcmp(x + 40, y + 40, a.tcpHl - 20) == 0;                   // options
}

void singleFrame(std::span<const uint8_t> p, std::vector<uint8_t>& f) {
  f.assign(kVnetHdrLen + p.size(), 0);
  std::memcpy(f.data() + kVnetHdrLen, p.data(), p.size());
}

}  // namespace

void CoalesceFrames(std::span<const std::span<const uint8_t>> pkts, std::vector<std::vector<uint8_t>>& frames) {
  frames.clear();
  size_t i = 0;
  while (i < pkts.size()) {
    TcpSeg first;
    if (!asSegment(pkts[i], &first)) {
      frames.emplace_back();
      singleFrame(pkts[i], frames.back());
      ++i;
      continue;
    }
    size_t hl = 20 + first.tcpHl;
    size_t total = first.payload;
    uint32_t next = first.seq + uint32_t(first.payload);
    TcpSeg last = first;
    size_t j = i + 1;
    while (j < pkts.size() && j - i < kMaxCoalesced && !(last.flags & kTcpPsh) && last.payload == first.payload) {
      TcpSeg s;
      if (!asSegment(pkts[j], &s) || !sameFlow(first, s) || s.seq != next || s.payload > first.payload ||
          hl + total + s.payload > kMaxIpLen) {
        break;
      }
      total += s.payload;
      next += uint32_t(s.payload);
      last = s;
      ++j;
    }
    frames.emplace_back();
    std::vector<uint8_t>& f = frames.back();
    if (j - i < 2) {
      singleFrame(pkts[i], f);
      ++i;
      continue;
    }
    f.resize(kVnetHdrLen + hl + total);
    VnetHdr h;
    h.flags = kVnetNeedsCsum;
    h.gsoType = kGsoTCPv4;
    h.hdrLen = uint16_t(hl);
    h.gsoSize = uint16_t(first.payload);
    h.csumStart = 20;
    h.csumOffset = 16;
    PutVnetHdr(h, f);
    uint8_t* ip = f.data() + kVnetHdrLen;
    std::memcpy(ip, first.p.data(), hl);
    size_t off = hl;
    for (size_t k = i; k < j; ++k) {
      std::memcpy(ip + off, pkts[k].data() + hl, pkts[k].size() - hl);
      off += pkts[k].size() - hl;
    }
    base::StoreBE<uint16_t>(ip + 2, uint16_t(hl + total));
    fixIpv4Checksum(ip, 20);
    ip[20 + 13] = uint8_t(first.flags | (last.flags & kTcpPsh));
    // A partial checksum: the pseudo-header sum, completed by the kernel
    // (or trusted as is on local delivery).
    base::StoreBE<uint16_t>(ip + 20 + 16, ChecksumFold(pseudoSum(ip, false, first.tcpHl + total)));
    i = j;
  }
}

}  // namespace drovantis::dataplane
