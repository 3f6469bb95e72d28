// Cutting TCP super-packets into segments and joining segments back, with
// every checksum checked against a plain byte-by-byte reference.
#include "internal/dataplane/userspace/tun/offload.h"

#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "internal/dataplane/userspace/net/packet.h"

namespace drovantis::dataplane {
namespace {

// Adds big-endian 16-bit words into a plain total and leaves the folding to the caller. An odd
// last byte counts as the high half of its word, so 01 02 03 gives 0x0102 + 0x0300 = 0x0402. The
// longest input used here, 65535 bytes, makes 32768 words of at most 0xFFFF, which still fits in
// 32 bits.
uint32_t naiveSum(std::span<const uint8_t> b) {
  uint32_t s = 0;
  for (size_t i = 0; i < b.size(); i += 2) s += uint32_t(b[i]) << 8 | (i + 1 < b.size() ? b[i + 1] : 0);
  return s;
}

TEST(Offload, ChecksumMatchesTheByteByByteSum) {
  std::mt19937 rng(7);
  // The lengths sit on and beside powers of two, with odd and even tails, so that code summing in
  // wider blocks is checked on its leftovers. The seed above is fixed, so a failing length fails
  // again on the next run.
  for (size_t len : {0, 1, 2, 3, 4, 5, 15, 16, 17, 31, 33, 63, 65, 1419, 1420, 65535}) {
    std::vector<uint8_t> b(len);
    for (auto& x : b) x = uint8_t(rng());
    // Both sides are folded before the comparison, because two unfolded sums may differ and still
    // stand for the same checksum.
    EXPECT_EQ(ChecksumFold(ChecksumAdd(b, 0)), ChecksumFold(naiveSum(b))) << len;
    // A starting sum must act as if it were added to the total, since a pseudo-header sum is
    // carried in that way.
    EXPECT_EQ(ChecksumFold(ChecksumAdd(b, 0x1234)), ChecksumFold(naiveSum(b) + 0x1234)) << len;
    // The copying form sums alike and leaves an exact copy.
    std::vector<uint8_t> copy(len + 1, 0xEE);
    EXPECT_EQ(ChecksumFold(CopyAndSum(copy.data(), b, 0x1234)), ChecksumFold(naiveSum(b) + 0x1234)) << len;
    EXPECT_TRUE(std::equal(b.begin(), b.end(), copy.begin())) << len;
    // The spare byte behind the copy keeps its 0xEE only if nothing is written past the given
    // length.
    EXPECT_EQ(copy[len], 0xEE) << len;
  }
}

// A TCP packet from 10.77.0.2:40000 to 10.77.0.1:5001 with a 12-byte
// option block (as timestamps make it).
std::vector<uint8_t> tcpPacket(bool v6, uint32_t seq, size_t payload, uint8_t flags, uint8_t fill = 0) {
  // The IPv4 header checksum and the TCP checksum stay zero, so the packet becomes valid only
  // after SplitFrame fills them in. With v6 set the addresses are fd00::2 and fd00::1 instead, and
  // the ports stay the same.
  size_t ipHl = v6 ? 40 : 20, tcpHl = 32;
  std::vector<uint8_t> p(ipHl + tcpHl + payload, 0);
  if (v6) {
    p[0] = 0x60;
    // The IPv6 length leaves out its own 40-byte header, while the IPv4 total length below
    // includes its 20 bytes: a payload of 100 gives 132 here and 152 there.
    p[4] = uint8_t((tcpHl + payload) >> 8), p[5] = uint8_t(tcpHl + payload);
    p[6] = 6, p[7] = 64;
    p[8] = 0xfd, p[23] = 2, p[24] = 0xfd, p[39] = 1;
  } else {
    p[0] = 0x45;
    p[2] = uint8_t(p.size() >> 8), p[3] = uint8_t(p.size());
    p[4] = 0x12, p[5] = 0x34, p[6] = 0x40;  // DF
    p[8] = 64, p[9] = 6;
    p[12] = 10, p[13] = 77, p[14] = 0, p[15] = 2;
    p[16] = 10, p[17] = 77, p[18] = 0, p[19] = 1;
  }
  uint8_t* t = p.data() + ipHl;
  t[0] = 0x9c, t[1] = 0x40, t[2] = 0x13, t[3] = 0x89;
  t[4] = uint8_t(seq >> 24), t[5] = uint8_t(seq >> 16), t[6] = uint8_t(seq >> 8), t[7] = uint8_t(seq);
  t[11] = 99;  // ack
  t[12] = uint8_t((tcpHl / 4) << 4);
  t[13] = flags;
  t[14] = 0x01, t[15] = 0xf5;
  // Two one-byte no-ops pad the ten-byte timestamp option to 12 bytes, which keeps the header a
  // multiple of four, as the data offset of 32 / 4 = 8 requires.
  t[20] = 1, t[21] = 1, t[22] = 8, t[23] = 10, t[27] = 5, t[31] = 7;
  // The pattern repeats every 256 bytes, and 1368 is no multiple of 256, so segments put back in
  // the wrong order do not compare equal.
  for (size_t i = 0; i < payload; ++i) p[ipHl + tcpHl + i] = uint8_t(fill + i * 13);
  return p;
}

// Sums the addresses, the TCP length, protocol 6 and the whole segment with its checksum field
// included. ChecksumFold does not complement, so a correct packet comes to 0xFFFF and not to zero.
bool tcpChecksumValid(std::span<const uint8_t> p) {
  bool v6 = (p[0] >> 4) == 6;
  size_t ipHl = v6 ? 40 : size_t(p[0] & 15) * 4;
  size_t tcpLen = p.size() - ipHl;
  uint32_t s = v6 ? naiveSum(p.subspan(8, 32)) : naiveSum(p.subspan(12, 8));
  s += uint32_t(tcpLen) + 6 + naiveSum(p.subspan(ipHl));
  return ChecksumFold(s) == 0xFFFF;
}

uint32_t seqOf(std::span<const uint8_t> p, size_t ipHl) {
  return uint32_t(p[ipHl + 4]) << 24 | uint32_t(p[ipHl + 5]) << 16 | uint32_t(p[ipHl + 6]) << 8 | p[ipHl + 7];
}

TEST(Offload, SuperPacketsSplitIntoValidSegments) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "ipv6" : "ipv4");
    size_t ipHl = v6 ? 40 : 20;
    // Cut at 1368, the 5000 bytes make three full segments and a last one of 5000 - 4104 = 896.
    auto super = tcpPacket(v6, 1000, 5000, 0x18 /* PSH|ACK */);
    VnetHdr h;
    h.flags = kVnetNeedsCsum;
    h.gsoType = v6 ? kGsoTCPv6 : kGsoTCPv4;
    h.gsoSize = 1368;
    h.csumStart = uint16_t(ipHl);
    h.csumOffset = 16;
    std::vector<std::vector<uint8_t>> segs;
    ASSERT_TRUE(SplitFrame(h, super, segs));
    ASSERT_EQ(segs.size(), 4u);
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < segs.size(); ++i) {
      const auto& s = segs[i];
      EXPECT_EQ(s.size(), ipHl + 32 + (i < 3 ? 1368u : 5000u - 3 * 1368));
      if (!v6) {
        // Summed together with its own checksum field, an intact IPv4 header gives zero.
        EXPECT_EQ(IpChecksum(std::span<const uint8_t>(s.data(), 20)), 0);
        EXPECT_EQ(size_t(s[2] << 8 | s[3]), s.size());
      }
      EXPECT_TRUE(tcpChecksumValid(s)) << i;
      // The sequence number moves on by the payload already sent: 1000, 2368, 3736, 5104.
      EXPECT_EQ(seqOf(s, ipHl), 1000 + i * 1368);
      EXPECT_EQ(s[ipHl + 13], i < 3 ? 0x10 : 0x18);  // PSH only on the last
      joined.insert(joined.end(), s.begin() + ptrdiff_t(ipHl + 32), s.end());
    }
    // The segment sizes checked above add up to 5000, so this comparison covers the whole payload.
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), super.begin() + ptrdiff_t(ipHl + 32)));
  }
}

// A UDP packet over IPv6 from fd00::2 to fd00::1 whose payload is chosen
// so that its checksum comes out as zero (zeroSum), or left as it is.
std::vector<uint8_t> udp6Packet(bool zeroSum) {
  std::vector<uint8_t> p(40 + 8 + 20, 0);
  p[0] = 0x60;
  p[5] = 28, p[6] = 17, p[7] = 64;
  p[8] = 0xfd, p[23] = 2, p[24] = 0xfd, p[39] = 1;
  p[40] = 0x9c, p[41] = 0x40, p[42] = 0x13, p[43] = 0x89, p[45] = 28;
  for (size_t i = 48; i < p.size(); ++i) p[i] = uint8_t(i * 7);
  if (zeroSum) {
    p[48] = p[49] = 0;
    // With the first payload word and the checksum field at zero, this sums everything the
    // checksum covers: addresses, UDP header, payload, protocol 17 and length 28. Putting the
    // complement into the free word brings the total to 0xFFFF, whose complement is zero. If the
    // rest folds to 0x1234, the word is 0xEDCB.
    uint16_t w = uint16_t(~ChecksumFold(naiveSum(std::span<const uint8_t>(p).subspan(8)) + 17 + 28));
    p[48] = uint8_t(w >> 8), p[49] = uint8_t(w);
  }
  return p;
}

// The checksum of a packet sent with its field left for the device to
// fill: the kernel leaves the pseudo-header sum there and the rest of the
// sum is completed on the way out.
TEST(Offload, PartialChecksumOfASinglePacketIsCompleted) {
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    size_t ipHl;
    uint8_t proto;
    uint16_t csumOffset;
  };
  const Case cases[] = {
      {"tcp4", tcpPacket(false, 5, 100, 0x10), 20, 6, 16},
      {"udp6", udp6Packet(false), 40, 17, kUdpCsumOffset},
      {"udp6 summing to zero", udp6Packet(true), 40, 17, kUdpCsumOffset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> p = c.pkt;
    bool v6 = c.ipHl == 40;
    size_t l4 = p.size() - c.ipHl;
    auto addrs = std::span<const uint8_t>(p).subspan(v6 ? 8 : 12, v6 ? 32 : 8);
    // This is the partial sum a sender leaves in the field, stored without complementing it. For
    // tcp4 it holds the addresses, protocol 6 and the length 132.
    uint16_t ph = ChecksumFold(naiveSum(addrs) + c.proto + uint32_t(l4));
    size_t at = c.ipHl + c.csumOffset;
    p[at] = uint8_t(ph >> 8), p[at + 1] = uint8_t(ph);
    VnetHdr h;
    h.flags = kVnetNeedsCsum;
    h.csumStart = uint16_t(c.ipHl);
    h.csumOffset = c.csumOffset;
    std::vector<std::vector<uint8_t>> out;
    ASSERT_TRUE(SplitFrame(h, p, out));
    ASSERT_EQ(out.size(), 1u);
    const auto& q = out[0];
    // A computed checksum of zero has to go out as 0xFFFF. The two are equal in ones' complement
    // arithmetic, so this sum holds in that case as well.
    EXPECT_EQ(ChecksumFold(naiveSum(addrs) + c.proto + uint32_t(l4) + naiveSum(std::span(q).subspan(c.ipHl))), 0xFFFF);
    // Zero is "no checksum" in UDP, which IPv6 receivers drop.
    EXPECT_FALSE(q[at] == 0 && q[at + 1] == 0);
  }
}

// SplitFrame makes the input, so the segments start with valid headers and sequence numbers: 7000,
// 8368 and 9736, carrying 1368, 1368 and 1264 bytes.
TEST(Offload, ConsecutiveSegmentsOfOneFlowJoinAndSplitBack) {
  std::vector<std::vector<uint8_t>> segs;
  VnetHdr h;
  h.gsoType = kGsoTCPv4;
  h.gsoSize = 1368;
  ASSERT_TRUE(SplitFrame(h, tcpPacket(false, 7000, 4000, 0x18), segs));
  auto other = tcpPacket(false, 1, 50, 0x10, 3);
  other[19] = 9;  // another destination: a flow of its own
  auto udp = std::vector<uint8_t>(60, 0);
  udp[0] = 0x45, udp[3] = 60, udp[9] = 17;

  // These are views, so segs, other and udp must stay alive and unchanged until the last
  // comparison below.
  std::vector<std::span<const uint8_t>> in;
  for (const auto& s : segs) in.emplace_back(s);
  in.emplace_back(other);
  in.emplace_back(udp);
  std::vector<std::vector<uint8_t>> frames;
  CoalesceFrames(in, frames);
  ASSERT_EQ(frames.size(), 3u);

  VnetHdr joined = ParseVnetHdr(frames[0]);
  EXPECT_EQ(joined.gsoType, kGsoTCPv4);
  EXPECT_EQ(joined.gsoSize, 1368);
  EXPECT_EQ(joined.flags, kVnetNeedsCsum);
  EXPECT_EQ(joined.hdrLen, 52);
  std::span<const uint8_t> big = std::span<const uint8_t>(frames[0]).subspan(kVnetHdrLen);
  EXPECT_EQ(big.size(), 52u + 4000);
  EXPECT_EQ(IpChecksum(big.subspan(0, 20)), 0);
  std::vector<std::vector<uint8_t>> again;
  ASSERT_TRUE(SplitFrame(joined, big, again));
  // The round trip must give back whole packets, headers and checksums included, and not just the
  // payload.
  EXPECT_EQ(again, segs);

  // Frames 1 and 2 hold inputs 3 and 4, which joined nothing and so pass unchanged behind an empty
  // header.
  for (size_t i = 1; i < 3; ++i) {
    VnetHdr single = ParseVnetHdr(frames[i]);
    EXPECT_EQ(single.gsoType, kGsoNone);
    EXPECT_EQ(single.flags, 0);
    EXPECT_TRUE(
        std::equal(in[segs.size() + i - 1].begin(), in[segs.size() + i - 1].end(), frames[i].begin() + kVnetHdrLen));
  }
}

// A segment joins a run if it starts where the run ends. The gap packet starts at 1200 and not at
// 1100, so it opens a new run. A short segment may close a run but not continue it, because the
// joined frame is later cut at one fixed size and only its last piece can be smaller.
TEST(Offload, RunsBreakAtGapsPushAndShortSegments) {
  auto a = tcpPacket(false, 100, 1000, 0x10);
  auto gap = tcpPacket(false, 1200, 1000, 0x10);   // 100 bytes missing
  auto push = tcpPacket(false, 2200, 1000, 0x18);  // ends a run
  auto after = tcpPacket(false, 3200, 1000, 0x10);
  auto shortSeg = tcpPacket(false, 4200, 500, 0x10);
  auto afterShort = tcpPacket(false, 4700, 500, 0x10);
  std::vector<std::span<const uint8_t>> in = {a, gap, push, after, shortSeg, afterShort};
  std::vector<std::vector<uint8_t>> frames;
  CoalesceFrames(in, frames);
  // a | gap+push | after+short | afterShort
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(ParseVnetHdr(frames[0]).gsoType, kGsoNone);
  EXPECT_EQ(frames[1].size(), kVnetHdrLen + 52 + 2000);
  // Offset 33 is the flags byte of the TCP header, 13 bytes after the 20-byte IPv4 header.
  EXPECT_EQ(frames[1][kVnetHdrLen + 33], 0x18);  // the run keeps its PSH
  EXPECT_EQ(frames[2].size(), kVnetHdrLen + 52 + 1500);
  EXPECT_EQ(ParseVnetHdr(frames[3]).gsoType, kGsoNone);
}

}  // namespace
}  // namespace drovantis::dataplane
