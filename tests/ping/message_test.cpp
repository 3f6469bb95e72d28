// The echo request's bytes, the reading of what the raw socket hands over,
// the loss figure and the choice of the peer that carries an address.
#include <gtest/gtest.h>

#include "internal/ping/ping.h"

namespace drovantis::ping {
namespace {

using Bytes = std::vector<uint8_t>;

// ipv4 prefixes msg with a 20-byte IPv4 header (protocol ICMP).  GCC 12 at
// -O3 reports the copy inlined into insert as out of bounds
// (-Warray-bounds, -Wstringop-overread): a false positive of that compiler,
// the vector grows first.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
Bytes ipv4(const Bytes& msg, uint8_t ihlWords = 5) {
  Bytes b(size_t(ihlWords) * 4, 0);
  b[0] = static_cast<uint8_t>(0x40 | ihlWords);
  b[9] = 1;
  b.insert(b.end(), msg.begin(), msg.end());
  return b;
}
#pragma GCC diagnostic pop

Bytes icmp(uint8_t type, uint16_t id, uint16_t seq) {
  return {type, 0, 0, 0, uint8_t(id >> 8), uint8_t(id), uint8_t(seq >> 8), uint8_t(seq)};
}

// unreachable answers the echo (id, seq), quoting it behind its header;
// cut drops that many bytes from the end of the quote.
Bytes unreachable(uint16_t id, uint16_t seq, size_t cut = 0) {
  Bytes m = {kTypeUnreachable, 1, 0, 0, 0, 0, 0, 0};
  Bytes quote = ipv4(IcmpEcho(id, seq, Bytes(kPayloadSize, 0)));
  quote.resize(20 + 8 - cut);
  m.insert(m.end(), quote.begin(), quote.end());
  return m;
}

TEST(EchoRequest, LayoutAndChecksum) {
  auto m = IcmpEcho(0x1234, 0x0102, Bytes(kPayloadSize, 0));
  ASSERT_EQ(m.size(), 8 + kPayloadSize);
  EXPECT_EQ(m[0], 8);
  EXPECT_EQ(m[1], 0);
  EXPECT_EQ((Bytes{m[4], m[5], m[6], m[7]}), (Bytes{0x12, 0x34, 0x01, 0x02}));
  // Sum of the words 0x0800, 0x1234, 0x0102 is 0x1B36; its complement.
  EXPECT_EQ(m[2] << 8 | m[3], 0xE4C9);
  EXPECT_EQ(Checksum(m), 0);

  struct Case {
    const char* name;
    Bytes data;
    uint16_t want;
  };
  const std::vector<Case> cases = {
      {"empty", {}, 0xFFFF},
      {"odd last byte is the high byte", {0x01}, 0xFEFF},
      {"carry folds back in", {0xFF, 0xFF, 0x00, 0x01}, 0xFFFE},
      {"RFC 1071 example", {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7}, 0x220D},
  };
  for (const auto& c : cases) EXPECT_EQ(Checksum(c.data), c.want) << c.name;

  // An odd payload still checks out to 0 with its checksum in place.
  EXPECT_EQ(Checksum(IcmpEcho(7, 9, Bytes{1, 2, 3})), 0);
}

TEST(EchoReply, ParsedFromCraftedBuffers) {
  struct Case {
    const char* name;
    Bytes buf;
    bool parses;
    uint8_t type = 0;
    uint16_t id = 0, seq = 0;
  };
  Bytes longHeader = ipv4(icmp(0, 0xBEEF, 3), 6);
  Bytes badHeaderLen = ipv4(icmp(0, 0xBEEF, 3));
  badHeaderLen[0] = 0x4F;  // 60 bytes claimed, fewer came
  Bytes tinyHeaderLen = ipv4(icmp(0, 0xBEEF, 3));
  tinyHeaderLen[0] = 0x44;  // 16 bytes is no IPv4 header: read as it is
  const std::vector<Case> cases = {
      {"reply behind an IPv4 header", ipv4(icmp(0, 0xBEEF, 3)), true, 0, 0xBEEF, 3},
      {"header with options", longHeader, true, 0, 0xBEEF, 3},
      {"bare reply", icmp(0, 0xBEEF, 3), true, 0, 0xBEEF, 3},
      {"header length longer than the buffer", badHeaderLen, true, 0x4F, 0, 0},
      {"header length below 20", tinyHeaderLen, true, 0x44, 0, 0},
      {"header and 7 bytes", Bytes(ipv4(Bytes(7, 0))), false},
      {"7 bytes", Bytes(7, 0), false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ParseReply(c.buf);
    ASSERT_EQ(m.has_value(), c.parses);
    if (!m) continue;
    EXPECT_EQ(m->Type, c.type);
    EXPECT_EQ(m->ID, c.id);
    EXPECT_EQ(m->Seq, c.seq);
  }

  auto quoted = ParseReply(ipv4(unreachable(0xBEEF, 3)));
  ASSERT_TRUE(quoted);
  EXPECT_TRUE(quoted->Quoted);
  EXPECT_EQ(quoted->QuotedID, 0xBEEF);
  EXPECT_EQ(quoted->QuotedSeq, 3);
  auto cut = ParseReply(ipv4(unreachable(0xBEEF, 3, 1)));
  ASSERT_TRUE(cut);
  EXPECT_FALSE(cut->Quoted);
}

TEST(EchoReply, OnlyTheRunsOwnEchoCounts) {
  struct Case {
    const char* name;
    Bytes buf;
    Verdict want;
  };
  const std::vector<Case> cases = {
      {"our reply", icmp(0, 0xBEEF, 3), Verdict::kReply},
      {"another run's reply", icmp(0, 0xBEEE, 3), Verdict::kIgnore},
      {"reply to an earlier echo", icmp(0, 0xBEEF, 2), Verdict::kIgnore},
      {"our own request seen on loopback", icmp(8, 0xBEEF, 3), Verdict::kIgnore},
      {"time exceeded", icmp(11, 0, 0), Verdict::kIgnore},
      {"unreachable for our echo", unreachable(0xBEEF, 3), Verdict::kUnreachable},
      {"unreachable for another run", unreachable(0xBEEE, 3), Verdict::kIgnore},
      {"unreachable for an earlier echo", unreachable(0xBEEF, 2), Verdict::kIgnore},
      {"unreachable with a cut quote", unreachable(0xBEEE, 3, 4), Verdict::kUnreachable},
  };
  for (const auto& c : cases) {
    auto m = ParseReply(ipv4(c.buf));
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(Classify(*m, 0xBEEF, 3), c.want) << c.name;
  }
}

TEST(EchoLoss, RoundsHalfUp) {
  struct Case {
    int sent, received, want;
  };
  const std::vector<Case> cases = {{3, 1, 67}, {2, 1, 50}, {3, 2, 33}, {4, 4, 0}, {4, 0, 100}, {8, 7, 13}, {0, 0, 0}};
  for (const auto& c : cases) EXPECT_EQ(LossPct(c.sent, c.received), c.want) << c.sent << "/" << c.received;
}

TEST(PathFor, LongestPrefixWins) {
  auto peer = [](std::string name, std::vector<std::string> allowed, bool direct) {
    dataplane::PeerSpec p;
    p.Name = std::move(name);
    p.AllowedIPs = std::move(allowed);
    p.Direct = direct;
    return p;
  };
  const std::vector<dataplane::PeerSpec> peers = {
      peer("hub", {"10.0.0.0/8", "bogus"}, false),
      peer("site", {"10.1.0.0/16"}, false),
      peer("twin", {"10.1.0.0/16"}, false),
      peer("spoke", {"10.1.2.3/32"}, true),
      peer("exit", {"0.0.0.0/0"}, false),
  };
  struct Case {
    const char* addr;
    Path want;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3", {"spoke", true, true}},
      {"10.1.2.4", {"site", false, true}},  // the tie keeps the earlier peer
      {"10.9.9.9", {"hub", false, true}},
      {"192.0.2.1", {"exit", false, true}},
      {"not-an-address", {"", false, false}},
  };
  for (const auto& c : cases) {
    auto got = PathFor(peers, c.addr);
    EXPECT_EQ(got.Via, c.want.Via) << c.addr;
    EXPECT_EQ(got.Direct, c.want.Direct) << c.addr;
    EXPECT_EQ(got.Found, c.want.Found) << c.addr;
  }
  EXPECT_FALSE(PathFor({peer("hub", {"10.0.0.0/8"}, false)}, "192.0.2.1").Found);
}

}  // namespace
}  // namespace drovantis::ping
