// Tunnel measurements: the /32 address of a named peer, the echo RTT to
// it, and the median of a sample window.
#include <gtest/gtest.h>

#include "internal/agent/direct/tunnel_rtt.h"
#include "tests/support/netns/netns.h"

namespace drovantis::agent {
namespace {

// Checks the helpers behind tunnel RTT figures: the median of samples, the lookup of a peer's /32
// by name, and the echo itself. The first two are pure table tests built on peer(). The echo test
// needs root for its main part and runs in a namespace of its own, where zero stands for no
// measurement.
dataplane::PeerSpec peer(std::string name, std::vector<std::string> allowed) {
  dataplane::PeerSpec p;
  p.Name = std::move(name);
  p.AllowedIPs = std::move(allowed);
  return p;
}

TEST(TunnelRtt, MedianOfSamples) {
  struct Case {
    std::vector<double> in;
    double want;
  };
  // An even count averages the middle pair: {4, 1, 3, 2} sorts to 1, 2, 3, 4 and gives 2.5.
  const std::vector<Case> cases = {
      {{}, 0}, {{7}, 7}, {{4, 1, 3, 2}, 2.5}, {{5, 1, 9}, 5}, {{2.5, 2.5}, 2.5}, {{10, -1, 3, 100, 4}, 4},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(medianFloat(c.in), c.want);
  std::vector<double> samples = {3, 1, 2};
  medianFloat(samples);
  EXPECT_EQ(samples, (std::vector<double>{3, 1, 2})) << "the window keeps its order";
}

TEST(TunnelRtt, AddressOfANamedPeer) {
  const std::vector<dataplane::PeerSpec> peers = {
      peer("hub-a", {"10.66.0.0/24", "10.66.0.1/32"}),
      peer("spoke", {"bogus/32", "10.66.0.9/31", "10.66.0.7/32", "10.66.0.8/32"}),
      peer("spoke", {"10.66.0.99/32"}),
      peer("lan", {"192.168.1.0/24"}),
  };
  struct Case {
    std::string name, want;
  };
  const std::vector<Case> cases = {
      {"hub-a", "10.66.0.1"}, {"spoke", "10.66.0.7"}, {"lan", ""}, {"absent", ""},
  };
  // For "spoke" the lookup skips an unparsable address and a /31, then takes the first valid /32,
  // 10.66.0.7.
  for (const auto& c : cases) EXPECT_EQ(exitRttAddr(peers, c.name), c.want) << c.name;
  EXPECT_EQ(exitRttAddr({peer("x", {"10.66.0.0/24"}), peer("x", {"10.66.0.5/32"})}, "x"), "10.66.0.5");
}

TEST(TunnelRtt, EchoRoundTrip) {
  EXPECT_EQ(pingExitRtt("", "127.0.0.1"), 0);
  EXPECT_EQ(pingExitRtt("lo", ""), 0);
  RequireRoot();
  testsupport::NetNs ns("rtt");
  ASSERT_TRUE(testsupport::RunInNs(ns, [] {
    EXPECT_GT(pingExitRtt("lo", "127.0.0.1"), 0);
    EXPECT_EQ(pingExitRtt("lo", "10.99.0.1"), 0) << "no route: nothing answers";
  }));
}

}  // namespace
}  // namespace drovantis::agent
