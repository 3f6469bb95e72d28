// The monitor's evaluation over a fake data plane and a clock the test
// sets: BFD windows, the traffic and idle rules, the probe-dead cooldown,
// read failures, the table's entries, and the BFD switch.
#include <gtest/gtest.h>

#include <atomic>

#include "internal/agent/direct/monitor.h"
#include "tests/agent/direct/fake_datapath.h"

namespace drovantis::monitor {
namespace {

using testing::FakeDatapath;

// Drives Monitor::Tick one evaluation at a time over a FakeDatapath whose handshakes, BFD
// statistics, counters and read failures the tests script. Checks look at both the Liveness a tick
// returns and the entry the monitor keeps, seen through Snapshot. Time reaches the monitor twice,
// as the seconds given to Tick and as wall nanoseconds from the injected clock. Entries and
// counters carry over from tick to tick inside one test, so the order of steps is part of what is
// tested.
constexpr int64_t kNow = 1'700'000'000;
constexpr int64_t kSec = 1'000'000'000;
const std::string kPeer = "peerAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const std::string kHub = "hubBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB=";

class MonitorTick : public ::testing::Test {
 protected:
  // The clock lambda captures this and reads wallNs_. Members are built in declaration order, so
  // dp_ and wallNs_ have to stay declared above mon_; they then also outlive it on destruction.
  MonitorTick()
      : dp_(std::make_shared<FakeDatapath>()),
        mon_(dp_, "drovantis0", "c1", Deps{[this] { return wallNs_.load(); }, nullptr}) {}

  std::map<std::string, Liveness> Tick(const std::map<std::string, PeerInfo>& infos,
                                       const std::set<std::string>& hubEps = {}) {
    return mon_.Tick(base::Context::Background(), now_, infos, hubEps);
  }
  // Ticks one peer alone. If the monitor returns no entry, the size check fails and out[kPeer]
  // yields a default Liveness, so the test goes on instead of throwing.
  Liveness TickPeer(PeerInfo info, const std::set<std::string>& hubEps = {}) {
    auto out = Tick({{kPeer, info}}, hubEps);
    EXPECT_EQ(out.size(), 1u);
    return out[kPeer];
  }
  // Moves both clocks together. Setting only one would let the BFD age, measured in nanoseconds,
  // disagree with the rules that count in seconds.
  void At(int64_t now) {
    now_ = now;
    wallNs_ = now * kSec;
  }

  std::shared_ptr<FakeDatapath> dp_;
  std::atomic<int64_t> wallNs_{kNow * kSec};
  int64_t now_ = kNow;
  Monitor mon_;
};

// The first flag marks a direct peer and the second a peer on trial; both peers here are settled.
const PeerInfo kDirect{true, false, "10.66.0.2/32"};
const PeerInfo kRelayed{false, false, "10.66.0.2/32"};
// BFD at 500 ms × 3 losses beside a five-minute handshake freshness.
Params WithBFD() {
  Params p;
  p.HSFreshS = 300;
  p.BFDEnabled = true;
  p.BFDIntervalMS = 500;
  p.BFDLoss = 3;
  return p;
}

TEST_F(MonitorTick, BFDWindowEdges) {
  mon_.SetParams(WithBFD());
  // Ten seconds old against 300 s of freshness, so the handshake alone would make the peer alive
  // and the last row can fail only through BFD.
  dp_->SetHandshake(kPeer, kNow - 10);

  struct Case {
    int64_t agoMs;
    bool active, stale, alive;
    std::string source;
  };
  // The window is 500 ms × 3 = 1500 ms and its edge is inclusive: a reply exactly 1500 ms old is
  // still active, one of 1600 ms is stale.
  const std::vector<Case> cases = {
      {1400, true, false, true, "bfd"},
      {1500, true, false, true, "bfd"},
      {1600, false, true, false, ""},  // the fresh handshake does not save it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agoMs);
    dp_->SetBFD(kPeer, {2'000'000, kNow * kSec - c.agoMs * 1'000'000, 1, 42});
    auto l = TickPeer(kRelayed);
    EXPECT_EQ(l.BFDActive, c.active);
    EXPECT_EQ(l.BFDStale, c.stale);
    EXPECT_EQ(l.Alive, c.alive);
    EXPECT_EQ(l.Source, c.source);
    EXPECT_EQ(l.BFDRttNs, 2'000'000);
    EXPECT_EQ(l.BFDLoss, 1u);
    // The last reply is cut down to whole seconds: kNow - 1.4, kNow - 1.5 and kNow - 1.6 all
    // become kNow - 2.
    EXPECT_EQ(l.BFDLastOK, kNow - 2) << "whole seconds";
    auto s = mon_.Snapshot().at(kPeer);
    EXPECT_EQ(s.BFDActive, c.active);
    EXPECT_EQ(s.BFDStale, c.stale);
  }
  // Statistics without a good reply yet: neither active nor stale.
  dp_->SetBFD(kHub, {});
  // Uses a second key because kPeer already has a reply on record. A last reply of zero has to
  // mean "none yet", not "very long ago", or a new session would look stale at once.
  auto fresh = Tick({{kHub, kRelayed}});
  EXPECT_FALSE(fresh[kHub].BFDActive);
  EXPECT_FALSE(fresh[kHub].BFDStale) << "never answered";
}

TEST_F(MonitorTick, BFDSwitchedOffStopsCounting) {
  const Params on = WithBFD();
  mon_.SetParams(on);
  dp_->SetBFD(kPeer, {1'000'000, kNow * kSec - kSec, 0, 7});
  ASSERT_TRUE(TickPeer(kRelayed).BFDActive);
  ASSERT_TRUE(mon_.Snapshot().at(kPeer).BFDActive);

  Params off = on;
  off.BFDEnabled = false;
  mon_.SetParams(off);
  // No tick runs between SetParams and this read, so switching BFD off must itself clear the
  // stored verdict.
  auto s = mon_.Snapshot().at(kPeer);
  EXPECT_FALSE(s.BFDActive) << "a stored verdict must not outlive the switch";
  EXPECT_FALSE(s.BFDStale);
  EXPECT_EQ(s.BFDLastOK, kNow - 1) << "figures are kept";

  // Later evaluations leave the figures alone and judge by handshake.
  At(kNow + 600);
  // These figures differ from the stored ones on purpose: had the next tick read them, BFDRttNs
  // would become 9.
  dp_->SetBFD(kPeer, {9, (kNow + 600) * kSec, 9, 9});
  dp_->SetHandshake(kPeer, kNow + 599);
  auto l = TickPeer(kRelayed);
  EXPECT_FALSE(l.BFDActive);
  EXPECT_TRUE(l.Alive);
  EXPECT_EQ(l.Source, "hs");
  EXPECT_EQ(l.BFDRttNs, 1'000'000);
  EXPECT_EQ(dp_->Reads("bfd"), 1) << "statistics are not read while BFD is off";

  // Switched on again: nothing counts until an evaluation says so.
  mon_.SetParams(on);
  // The kept reply dates from kNow - 1, 601 s behind the clock, which fits stale rather than
  // active. The next tick reads the figures answered at kNow + 600 and turns active.
  s = mon_.Snapshot().at(kPeer);
  EXPECT_FALSE(s.BFDActive);
  EXPECT_TRUE(s.BFDStale);
  EXPECT_TRUE(TickPeer(kRelayed).BFDActive);
}

TEST_F(MonitorTick, TrafficRules) {
  Params p;
  p.HSFreshS = 300;
  p.ProbeS = 5;
  p.ProbeK = 2;
  p.RxWindowS = 15;
  mon_.SetParams(p);

  struct Step {
    const char* name;
    uint64_t rx;
    bool alive;
    std::string source;
    // PrevRx works as a high-water mark. After 100, a reading of 50 leaves it at 100, so 99 is
    // still no growth and 150 is. Following the counter down would make 99 count as new traffic.
    uint64_t prevRx;
  };
  const std::vector<Step> steps = {
      {"bytes grew", 100, true, "rx", 100},      {"no growth", 100, false, "", 100},
      {"counter went back", 50, false, "", 100}, {"still below the old value", 99, false, "", 100},
      {"above it again", 150, true, "rx", 150},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // No handshake is set during these steps, so growth in received bytes is the only thing that
    // can make the peer alive.
    At(now_ + 2);
    dp_->SetCounters(kPeer, s.rx, s.rx * 2);
    auto l = TickPeer(kDirect);
    EXPECT_EQ(l.Alive, s.alive);
    EXPECT_EQ(l.Source, s.source);
    auto snap = mon_.Snapshot().at(kPeer);
    EXPECT_EQ(snap.PrevRx, s.prevRx);
    EXPECT_EQ(snap.PrevTx, s.rx * 2) << "sent bytes are always taken";
  }
  // A peer already alive keeps its source.
  dp_->SetHandshake(kPeer, now_);
  // 500 is growth over 150, yet the fresh handshake has already decided the verdict and the source
  // stays "hs".
  dp_->SetCounters(kPeer, 500, 0);
  auto l = TickPeer(kDirect);
  EXPECT_TRUE(l.Alive);
  EXPECT_EQ(l.Source, "hs");
  EXPECT_EQ(l.LastData, now_);

  // Without the traffic rules the counters are not read.
  p.RxWindowS = 0;
  mon_.SetParams(p);
  int reads = dp_->Reads("counters");
  TickPeer(kDirect);
  EXPECT_EQ(dp_->Reads("counters"), reads);
}

TEST_F(MonitorTick, CooldownConsultsTrafficOnlyOffTheHubPath) {
  Params p;
  p.HSFreshS = 300;
  p.ProbeS = 5;
  p.ProbeK = 2;
  p.RxWindowS = 15;
  mon_.SetParams(p);
  // This tick creates the entry. SetProbeDeadUntil ignores absent keys, so without it the cooldown
  // below would be lost.
  TickPeer(kDirect);
  mon_.SetProbeDeadUntil(kPeer, kNow + 20);
  const std::set<std::string> hubEps = {"198.51.100.1:51820"};

  // The endpoint is one of hubEps, so the 1000 bytes came by relay and say nothing about the
  // direct path.
  dp_->SetEndpoint(kPeer, "198.51.100.1:51820");
  dp_->SetCounters(kPeer, 1000, 0);
  auto viaHub = TickPeer(kDirect, hubEps);
  EXPECT_FALSE(viaHub.Alive);
  EXPECT_EQ(viaHub.ProbeDeadUntil, kNow + 20);
  EXPECT_EQ(mon_.Snapshot().at(kPeer).PrevRx, 0u) << "relayed bytes prove nothing";

  // The counter still reads 1000. It counts as growth now only because the relayed tick left
  // PrevRx at 0.
  dp_->SetEndpoint(kPeer, "203.0.113.7:51820");
  auto direct = TickPeer(kDirect, hubEps);
  EXPECT_TRUE(direct.Alive);
  EXPECT_EQ(direct.Source, "rx");

  // An unreadable state means no endpoint is known: back to the hub rule.
  dp_->Fail("state");
  // 2000 would be growth over 1000, so the false verdict comes from the unknown endpoint and not
  // from a quiet counter.
  dp_->SetCounters(kPeer, 2000, 0);
  EXPECT_FALSE(TickPeer(kDirect, hubEps).Alive);
}

TEST_F(MonitorTick, IdleDirectPeer) {
  Params p;
  p.HSFreshS = 300;
  p.RxWindowS = 15;
  p.IdleTTLS = 60;
  mon_.SetParams(p);
  // SyncPeer is given no time, so the kNow checked next comes from the injected clock.
  mon_.SyncPeer(kPeer, "10.66.0.2/32");
  EXPECT_EQ(mon_.LastData(kPeer), kNow) << "idle time counts from creation";
  // Keeps the peer alive at both ticks below, where the handshake is 10 and 11 s old. The zero
  // counters mean no data arrives, so LastData stays at kNow.
  dp_->SetHandshake(kPeer, kNow + 50);
  dp_->SetCounters(kPeer, 0, 0);

  // The limit is exclusive: 60 s without data is not yet idle, 61 s is.
  At(kNow + 60);
  EXPECT_FALSE(TickPeer(kDirect).IdleExpired);
  At(kNow + 61);
  auto idle = TickPeer(kDirect);
  EXPECT_TRUE(idle.IdleExpired);
  EXPECT_TRUE(idle.Alive) << "idle does not change the verdict";
  EXPECT_EQ(idle.Source, "idle");
  EXPECT_EQ(mon_.Snapshot().at(kPeer).Source, "idle");

  // Still at kNow + 61, so the same idle time is judged for a peer on trial and then for a relayed
  // one; the rule applies to settled direct peers.
  EXPECT_FALSE(TickPeer({true, true, "10.66.0.2/32"}).IdleExpired) << "on trial";
  EXPECT_FALSE(TickPeer(kRelayed).IdleExpired);
  dp_->Fail("counters");
  auto noCounters = TickPeer(kDirect);
  EXPECT_FALSE(noCounters.IdleExpired) << "no counters, no idle rule";
  EXPECT_EQ(noCounters.Source, "hs");
}

TEST_F(MonitorTick, FailedReadsDegrade) {
  Params p;
  p.HSFreshS = 300;
  p.ProbeS = 5;
  p.ProbeK = 2;
  p.RxWindowS = 15;
  p.BFDEnabled = true;
  mon_.SetParams(p);
  dp_->SetHandshake(kPeer, kNow);
  // With this reply the source would be "bfd", which makes "hs" below proof that the failed read
  // was skipped over.
  dp_->SetBFD(kPeer, {1, kNow * kSec, 0, 1});

  // Without handshakes the tick gives no verdicts at all, while a failed BFD or counter read drops
  // just the rules that depend on it.
  dp_->Fail("handshakes");
  EXPECT_TRUE(Tick({{kPeer, kDirect}}).empty());
  EXPECT_EQ(mon_.Snapshot().count(kPeer), 1u) << "the peer is registered all the same";
  dp_->Fail("handshakes", false);

  dp_->Fail("bfd");
  auto noBfd = TickPeer(kDirect);
  EXPECT_FALSE(noBfd.BFDActive);
  EXPECT_TRUE(noBfd.Alive);
  EXPECT_EQ(noBfd.Source, "hs");
  dp_->Fail("bfd", false);

  dp_->Fail("counters");
  dp_->SetCounters(kPeer, 100, 0);
  int stateReads = dp_->Reads("state");
  TickPeer(kDirect);
  EXPECT_EQ(dp_->Reads("state"), stateReads) << "endpoints are read only with counters";
  // The 100 bytes set above were never seen, so the mark has not moved and a later successful read
  // can still count them.
  EXPECT_EQ(mon_.Snapshot().at(kPeer).PrevRx, 0u);
}

TEST_F(MonitorTick, TableEntries) {
  EXPECT_EQ(mon_.LastData(kPeer), 0);
  mon_.SetDirect(kPeer, true);
  mon_.MarkData(kPeer, 5);
  mon_.ResetProbe(kPeer);
  mon_.SetProbeDeadUntil(kPeer, 5);
  EXPECT_TRUE(mon_.Snapshot().empty()) << "operations on absent keys create nothing";

  // A seeded hub starts with a data time of 0, unlike a peer entry, which starts at the current
  // time. Seeding twice keeps the one entry.
  mon_.SeedHub(kHub);
  auto hub = mon_.Snapshot().at(kHub);
  EXPECT_EQ(hub.LastData, 0);
  mon_.SeedHub(kHub);
  EXPECT_EQ(mon_.Snapshot().size(), 1u);

  Params p;
  p.HSFreshS = 300;
  mon_.SetParams(p);
  At(kNow + 7);
  // The peer is new to the table and takes the tick's time, while the hub entry exists already.
  auto out = Tick({{kPeer, kDirect}, {kHub, PeerInfo{}}});
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(mon_.LastData(kPeer), kNow + 7);
  EXPECT_EQ(mon_.LastData(kHub), 0) << "an existing entry keeps its data time";
  mon_.MarkData(kPeer, 42);
  EXPECT_EQ(mon_.LastData(kPeer), 42);
  EXPECT_TRUE(mon_.Tick(base::Context::Background(), kNow, {}, {}).empty());

  // With no data plane there is nothing to judge by, so the result is empty, but the peer is still
  // registered.
  Monitor bare(nullptr, "", "c1");
  EXPECT_TRUE(bare.Tick(base::Context::Background(), kNow, {{kPeer, kDirect}}, {}).empty());
  EXPECT_EQ(bare.Snapshot().size(), 1u);
}

}  // namespace
}  // namespace drovantis::monitor
