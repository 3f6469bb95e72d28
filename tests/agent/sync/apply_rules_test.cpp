// The pure rules of the apply: where the default route goes and which hub
// peer gets the entry-point override.
#include <gtest/gtest.h>

#include "internal/agent/sync/apply.h"

namespace drovantis::agent {
namespace {

// Checks three pure functions on plain data, with no back-end and no host. decideExitRoute turns
// two flags and two owner strings into an ExitRoute, routeExit rewrites a peer list's allowed
// addresses for such a value, and overrideHubEndpoint changes one endpoint. The last two edit the
// list in place, so the tests work on copies of a list that stays unchanged.
dataplane::PeerSpec Peer(std::string name, std::vector<std::string> allowed, bool direct = false,
                         std::string endpoint = "192.0.2.1:51820") {
  dataplane::PeerSpec p;
  p.Name = std::move(name);
  p.PublicKey = p.Name + "-key";
  p.AllowedIPs = std::move(allowed);
  p.Direct = direct;
  p.Endpoint = std::move(endpoint);
  return p;
}

TEST(ApplyRules, ExitRouteDecision) {
  struct Case {
    const char* name;
    bool toggleOff, hold;
    std::string owner, localOwner;
    ExitRoute want;
  };
  // The rows fix the order of precedence: a hold beats both an owner and a toggle that is off.
  // Without a hold, an owner with an empty localOwner lies elsewhere.
  const Case cases[] = {
      {"hold wins over everything", false, true, "c1/exit", "", ExitRoute::kHold},
      {"hold with the toggle off", true, true, "", "", ExitRoute::kHold},
      {"toggle off", true, false, "", "", ExitRoute::kOff},
      {"owner in another cluster", false, false, "c2/exit", "", ExitRoute::kElsewhere},
      {"owner is our peer", false, false, "c1/exit", "exit", ExitRoute::kLocal},
      {"empty pool keeps the hub's routes", false, false, "", "", ExitRoute::kAsIs},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decideExitRoute(c.toggleOff, c.hold, c.owner, c.localOwner), c.want) << c.name;
  }
}

TEST(ApplyRules, DefaultRouteFollowsTheDecision) {
  const std::vector<dataplane::PeerSpec> hubSpec = {
      Peer("hub", {"10.77.0.0/24", "0.0.0.0/0"}),
      Peer("exit", {"10.77.0.9/32"}, true),
      Peer("other", {"10.77.0.3/32", "0.0.0.0/0/extra"}),
  };
  struct Case {
    const char* name;
    ExitRoute route;
    std::string localOwner;
    std::vector<std::vector<std::string>> want;
  };
  const Case cases[] = {
      {"as is", ExitRoute::kAsIs, "", {{"10.77.0.0/24", "0.0.0.0/0"}, {"10.77.0.9/32"}, {"10.77.0.3/32", "0.0.0.0/0/extra"}}},
      {"elsewhere: no default route at all", ExitRoute::kElsewhere, "",
       {{"10.77.0.0/24"}, {"10.77.0.9/32"}, {"10.77.0.3/32", "0.0.0.0/0/extra"}}},
      {"hold", ExitRoute::kHold, "", {{"10.77.0.0/24"}, {"10.77.0.9/32"}, {"10.77.0.3/32", "0.0.0.0/0/extra"}}},
      {"local: only the owner carries it", ExitRoute::kLocal, "exit",
       {{"10.77.0.0/24"}, {"10.77.0.9/32", "0.0.0.0/0"}, {"10.77.0.3/32", "0.0.0.0/0/extra"}}},
  };
  for (const auto& c : cases) {
    auto peers = hubSpec;
    routeExit(peers, c.route, c.localOwner);
    // Fatal on purpose: the loop below indexes c.want by the size of peers.
    ASSERT_EQ(peers.size(), c.want.size());
    for (size_t i = 0; i < peers.size(); i++) EXPECT_EQ(peers[i].AllowedIPs, c.want[i]) << c.name << " peer " << i;
  }
}

TEST(ApplyRules, EntryOverrideReplacesTheFirstHubPeerOnly) {
  // The first three entries each miss one condition: not direct, an endpoint present, the exact
  // subnet (/25 is not /24). hub-1 qualifies through its second address, so index 3 changes. hub-2
  // qualifies too, but comes later.
  std::vector<dataplane::PeerSpec> peers = {
      Peer("direct", {"10.77.0.0/24"}, true),
      Peer("no-endpoint", {"10.77.0.0/24"}, false, ""),
      Peer("other-subnet", {"10.77.0.0/25"}),
      Peer("hub-1", {"10.77.0.1/32", "10.77.0.0/24"}),
      Peer("hub-2", {"10.77.0.0/24"}),
  };
  auto want = peers;
  want[3].Endpoint = "203.0.113.9:443";
  auto got = peers;
  overrideHubEndpoint(got, "10.77.0.0/24", "203.0.113.9:443");
  EXPECT_EQ(got, want);

  got = peers;
  overrideHubEndpoint(got, "", "203.0.113.9:443");
  EXPECT_EQ(got, peers) << "no subnet, no override";
  overrideHubEndpoint(got, "10.77.0.0/24", "");
  EXPECT_EQ(got, peers) << "no override in force";
}

}  // namespace
}  // namespace drovantis::agent
