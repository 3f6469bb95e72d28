// Route choice by longest prefix with relay around dead direct paths, and
// the BFD record's wire form.
#include <gtest/gtest.h>

#include <limits>

#include "internal/dataplane/userspace/spoke/session.h"

namespace drovantis::dataplane {
namespace {

// Checks which peer PeerForDstRelay picks for a packet, and how the BFD record is encoded and
// decoded. Each routing row fills a fresh peer map, mostly from a common base of one hub and one
// direct peer, then shifts the direct peer's times against this fixed clock in seconds, so ages
// are exact. The record test encodes one probe, checks its bytes, and decodes edited copies of it.
constexpr int64_t kNow = 1'000'000;

// The peer's times are left at their defaults, so a row sets the ones it depends on after this
// call.
std::shared_ptr<PeerKeys> entry(const std::string& pub, std::vector<std::string> allowed, bool direct, bool keyed) {
  auto e = std::make_shared<PeerKeys>();
  e->pub = pub;
  e->SetAllowed(allowed);
  e->direct = direct;
  if (keyed) {
    auto kp = std::make_shared<PeerKeypair>(std::make_shared<wg::TransportKeys>(wg::Key{}, wg::Key{}, 1, 2), kNow);
    e->keypairs = std::make_shared<const KeypairList>(KeypairList{kp});
  }
  return e;
}

std::vector<uint8_t> to(const std::string& dst) {
  std::vector<uint8_t> p(20, 0);
  p[0] = 0x45;
  auto a = ParseIp(dst);
  std::copy(a->b.begin(), a->b.begin() + 4, p.begin() + 16);
  return p;
}

TEST(Routing, LongestPrefixWithRelayAroundDeadDirectPaths) {
  struct Case {
    const char* name;
    std::function<void(PeerMap&)> setup;
    std::string dst;
    int64_t fallbackS;
    std::string want;  // "" for no peer
    int64_t staleS = 5;
  };
  auto base = [](PeerMap& m) {
    m["hub"] = entry("hub", {"10.77.0.0/16"}, false, true);
    m["direct"] = entry("direct", {"10.77.0.9/32"}, true, true);
  };
  std::vector<Case> cases = {
      {"live direct path",
       [&](PeerMap& m) {
         base(m);
         m["direct"]->lastRx = kNow - 1;
       },
       "10.77.0.9", 0, "direct"},
      {"other addresses go to the hub",
       [&](PeerMap& m) {
         base(m);
         m["direct"]->lastRx = kNow - 1;
       },
       "10.77.0.10", 0, "hub"},
      {"data stopped, old handshake, no BFD: relayed",
       [&](PeerMap& m) {
         base(m);
         // An age of 5 s equals the stale window and already counts as stale.
         m["direct"]->lastRx = kNow - 5;
         m["direct"]->ts = kNow - 30;
       },
       "10.77.0.9", 0, "hub"},
      {"young handshake keeps the path",
       [&](PeerMap& m) {
         base(m);
         m["direct"]->ts = kNow - 24;
       },
       "10.77.0.9", 0, "direct"},
      {"recent BFD reply keeps the path",
       [&](PeerMap& m) {
         base(m);
         // BFD times are in nanoseconds while the other times are in seconds, hence the factor.
         m["direct"]->bfdLastOKTs = (kNow - 2) * 1'000'000'000;
       },
       "10.77.0.9", 0, "direct"},
      {"stale window at the type limit: a recent BFD reply still keeps the path",
       [&](PeerMap& m) {
         base(m);
         // Turning this window into nanoseconds by multiplying would overflow int64_t; it must
         // still count as longer than 2 s.
         m["direct"]->bfdLastOKTs = (kNow - 2) * 1'000'000'000;
       },
       "10.77.0.9", 0, "direct", std::numeric_limits<int64_t>::max()},
      {"keyless within the fallback time: kept (and dropped)",
       [&](PeerMap& m) {
         base(m);
         m["direct"] = entry("direct", {"10.77.0.9/32"}, true, false);
         m["direct"]->keylessSince = kNow - 10;
       },
       "10.77.0.9", 20, "direct"},
      {"keyless past the fallback time: relayed",
       [&](PeerMap& m) {
         base(m);
         m["direct"] = entry("direct", {"10.77.0.9/32"}, true, false);
         // Exactly 20 s without keys already reaches the fallback time of 20.
         m["direct"]->keylessSince = kNow - 20;
       },
       "10.77.0.9", 20, "hub"},
      {"no fallback time: never relayed while keyless",
       [&](PeerMap& m) {
         base(m);
         m["direct"] = entry("direct", {"10.77.0.9/32"}, true, false);
         m["direct"]->keylessSince = kNow - 1000;
       },
       "10.77.0.9", 0, "direct"},
      {"relay needed but nobody else has keys",
       [&](PeerMap& m) {
         // The direct peer has keys but no sign of life, and a keyless hub can't serve as its
         // relay.
         m["hub"] = entry("hub", {"10.77.0.0/16"}, false, false);
         m["direct"] = entry("direct", {"10.77.0.9/32"}, true, true);
       },
       "10.77.0.9", 0, ""},
      {"held down (no allowed IPs): the hub covers it",
       [&](PeerMap& m) {
         base(m);
         // The peer stays in the map but matches nothing, so the /16 is the longest match left.
         m["direct"]->SetAllowed({});
       },
       "10.77.0.9", 0, "hub"},
      {"relay takes the longest covering prefix",
       [&](PeerMap& m) {
         base(m);
         m["hub24"] = entry("hub24", {"10.77.0.0/24"}, false, true);
       },
       "10.77.0.9", 0, "hub24"},
      {"keyless hub is still the answer", [&](PeerMap& m) { m["hub"] = entry("hub", {"10.77.0.0/16"}, false, false); },
       "10.77.1.1", 0, "hub"},
      {"uncovered destination", [&](PeerMap& m) { base(m); }, "192.0.2.1", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerMap m;
    c.setup(m);
    auto got = PeerForDstRelay(m, to(c.dst), kNow, c.fallbackS, c.staleS);
    EXPECT_EQ(got ? got->pub : "", c.want);
  }
  PeerMap m;
  base(m);
  // The first nibble is 2, neither IPv4 nor IPv6, so no peer may be chosen although the buffer is
  // long enough for either header.
  std::vector<uint8_t> notIp(40, 0x20);
  EXPECT_EQ(PeerForDstRelay(m, notIp, kNow, 0, 5), nullptr);
}

TEST(BfdRecord, EncodesBigEndianAndRecognisesOnlyVersionOneProbesAndReplies) {
  auto r = EncodeBFDMarker(kBFDProbe, 0x0102030405060708ULL, 1'700'000'000'123'456'789LL, 0);
  // Four magic bytes, the version, the type, then the sequence number with its highest byte first.
  std::vector<uint8_t> want = {'D', 'V', 'B', 'F', 1, 1, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(std::equal(want.begin(), want.end(), r.begin()));
  EXPECT_EQ(r[14], 0x17);  // 1700000000123456789 = 0x17979CFE3D85CD15
  EXPECT_EQ(r[21], 0x15);
  for (int i = 22; i < 30; ++i) EXPECT_EQ(r[size_t(i)], 0);
  auto d = DecodeBFDMarker(r);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->type, kBFDProbe);
  EXPECT_EQ(d->seq, 0x0102030405060708ULL);
  EXPECT_EQ(d->senderNs, 1'700'000'000'123'456'789LL);

  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> edit;
    bool ok;
  };
  // A 30-byte record padded to a multiple of 16 becomes 32 bytes, so trailing zeros must be
  // accepted while 29 bytes are too few.
  std::vector<Case> cases = {
      {"reply", [](auto& b) { b[5] = 2; }, true},         {"padded plaintext", [](auto& b) { b.resize(32, 0); }, true},
      {"version 2", [](auto& b) { b[4] = 2; }, false},    {"type 3", [](auto& b) { b[5] = 3; }, false},
      {"type 0", [](auto& b) { b[5] = 0; }, false},       {"magic", [](auto& b) { b[3] = 'X'; }, false},
      {"29 bytes", [](auto& b) { b.resize(29); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy per row keeps edits from adding up, and a vector lets a row change the length.
    std::vector<uint8_t> b(r.begin(), r.end());
    c.edit(b);
    EXPECT_EQ(DecodeBFDMarker(b).has_value(), c.ok);
  }
}

}  // namespace
}  // namespace drovantis::dataplane
