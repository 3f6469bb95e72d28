// Control failover between the hubs of one cluster, the move back onto
// the primary hub, and the control liveness test of one hub.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/agent/control/support.h"

namespace drovantis::agent {
namespace {

using testing::HubSet;
using testing::ManualClock;
using Clock = std::chrono::steady_clock;

// Adopts hub i as the profile's control connection.
void AdoptHub(HubSet& s, size_t i, api::LocalHandlerImpl* h) {
  auto& hub = s.Hub(i);
  auto cl = dialTarget(s.P(), {hub.Name(), hub.Addr(), hub.Pin()});
  // ASSERT returns from this helper only, so the calling test goes on even when the dial failed.
  ASSERT_TRUE(cl);
  adoptControl(s.P(), *cl, hub.Addr(), h);
}

// Takes one profile through a whole outage: first connection, failover to the other hub, the
// waiting time, and the move back.
TEST(Failover, FromAStoppedHubToTheNextAndBackToThePrimary) {
  ManualClock clock;
  HubSet s;
  s.Start("hub-1");
  s.Start("hub-2");
  auto handler = api::NewLocalHandlerDefault({{"alpha", "spoke"}}, nullptr, "");
  s.P().addr = s.Hub(0).Addr();
  s.P().knownHubs = {s.Known(0), s.Known(1)};
  // The two names differ on purpose for the steps below: the move back goes to hub-1, so it
  // follows hubActive and not masterHub.
  s.P().masterHub = "hub-2";
  s.P().hubActive = "hub-1";

  // The first pass: the join address answers first.
  s.Hub(1).SetDelay("Ping", std::chrono::milliseconds(500));
  // hub-1 is also the join address, so it is listed once under the name "join", which is the name
  // the winner carries.
  probeWinner w = probeControl(s.P(), base::Context::Background(), controlCandidates(s.P()));
  ASSERT_TRUE(w.found);
  EXPECT_EQ(w.t.name, "join");
  adoptControl(s.P(), w.cl, w.t.addr, handler.get());

  s.Hub(1).SetDelay("Ping", std::chrono::milliseconds(0));
  s.Hub(0).Stop();
  auto start = Clock::now();
  ASSERT_TRUE(tryFailover(s.P(), base::Context::Background(), handler.get()));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(s.P().lastAddr, s.Hub(1).Addr());
  // The manual clock moves only with Advance, so the time of the failover can be compared exactly.
  EXPECT_EQ(s.P().lastFailoverAt, clock.Now());
  EXPECT_EQ(handler->ClientFor("alpha"), currentClient(s.P()));
  EXPECT_EQ(*base::ReadFile(s.P().dir + "/server.last"), s.Hub(1).Addr());
  EXPECT_NE(s.Log().Text().find("failover[alpha]: переключены на hub-2 (" + s.Hub(1).Addr() + ")"), std::string::npos);

  // The primary is back, but the move waits 30 s after a failover.
  ASSERT_TRUE(s.Hub(0).Restart());
  // After 29 s the move is refused without a single call to the hub; one second more makes 30,
  // which is enough.
  clock.Advance(29);
  EXPECT_FALSE(alignControlToHubActive(s.P(), base::Context::Background(), handler.get()));
  EXPECT_EQ(s.Hub(0).Count("FetchConfig"), 0u);
  clock.Advance(1);
  ASSERT_TRUE(alignControlToHubActive(s.P(), base::Context::Background(), handler.get()));
  EXPECT_EQ(s.P().lastAddr, s.Hub(0).Addr());
  // The primary has to answer a FetchConfig before the connection is moved onto it.
  EXPECT_EQ(s.Hub(0).Count("FetchConfig"), 1u);
  // The move back does not count as a failover: the recorded time is still that of the switch 30 s
  // ago.
  EXPECT_EQ(s.P().lastFailoverAt, clock.Now() - 30);
  EXPECT_NE(s.Log().Text().find("sync[alpha]: control-plane переведён на primary hub-1 (" + s.Hub(0).Addr() + ")"),
            std::string::npos);
  // Already there: nothing to do.
  EXPECT_FALSE(alignControlToHubActive(s.P(), base::Context::Background(), handler.get()));
}

// Uses reply delays to show who was a target: the hub expected to be left out would win the race
// if it were asked.
TEST(Failover, TargetsLeaveOutObserversAndTheDeadDataPlaneHub) {
  ManualClock clock;
  HubSet s;
  s.Start("cur");
  s.Start("obs", "observer");
  s.Start("dp");
  s.Start("off");
  s.P().knownHubs = {s.Known(0), s.Known(1, "observer"), s.Known(2), s.Known(3)};
  s.P().knownHubs[3].Enabled = false;
  s.P().hubActive = "dp";
  s.P().masterHub = "dp";
  AdoptHub(s, 0, nullptr);
  // dp answers at once and off only after 1 s, so off can win only if dp is not in the race; the
  // Ping counts below confirm it.
  s.Hub(3).SetDelay("Ping", std::chrono::milliseconds(1000));

  // BFD knows the data-plane hub and says dead: it is left out, though its
  // control endpoint is not the one in use.
  setFailoverHubView({nullptr, [](SpokeProfile&, const base::ContextPtr&) { return std::pair{false, true}; }});
  ASSERT_TRUE(tryFailover(s.P(), base::Context::Background(), nullptr));
  EXPECT_EQ(s.P().lastAddr, s.Hub(3).Addr());  // a disabled hub is still a target
  EXPECT_EQ(s.Hub(2).Count("Ping"), 0u);
  EXPECT_EQ(s.Hub(1).Count("Ping"), 0u);

  // Without a verdict it is a target like any other.
  setFailoverHubView({});
  // Starts again from cur, as the first pass moved to off. Now dp takes part and beats off, which
  // still has its delay of 1 s.
  AdoptHub(s, 0, nullptr);
  ASSERT_TRUE(tryFailover(s.P(), base::Context::Background(), nullptr));
  EXPECT_EQ(s.P().lastAddr, s.Hub(2).Addr());
  EXPECT_EQ(s.Hub(1).Count("Ping"), 0u);
}

// Keeps both hubs down and steps the clock to count the warnings; the profile must come through
// the outage unchanged.
TEST(Failover, AnOutageWarnsAtMostEvery30Seconds) {
  ManualClock clock;
  HubSet s;
  s.Start("hub-1");
  s.Start("hub-2");
  s.P().knownHubs = {s.Known(0), s.Known(1)};
  s.P().masterHub = "hub-1";
  AdoptHub(s, 0, nullptr);
  api::ClientPtr kept = currentClient(s.P());
  s.Hub(0).Stop();
  s.Hub(1).Stop();

  const std::string warn =
      "failover[alpha]: все control-endpoint'ы недоступны — data-plane остаётся на hub-1 (без кворума конфиг не меняем)";
  // The attempts fall at 0, 29, 30 and 40 s. The first warns, the one at 30 s warns again, and
  // that at 40 s is only 10 s after the last warning, so the count stays at 2.
  const int64_t steps[] = {0, 29, 1, 10};
  const size_t want[] = {1, 1, 2, 2};
  for (size_t i = 0; i < std::size(steps); ++i) {
    clock.Advance(steps[i]);
    EXPECT_FALSE(tryFailover(s.P(), base::Context::Background(), nullptr));
    EXPECT_EQ(s.Log().Count(warn), want[i]) << "after step " << i;
  }
  EXPECT_EQ(currentClient(s.P()), kept);  // the current client stays
  // A failed attempt sets no failover time, so it does not start the waiting time of the move
  // back.
  EXPECT_EQ(s.P().lastFailoverAt, 0);

  // No targets at all is an outage too.
  s.P().knownHubs = {s.Known(0)};
  clock.Advance(30);
  EXPECT_FALSE(tryFailover(s.P(), base::Context::Background(), nullptr));
  EXPECT_EQ(s.Log().Count(warn), 3u);
}

// Tries an unknown name, an observer and a primary whose fetch fails; in each case the client in
// use must stay.
TEST(Failover, AlignStaysWhereItCannotMove) {
  ManualClock clock;
  HubSet s;
  s.Start("cur");
  s.Start("prim");
  s.Start("obs", "observer");
  s.P().knownHubs = {s.Known(0), s.Known(1), s.Known(2, "observer")};
  AdoptHub(s, 0, nullptr);
  api::ClientPtr kept = currentClient(s.P());
  auto ctx = base::Context::Background();

  s.P().hubActive = "nobody";
  EXPECT_FALSE(alignControlToHubActive(s.P(), ctx, nullptr));
  s.P().hubActive = "obs";
  EXPECT_FALSE(alignControlToHubActive(s.P(), ctx, nullptr));
  // The observer is ruled out by its role before anything is sent to it.
  EXPECT_EQ(s.Hub(2).Count(), 0u);

  s.P().hubActive = "prim";
  // The hub can be reached but refuses the fetch, so the new connection is given up and the old
  // client and address are kept.
  s.Hub(1).Answer("FetchConfig", testsupport::Reply::Error(grpc::StatusCode::UNAVAILABLE, "busy"));
  EXPECT_FALSE(alignControlToHubActive(s.P(), ctx, nullptr));
  EXPECT_EQ(currentClient(s.P()), kept);
  EXPECT_EQ(s.P().lastAddr, s.Hub(0).Addr());
  EXPECT_NE(s.Log().Text().find("sync[alpha]: control→prim: fetch " + s.Hub(1).Addr() +
                                ": rpc error: code = UNAVAILABLE desc = busy"),
            std::string::npos);
}

TEST(HubControlAlive, AnswersWithinItsLimit) {
  HubSet s;
  s.Start("up");
  s.Start("slow");
  s.Start("down");
  s.Hub(1).SetDelay("Ping", std::chrono::seconds(5));
  s.Hub(2).Stop();
  EXPECT_TRUE(hubControlAlive(s.P(), s.Known(0)));
  // The same hub that was just alive is refused as an observer, so the role alone decides.
  EXPECT_FALSE(hubControlAlive(s.P(), s.Known(0, "observer")));
  KnownHub none = s.Known(0);
  none.ControlEp.clear();
  EXPECT_FALSE(hubControlAlive(s.P(), none));
  EXPECT_FALSE(hubControlAlive(s.P(), s.Known(2)));
  auto start = Clock::now();
  EXPECT_FALSE(hubControlAlive(s.P(), s.Known(1)));
  // The slow hub would reply after 5 s; returning within 2.5 s shows that the check has a limit of
  // its own.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
}

// While server.pin is empty, the first hub key the node meets is not
// trusted for good: a liveness probe adopts nothing and records nothing,
// a move onto the primary records its pin only once it adopts the client.
TEST(Failover, ServerPinIsRecordedOnlyForTheAdoptedHub) {
  ManualClock clock;
  HubSet s;
  s.Start("cur");
  s.Start("prim");
  s.P().knownHubs = {s.Known(0), s.Known(1)};
  // Without pins in the hub list, server.pin alone could tell which key is expected, and it is
  // still empty.
  for (auto& k : s.P().knownHubs) k.Pin.clear();  // trusted on first use
  s.P().hubActive = "prim";
  const KnownHub prim = s.P().knownHubs[1];

  EXPECT_TRUE(hubControlAlive(s.P(), prim));
  EXPECT_EQ(s.ServerPin(), "") << "a probe records no pin";

  s.Hub(1).Answer("FetchConfig", testsupport::Reply::Error(grpc::StatusCode::UNAVAILABLE, "busy"));
  EXPECT_FALSE(alignControlToHubActive(s.P(), base::Context::Background(), nullptr));
  EXPECT_EQ(s.ServerPin(), "") << "a move that fails records no pin";

  // An empty reply is a success, so this time the move goes through and the pin is recorded.
  s.Hub(1).Answer("FetchConfig", testsupport::Reply{});
  ASSERT_TRUE(alignControlToHubActive(s.P(), base::Context::Background(), nullptr));
  EXPECT_EQ(s.ServerPin(), s.Hub(1).Pin());
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(s.P().dir)) files.push_back(e.path().filename());
  // directory_iterator gives no fixed order, so the names are sorted before they are compared.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"server.last", "server.pin"})) << "no probe's private pin is left";
}

// Adds one source at a time to show which goes first: the peers of the last spec, then masterHub,
// then hubActive.
TEST(Failover, DataPlaneHubName) {
  SpokeProfile p;
  p.hubActive = "act";
  EXPECT_EQ(dataPlaneHubName(p), "act");
  p.masterHub = "mst";
  EXPECT_EQ(dataPlaneHubName(p), "mst");
  p.subnet = "10.7.0.0/24";
  dataplane::InterfaceSpec spec;
  dataplane::PeerSpec direct, other, hub;
  direct.Name = "d";
  // This peer carries the whole subnet and comes first in the list, so it would be chosen if
  // direct peers were not passed over.
  direct.Direct = true;
  direct.AllowedIPs = {"10.7.0.0/24"};
  other.Name = "o";
  // A single address inside the subnet does not make a peer the hub.
  other.AllowedIPs = {"10.7.0.5/32"};
  hub.Name = "h";
  // The subnet stands second here, so looking at the first entry alone would miss the hub.
  hub.AllowedIPs = {"10.7.0.1/32", "10.7.0.0/24"};
  spec.Peers = {direct, other, hub};
  p.lastSpec = spec;
  EXPECT_EQ(dataPlaneHubName(p), "h");
}

}  // namespace
}  // namespace drovantis::agent
