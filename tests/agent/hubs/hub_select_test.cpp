// Primary-hub selection against a scripted world: the leader's offer, the
// start-up choice, the BFD branch with entry points, blocks and dead
// marks, the liveness and RTT moves without BFD, the BFD verdict, the
// primary's signs of life and the per-pass caches.
#include "internal/agent/hubs/hub_select.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/agent/direct/monitor.h"
#include "internal/agent/hubs/hub_entry.h"
#include "tests/agent/hubs/hub_select_fake.h"

namespace drovantis::agent {
namespace {

using testing::CountingDatapath;
using testing::hubEp;
using testing::hubKey;
using testing::HubWorld;
using testing::knownHub;
using testing::kT0;

// The scripted clock counts seconds while the BFD statistics count nanoseconds, so times pass
// through this factor on their way into the data plane.
constexpr int64_t kNs = 1'000'000'000;

// The tests share one profile, one scripted world and one counting data plane. Loops over cases
// reuse all three, so each loop has to set back whatever an earlier case could have left behind. A
// test that replaces dp_ must call tune afterwards, because tune is what hands the data plane to
// the profile.
class HubSelect : public ::testing::Test {
 public:
  void SetUp() override { tune(false); }
  // Rebuilds the profile with a BFD window of 500 ms times 3, that is 1.5 s. In whole seconds a
  // reply 1 s old is therefore fresh and one 2 s old is quiet.
  void tune(bool bfd, ExitParams ep = {}) {
    supParams t;
    t.bfdEnabled = bfd;
    t.bfdIntervalMS = 500;
    t.bfdLoss = 3;
    t.ep = ep;
    testing::hubProfile(p_, dp_, t);
  }
  // Gives the hub a BFD entry whose last reply lies agoS seconds before the scripted now, so the
  // age grows when the world advances.
  void bfdAt(char hub, int64_t agoS) {
    dp_->SetBFD(hubKey(hub), dataplane::BFDPeerStats{2'000'000, (world_.now() - agoS) * kNs, 0, 1});
  }
  void tick() { hubAutonomyTick(p_, ctx_); }
  bool blocked(const std::string& name) { return hubIsBlocked(p_, name, world_.now()); }

  HubWorld world_;
  std::shared_ptr<CountingDatapath> dp_ = std::make_shared<CountingDatapath>();
  SpokeProfile p_;
  base::ContextPtr ctx_ = base::Context::Background();
  // Received bytes for A. It is only ever raised, also across cases, so each new value reads as
  // traffic growth and keeps A alive without a ping.
  uint64_t rx_ = 0;
};

// pickHubActive acts only when no primary is set and the leader offers one. It returns whether the
// primary changed, and failed probes leave blocks behind even when it returns false.
TEST_F(HubSelect, LeaderOfferAndItsFallbacks) {
  struct Case {
    std::string name;
    std::string active, master;
    std::set<std::string> reachable, blockedBefore;
    bool changed;
    std::string wantActive, wantReason;
    std::set<std::string> blockedAfter;
  };
  // In the third case A fails its probe and is blocked, B is tried next and blocked as well, and C
  // answers and is taken. With nothing reachable all three end up blocked and the primary stays
  // empty. An offer outside the list is taken although the world reports nothing as reachable.
  const std::vector<Case> cases = {
      {"reachable offer", "", "A", {"A"}, {}, true, "A", "leader-offer", {}},
      {"offer outside the list", "", "X", {}, {}, true, "X", "leader-offer", {}},
      {"unreachable offer: first reachable other", "", "A", {"C"}, {}, true, "C", "blocked", {"A", "B"}},
      {"blocked offer", "", "A", {"A", "B"}, {"A"}, true, "B", "blocked", {"A"}},
      {"nothing reachable", "", "A", {}, {}, false, "", "", {"A", "B", "C"}},
      {"primary already set", "B", "A", {"A"}, {}, false, "B", "", {}},
      {"no offer", "", "", {"A"}, {}, false, "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tune(false);
    p_.hubActive = c.active;
    p_.masterHub = c.master;
    p_.hubSwitchReason.clear();
    p_.hubBlockedUntil.clear();
    p_.etag = "e1";
    // Five seconds is far shorter than the 600 s of a fresh block, so a block that was written
    // anew would show up in the check below.
    for (const auto& b : c.blockedBefore) p_.hubBlockedUntil[b] = world_.now() + 5;
    world_.reachable(c.reachable);
    EXPECT_EQ(pickHubActive(p_, ctx_), c.changed);
    EXPECT_EQ(p_.hubActive, c.wantActive);
    EXPECT_EQ(p_.hubSwitchReason, c.wantReason);
    std::set<std::string> after;
    // The map may hold entries whose time has passed, so only those that end after now count as
    // blocks.
    for (const auto& [name, until] : p_.hubBlockedUntil) {
      if (until > world_.now()) after.insert(name);
    }
    EXPECT_EQ(after, c.blockedAfter);
    // A block in force is not lengthened by passing over it.
    for (const auto& b : c.blockedBefore) EXPECT_EQ(p_.hubBlockedUntil[b], world_.now() + 5);
    EXPECT_EQ(p_.etag.empty(), c.wantReason == "blocked") << "only a switch clears the etag";
    // The reach report's copy follows.
    std::lock_guard lk(p_.liveMu);
    EXPECT_EQ(p_.viewHubActive, c.wantActive);
    EXPECT_EQ(p_.viewHubs.size(), 3u);
  }
}

// The first pass with a tunnel measures the other hubs and moves to the fastest one that answers,
// without comparing it to the current primary. An RTT of 0 means no answer. Hubs with a dead mark
// are considered only when no unmarked hub answers: with B marked at 10 ms and C unmarked at 50
// ms, C wins; with both marked, B does.
TEST_F(HubSelect, StartupChoiceTakesTheLowestRttOtherHub) {
  struct Case {
    std::string name;
    std::vector<KnownHub> hubs;
    std::deque<double> rttB, rttC;
    std::set<std::string> dead;
    std::string want;
    double wantRtt;
  };
  const std::vector<Case> cases = {
      {"lowest wins", {knownHub('A'), knownHub('B'), knownHub('C')}, {30}, {20}, {}, "C", 20},
      {"slower than the offer still wins", {knownHub('A'), knownHub('B'), knownHub('C')}, {80}, {0}, {}, "B", 80},
      {"tie keeps the earlier", {knownHub('A'), knownHub('B'), knownHub('C')}, {25}, {25}, {}, "B", 25},
      {"observer and disabled never",
       {knownHub('A'), knownHub('B', "observer"), knownHub('C', "hub", false)},
       {5},
       {5},
       {},
       "A",
       0},
      {"nobody answers", {knownHub('A'), knownHub('B'), knownHub('C')}, {0}, {0}, {}, "A", 0},
      {"dead hubs only when no other", {knownHub('A'), knownHub('B'), knownHub('C')}, {10}, {50}, {"B"}, "C", 50},
      {"all dead: the best of them", {knownHub('A'), knownHub('B'), knownHub('C')}, {10}, {50}, {"B", "C"}, "B", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tune(false);
    p_.hubEvaluated = false;
    p_.knownHubs = c.hubs;
    // A known reason is set beforehand so that the cases that stay on A can show it was left
    // alone.
    p_.hubSwitchReason = "leader-offer";
    p_.hubDeadUntil.clear();
    p_.lastHubRtt = 0;
    for (const auto& d : c.dead) markHubDead(p_, d, world_.now());
    // A would win nearly every case at 1 ms if it were measured, and the ping log after the loop
    // proves it was not.
    world_.rtt('A', {1});
    world_.rtt('B', c.rttB);
    world_.rtt('C', c.rttC);
    p_.etag = "e1";
    tick();
    EXPECT_TRUE(p_.hubEvaluated);
    EXPECT_EQ(p_.hubActive, c.want);
    EXPECT_DOUBLE_EQ(p_.lastHubRtt, c.wantRtt);
    if (c.want != "A") {
      EXPECT_EQ(p_.hubSwitchReason, "startup");
      EXPECT_TRUE(p_.etag.empty());
      // A switch starts two separate waits: 5 s for moves decided by BFD and 60 s for moves
      // decided without it.
      EXPECT_EQ(p_.hubBfdSwitchAt, world_.now() + 5);
      EXPECT_EQ(p_.hubSwitchAt, world_.now() + 60);
      EXPECT_EQ(p_.lastHubRttAt, world_.now());
    } else {
      EXPECT_EQ(p_.hubSwitchReason, "leader-offer");
    }
  }
  for (const auto& a : world_.pings()) EXPECT_NE(a, testing::hubAddr('A')) << "the current primary is not measured";
}

// While no tunnel is applied or the data plane is off, the pass leaves hubEvaluated false, so the
// choice is put off and not lost. Once it has run, the flag keeps it from running again.
TEST_F(HubSelect, StartupChoiceRunsOnceAndNotBeforeATunnel) {
  p_.hubEvaluated = false;
  {
    std::lock_guard lk(p_.liveMu);
    p_.lastSpec.reset();
  }
  world_.rtt('B', {10});
  tick();
  EXPECT_FALSE(p_.hubEvaluated) << "no tunnel applied yet";
  // Puts back the applied tunnel that was removed above, so that appliedDisabled alone holds the
  // choice back now.
  tune(false);
  p_.hubEvaluated = false;
  p_.appliedDisabled = true;
  tick();
  EXPECT_FALSE(p_.hubEvaluated) << "data plane switched off";
  p_.appliedDisabled = false;
  tick();
  EXPECT_EQ(p_.hubActive, "B");
  world_.rtt('C', {1});
  // 120 s is well past the 60 s cool-down of the switch to B, so the cool-down cannot be what
  // keeps the faster C from being taken.
  world_.advance(120);
  tick();
  EXPECT_EQ(p_.hubActive, "B") << "the start-up choice does not run again";
}

// Dropping leaves the primary empty and clears the etag. The same pass does not choose a
// successor, even with B listed and enabled. An empty list is not taken as proof that the primary
// is gone, so A stays.
TEST_F(HubSelect, PrimaryThatLeftTheListOrWasDisabledIsDropped) {
  struct Case {
    std::string name;
    std::vector<KnownHub> hubs;
    bool dropped;
  };
  const std::vector<Case> cases = {
      {"disabled", {knownHub('A', "hub", false), knownHub('B')}, true},
      {"gone", {knownHub('B'), knownHub('C')}, true},
      {"empty list keeps it", {}, false},
      {"listed and enabled", {knownHub('A')}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tune(false);
    p_.knownHubs = c.hubs;
    p_.etag = "e1";
    dp_->SetCounters(hubKey('A'), ++rx_, 0);  // alive, so nothing else moves
    tick();
    EXPECT_EQ(p_.hubActive, c.dropped ? "" : "A");
    EXPECT_EQ(p_.etag.empty(), c.dropped);
  }
}

// Scenarios of the BFD branch: A carries the tunnel and BFD shows it dead.
TEST_F(HubSelect, DeadByBFD) {
  // The wanted values follow two questions. Does A still answer probes? Then only its tunnel is in
  // trouble and it gets a short dead mark; if not, it is blocked. Is there somewhere to go? First
  // another entry point of A, then the hub with the lowest RTT, then a hub whose control endpoint
  // is alive. Without a target A stays primary but keeps its block.
  struct Case {
    std::string name;
    std::function<void(HubSelect&)> setup;
    std::string wantActive, wantReason, wantOverride;
    bool etagCleared, aBlocked, aDeadMarked;
    double wantRtt;
  };
  const std::vector<Case> cases = {
      {"probes answer: dead mark, move to the best by RTT",
       [](HubSelect& t) {
         t.world_.reachable({"A"});
         t.world_.rtt('B', {30});
         t.world_.rtt('C', {40});
       },
       "B", "bfd", "", true, false, true, 30},
      {"probes silent: blocked, move", [](HubSelect& t) { t.world_.rtt('C', {40}); }, "C", "bfd", "", true, true, false,
       40},
      {"no RTT anywhere: first live control endpoint", [](HubSelect& t) { t.world_.controlAlive({"C"}); }, "C", "bfd",
       "", true, true, false, 0},
      {"observer and disabled control endpoints are never taken",
       [](HubSelect& t) {
         t.p_.knownHubs = {knownHub('A'), knownHub('B', "observer"), knownHub('C', "hub", false)};
         t.world_.controlAlive({"B", "C"});
       },
       "A", "", "", false, true, false, 0},
      {"no other hub: stays", [](HubSelect&) {}, "A", "", "", false, true, false, 0},
      {"second entry point answers: entry point moves, primary stays",
       [](HubSelect& t) {
         // A is given a second entry point that answers. This is tried before any other hub, so
         // B's 30 ms goes unused, and A gets neither a block nor a dead mark.
         t.p_.hubEndpoints = {hubEp('A'), "198.51.100.1:51820"};
         t.world_.udpAlive({"198.51.100.1:51820"});
         t.world_.rtt('B', {30});
       },
       "A", "", "198.51.100.1:51820", true, false, false, 0},
      {"within the settle time of an entry-point switch: nothing moves",
       [](HubSelect& t) {
         // The wait after an entry-point switch ends the branch before A is judged, so there is no
         // mark either. The wait after a hub switch, in the next case, still lets A be marked and
         // holds back only the move.
         t.p_.hubEpSwitchAt = t.world_.now() + 3;
         t.world_.rtt('B', {30});
       },
       "A", "", "", false, false, false, 0},
      {"within the settle time of a hub switch: marks only",
       [](HubSelect& t) {
         t.p_.hubBfdSwitchAt = t.world_.now() + 2;
         t.world_.reachable({"A"});
         t.world_.rtt('B', {30});
       },
       "A", "", "", false, false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: tune rebuilds the profile, the lines after it make every probe silent and
    // clear old marks, and the setup of the case comes last so that it can override them.
    tune(true);
    world_.reachable({});
    world_.controlAlive({});
    world_.udpAlive({});
    world_.rtt('B', {0});
    world_.rtt('C', {0});
    p_.hubBlockedUntil.clear();
    p_.hubDeadUntil.clear();
    p_.hubEndpoints.clear();
    p_.hubEndpointOverride.clear();
    p_.hubEpSwitchAt = 0;
    p_.hubBfdSwitchAt = 0;
    p_.hubSwitchReason.clear();
    p_.lastHubRtt = 0;
    p_.etag = "e1";
    // A reply 10 s old is far outside the 1.5 s window, so BFD calls A dead in every case.
    bfdAt('A', 10);
    c.setup(*this);
    tick();
    EXPECT_EQ(p_.hubActive, c.wantActive);
    EXPECT_EQ(p_.hubSwitchReason, c.wantReason);
    EXPECT_EQ(p_.hubEndpointOverride, c.wantOverride);
    EXPECT_EQ(p_.etag.empty(), c.etagCleared);
    EXPECT_EQ(blocked("A"), c.aBlocked);
    // Indexing the map would insert an entry for A if there were none, so the end time is read
    // only when a block is expected.
    if (c.aBlocked) {
      EXPECT_EQ(p_.hubBlockedUntil["A"], world_.now() + 600);
    }
    EXPECT_EQ(hubIsDead(p_, "A", world_.now()), c.aDeadMarked);
    if (c.aDeadMarked) {
      // The end of the mark is exclusive: at exactly 30 s it no longer holds.
      EXPECT_FALSE(hubIsDead(p_, "A", world_.now() + 30)) << "the dead mark lasts 30 s";
    }
    EXPECT_DOUBLE_EQ(p_.lastHubRtt, c.wantRtt);
    if (!c.wantOverride.empty()) {
      // The entry-point switch starts its own settle time of 8 s, and the entry point that was
      // left stays marked for at least 59 s, which keeps the next pass from going straight back to
      // it.
      EXPECT_EQ(p_.hubEpSwitchAt, world_.now() + 8);
      EXPECT_TRUE(hubEpIsDead(p_, hubEp('A'), world_.now() + 59));
    }
  }
}

// Two live hubs probed under a context that has ended: the probes come
// back empty, which says nothing about the hubs.
TEST_F(HubSelect, ProbesCutShortByTheirContextBlockNothingAndMoveNothing) {
  testing::LoopbackListener a, b;
  // The context is cancelled before any probe starts, while both listeners accept connections, so
  // an empty answer can come only from the context.
  auto [ended, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  // Prepares two hubs that answer on real loopback listeners. The data plane endpoints are emptied
  // so that reachability rests on the control endpoints alone.
  auto live = [&](bool bfd) {
    tune(bfd);
    p_.knownHubs = {knownHub('A'), knownHub('B')};
    p_.knownHubs[0].ControlEp = a.ep();
    p_.knownHubs[1].ControlEp = b.ep();
    for (auto& h : p_.knownHubs) h.DataplaneEp.clear();
    p_.reachProbe.reset();  // no answer cached from an earlier look
    p_.hubBlockedUntil.clear();
  };
  world_.realReach(true);

  live(false);
  // pickHubActive leaves a set primary alone, so it has to be emptied for the offer to be looked
  // at.
  p_.hubActive.clear();
  EXPECT_FALSE(pickHubActive(p_, ended));
  EXPECT_EQ(p_.hubActive, "");
  EXPECT_TRUE(p_.hubBlockedUntil.empty());
  EXPECT_TRUE(pickHubActive(p_, ctx_)) << "the next pass takes the offer";
  EXPECT_EQ(p_.hubActive, "A");
  EXPECT_TRUE(p_.hubBlockedUntil.empty());

  // The same question for the BFD branch. B has an RTT and A is quiet, so a pass with a live
  // context would move. The ended context must leave A primary with neither a block nor a dead
  // mark, since either would be a judgement drawn from no answer.
  live(true);
  world_.rtt('B', {30});
  bfdAt('A', 10);
  hubAutonomyTick(p_, ended);
  EXPECT_EQ(p_.hubActive, "A");
  EXPECT_FALSE(blocked("A"));
  EXPECT_FALSE(hubIsDead(p_, "A", world_.now()));
  tick();
  EXPECT_EQ(p_.hubActive, "B") << "judged again with a live context";
  EXPECT_FALSE(blocked("A")) << "A answers: only its tunnel is in trouble";
  EXPECT_TRUE(hubIsDead(p_, "A", world_.now()));

  // The offer is blocked: the look at the others is cut short as well.
  live(false);
  p_.hubActive.clear();
  // With A blocked beforehand the offer is skipped and the search goes straight to B. The
  // cut-short probe of B must not block it, or the following pass would find no hub to take.
  p_.hubBlockedUntil["A"] = world_.now() + 5;
  EXPECT_FALSE(pickHubActive(p_, ended));
  EXPECT_EQ(p_.hubActive, "");
  EXPECT_FALSE(blocked("B"));
  EXPECT_TRUE(pickHubActive(p_, ctx_));
  EXPECT_EQ(p_.hubActive, "B");
}

// A fresh BFD reply wipes the count of dead passes and the dead marks of both the hub and its
// entry point. B's 1 ms must not tempt the pass, because under BFD a live primary is not compared
// by RTT.
TEST_F(HubSelect, AliveByBFDClearsTheDeadMarks) {
  tune(true);
  bfdAt('A', 0);
  p_.hubDeadRuns = 2;
  markHubDead(p_, "A", world_.now());
  markHubEpDead(p_, hubEp('A'), world_.now());
  world_.rtt('B', {1});
  tick();
  EXPECT_EQ(p_.hubActive, "A");
  EXPECT_EQ(p_.hubDeadRuns, 0);
  EXPECT_FALSE(hubIsDead(p_, "A", world_.now()));
  EXPECT_FALSE(hubEpIsDead(p_, hubEp('A'), world_.now()));
  EXPECT_TRUE(world_.pings().empty()) << "a live primary under BFD is not measured";
}

// Without BFD a pass finds A dead when its traffic does not grow and its ping is silent. The first
// two such passes only count; the third reaches LiveK, moves to the hub that answers and sets the
// count back to 0.
TEST_F(HubSelect, WithoutSignsOfLifeForLiveKPassesTheHubMoves) {
  ExitParams ep;
  ep.LiveK = 3;
  tune(false, ep);
  world_.rtt('A', {0});
  world_.rtt('C', {45});
  for (int i = 1; i < 3; ++i) {
    tick();
    EXPECT_EQ(p_.hubActive, "A") << "pass " << i;
    EXPECT_EQ(p_.hubDeadRuns, i);
  }
  tick();
  EXPECT_EQ(p_.hubActive, "C");
  EXPECT_EQ(p_.hubSwitchReason, "liveness");
  EXPECT_DOUBLE_EQ(p_.lastHubRtt, 45);
  EXPECT_EQ(p_.hubDeadRuns, 0);

  // The cool-down holds every further move without BFD.
  world_.rtt('C', {0});
  world_.rtt('B', {10});
  // The five passes run 10 to 50 s after the switch, inside the 60 s cool-down. The further 15 s
  // make it 65 s, and only from there do dead passes count again: the first two leave C in place,
  // the third moves to B.
  for (int i = 0; i < 5; ++i) {
    world_.advance(10);
    tick();
  }
  EXPECT_EQ(p_.hubActive, "C");
  EXPECT_EQ(p_.hubDeadRuns, 0) << "passes inside the cool-down are not counted";
  world_.advance(15);
  tick();
  tick();
  EXPECT_EQ(p_.hubActive, "C");
  tick();
  EXPECT_EQ(p_.hubActive, "B") << "after the cool-down LiveK dead passes move it again";
}

// The second dead pass reaches LiveK but no other hub answers, so A stays and the count starts
// over at 0. The next dead pass then counts 1, which spaces out the searches by LiveK passes
// instead of repeating one on each pass.
TEST_F(HubSelect, LivenessWithNowhereToGoRestartsItsCount) {
  ExitParams ep;
  ep.LiveK = 2;
  tune(false, ep);
  world_.rtt('A', {0});
  tick();
  tick();
  EXPECT_EQ(p_.hubActive, "A");
  EXPECT_EQ(p_.hubDeadRuns, 0);
  tick();
  EXPECT_EQ(p_.hubDeadRuns, 1);
}

TEST_F(HubSelect, RttDegradationMovesThePrimary) {
  // The baseline of 10 gives a factor limit of 30 ms, so the floor of 50 ms decides. The window is
  // full at pass 4. Pass 5 holds 10, 10, 100 with a median of 10 and is good. Pass 6 has a median
  // of 100 and is the first bad run; pass 7 is the second and reaches K, so only the last entry of
  // seen is B.
  ExitParams ep;
  ep.Window = 3;
  ep.K = 2;
  ep.Factor = 3;
  ep.FloorMs = 50;
  tune(false, ep);
  // A zero (no reply) is left out of the window; the first full window
  // (10, 10, 10) is the baseline; then medians of 10, 100 and 100.
  world_.rtt('A', {10, 0, 10, 10, 100, 100, 100});
  world_.rtt('B', {200});
  std::vector<std::string> seen;
  for (int i = 0; i < 7; ++i) {
    dp_->SetCounters(hubKey('A'), ++rx_, 0);  // traffic: alive without a ping
    tick();
    seen.push_back(p_.hubActive);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"A", "A", "A", "A", "A", "A", "B"}));
  EXPECT_EQ(p_.hubSwitchReason, "rtt");
  EXPECT_DOUBLE_EQ(p_.lastHubRtt, 200) << "taken whatever its RTT";
  // The samples and the baseline belonged to A. Kept, they would judge B's 200 ms against A's 10
  // ms.
  EXPECT_TRUE(p_.hubSamples.empty());
  EXPECT_EQ(p_.hubBaseline, 0);
}

// The verdict has two parts: alive, and known, which is false when BFD has nothing to say. A peer
// once seen with BFD is remembered, so a missing entry later means dead, while for a peer not seen
// before it means unknown. Unreadable statistics also give unknown, so a read error does not pass
// for a dead hub.
TEST_F(HubSelect, BFDVerdict) {
  struct Case {
    std::string name;
    std::function<void(HubSelect&)> setup;
    bool alive, known, seenAfter;
  };
  const std::vector<Case> cases = {
      {"no tunnel",
       [](HubSelect& t) {
         std::lock_guard lk(t.p_.liveMu);
         t.p_.lastSpec.reset();
       },
       false, false, false},
      {"BFD off", [](HubSelect& t) { t.tune(false); }, false, false, false},
      {"fresh reply", [](HubSelect& t) { t.bfdAt('A', 1); }, true, true, true},
      {"quiet beyond interval times loss", [](HubSelect& t) { t.bfdAt('A', 2); }, false, true, true},
      {"no entry, never seen", [](HubSelect&) {}, false, false, false},
      {"no entry, seen before",
       [](HubSelect& t) {
         std::lock_guard lk(t.p_.supMu);
         t.p_.hubBFDSeen[hubKey('A')] = true;
       },
       false, true, true},
      {"statistics unreadable",
       [](HubSelect& t) {
         t.bfdAt('A', 0);
         t.dp_->Fail("bfd");
       },
       false, false, false},
      {"another hub's reply says nothing", [](HubSelect& t) { t.bfdAt('B', 0); }, false, false, false},
      {"without a subnet the master's peer is asked",
       [](HubSelect& t) {
         // With the subnet, and the last hub endpoint too, cleared, the peer of masterHub is
         // asked, here B. The verdict is alive and known, yet seenAfter is false because the check
         // after the call looks up A's key.
         t.p_.subnet.clear();
         t.p_.masterHub = "B";
         t.p_.lastHubEndpoint.clear();
         t.bfdAt('B', 0);
       },
       true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new data plane drops the statistics and the injected failure of the case before. It has to
    // be in place before tune passes it to the profile.
    dp_ = std::make_shared<CountingDatapath>();
    p_.hubBFDSeen.clear();
    tune(true);
    c.setup(*this);
    auto [alive, known] = hubAliveBFD(p_, ctx_);
    EXPECT_EQ(alive, c.alive);
    EXPECT_EQ(known, c.known);
    std::lock_guard lk(p_.supMu);
    EXPECT_EQ(p_.hubBFDSeen.contains(hubKey('A')), c.seenAfter);
  }
}

// When the monitor holds an active BFD verdict for the hub, hubAliveBFD uses it ahead of the raw
// statistics, and still records the peer as seen.
TEST_F(HubSelect, BFDVerdictFromTheMonitor) {
  tune(true);
  monitor::Deps deps;
  // The monitor gets the scripted clock in nanoseconds, the unit of the BFD times, so both sides
  // agree on how old a reply is.
  deps.Now = [this] { return world_.now() * kNs; };
  deps.Ping = [](const std::string&, const std::string&, int, int) -> base::Result<ping::Result> {
    return base::Fail(base::Errorf("no ping"));
  };
  p_.mon = std::make_shared<monitor::Monitor>(dp_, "drovantis0", "c1", deps);
  monitor::Params mp;
  mp.BFDEnabled = true;
  mp.BFDIntervalMS = 500;
  mp.BFDLoss = 3;
  p_.mon->SetParams(mp);
  p_.mon->SeedHub(hubKey('A'));
  dp_->SetHandshake(hubKey('A'), world_.now());
  bfdAt('A', 0);
  // The monitor forms its verdict during Tick, so the seed, the handshake and the fresh BFD reply
  // have to be in place before it.
  p_.mon->Tick(ctx_, world_.now(), {{hubKey('A'), monitor::PeerInfo{}}}, {});
  ASSERT_TRUE(p_.mon->Snapshot().at(hubKey('A')).BFDActive);
  // The statistics now say quiet, but the monitor's verdict comes first.
  bfdAt('A', 60);
  // Read directly, a reply 60 s old would give dead and known, so this pair can come only from the
  // monitor.
  EXPECT_EQ(hubAliveBFD(p_, ctx_), (std::pair<bool, bool>{true, true}));
  std::lock_guard lk(p_.supMu);
  EXPECT_TRUE(p_.hubBFDSeen.contains(hubKey('A')));
}

// hubAlive goes through the signs in turn: growth of received traffic, a ping to the hub's tunnel
// address, a ping to the DNS server when there is no such address, and the handshake age when
// there is nothing to ping. A primary that is not among the tunnel's peers counts as alive, since
// nothing can be said against it.
TEST_F(HubSelect, SignsOfLifeWithoutBFD) {
  struct Case {
    std::string name;
    std::function<void(HubSelect&)> setup;
    bool alive;
  };
  // Leaves A with the whole subnet as its allowed range, which names no single address of the hub
  // to ping.
  auto noAddr = [](HubSelect& t) {
    std::lock_guard lk(t.p_.liveMu);
    t.p_.lastSpec->Peers[0].AllowedIPs = {testing::kSubnet};
  };
  const std::vector<Case> cases = {
      {"traffic grew", [](HubSelect& t) { t.dp_->SetCounters(hubKey('A'), 500, 0); }, true},
      {"no traffic, ping answers", [](HubSelect& t) { t.world_.rtt('A', {12}); }, true},
      {"no traffic, ping silent", [](HubSelect&) {}, false},
      {"traffic did not grow",
       [](HubSelect& t) {
         // The counter equals the remembered value. Only growth counts as life, so the check goes
         // on to the ping, which is silent.
         t.p_.lastHubRx = 500;
         t.dp_->SetCounters(hubKey('A'), 500, 0);
       },
       false},
      {"no tunnel address: the DNS server is pinged",
       [noAddr](HubSelect& t) {
         noAddr(t);
         t.p_.dnsServer = "10.77.0.53";
         t.world_.rttAt("10.77.0.53", {3});
       },
       true},
      {"no address at all: fresh handshake",
       [noAddr](HubSelect& t) {
         noAddr(t);
         t.dp_->SetHandshake(hubKey('A'), t.world_.now() - 100);
       },
       true},
      {"no address at all: old handshake",
       [noAddr](HubSelect& t) {
         noAddr(t);
         // A handshake exactly 180 s old is already too old here, while hubPeerDead still accepts
         // one exactly at its grace.
         t.dp_->SetHandshake(hubKey('A'), t.world_.now() - 180);
       },
       false},
      {"no address at all: no handshake", noAddr, false},
      {"primary not in the tunnel", [](HubSelect& t) { t.p_.hubActive = "Z"; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dp_ = std::make_shared<CountingDatapath>();
    tune(false);
    p_.lastHubRx = 0;
    p_.dnsServer.clear();
    world_.rtt('A', {0});
    c.setup(*this);
    EXPECT_EQ(hubAlive(p_, ctx_), c.alive);
  }
  dp_ = std::make_shared<CountingDatapath>();
  tune(false);
  p_.lastHubRx = 0;
  dp_->SetCounters(hubKey('A'), 700, 0);
  EXPECT_TRUE(hubAlive(p_, ctx_));
  // The counter just read becomes the mark for the next pass; without storing it, old traffic
  // would look like growth each time.
  EXPECT_EQ(p_.lastHubRx, 700u);
}

// refreshHubRTT fills two maps by hub name. A's 12'500'000 ns becomes 12.5 ms. B has no RTT to
// store, and its BFD and handshake are both too old, so it is dead. C has no data at all and
// counts as alive. The direct peer D is no hub and appears in neither map, despite its fresh
// reply.
TEST_F(HubSelect, CachesOfHubRttAndLiveness) {
  tune(true);
  {
    std::lock_guard lk(p_.liveMu);
    dataplane::PeerSpec direct = testing::hubPeer('D', false);
    direct.Direct = true;
    p_.lastSpec->Peers.push_back(direct);
  }
  const int64_t now = world_.now();
  dp_->SetBFD(hubKey('A'), {12'500'000, now * kNs, 0, 1});
  dp_->SetBFD(hubKey('B'), {0, (now - 60) * kNs, 0, 1});
  dp_->SetHandshake(hubKey('B'), now - 500);
  dp_->SetBFD(hubKey('D'), {3'000'000, now * kNs, 0, 1});
  refreshHubRTT(p_);
  auto rtt = p_.hubRttCache.load();
  auto alive = p_.hubAliveCache.load();
  ASSERT_TRUE(rtt && alive);
  EXPECT_EQ(*rtt, (HubRttMap{{"A", 12.5}}));
  EXPECT_EQ(*alive, (HubAliveMap{{"A", true}, {"B", false}, {"C", true}}));

  // Unreadable statistics give empty or partial maps, never stale ones.
  dp_->Fail("bfd");
  refreshHubRTT(p_);
  // With BFD unreadable no RTT is known, so the map is emptied. Liveness falls back to handshakes:
  // B's is 500 s old and still makes it dead, while A and C have none and count as alive.
  EXPECT_TRUE(p_.hubRttCache.load()->empty());
  EXPECT_EQ(*p_.hubAliveCache.load(), (HubAliveMap{{"A", true}, {"B", false}, {"C", true}}));
}

TEST_F(HubSelect, LivenessCacheWithTuningAtTheLimits) {
  struct Case {
    int64_t intervalMS, loss;
    bool aliveB;
  };
  // B's reply is 10 s old. A window of 1.5 s makes it dead and one of 60 s keeps it alive. The
  // other products exceed int64 and must saturate to a very long window; a wrapped one could turn
  // negative and report B dead.
  const std::vector<Case> cases = {
      {500, 3, false}, {60'000, 1, true}, {INT64_MAX, 2, true}, {2, INT64_MAX, true}, {INT64_MAX, INT64_MAX, true},
  };
  for (const auto& c : cases) {
    // The profile is built directly because tune fixes the interval and loss at 500 ms and 3.
    supParams t;
    t.bfdEnabled = true;
    t.bfdIntervalMS = c.intervalMS;
    t.bfdLoss = c.loss;
    testing::hubProfile(p_, dp_, t);
    // B's last BFD reply is 10 s old and its handshake long past grace.
    dp_->SetBFD(hubKey('B'), {0, (world_.now() - 10) * kNs, 0, 1});
    dp_->SetHandshake(hubKey('B'), world_.now() - 500);
    refreshHubRTT(p_);
    EXPECT_EQ(p_.hubAliveCache.load()->at("B"), c.aliveB) << c.intervalMS << " ms × " << c.loss;
  }
}

// Switching to the current hub or to an empty name changes nothing. A real switch clears what was
// learned about the old hub, goes back to the new hub's first entry point, lifts the new hub's
// dead mark and starts both waits.
TEST_F(HubSelect, SwitchResetsTheWindowAndGoesBackToTheFirstEntryPoint) {
  p_.hubSamples = {1, 2, 3};
  p_.hubBaseline = 2;
  p_.hubBadRuns = 1;
  p_.hubDeadRuns = 2;
  p_.hubEndpointOverride = "198.51.100.1:51820";
  markHubDead(p_, "B", world_.now());
  p_.etag = "e1";
  switchHub(p_, "A");
  EXPECT_EQ(p_.etag, "e1") << "the same hub is no switch";
  switchHub(p_, "");
  EXPECT_EQ(p_.hubActive, "A");
  switchHub(p_, "B");
  EXPECT_EQ(p_.hubActive, "B");
  EXPECT_TRUE(p_.hubSamples.empty());
  EXPECT_EQ(p_.hubBaseline, 0);
  EXPECT_EQ(p_.hubBadRuns, 0);
  EXPECT_EQ(p_.hubDeadRuns, 0);
  EXPECT_TRUE(p_.hubEndpointOverride.empty());
  EXPECT_FALSE(hubIsDead(p_, "B", world_.now()));
  EXPECT_TRUE(p_.etag.empty());
  EXPECT_EQ(p_.hubBfdSwitchAt, kT0 + 5);
  EXPECT_EQ(p_.hubSwitchAt, kT0 + 60);
}

// measureHubRtt pings the hub's tunnel address and gives 0 when there is none to ping. For the
// primary alone the DNS server is used instead, which is why A gets 9 once its address is taken
// away.
TEST_F(HubSelect, TunnelRttAndTheEarlyProbe) {
  p_.dnsServer = "10.77.0.53";
  world_.rtt('B', {7});
  world_.rttAt("10.77.0.53", {9});
  EXPECT_DOUBLE_EQ(measureHubRtt(p_, "B"), 7);
  EXPECT_DOUBLE_EQ(measureHubRtt(p_, "Z"), 0) << "the DNS server stands in for the primary only";
  {
    std::lock_guard lk(p_.liveMu);
    p_.lastSpec->Peers[0].AllowedIPs = {testing::kSubnet};
  }
  EXPECT_DOUBLE_EQ(measureHubRtt(p_, "A"), 9);

  // Only A's entry point answers. The probe succeeds at first and fails as soon as lastHubEndpoint
  // names another one, so the last endpoint in use is what gets probed.
  world_.udpAlive({hubEp('A')});
  EXPECT_TRUE(probeHub(p_).Reachable);
  p_.lastHubEndpoint = "192.0.2.9:51820";
  EXPECT_FALSE(probeHub(p_).Reachable);
  const size_t probes = world_.udpProbes().size();
  // An empty address, a missing port, port 0 and a port that is no number cannot be probed. They
  // are reported as reachable, so that a malformed endpoint is not mistaken for a dead hub, and
  // the unchanged probe count shows that nothing was sent.
  for (std::string ep : {"", "192.0.2.9", "192.0.2.9:0", "192.0.2.9:x"}) {
    p_.lastHubEndpoint = ep;
    EXPECT_TRUE(probeHub(p_).Reachable) << ep;
  }
  EXPECT_EQ(world_.udpProbes().size(), probes) << "an entry point without a port is not probed";
}

}  // namespace
}  // namespace drovantis::agent
