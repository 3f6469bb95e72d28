// The pure rules of the spoke session: liveness, the handshake decision,
// the initiation target, key-pair bookkeeping and candidate ordering.
#include <gtest/gtest.h>

#include "internal/dataplane/userspace/spoke/rules.h"

namespace drovantis::dataplane {
namespace {

// Large enough that subtracting an age never gives 0, because a zero time has a meaning of its own
// in these rules, such as nothing received yet.
constexpr int64_t kNow = 1'000'000;
constexpr int64_t kStale = 5;

// The arguments are ages in seconds, not times: keyed(10, 30, 10) gives 999,990 for the last
// receipt, 999,970 for the handshake and 999,990 for the last activity.
HandshakeView keyed(int64_t lastRx, int64_t ts, int64_t active) {
  HandshakeView v;
  v.times = PeerTimes{true, kNow - lastRx, kNow - ts, kNow - active};
  return v;
}

TEST(HandshakeDecision, FollowsTheScheduleForEveryPeerState) {
  using K = HandshakeDecision;
  struct Case {
    const char* name;
    std::optional<HandshakeView> view;
    K::Kind want;
    // Compared only for kInitiate and kRekey. It is kNow unless the view already knows since when
    // the peer has been keyless.
    int64_t wantKeyless = 0;
    // Compared only for kAwaitAnswer: the seconds left of the wait, which is the full wait less
    // the age of the pending initiation.
    int64_t wantWaitLeft = 0;
  };
  // The ages alone would give kFresh, so the result shows that supervision overrides them.
  auto held = keyed(1, 10, 1);
  held.supDown = true;
  // Same ages as the kGrace row; the forced flag alone turns the grace into a rekey.
  auto forcedStale = keyed(10, 20, 10);
  forcedStale.forced = true;
  auto keyless = HandshakeView{};
  keyless.keylessSince = kNow - 100;
  auto keylessUnknown = HandshakeView{};
  auto keylessWaiting = HandshakeView{};
  keylessWaiting.hsPresent = true;
  keylessWaiting.initiated = kNow - 1;
  // Data has stopped, so the wait is short: an initiation 1 s old has 1 s left, and staleWaitOver,
  // at 3 s, is past it and rekeys.
  auto staleWaiting = keyed(10, 60, 10);
  staleWaiting.hsPresent = true;
  staleWaiting.initiated = kNow - 1;
  // Data still arrived 1 s ago, so the pending rekey may take longer: 25 - 10 = 15 s are left.
  auto idleWaiting = keyed(1, 200, 130);
  idleWaiting.hsPresent = true;
  idleWaiting.initiated = kNow - 10;
  auto staleWaitOver = keyed(10, 60, 10);
  staleWaitOver.hsPresent = true;
  staleWaitOver.initiated = kNow - 3;
  // A handshake 10 s old would fall under the grace had data stopped later, but a peer that has
  // sent nothing since its handshake is rekeyed without one.
  auto starved = keyed(0, 10, 10);
  starved.times.lastRx = 0;
  // Busy peers whose newest keys are 120 s old: renewed when they are ours
  // and data went out on them since; the peer's own keys follow its timers.
  auto ownKeys = [](int64_t age, int64_t sentAgo, bool ours) {
    // With age 120 the renewal falls due exactly at kNow. Data sent at kNow triggers it, while
    // data last sent 1 s earlier, before the keys were due, does not.
    auto v = keyed(1, age, 1);
    v.ownKeys = ours;
    v.ownKeysAt = kNow - age;
    v.lastTx = kNow - sentAgo;
    return v;
  };
  // The keys are overdue at 125 s, but traffic flows, so the long wait applies: 25 - 3 = 22 s.
  auto ownOldWaiting = ownKeys(125, 0, true);
  ownOldWaiting.hsPresent = true;
  ownOldWaiting.initiated = kNow - 3;

  // Many rows come in pairs on either side of a limit: 119 s and 120 s of idleness, or handshakes
  // of 20 s and 30 s around the 25-second grace. Changing a limit in the rules means moving its
  // rows too.
  std::vector<Case> cases = {
      {"no entry", std::nullopt, K::kInitiate, kNow},
      {"held down by supervision", held, K::kHeldDown},
      {"traffic flowing", keyed(1, 500, 1), K::kFresh},
      {"idle for 120 s", keyed(1, 200, 120), K::kRekey, kNow},
      {"idle for 119 s", keyed(1, 200, 119), K::kFresh},
      {"data stopped, handshake 20 s old", keyed(10, 20, 10), K::kGrace},
      {"data stopped, handshake 20 s old, forced endpoint", forcedStale, K::kRekey, kNow},
      {"data stopped, handshake 30 s old", keyed(10, 30, 10), K::kRekey, kNow},
      {"nothing received since the handshake", starved, K::kRekey, kNow},
      {"keyless since a known time", keyless, K::kInitiate, kNow - 100},
      {"keyless since an unknown time", keylessUnknown, K::kInitiate, kNow},
      {"keyless, initiation 1 s old", keylessWaiting, K::kAwaitAnswer, 0, 1},
      {"rx stale, rekey 1 s old", staleWaiting, K::kAwaitAnswer, 0, 1},
      {"idle, rekey 10 s old waits 25 s", idleWaiting, K::kAwaitAnswer, 0, 15},
      {"rx stale, rekey 3 s old", staleWaitOver, K::kRekey, kNow},
      {"busy, our keys 120 s old", ownKeys(120, 0, true), K::kRekey, kNow},
      {"busy, our keys 119 s old", ownKeys(119, 0, true), K::kFresh},
      {"our keys 120 s old, nothing sent since 120 s", ownKeys(120, 1, true), K::kFresh},
      {"busy, the peer's keys 150 s old", ownKeys(150, 0, false), K::kFresh},
      {"busy, our old keys, rekey 3 s old", ownOldWaiting, K::kAwaitAnswer, 0, 22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = DecideHandshake(c.view, kNow, kStale);
    EXPECT_EQ(d.kind, c.want);
    if (c.want == K::kInitiate || c.want == K::kRekey) {
      EXPECT_EQ(d.keylessTime, c.wantKeyless);
    }
    if (c.want == K::kAwaitAnswer) {
      EXPECT_EQ(d.waitLeft, c.wantWaitLeft);
    }
  }
}

TEST(HandshakeDecision, FastRetryWhileKeysAreMissingOrQuiet) {
  struct Case {
    const char* name;
    std::optional<PeerTimes> t;
    bool want;
  };
  // Both limits equal kStale and are inclusive: a handshake 5 s old with nothing received counts
  // as starved and one of 4 s does not; the same holds for the age of the last receipt.
  std::vector<Case> cases = {
      {"no entry", std::nullopt, true},
      {"no keys", PeerTimes{false, kNow - 1, kNow - 1, kNow - 1}, true},
      {"starved", PeerTimes{true, 0, kNow - 5, kNow}, true},
      {"handshake too young to starve", PeerTimes{true, 0, kNow - 4, kNow}, false},
      {"rx stale", PeerTimes{true, kNow - 5, kNow - 100, kNow}, true},
      {"receiving", PeerTimes{true, kNow - 4, kNow - 100, kNow}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NeedsFastRetry(c.t, kNow, kStale), c.want);
  }
}

TEST(HandshakeTarget, ForcedThenAliveThenRoundRobin) {
  std::vector<std::string> cands = {"a:1", "b:1", "c:1"};
  // Holds the position of the next pick, so after picks 0, 1, 2, 0 it stands at 1. The current
  // endpoint "b:1" is passed in but not used while the peer is not alive.
  size_t idx = 0;
  EXPECT_EQ(ChooseTarget(true, "", false, "b:1", cands, &idx), "a:1");
  EXPECT_EQ(ChooseTarget(true, "", false, "b:1", cands, &idx), "b:1");
  EXPECT_EQ(ChooseTarget(true, "", false, "b:1", cands, &idx), "c:1");
  EXPECT_EQ(ChooseTarget(true, "", false, "b:1", cands, &idx), "a:1");
  EXPECT_EQ(idx, 1u);

  size_t before = idx;
  EXPECT_EQ(ChooseTarget(true, "f:9", false, "b:1", cands, &idx), "f:9");
  EXPECT_EQ(ChooseTarget(true, "", true, "e:7", cands, &idx), "e:7");
  // Alive but with no known endpoint: the first candidate is used and the round robin does not
  // advance.
  EXPECT_EQ(ChooseTarget(true, "", true, "", cands, &idx), "a:1");
  EXPECT_EQ(ChooseTarget(false, "f:9", true, "e:7", cands, &idx), "a:1");
  EXPECT_EQ(idx, before);  // only the round robin moves the position

  // An index past the end restarts at 0 instead of wrapping by remainder; 7 % 3 would have picked
  // "b:1".
  size_t outOfRange = 7;  // the list shrank since the last round
  EXPECT_EQ(ChooseTarget(true, "", false, "", cands, &outOfRange), "a:1");
  EXPECT_EQ(outOfRange, 1u);
}

TEST(Candidates, PortsRepeatsAndOrder) {
  auto spec = [](std::string ep, uint16_t keepalive, std::vector<std::string> cands) {
    PeerSpec p;
    p.Endpoint = std::move(ep);
    p.Keepalive = keepalive;
    p.EndpointCandidates = std::move(cands);
    return p;
  };
  // The local-subnet test is passed in as a function, so the expected order does not depend on the
  // interfaces of the machine running the test.
  auto inTen = [](const IpAddr& a) { return a.family == 4 && a.b[0] == 10; };
  struct Case {
    const char* name;
    PeerSpec p;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"default port", spec("", 0, {"198.51.100.7"}), {"198.51.100.7:51831"}},
      {"endpoint port with keepalive",
       spec("203.0.113.5:40000", 25, {"198.51.100.7"}),
       {"203.0.113.5:40000", "198.51.100.7:40000"}},
      {"endpoint port ignored without keepalive",
       spec("203.0.113.5:40000", 0, {"198.51.100.7"}),
       {"203.0.113.5:40000", "198.51.100.7:51831"}},
      {"bracketed ipv6 alone stays", spec("", 0, {"[2001:db8::1]:7000"}), {"[2001:db8::1]:7000"}},
      {"repeats dropped", spec("10.0.0.2:5", 0, {"10.0.0.2:5", "10.0.0.2"}), {"10.0.0.2:5", "10.0.0.2:51831"}},
      {"loopback and names dropped, local subnet first",
       spec("203.0.113.5:1", 0, {"127.0.0.1:1", "hub.example:1", "192.168.1.2:1", "10.0.0.2:1"}),
       {"10.0.0.2:1", "192.168.1.2:1", "203.0.113.5:1"}},
      {"single loopback kept", spec("127.0.0.1:9", 0, {}), {"127.0.0.1:9"}},
      {"nothing", spec("", 0, {}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OrderCandsClassify(inTen, c.p), c.want);
  }
}

// The two indexes differ by 100, so a mix-up between them would show in indexesOf.
std::shared_ptr<wg::TransportKeys> keysWithIndex(uint32_t idx) {
  return std::make_shared<wg::TransportKeys>(wg::Key{}, wg::Key{}, idx, idx + 100);
}

std::vector<uint32_t> indexesOf(const PeerKeys& e) {
  std::vector<uint32_t> out;
  for (const auto& kp : *e.keypairs) out.push_back(kp->senderIndex);
  return out;
}

TEST(Keypairs, NewestFirstReplaceInPlaceAndPruneIdle) {
  PeerKeys e;
  e.pub = "peer-a";
  e.keylessSince = 42;
  std::unordered_map<uint32_t, std::string> byIndex;
  AddKeypair(e, keysWithIndex(2), kNow - 300, byIndex);  // B
  AddKeypair(e, keysWithIndex(1), kNow - 250, byIndex);  // A
  EXPECT_EQ(e.keylessSince, 0);
  EXPECT_EQ(indexesOf(e), (std::vector<uint32_t>{1, 2}));
  (*e.keypairs)[0]->lastUsed.store(kNow - 1);    // A used a moment ago
  (*e.keypairs)[1]->lastUsed.store(kNow - 200);  // B idle for 200 s
  KeypairListPtr held = e.keypairs;              // a packet task's copy

  // Adding a pair also prunes: B, idle for 200 s, leaves both the list and byIndex, while A, used
  // 1 s ago, stays.
  AddKeypair(e, keysWithIndex(3), kNow, byIndex);  // C
  EXPECT_EQ(indexesOf(e), (std::vector<uint32_t>{3, 1}));
  EXPECT_EQ(byIndex.count(2), 0u);
  EXPECT_EQ(byIndex.at(3), "peer-a");
  // This holds because a change installs a new list and never edits one that a packet task may
  // still be walking.
  EXPECT_EQ(held->size(), 2u);  // the old list stays whole for its holder

  // A handshake repeated under the same index takes the old pair's place.
  AddKeypair(e, keysWithIndex(1), kNow, byIndex);
  EXPECT_EQ(indexesOf(e), (std::vector<uint32_t>{3, 1}));

  // A pruned pair whose index now names another peer leaves that entry.
  (*e.keypairs)[1]->lastUsed.store(kNow - 181);
  // Indexes can be reused, so pruning may erase an index entry only while it still names this
  // peer; otherwise peer-b would lose its packets.
  byIndex[1] = "peer-b";
  PruneKeypairs(e, kNow, byIndex);
  EXPECT_EQ(indexesOf(e), (std::vector<uint32_t>{3}));
  EXPECT_EQ(byIndex.at(1), "peer-b");

  // The newest is kept however idle it is.
  (*e.keypairs)[0]->lastUsed.store(0);
  PruneKeypairs(e, kNow, byIndex);
  EXPECT_EQ(indexesOf(e), (std::vector<uint32_t>{3}));

  DropKeypairs(e, byIndex);
  EXPECT_FALSE(e.HasKeys());
  EXPECT_EQ(byIndex.count(3), 0u);
  EXPECT_EQ(byIndex.at(1), "peer-b");
}

// A peer's counters never fall: the bytes of a key pair that is replaced,
// pruned or dropped stay counted, as a standard peer's and as Prometheus
// counters must.
TEST(Keypairs, CountersSurviveEveryWayAKeyPairLeaves) {
  PeerKeys e;
  e.pub = "peer-a";
  std::unordered_map<uint32_t, std::string> byIndex;
  // Adds to whichever pair is at the front at the time of the call, so after each AddKeypair the
  // bytes go to the new pair.
  auto count = [&](uint64_t rx, uint64_t tx) {
    e.keypairs->front()->rx += rx;
    e.keypairs->front()->tx += tx;
  };
  AddKeypair(e, keysWithIndex(1), kNow - 300, byIndex);
  count(256, 100);
  EXPECT_EQ(e.Counted(), (dataplane::Counters{256, 100}));
  // The replaced pair's 256 and 100 must move into the peer's own total before it goes: 256 + 10 =
  // 266 and 100 + 1 = 101.
  AddKeypair(e, keysWithIndex(1), kNow - 290, byIndex);  // replaced under its index
  count(10, 1);
  EXPECT_EQ(e.Counted(), (dataplane::Counters{266, 101}));
  AddKeypair(e, keysWithIndex(2), kNow, byIndex);  // a rekey; the old pair is idle and pruned
  ASSERT_EQ(indexesOf(e), (std::vector<uint32_t>{2}));
  count(4, 4);
  EXPECT_EQ(e.Counted(), (dataplane::Counters{270, 105}));
  // No pair is left to add up, so 270 and 105 come entirely from the total kept in the peer.
  DropKeypairs(e, byIndex);
  EXPECT_EQ(e.Counted(), (dataplane::Counters{270, 105}));
}

TEST(Keypairs, OnlyOurOwnKeysExpireByAge) {
  const KeyTimers t;
  // The last argument says whether the keys are our own. Those expire at an age of exactly 180 s
  // and not at 179, while the peer's are kept even at 500 s.
  PeerKeypair ours(keysWithIndex(1), kNow - 180, true), theirs(keysWithIndex(2), kNow - 500, false);
  PeerKeypair young(keysWithIndex(3), kNow - 179, true);
  EXPECT_TRUE(KeysExpired(ours, kNow, t));
  EXPECT_FALSE(KeysExpired(young, kNow, t));
  EXPECT_FALSE(KeysExpired(theirs, kNow, t));
  // With the second timer at 181 the 180-second-old keys are still valid, so the limit comes from
  // the argument and is not fixed in the function.
  EXPECT_FALSE(KeysExpired(ours, kNow, KeyTimers{120, 181}));
}

TEST(Prefixes, LongestMatchAndPacketAddresses) {
  // An entry that does not parse is skipped without rejecting the rest, which leaves three of
  // four.
  auto nets = ParsePrefixes({"10.77.0.0/16", "bogus", "10.77.0.9/32", "fd00::/8"});
  ASSERT_EQ(nets.size(), 3u);
  EXPECT_EQ(LongestMatch(nets, *ParseIp("10.77.0.9")), 32);
  EXPECT_EQ(LongestMatch(nets, *ParseIp("10.77.3.1")), 16);
  EXPECT_EQ(LongestMatch(nets, *ParseIp("10.78.0.1")), -1);
  EXPECT_EQ(LongestMatch(nets, *ParseIp("fd12::1")), 8);
  // A default route matches with length 0 and no match is -1, so callers must test for a negative
  // result, not for zero.
  EXPECT_EQ(LongestMatch(ParsePrefixes({"0.0.0.0/0"}), *ParseIp("8.8.8.8")), 0);

  // The smallest IPv4 header: source at bytes 12 to 15, destination at 16 to 19. One byte less and
  // no address is returned.
  std::vector<uint8_t> v4(20, 0);
  v4[0] = 0x45;
  v4[12] = 10, v4[13] = 1, v4[14] = 2, v4[15] = 3;
  v4[16] = 10, v4[17] = 77, v4[18] = 0, v4[19] = 9;
  EXPECT_EQ(PacketDst(v4)->String(), "10.77.0.9");
  EXPECT_EQ(PacketSrc(v4)->String(), "10.1.2.3");
  v4.pop_back();
  EXPECT_FALSE(PacketDst(v4));
  // An IPv6 header is 40 bytes, with the destination in bytes 24 to 39.
  std::vector<uint8_t> v6(40, 0);
  v6[0] = 0x60;
  v6[24] = 0xfd;
  v6[39] = 1;
  EXPECT_EQ(PacketDst(v6)->String(), "fd00::1");
  // The first four bits give version 5, neither IPv4 nor IPv6, so no address is returned despite
  // the sufficient length.
  std::vector<uint8_t> junk(40, 0x50);
  EXPECT_FALSE(PacketSrc(junk));
}

}  // namespace
}  // namespace drovantis::dataplane
