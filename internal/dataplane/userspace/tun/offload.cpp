/*
 * Does TCP segmentation and coalescing in user space for frames that carry a virtio-net header.
 * Towards the tunnel, FrameSegmenter checks a frame once in Start and then cuts it packet by
 * packet in Next, rewriting lengths, sequence numbers, flags and checksums. Towards the device,
 * PlanFrames looks for runs of segments that one header can describe and leaves their payloads in
 * place, while CoalesceFrames copies such a plan out. Both directions share the ones-complement
 * helpers, whose running sums stay uninverted until a finished checksum is stored.
 */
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
// Limits a run by packet count, while kMaxIpLen limits it by bytes, the most a 16-bit IPv4 total
// length can state.
constexpr size_t kMaxCoalesced = 64;
constexpr size_t kMaxIpLen = 65535;

// The TCP pseudo-header sum for a segment of tcpLen bytes.
uint32_t pseudoSum(const uint8_t* ip, bool v6, size_t tcpLen) {
  uint32_t s = 0;
  if (v6) {
    s = ChecksumAdd(std::span<const uint8_t>(ip + 8, 32), 0);
    // The IPv6 pseudo-header has a 32-bit length, which enters the sum as two 16-bit halves.
    s += uint32_t(tcpLen >> 16) + uint32_t(tcpLen & 0xFFFF);
  } else {
    s = ChecksumAdd(std::span<const uint8_t>(ip + 12, 8), 0);
    s += uint32_t(tcpLen);
  }
  return s + kProtoTCP;
}

void fixIpv4Checksum(uint8_t* ip, size_t ihl) {
  // The field lies inside the summed header, so its old value must be zeroed first or it would
  // count towards the new one.
  base::StoreBE<uint16_t>(ip + 10, 0);
  base::StoreBE<uint16_t>(ip + 10, uint16_t(~ChecksumFold(ChecksumAdd(std::span<const uint8_t>(ip, ihl), 0))));
}

}  // namespace

// Sums of separate pieces can be chained through start only if every piece but the last has an
// even length, because an odd tail is padded as if the data ended there.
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
  // The zeroed word pads the tail. Bytes 12 34 56 (hex) load on a little-endian machine as
  // 0x563412, fold to 0x3412 + 0x56 = 0x3468 and swap to 0x6834, which is 0x1234 + 0x5600.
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

uint32_t CopyAndSum(uint8_t* dst, std::span<const uint8_t> src, uint32_t start) {
  // As ChecksumAdd, storing each word where it was summed.
  uint64_t s = 0;
  const uint8_t* p = src.data();
  size_t n = src.size();
  while (n >= 32) {
    uint64_t w[4];
    std::memcpy(w, p, 32);
    std::memcpy(dst, w, 32);
    // Each 64-bit word is added as two 32-bit halves, so the carries gather in the upper part of
    // s; adding whole words could overflow s and lose them.
    for (uint64_t x : w) s += (x & 0xFFFFFFFF) + (x >> 32);
    p += 32;
    dst += 32;
    n -= 32;
  }
  while (n >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    std::memcpy(dst, &w, 4);
    s += w;
    p += 4;
    dst += 4;
    n -= 4;
  }
  if (n > 0) {
    uint32_t w = 0;
    std::memcpy(&w, p, n);
    std::memcpy(dst, p, n);
    s += w;
  }
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  uint16_t native = uint16_t(s);
  uint16_t be = uint16_t(native >> 8 | native << 8);
  if constexpr (std::endian::native == std::endian::big) be = native;
  return start + be;
}

// Adds the carries back in until 16 bits remain. One pass may not do: 0x1FFFF becomes 0x10000,
// then 1. Inverting the result is left to the caller.
uint16_t ChecksumFold(uint32_t s) {
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return uint16_t(s);
}

VnetHdr ParseVnetHdr(std::span<const uint8_t> b) {
  VnetHdr h;
  // Too short an input gives the all-zero header, which reads as a plain packet with no checksum
  // to complete.
  if (b.size() < kVnetHdrLen) return h;
  h.flags = b[0];
  h.gsoType = b[1];
  h.hdrLen = base::LoadLE<uint16_t>(&b[2]);
  h.gsoSize = base::LoadLE<uint16_t>(&b[4]);
  h.csumStart = base::LoadLE<uint16_t>(&b[6]);
  h.csumOffset = base::LoadLE<uint16_t>(&b[8]);
  return h;
}

// out must hold at least kVnetHdrLen bytes; its size is not checked.
void PutVnetHdr(const VnetHdr& h, std::span<uint8_t> out) {
  out[0] = h.flags;
  out[1] = h.gsoType;
  base::StoreLE<uint16_t>(&out[2], h.hdrLen);
  base::StoreLE<uint16_t>(&out[4], h.gsoSize);
  base::StoreLE<uint16_t>(&out[6], h.csumStart);
  base::StoreLE<uint16_t>(&out[8], h.csumOffset);
}

bool FrameSegmenter::Start(const VnetHdr& h, std::span<const uint8_t> pkt) {
  pkt_ = pkt;
  h_ = h;
  // Cleared before any check, so after a false return Done() is true and Next gives nothing.
  next_ = segs_ = 0;
  // In virtio-net the top bit is an ECN flag added to the type, so it is masked off before
  // comparing.
  uint8_t gso = h.gsoType & 0x7F;
  if (gso == kGsoNone) {
    // Next copies up to csumStart and writes two bytes at the checksum field without checking
    // again, so both must be shown here to lie inside the packet.
    if ((h.flags & kVnetNeedsCsum) &&
        (h.csumStart > pkt.size() || size_t(h.csumStart) + h.csumOffset + 2 > pkt.size())) {
      return false;
    }
    tso_ = false;
    segs_ = 1;
    return true;
  }
  if (gso != kGsoTCPv4 && gso != kGsoTCPv6) return false;
  if (pkt.size() < 20 || h.gsoSize == 0) return false;
  v6_ = (pkt[0] >> 4) == 6;
  if (v6_) {
    // 60 is the fixed IPv6 header plus the smallest TCP header. TCP must follow directly, so a
    // packet with extension headers is refused.
    if (pkt.size() < 60 || pkt[6] != kProtoTCP) return false;
    ipHl_ = 40;
  } else {
    if ((pkt[0] >> 4) != 4 || pkt[9] != kProtoTCP) return false;
    ipHl_ = size_t(pkt[0] & 0x0F) * 4;
  }
  if (pkt.size() < ipHl_ + 20) return false;
  size_t tcpHl = size_t(pkt[ipHl_ + 12] >> 4) * 4;
  hl_ = ipHl_ + tcpHl;
  if (tcpHl < 20 || pkt.size() < hl_) return false;
  tso_ = true;
  payload_ = pkt.size() - hl_;
  mss_ = h.gsoSize;
  // Rounds up: a payload of 3000 with an mss of 1400 gives 4399 / 1400 = 3 packets, carrying 1400,
  // 1400 and 200 bytes. A frame without payload still yields its one header-only packet.
  segs_ = payload_ == 0 ? 1 : (payload_ + mss_ - 1) / mss_;
  return true;
}

size_t FrameSegmenter::NextSize() const {
  if (Done()) return 0;
  if (!tso_) return pkt_.size();
  // The subtraction cannot go below zero, since Done() has ruled out any next_ whose offset lies
  // past the payload.
  return hl_ + std::min(mss_, payload_ - next_ * mss_);
}

size_t FrameSegmenter::Next(std::span<uint8_t> out) {
  if (Done()) return 0;
  size_t size = NextSize();
  // Advanced before the size check, so a buffer that is too small costs one packet but a loop on
  // Done() still ends.
  size_t i = next_++;
  if (out.size() < size) return 0;
  uint8_t* s = out.data();
  if (!tso_) {
    if (!(h_.flags & kVnetNeedsCsum)) {
      std::memcpy(s, pkt_.data(), size);
      return size;
    }
    // The field holds the pseudo-header sum; the sum over the rest
    // completes it.
    std::memcpy(s, pkt_.data(), h_.csumStart);
    uint32_t sum = CopyAndSum(s + h_.csumStart, pkt_.subspan(h_.csumStart), 0);
    uint16_t c = uint16_t(~ChecksumFold(sum));
    // In UDP a zero field means "no checksum" (and is refused over IPv6):
    // a sum that comes out as zero is written as its other form, all ones.
    if (c == 0 && h_.csumOffset == kUdpCsumOffset) c = 0xFFFF;
    base::StoreBE<uint16_t>(s + size_t(h_.csumStart) + h_.csumOffset, c);
    return size;
  }
  size_t off = i * mss_;
  size_t len = size - hl_;
  size_t tcpHl = hl_ - ipHl_;
  std::memcpy(s, pkt_.data(), hl_);
  // Only the payload is summed here; the TCP header joins in below, once its fields are final.
  uint32_t sum = CopyAndSum(s + hl_, pkt_.subspan(hl_ + off, len), 0);
  if (v6_) {
    // The IPv6 length field leaves out the 40-byte fixed header, whereas the IPv4 total length
    // counts its own header.
    base::StoreBE<uint16_t>(s + 4, uint16_t(tcpHl + len));
  } else {
    uint16_t id0 = base::LoadBE<uint16_t>(&pkt_[4]);
    base::StoreBE<uint16_t>(s + 2, uint16_t(hl_ + len));
    // Each segment gets the next IP identification, wrapping at 16 bits, as if it had been sent as
    // a packet of its own.
    base::StoreBE<uint16_t>(s + 4, uint16_t(id0 + i));
    fixIpv4Checksum(s, ipHl_);
  }
  uint8_t* tcp = s + ipHl_;
  // Wraps modulo 2^32, as TCP sequence numbers do.
  base::StoreBE<uint32_t>(tcp + 4, base::LoadBE<uint32_t>(&pkt_[ipHl_ + 4]) + uint32_t(off));
  // FIN and PSH hold for the end of the data, so only the last segment keeps them; a FIN on an
  // earlier one would close the stream ahead of the bytes that follow. CWR stays on the first
  // alone.
  if (i + 1 < segs_) tcp[13] &= uint8_t(~(kTcpFin | kTcpPsh));
  if (i > 0) tcp[13] &= uint8_t(~kTcpCwr);
  // The header's sum joins the payload's: the header length is a whole
  // number of 16-bit words, so the two add up as one.
  base::StoreBE<uint16_t>(tcp + 16, 0);
  sum = ChecksumAdd(std::span<const uint8_t>(tcp, tcpHl), sum + pseudoSum(s, v6_, tcpHl + len));
  base::StoreBE<uint16_t>(tcp + 16, uint16_t(~ChecksumFold(sum)));
  return size;
}

bool SplitFrame(const VnetHdr& h, std::span<const uint8_t> pkt, std::vector<std::vector<uint8_t>>& out) {
  // Starting at the current size makes the packets append after whatever out already holds.
  size_t n = out.size();
  bool ok = SplitFrameInto(h, pkt, out, &n);
  out.resize(n);
  return ok;
}

bool SplitFrameInto(const VnetHdr& h, std::span<const uint8_t> pkt, std::vector<std::vector<uint8_t>>& out, size_t* n) {
  FrameSegmenter seg;
  if (!seg.Start(h, pkt)) return false;
  while (!seg.Done()) {
    if (*n == out.size()) out.emplace_back();
    std::vector<uint8_t>& e = out[(*n)++];
    // Sized to exactly what Next will write, so no packet is skipped here; an entry used before
    // keeps its capacity.
    e.resize(seg.NextSize());
    seg.Next(e);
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
  // 0x45 is IPv4 with a header of five 32-bit words, which lets the fixed offsets below count on
  // TCP starting at byte 20.
  if (p.size() < 40 || p[0] != 0x45 || p[9] != kProtoTCP) return false;
  // Trailing bytes beyond the IP length would otherwise be taken for payload and end up inside the
  // joined stream.
  if (base::LoadBE<uint16_t>(&p[2]) != p.size()) return false;
  if ((base::LoadBE<uint16_t>(&p[6]) & 0x3FFF) != 0) return false;  // MF or a fragment offset
  size_t tcpHl = size_t(p[20 + 12] >> 4) * 4;
  // At least one byte of payload is required, so bare ACKs are never joined.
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

// Compares the fields that a joined frame can state only once for all its segments. Sequence
// numbers are for the caller to check.
bool sameFlow(const TcpSeg& a, const TcpSeg& b) {
  const uint8_t* x = a.p.data();
  const uint8_t* y = b.p.data();
  // Equal header lengths are established first, as the options comparison at the end relies on
  // them for both packets.
  if (a.tcpHl != b.tcpHl || x[1] != y[1] || x[8] != y[8]) return false;  // TOS, TTL
  if (std::memcmp(x + 12, y + 12, 8) != 0) return false;                 // addresses
  if (std::memcmp(x + 20, y + 20, 4) != 0) return false;                 // ports
  if (std::memcmp(x + 28, y + 28, 4) != 0) return false;                 // ack number
  if (std::memcmp(x + 34, y + 34, 2) != 0) return false;                 // window
  return std::memcmp(x + 40, y + 40, a.tcpHl - 20) == 0;                 // options
}

}  // namespace

void PlanFrames(std::span<const std::span<const uint8_t>> pkts, std::vector<FramePlan>& frames,
                std::vector<std::span<const uint8_t>>& bodies) {
  frames.clear();
  bodies.clear();
  size_t i = 0;
  while (i < pkts.size()) {
    frames.emplace_back();
    FramePlan& f = frames.back();
    f.firstBody = bodies.size();
    f.firstPacket = i;
    TcpSeg first;
    size_t j = i + 1;
    TcpSeg last;
    size_t total = 0;
    if (asSegment(pkts[i], &first)) {
      size_t hl = 20 + first.tcpHl;
      total = first.payload;
      uint32_t next = first.seq + uint32_t(first.payload);
      last = first;
      // Only the last segment of a run may be shorter, since the frame has a single gsoSize, and a
      // PSH also ends it. Payloads of 1400, 1400, 600 and 1400 give a run of the first three; the
      // fourth starts the next frame.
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
    }
    // Taken both by packets that cannot be joined and by segments that found no partner.
    if (j - i < 2) {
      // A frame of its own: a blank header, then the packet as it is.
      std::memset(f.head.data(), 0, kVnetHdrLen);
      f.headLen = kVnetHdrLen;
      bodies.push_back(pkts[i]);
      f.bodies = 1;
      i = j;
      continue;
    }
    size_t hl = 20 + first.tcpHl;
    VnetHdr h;
    h.flags = kVnetNeedsCsum;
    h.gsoType = kGsoTCPv4;
    h.hdrLen = uint16_t(hl);
    h.gsoSize = uint16_t(first.payload);
    // TCP starts right after the option-free IPv4 header, and its checksum field is 16 bytes
    // further on.
    h.csumStart = 20;
    h.csumOffset = 16;
    PutVnetHdr(h, f.head);
    uint8_t* ip = f.head.data() + kVnetHdrLen;
    // Fits head: the 4-bit TCP data offset allows at most 15 words, so hl is at most 20 + 60.
    std::memcpy(ip, first.p.data(), hl);
    f.headLen = kVnetHdrLen + hl;
    // The payloads follow the rewritten headers where they lie.
    for (size_t k = i; k < j; ++k) bodies.push_back(pkts[k].subspan(hl));
    f.bodies = j - i;
    // The length must be in place before the header checksum is taken over it. With a 20-byte TCP
    // header, a run of 1400, 1400 and 600 bytes gets 40 + 3400 = 3440.
    base::StoreBE<uint16_t>(ip + 2, uint16_t(hl + total));
    fixIpv4Checksum(ip, 20);
    // The headers come from the first segment, so a PSH that ended the run has to be carried over
    // from the last.
    ip[20 + 13] = uint8_t(first.flags | (last.flags & kTcpPsh));
    // A partial checksum: the pseudo-header sum, completed by the kernel
    // (or trusted as is on local delivery).
    base::StoreBE<uint16_t>(ip + 20 + 16, ChecksumFold(pseudoSum(ip, false, first.tcpHl + total)));
    i = j;
  }
}

void CoalesceFrames(std::span<const std::span<const uint8_t>> pkts, std::vector<std::vector<uint8_t>>& frames) {
  std::vector<FramePlan> plans;
  std::vector<std::span<const uint8_t>> bodies;
  PlanFrames(pkts, plans, bodies);
  frames.clear();
  for (const FramePlan& p : plans) {
    // Copies the used part of head only; the array is sized for the longest TCP header.
    std::vector<uint8_t>& f = frames.emplace_back(p.head.begin(), p.head.begin() + ptrdiff_t(p.headLen));
    for (size_t k = p.firstBody; k < p.firstBody + p.bodies; ++k) f.insert(f.end(), bodies[k].begin(), bodies[k].end());
  }
}

}  // namespace drovantis::dataplane
