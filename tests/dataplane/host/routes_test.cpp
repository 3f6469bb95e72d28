/*
 * Tests the spoke's routing decisions by the ip and nft command lines they lead to, without
 * touching a kernel. A fake runner is installed as the default, answers listing commands with
 * prepared text and notes the calls, while a replaceable reader supplies either a structured view
 * of the host or none. Typical cases pass a previous state and a spec to ApplySpokeRoutes, then
 * compare the noted commands and the returned state, which feeds the next call. Runner and reader
 * are process-wide, so the fixture sets them before each test and resets them after it. The
 * helpers that pick a subnet, check values or build teardown commands are called directly.
 */
#include "internal/dataplane/host/routes.h"

#include <algorithm>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "internal/base/command.h"
#include "internal/dataplane/host/host_view.h"

namespace drovantis::dataplane {
namespace {

using Calls = std::vector<std::string>;

// An uplink eth0 10.0.2.15/24 with gateway 10.0.2.2, and a main table with
// the uplink subnet, a route through lo and one through the tunnel.
constexpr const char* kDefaultRoutes = "default via 10.0.2.2 dev eth0 proto dhcp metric 100\n";
constexpr const char* kAddrShow =
    "2: eth0: <BROADCAST,UP> mtu 1500\n    inet 10.0.2.15/24 brd 10.0.2.255 scope global eth0\n";
constexpr const char* kMainTable =
    "default via 10.0.2.2 dev eth0\n10.0.2.0/24 dev eth0 proto kernel scope link src 10.0.2.15\n"
    "127.0.0.0/8 dev lo scope host\n10.7.0.0/24 dev drovantis0 scope link\n";

class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_ = std::make_shared<base::FakeRunner>();
    base::SetDefaultRunner(runner_);
    runner_->On("ip route show default", {0, kDefaultRoutes, ""});
    runner_->On("ip -4 addr show eth0", {0, kAddrShow, ""});
    runner_->On("ip -4 route show table main", {0, kMainTable, ""});
    // The host is known only from the tools' listings above.
    SetHostViewReader([] { return std::optional<HostView>(); });
  }
  // Both settings outlive the fixture, so they are put back here; otherwise a later test would run
  // against this one's fake runner and reader.
  void TearDown() override {
    base::SetDefaultRunner(nullptr);
    SetHostViewReader(nullptr);
  }

  // Returns the calls that begin with the prefix, in the order they were made. The match is on
  // plain text, so "ip route replace 10.7" leaves out "ip route replace table 100 ..." and thereby
  // separates the main table from the exit table.
  Calls Matching(const std::string& prefix) const {
    Calls out;
    for (const auto& c : runner_->Calls()) {
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    }
    return out;
  }

  static InterfaceSpec FullTunnelSpec() {
    InterfaceSpec spec;
    spec.Name = "drovantis0";
    spec.Address = "10.7.0.5/24";
    PeerSpec hub;
    hub.AllowedIPs = {"10.7.0.0/24", "0.0.0.0/0"};
    spec.Peers = {hub};
    spec.HostRoutes = {"198.51.100.7", "10.0.2.9/32"};
    spec.FilteredNetworks = {"192.0.2.0/24"};
    return spec;
  }

  std::shared_ptr<base::FakeRunner> runner_;
};

TEST(SubnetOf, Cases) {
  auto peer = [](std::vector<std::string> ips, bool remove = false) {
    PeerSpec p;
    p.AllowedIPs = std::move(ips);
    p.Remove = remove;
    return p;
  };
  struct Case {
    std::vector<PeerSpec> peers;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{peer({"10.7.0.2"})}, ""},
      {{peer({"10.7.0.2", "10.7.0.0/24"})}, "10.7.0.0/24"},
      {{peer({"10.7.0.0/24"}), peer({"10.9.0.0/16", "0.0.0.0/0"})}, "0.0.0.0/0"},
      {{peer({"10.8.0.0/24"}, true), peer({"10.7.0.0/24"})}, "10.8.0.0/24"},
  };
  for (const auto& c : cases) EXPECT_EQ(subnetOf("drovantis0", c.peers), c.want);
}

TEST_F(RoutesTest, FirstFullTunnelCallInstallsPolicyOnceAndSecondOnlyRefreshes) {
  // An empty state stands for a first run, so the whole policy has to be put in.
  auto st = ApplySpokeRoutes({}, FullTunnelSpec(), "drovantis0");
  EXPECT_EQ(st.Subnet, "0.0.0.0/0");
  EXPECT_EQ(st.HostKey, "eth0|10.0.2.2");
  // The spec's /24 becomes a /32 on the interface, and the cluster subnet gets a route by its own
  // command, checked below.
  EXPECT_EQ(Matching("ip addr"), (Calls{"ip addr add 10.7.0.5/32 dev drovantis0"}));
  // The lower number is consulted first, so marked packets reach the main table before the rule at
  // 200 would send them to table 100.
  EXPECT_EQ(Matching("ip rule add"), (Calls{"ip rule add prio 100 from all fwmark 0x666 lookup main",
                                            "ip rule add prio 200 from all lookup 100"}));
  EXPECT_EQ(Matching("nft -e add rule"),
            (Calls{"nft -e add rule ip mangle PREROUTE ct state established,related meta mark set 0x666"}));
  EXPECT_EQ(Matching("ip route replace 10.7"), (Calls{"ip route replace 10.7.0.0/24 dev drovantis0"}));
  Calls table = Matching("ip route replace table 100");
  // The host route inside the uplink's subnet goes without via; the other
  // one through the gateway, which lies in the subnet, so without onlink.
  EXPECT_NE(
      std::find(table.begin(), table.end(), "ip route replace table 100 198.51.100.7 dev eth0 via 10.0.2.2 proto 99"),
      table.end());
  EXPECT_NE(std::find(table.begin(), table.end(), "ip route replace table 100 10.0.2.9/32 dev eth0 proto 99"),
            table.end());
  // The uplink's subnet is copied from the main table without proto 99, so a sweep of the agent's
  // own routes does not see it.
  EXPECT_NE(std::find(table.begin(), table.end(), "ip route replace table 100 10.0.2.0/24 dev eth0"), table.end());
  // Of the main table, the loopback route and the tunnel's own route must not be copied to the
  // exit table.
  for (const auto& c : table) {
    EXPECT_EQ(c.find("dev lo"), std::string::npos) << c;
    EXPECT_EQ(c.find("10.7.0.0/24 dev drovantis0"), std::string::npos) << c;
  }

  // The host now shows what the first call added.
  runner_->Clear();
  runner_->On("ip rule show", {0,
                               "0:\tfrom all lookup local\n100:\tfrom all fwmark 0x666 lookup main\n"
                               "200:\tfrom all lookup 100\n32766:\tfrom all lookup main\n",
                               ""});
  // nft prints the mark as 0x00000666 although the rule was entered with 0x666, so recognising the
  // rule must not depend on that spelling.
  runner_->On(
      "nft list chain ip mangle PREROUTE",
      {0,
       "table ip mangle {\n\tchain PREROUTE {\n\t\ttype filter hook prerouting priority mangle; policy accept;\n"
       "\t\tct state established,related meta mark set 0x00000666\n\t}\n}\n",
       ""});
  auto again = ApplySpokeRoutes(st, FullTunnelSpec(), "drovantis0");
  EXPECT_EQ(again.Subnet, "0.0.0.0/0");
  EXPECT_TRUE(Matching("ip rule add").empty());
  EXPECT_TRUE(Matching("nft").empty()) << "the exit policy is entered only once";
  EXPECT_TRUE(Matching("ip route replace 10.7").empty());
  EXPECT_FALSE(Matching("ip route replace table 100 198.51.100.7").empty()) << "the exit table is refreshed";
}

// The host as a full-tunnel spoke leaves it: eth0 10.0.2.15/24 via
// 10.0.2.2, drovantis0 up with 10.7.0.5/32 and the cluster subnet, table
// 100 with the tunnel default, the copied uplink subnet and the agent's
// own routes (protocol 99).
HostView FullTunnelHost() {
  // Addresses and routes refer to links by index, here 2 for eth0 and 5 for drovantis0. The cases
  // below change entries by position, so adding or moving one means adjusting them too.
  HostView v;
  v.links = {{1, "lo", true}, {2, "eth0", true}, {5, "drovantis0", true}};
  v.addrs = {{1, "127.0.0.1", 8}, {2, "10.0.2.15", 24}, {5, "10.7.0.5", 32}};
  // The protocol comes in as an int and is cast because brace initialisation would reject the
  // narrowing to uint8_t.
  auto r = [](uint32_t table, const char* dst, int len, int oif, const char* gw, int proto) {
    return HostRoute{table, dst, len, oif, gw, static_cast<uint8_t>(proto)};
  };
  // The three main-table routes come first, at positions 0 to 2; the subnet cases cut the list
  // down to them. Table 100 starts at position 3.
  v.routes = {r(kMainRouteTable, "0.0.0.0", 0, 2, "10.0.2.2", 4),
              r(kMainRouteTable, "10.0.2.0", 24, 2, "", 2),
              r(kMainRouteTable, "10.7.0.0", 24, 5, "", 3),
              r(100, "0.0.0.0", 0, 5, "", 3),
              r(100, "10.0.2.0", 24, 2, "", 3),
              r(100, "198.51.100.7", 32, 2, "10.0.2.2", 99),
              r(100, "10.0.2.9", 32, 2, "", 99),
              r(100, "192.0.2.0", 24, 2, "10.0.2.2", 99)};
  return v;
}

// A pass over a host that is as wanted runs no tool; each difference runs
// just the command that mends it.
TEST_F(RoutesTest, ToolsRunOnlyForWhatDiffersFromTheHost) {
  // This state already agrees with the spec and the uplink, so a command can only be caused by the
  // change made to the host view.
  const SpokeRoutesState applied{"0.0.0.0/0", {"198.51.100.7", "10.0.2.9/32"}, "eth0|10.0.2.2"};
  struct Case {
    const char* what;
    std::function<void(HostView&)> change;
    Calls want;
  } cases[] = {
      {"as wanted", [](HostView&) {}, {}},
      {"address gone", [](HostView& v) { v.addrs.pop_back(); }, {"ip addr add 10.7.0.5/32 dev drovantis0"}},
      {"tunnel down", [](HostView& v) { v.links[2].up = false; }, {"ip link set drovantis0 up"}},
      {"own route gone",
       [](HostView& v) { v.routes.erase(v.routes.begin() + 5); },
       {"ip route replace table 100 198.51.100.7 dev eth0 via 10.0.2.2 proto 99"}},
      {"own route by another gateway",
       [](HostView& v) { v.routes[5].gateway = "10.0.2.3"; },
       {"ip route replace table 100 198.51.100.7 dev eth0 via 10.0.2.2 proto 99"}},
      {"copied subnet gone",
       [](HostView& v) { v.routes.erase(v.routes.begin() + 4); },
       {"ip route replace table 100 10.0.2.0/24 dev eth0"}},
      {"a stale own route",
       [](HostView& v) {
         // The route carries protocol 99 but is wanted by neither HostRoutes nor FilteredNetworks,
         // which makes it a leftover of the agent's own.
         v.routes.push_back(HostRoute{100, "203.0.113.0", 24, 2, "10.0.2.2", uint8_t{99}});
       },
       {"ip route del table 100 203.0.113.0/24 proto 99"}},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so one case's change does not carry over into the next.
    HostView host = FullTunnelHost();
    c.change(host);
    // The reader holds its own copy of the view, so it stays valid after the loop's local variable
    // is gone.
    SetHostViewReader([host] { return std::optional<HostView>(host); });
    runner_->Clear();
    auto st = ApplySpokeRoutes(applied, FullTunnelSpec(), "drovantis0");
    // The full list of calls is compared, listing commands included: when the reader supplies a
    // view, the tools are not asked for the same facts.
    EXPECT_EQ(runner_->Calls(), c.want) << c.what;
    EXPECT_EQ(st.HostKey, "eth0|10.0.2.2") << c.what;
  }

  // In a cluster subnet the exit table is not looked at; the subnet's
  // route is kept.
  InterfaceSpec net = FullTunnelSpec();
  net.Peers[0].AllowedIPs = {"10.7.0.0/24"};
  Case subnetCases[] = {
      {"as wanted", [](HostView&) {}, {}},
      {"subnet route gone",
       [](HostView& v) { v.routes.erase(v.routes.begin() + 2); },
       {"ip route replace 10.7.0.0/24 dev drovantis0"}},
      {"subnet route elsewhere",
       [](HostView& v) { v.routes[2].oif = 2; },
       {"ip route replace 10.7.0.0/24 dev drovantis0"}},
  };
  for (const auto& c : subnetCases) {
    HostView host = FullTunnelHost();
    host.routes.resize(3);
    c.change(host);
    SetHostViewReader([host] { return std::optional<HostView>(host); });
    runner_->Clear();
    auto st = ApplySpokeRoutes({"10.7.0.0/24", {"198.51.100.7", "10.0.2.9/32"}, "eth0|10.0.2.2"}, net, "drovantis0");
    EXPECT_EQ(runner_->Calls(), c.want) << c.what;
    EXPECT_EQ(st.Subnet, "10.7.0.0/24");
  }
}

TEST_F(RoutesTest, RuleChecksMatchWholeTokens) {
  // The second line holds "lookup 1000", which begins with "lookup 100". A plain substring search
  // would take the rule for table 100 as present and leave it out.
  runner_->On("ip rule show", {0, "100:\tfrom all fwmark 0x666 lookup main\n200:\tfrom all lookup 1000\n", ""});
  ApplySpokeRoutes({}, FullTunnelSpec(), "drovantis0");
  EXPECT_EQ(Matching("ip rule add"), (Calls{"ip rule add prio 200 from all lookup 100"}));
}

TEST_F(RoutesTest, SubnetTransitions) {
  InterfaceSpec net = FullTunnelSpec();
  net.Peers[0].AllowedIPs = {"10.7.0.0/24"};
  // The previous state is the full tunnel and the new spec names only the cluster subnet, so this
  // pass switches the tunnel default off.
  auto st = ApplySpokeRoutes({"0.0.0.0/0", {}, ""}, net, "drovantis0");
  EXPECT_EQ(st.Subnet, "10.7.0.0/24");
  EXPECT_EQ(Matching("ip route del table 100 0.0.0.0/0"), (Calls{"ip route del table 100 0.0.0.0/0 dev drovantis0"}));
  EXPECT_EQ(Matching("ip route replace 10.7"), (Calls{"ip route replace 10.7.0.0/24 dev drovantis0"}));
  EXPECT_TRUE(Matching("ip rule").empty()) << "leaving full tunnel keeps the rules";

  runner_->Clear();
  InterfaceSpec other = net;
  other.Peers[0].AllowedIPs = {"10.9.0.0/16"};
  // Moving from one cluster subnet to another only adds the new route.
  st = ApplySpokeRoutes(st, other, "drovantis0");
  EXPECT_EQ(st.Subnet, "10.9.0.0/16");
  EXPECT_EQ(Matching("ip route replace 10."), (Calls{"ip route replace 10.9.0.0/16 dev drovantis0"}));
  EXPECT_TRUE(Matching("ip route del 10.7").empty()) << "the old network's route stays";
}

TEST_F(RoutesTest, HostRouteDiffFollowsListAndUplink) {
  InterfaceSpec spec = FullTunnelSpec();
  spec.Peers[0].AllowedIPs = {"10.7.0.0/24"};
  SpokeRoutesState st{"10.7.0.0/24", {"198.51.100.7", "198.51.100.8"}, "eth0|10.0.2.2"};
  spec.HostRoutes = {"198.51.100.7"};
  auto next = ApplySpokeRoutes(st, spec, "drovantis0");
  EXPECT_EQ(Matching("ip route del"), (Calls{"ip route del 198.51.100.8"}));
  EXPECT_EQ(next.HostRoutes, (std::vector<std::string>{"198.51.100.7"}));

  runner_->Clear();
  // Now the recorded uplink is another one, so both old host routes are removed, even the one
  // still wanted, since it was made for the old gateway. The call starts from st again, which
  // still lists both.
  st.HostKey = "eth1|10.0.3.1";
  next = ApplySpokeRoutes(st, spec, "drovantis0");
  EXPECT_EQ(Matching("ip route del"), (Calls{"ip route del 198.51.100.7", "ip route del 198.51.100.8"}));
  EXPECT_EQ(next.HostKey, "eth0|10.0.2.2");
}

TEST_F(RoutesTest, SweepRemovesOnlyUnwantedOwnRoutesIncludingBareHostRoutes) {
  runner_->On("ip -4 route show table 100 proto 99",
              {0,
               "198.51.100.7 via 10.0.2.2 dev eth0\n198.51.100.99 via 10.0.2.2 dev eth0\n"
               "10.0.2.9 dev eth0\n203.0.113.0/24 dev eth0\n192.0.2.0/24 dev eth0\n",
               ""});
  routeOps().ExitRefresh("drovantis0", {"198.51.100.7", "10.0.2.9/32"}, {"192.0.2.0/24"});
  EXPECT_EQ(Matching("ip route del"),
            (Calls{"ip route del table 100 198.51.100.99 proto 99", "ip route del table 100 203.0.113.0/24 proto 99"}));
}

TEST_F(RoutesTest, OnlinkWhenGatewayOutsideUplinkSubnet) {
  // A new fake runner replaces the fixture's one, so this test starts with just the two answers
  // given below.
  runner_ = std::make_shared<base::FakeRunner>();
  base::SetDefaultRunner(runner_);
  runner_->On("ip route show default", {0, kDefaultRoutes, ""});
  runner_->On("ip -4 addr show eth0", {0, "    inet 10.0.2.15/32 scope global eth0\n", ""});
  routeOps().AddHostRoute("198.51.100.7", "eth0");
  EXPECT_EQ(Matching("ip route replace"), (Calls{"ip route replace 198.51.100.7 dev eth0 via 10.0.2.2 onlink"}));
}

TEST_F(RoutesTest, HubValuesAreCheckedBeforeTheyReachIp) {
  InterfaceSpec spec = FullTunnelSpec();
  spec.HostRoutes = {"0.0.0.0/0", "default", "-6", "1.2.3.4 dev lo", "198.51.100.7"};
  spec.FilteredNetworks = {"192.0.2.0/24; reboot", "192.0.2.0/24"};
  // An address with extra words is dropped as a whole and not cut to its first part, so no ip addr
  // add may appear.
  spec.Address = "10.7.0.5 dev eth0";
  ApplySpokeRoutes({}, spec, "drovantis0");
  for (const auto& c : runner_->Calls()) {
    EXPECT_EQ(c.find("default dev"), std::string::npos) << c;
    EXPECT_EQ(c.find("reboot"), std::string::npos) << c;
    EXPECT_EQ(c.find("-6"), std::string::npos) << c;
    EXPECT_EQ(c.find("1.2.3.4"), std::string::npos) << c;
    EXPECT_EQ(c.find("ip addr add"), std::string::npos) << c;
  }
  runner_->Clear();
  // A bad interface name stops the pass before its first command, listings included.
  ApplySpokeRoutes({}, spec, "bad name");
  EXPECT_TRUE(runner_->Calls().empty());

  struct Case {
    std::string value;
    bool host_route;
  } cases[] = {{"198.51.100.7", true}, {"198.51.100.0/24", true}, {"0.0.0.0/0", false},
               {"default", false},     {"10.0.0.1/33", false},    {"", false},
               {"fd00::1", false},     {"-1.2.3.4", false}};
  for (const auto& c : cases) EXPECT_EQ(ValidHostRoute(c.value), c.host_route) << c.value;
  EXPECT_TRUE(ValidIfaceName("drovantis48"));
  // Linux allows at most 15 characters in an interface name; this one has 26.
  EXPECT_FALSE(ValidIfaceName("a-very-long-interface-name"));
  EXPECT_FALSE(ValidIfaceName("-x"));
  EXPECT_FALSE(ValidIfaceName("a/b"));
}

TEST_F(RoutesTest, DefaultIfaceSkipsOwnTunnels) {
  // The tunnel's default is listed first on purpose, so taking the first line would give
  // drovantis3. That is another number than the drovantis0 used elsewhere, so the skip cannot rest
  // on one fixed name.
  runner_->On("ip route show default", {0, "default dev drovantis3 scope link\ndefault via 10.0.2.2 dev eth0\n", ""});
  EXPECT_EQ(routeOps().DefaultIface(), "eth0");
}

TEST(ExitPolicyTeardown, CommandsFromListings) {
  const std::string rules =
      "0:\tfrom all lookup local\n100:\tfrom all fwmark 0x666 lookup main\n200:\tfrom all lookup 100\n"
      "300:\tfrom all lookup 1000\n32766:\tfrom all lookup main\n";
  const std::string nft =
      "table ip mangle {\n\tchain PREROUTE { # handle 1\n"
      "\t\tct state established,related meta mark set 0x00000666 # handle 4\n\t}\n}\n";
  // The rule at 300 looks up table 1000 and belongs to someone else, so its preference must not be
  // picked up.
  EXPECT_EQ(exitRulePrefs(rules), (std::vector<std::string>{"100", "200"}));
  // The chain's own line carries handle 1; only the handle on the rule's line may be used to
  // delete it.
  EXPECT_EQ(mangleRuleHandle(nft), "4");
  EXPECT_EQ(mangleRuleHandle(""), "");
  auto cmds = ExitPolicyTeardownCmds(rules, nft);
  // The order is part of the result: the ip rules go first, then the mangle rule by its handle,
  // and the table comes last.
  ASSERT_EQ(cmds.size(), 5u);
  EXPECT_EQ(cmds[0].args, (std::vector<std::string>{"rule", "del", "pref", "100"}));
  EXPECT_EQ(cmds[2].args, (std::vector<std::string>{"delete", "rule", "ip", "mangle", "PREROUTE", "handle", "4"}));
  EXPECT_EQ(cmds[4].args, (std::vector<std::string>{"-e", "delete", "table", "ip", "mangle"}));
}

}  // namespace
}  // namespace drovantis::dataplane
