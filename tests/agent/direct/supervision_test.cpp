// Direct-path supervision of one profile driven tick by tick with a chosen
// clock: taking in candidates, the path switches a tick makes and their
// back-off, the idle shut-down, forced retries, and the hub BFD watcher.
#include "internal/agent/direct/supervision.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/agent/direct/supervision_fake.h"

namespace drovantis::agent {
namespace {

using testing::SwitchingDatapath;
using Call = SwitchingDatapath::Call;

// Drives one profile's direct-peer supervision by hand, with a fake data plane that records
// endpoint and allowed-address changes. Most tests feed peers through take(), which fills
// p_.directSup, then call tick() and read back both the entry and the recorded calls. Time is the
// fixture's now_ in seconds; it moves when a test moves it, so waits and trials can be checked to
// the second. The loop test is the exception and runs a real thread against the real clock. The
// hub watcher has its own fixture, works in nanoseconds, and is judged by whether a tick leaves a
// wake-up in p_.poke.
constexpr int64_t kT0 = 1'700'000'000;
const std::string kKey = "peerkey-0123456789abcdef";
const std::string kAddr = "10.77.0.2/32";
const std::vector<std::string> kCands = {"198.51.100.1:51820", "198.51.100.2:51820", "198.51.100.3:51820"};

// The first candidate becomes Endpoint and the rest EndpointCandidates. An empty list leaves both
// unset, and the check also keeps begin() + 1 off an empty vector.
dataplane::PeerSpec directPeer(std::vector<std::string> cands, std::vector<std::string> allowed = {kAddr}) {
  dataplane::PeerSpec s;
  s.Name = "node-b";
  s.PublicKey = kKey;
  s.Direct = true;
  s.AllowedIPs = std::move(allowed);
  if (!cands.empty()) {
    s.Endpoint = cands.front();
    s.EndpointCandidates.assign(cands.begin() + 1, cands.end());
  }
  return s;
}

class Supervision : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.cluster = "c1";
    p_.dp = dp_;
    // Probe and traffic rules off: a fresh handshake alone makes a peer alive.
    supParams t;
    t.p2pProbeS = 0;
    t.p2pRxWindowS = 0;
    tune(t);
    monitor::Deps deps;
    // The monitor wants nanoseconds while now_ counts seconds. The lambda reads now_ at each call,
    // so moving now_ moves the monitor and the supervision together.
    deps.Now = [this] { return now_ * 1'000'000'000; };
    deps.Ping = [](const std::string&, const std::string&, int, int) -> base::Result<ping::Result> {
      return base::Fail(base::Errorf("no ping in tests"));
    };
    p_.mon = std::make_shared<monitor::Monitor>(dp_, "drovantis0", "c1", deps);
  }
  // Parameters are swapped as one immutable snapshot. To change a single field, copy params(p_),
  // edit the copy and pass it here; a fresh supParams would bring back the probe and traffic rules
  // that SetUp turned off.
  void tune(const supParams& t) { p_.curParams = std::make_shared<const supParams>(t); }
  void take(std::vector<dataplane::PeerSpec> peers) { syncDirectSup(p_, ctx_, peers, now_); }
  void tick() { supTick(p_, ctx_, now_); }
  // at() throws when the entry is gone, so a lost peer fails the test instead of being created
  // empty.
  const directSupPeer& sup() { return p_.directSup.at(kKey); }
  void handshakeNow() { dp_->SetHandshake(kKey, now_); }

  base::ContextPtr ctx_ = base::Context::Background();
  std::shared_ptr<SwitchingDatapath> dp_ = std::make_shared<SwitchingDatapath>();
  SpokeProfile p_;
  int64_t now_ = kT0;
};

TEST_F(Supervision, TakesOnlyDirectPeersWithAnAddressAndACandidate) {
  auto relayedHub = directPeer(kCands);
  relayedHub.Direct = false;
  relayedHub.PublicKey = "hub";
  auto noSlash32 = directPeer(kCands, {"10.77.0.0/24"});
  noSlash32.PublicKey = "no32";
  auto noCands = directPeer({});
  noCands.PublicKey = "nocand";
  auto loopbackOnly = directPeer({"127.0.0.1:51820", "127.0.0.2:51820"});  // sorting drops both
  loopbackOnly.PublicKey = "loop";
  take({relayedHub, noSlash32, noCands, loopbackOnly});
  EXPECT_TRUE(p_.directSup.empty());

  auto dup = directPeer({"198.51.100.9:1", "10.1.2.3:1", "198.51.100.9:1"}, {"10.77.0.0/16", kAddr});
  take({dup});
  const auto& sp = sup();
  EXPECT_EQ(sp.wgAddr, kAddr);
  EXPECT_EQ(sp.cands, (std::vector<std::string>{"10.1.2.3:1", "198.51.100.9:1"}));
  EXPECT_TRUE(sp.direct);
  EXPECT_EQ(sp.idx, 0);
  EXPECT_EQ(sp.backoffN, 1);
  EXPECT_FALSE(directDisabled(p_, kKey));
}

TEST_F(Supervision, ChangedCandidatesRetryARelayedPeerAtOnceAtTheFirst) {
  take({directPeer(kCands)});
  // Puts the entry by hand into a relayed state on its third candidate. The same reference is read
  // after later take() calls, so this relies on a sync updating the entry in place.
  auto& sp = p_.directSup.at(kKey);
  sp.direct = false;
  sp.idx = 2;
  sp.retryAt = kT0 + 500;

  take({directPeer(kCands)});  // same list: untouched
  EXPECT_EQ(sp.idx, 2);
  EXPECT_EQ(sp.retryAt, kT0 + 500);
  EXPECT_TRUE(dp_->Endpoints().empty());

  take({directPeer({})});  // no candidates at all: the entry stays as it was
  EXPECT_EQ(sp.cands, kCands);

  // Moving the clock makes the expected retryAt, kT0 + 7, differ from both the start time and the
  // old kT0 + 500.
  now_ += 7;
  const std::vector<std::string> next = {"203.0.113.5:51820", "198.51.100.1:51820"};
  take({directPeer(next, {"10.77.0.9/32"})});
  EXPECT_EQ(sp.cands, next);
  EXPECT_EQ(sp.idx, 0);
  EXPECT_EQ(sp.retryAt, now_);
  EXPECT_EQ(sp.wgAddr, "10.77.0.9/32");
  EXPECT_EQ(dp_->Endpoints(), (std::vector<Call>{{kKey, {next[0]}}}));
}

// A peer with three candidates that never answers walks them one per tick,
// falls back, and retries at the candidate it stopped at, then at the
// following one; each fallback waits twice as long; an answer confirms the
// path at the first candidate and resets the wait.
TEST_F(Supervision, SilentPeerRotatesFallsBackAndRetriesWithBackoff) {
  take({directPeer(kCands)});
  // now_ stands still over these ticks, so rotation goes by tick and not by elapsed time: index 0
  // to 1, then 1 to 2. The allowed addresses stay untouched until the list is used up.
  tick();
  tick();
  EXPECT_EQ(sup().idx, 2);
  EXPECT_EQ(dp_->Endpoints(), (std::vector<Call>{{kKey, {kCands[1]}}, {kKey, {kCands[2]}}}));
  EXPECT_TRUE(dp_->Allowed().empty());

  dp_->Clear();
  tick();
  EXPECT_FALSE(sup().direct);
  EXPECT_TRUE(directDisabled(p_, kKey));
  EXPECT_EQ(sup().retryAt, now_ + 60);
  EXPECT_EQ(sup().backoffN, 2);
  EXPECT_EQ(dp_->Allowed(), (std::vector<Call>{{kKey, {}}}));
  // The endpoint goes back to the first candidate while idx stays at 2; that is why the first
  // trial below starts at index 2.
  EXPECT_EQ(dp_->Endpoints(), (std::vector<Call>{{kKey, {kCands[0]}}}));
  EXPECT_EQ(p_.mon->Snapshot().at(kKey).ProbeDeadUntil, now_ + 60);

  std::vector<int64_t> waits;
  std::vector<int> trialCands;
  for (int round = 0; round < 6; ++round) {
    const int64_t fellAt = now_;
    // One second before the deadline a tick must change nothing; at the deadline itself the trial
    // opens.
    now_ = sup().retryAt - 1;
    tick();
    ASSERT_FALSE(sup().direct) << "retried before its time";
    now_ += 1;
    dp_->Clear();
    tick();
    ASSERT_TRUE(sup().probing);
    EXPECT_EQ(sup().probeUntil, now_ + 3);
    EXPECT_EQ(dp_->Allowed(), (std::vector<Call>{{kKey, {kAddr}}}));
    trialCands.push_back(sup().idx);
    waits.push_back(now_ - fellAt);
    // The end of a trial is inclusive: a tick exactly at probeUntil with no handshake gives the
    // peer up again.
    now_ = sup().probeUntil;
    tick();
    ASSERT_FALSE(sup().direct);
  }
  // Each wait doubles from 60 s; the sixth would be 1920 s and is cut to the 1800 s ceiling, where
  // the seventh stays too.
  EXPECT_EQ(waits, (std::vector<int64_t>{60, 120, 240, 480, 960, 1800}));
  EXPECT_EQ(trialCands, (std::vector<int>{2, 0, 1, 2, 0, 1}));
  EXPECT_EQ(sup().retryAt - now_, 1800);

  now_ = sup().retryAt;
  tick();
  // The handshake comes after the tick that opens the trial; set earlier, it could confirm the
  // peer in that same tick and the trial would not be seen. The rotation would put this trial on
  // index 2, so idx 0 afterwards comes from the confirmation.
  handshakeNow();
  tick();
  EXPECT_TRUE(sup().direct);
  EXPECT_FALSE(sup().probing);
  EXPECT_EQ(sup().idx, 0);
  EXPECT_EQ(sup().backoffN, 1);
  EXPECT_FALSE(directDisabled(p_, kKey));
}

TEST_F(Supervision, RefusedSwitchKeepsThePeerAndIsDecidedAgain) {
  take({directPeer({kCands[0]})});
  dp_->FailAllowed(true);
  // With one candidate there is nothing to rotate to, so the first tick tries to fall back. The
  // refused change leaves direct and backoffN as they were, and the next tick makes the same
  // decision at the normal 60 s wait.
  tick();
  EXPECT_TRUE(sup().direct);
  EXPECT_EQ(sup().backoffN, 1);
  dp_->FailAllowed(false);
  tick();
  EXPECT_FALSE(sup().direct);
  EXPECT_EQ(sup().retryAt, now_ + 60);

  now_ = sup().retryAt;
  dp_->FailAllowed(true);
  tick();
  EXPECT_FALSE(sup().direct);
  EXPECT_FALSE(sup().probing);
}

TEST_F(Supervision, TuningEdgesOfTheWaitAndTheTrial) {
  struct Case {
    const char* name;
    int64_t retryS, backoffMaxS, pulseS;
    std::vector<int64_t> waits;  // successive fallback waits
    int64_t trialS;
  };
  const Case cases[] = {
      {"no ceiling: always the retry time", 60, 0, 3, {60, 60, 60}, 3},
      {"a zero retry never drops below 15 s", 0, 1800, 3, {15, 15, 15}, 3},
      {"no pulse: the trial is the verify window", 60, 1800, 0, {60, 120, 240}, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the next case would take in an unchanged candidate list and inherit the
    // back-off of the case before.
    p_.directSup.clear();
    supParams t = params(p_);
    t.p2pRetryS = c.retryS;
    t.p2pBackoffMaxS = c.backoffMaxS;
    t.p2pPulseS = c.pulseS;
    tune(t);
    take({directPeer({kCands[0]})});
    tick();
    std::vector<int64_t> waits;
    for (size_t i = 0; i < c.waits.size(); ++i) {
      waits.push_back(sup().retryAt - now_);
      now_ = sup().retryAt;
      tick();
      EXPECT_EQ(sup().probeUntil - now_, c.trialS);
      now_ = sup().probeUntil;
      tick();
    }
    EXPECT_EQ(waits, c.waits);
  }
}

TEST_F(Supervision, IdlePeerIsRelayedAndRetriedSoon) {
  supParams t = params(p_);
  t.p2pRxWindowS = 15;
  tune(t);
  dp_->SetCounters(kKey, 100, 100);
  take({directPeer(kCands)});
  handshakeNow();
  tick();  // the counters rose from nothing: data seen now
  EXPECT_TRUE(sup().direct);

  now_ += 61;
  // A fresh handshake keeps the peer alive, so the missing traffic alone causes the switch. Being
  // idle is no failure: backoffN stays 1 and the wait is 15 s instead of 60 s.
  handshakeNow();
  tick();
  EXPECT_FALSE(sup().direct);
  EXPECT_EQ(sup().retryAt, now_ + 15);
  EXPECT_EQ(sup().backoffN, 1);
  EXPECT_EQ(dp_->Allowed(), (std::vector<Call>{{kKey, {}}}));
  EXPECT_EQ(dp_->Endpoints().back(), (Call{kKey, {kCands[0]}}));

  // With a retry time below 15 s the idle wait follows it, so 5 s is expected here. A silent peer
  // with three candidates would have rotated in that one tick instead of falling back.
  t.p2pRetryS = 5;
  tune(t);
  now_ = sup().retryAt;
  tick();  // still alive by its handshake: confirmed at once
  ASSERT_TRUE(sup().direct);
  EXPECT_EQ(dp_->Allowed().back(), (Call{kKey, {kAddr}}));
  now_ += 61;
  tick();
  EXPECT_EQ(sup().retryAt, now_ + 5);
}

TEST_F(Supervision, ForcedProbeMakesEveryRelayedRetryDue) {
  take({directPeer({kCands[0]})});
  tick();
  ASSERT_FALSE(sup().direct);
  now_ += 3;
  // Only 3 s of the 60 s wait have passed; forcing moves retryAt to now, and the following tick
  // opens the trial.
  supForceProbe(p_, now_);
  EXPECT_EQ(sup().retryAt, now_);
  tick();
  EXPECT_TRUE(sup().probing);
  EXPECT_EQ(supPeriodOf(p_, now_), 2);
}

TEST_F(Supervision, InfosListSupervisedPeersThenHubs) {
  take({directPeer(kCands)});
  // kKey is both a supervised peer and a hub here. The result has two entries, not three, and the
  // supervised one wins.
  p_.hubSup = {{"hubkey", "hub-a"}, {kKey, "odd"}};
  auto infos = supervisionInfos(p_);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_TRUE(infos.at(kKey).Direct);
  EXPECT_EQ(infos.at(kKey).WGAddr, kAddr);
  EXPECT_FALSE(infos.at("hubkey").Direct);
  EXPECT_EQ(infos.at("hubkey").WGAddr, "");
}

TEST_F(Supervision, LoopsLeaveTheBackendsTheyDoNotServe) {
  auto kernel = std::make_shared<SpokeProfile>();
  kernel->dp = dp_;
  auto user = std::make_shared<SpokeProfile>();
  user->dp = std::make_shared<SwitchingDatapath>("userspace");
  auto [ctx, cancel] = base::Context::WithCancel(ctx_);
  // Each would run until ctx ends; returning at all shows it left at once.
  monitorTickLoop(kernel, ctx);
  p2pSupervisionLoop(user, ctx);
  cancel();
}

// The loop ticks once per period (1 s with BFD on) and ends with its
// context.
TEST_F(Supervision, LoopTicksUntilItsContextEnds) {
  auto p = std::make_shared<SpokeProfile>();
  p->cluster = "c1";
  p->dp = dp_;
  supParams t = params(p_);
  t.bfdEnabled = true;
  p->curParams = std::make_shared<const supParams>(t);
  std::vector<dataplane::PeerSpec> peers = {directPeer({kCands[0]})};
  syncDirectSup(*p, ctx_, peers, kT0);
  auto [ctx, cancel] = base::Context::WithCancel(ctx_);
  std::thread loop([p, ctx = ctx] { p2pSupervisionLoop(p, ctx); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The 10 s deadline merely bounds a failing run. The result is checked after cancel and join, so
  // the thread is ended either way.
  while (!supRelayed(*p, kKey) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  cancel();
  loop.join();
  EXPECT_TRUE(supRelayed(*p, kKey)) << "the silent peer was never judged";
}

class HubWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.dp = dp_;
    supParams t;
    t.bfdEnabled = true;
    p_.curParams = std::make_shared<const supParams>(t);
    p_.hubSup = {{"master", "hub-m"}, {"other", "hub-o"}};
    p_.supMasterHub = "hub-m";
  }
  // woke: whether the tick put a wake-up into the loop's slot.
  bool tickWoke(int64_t nowNs) {
    w_.tick(p_, base::Context::Background(), nowNs);
    // Taking the wake-up also empties the slot, so one tick's wake-up cannot be counted for the
    // next.
    return p_.poke.TryTake();
  }
  void replyAt(const std::string& key, int64_t ns) { dp_->SetBFD(key, {1000, ns, 0, 1}); }

  std::shared_ptr<SwitchingDatapath> dp_ = std::make_shared<SwitchingDatapath>();
  SpokeProfile p_;
  hubBFDWatcher w_;
};

constexpr int64_t kSec = 1'000'000'000;

TEST_F(HubWatch, QuietHubWakesTheLoopAndTheMasterOncePerSecond) {
  const int64_t t0 = kT0 * kSec;
  replyAt("master", t0);
  replyAt("other", t0);
  EXPECT_FALSE(tickWoke(t0 + kSec));
  EXPECT_EQ(w_.active, (std::set<std::string>{"master", "other"}));

  // 1.5 s window with the defaults: "other" goes quiet, "master" answers.
  replyAt("master", t0 + 2 * kSec);
  EXPECT_TRUE(tickWoke(t0 + 2 * kSec)) << "an active hub went quiet";
  EXPECT_EQ(w_.active, (std::set<std::string>{"master"}));
  EXPECT_FALSE(tickWoke(t0 + 2 * kSec + kSec / 4)) << "a quiet non-master hub wakes once";

  // The master last answered at t0 + 2 s, so it is 2 s old here and past the 1.5 s window. Unlike
  // the other hub it wakes the loop again while it stays quiet, at quiet + 1 s but not at the
  // quarter or half second.
  const int64_t quiet = t0 + 4 * kSec;
  EXPECT_TRUE(tickWoke(quiet));
  EXPECT_FALSE(tickWoke(quiet + kSec / 4)) << "the master wakes at most once a second";
  EXPECT_FALSE(tickWoke(quiet + kSec / 2));
  EXPECT_TRUE(tickWoke(quiet + kSec));

  // A wake-up for the quiet master would be due again by now, yet a failed BFD read must not count
  // as a quiet hub.
  dp_->Fail("bfd");
  EXPECT_FALSE(tickWoke(quiet + 3 * kSec));
  dp_->Fail("bfd", false);

  replyAt("master", quiet + 5 * kSec);
  EXPECT_FALSE(tickWoke(quiet + 5 * kSec));
  ASSERT_EQ(w_.active, (std::set<std::string>{"master"}));
  supParams off = params(p_);
  off.bfdEnabled = false;
  p_.curParams = std::make_shared<const supParams>(off);
  // The master's last reply is 4 s old, which would wake the loop with BFD on.
  EXPECT_FALSE(tickWoke(quiet + 9 * kSec));
  EXPECT_TRUE(w_.active.empty()) << "with BFD off no hub counts as seen active";
}

}  // namespace
}  // namespace drovantis::agent
