// Command sequences of the NAT manager and its back-ends, against a
// recording runner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/command.h"
#include "internal/base/gofmt.h"
#include "internal/dataplane/host/nat/nat.h"

namespace drovantis::nat {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The first default route leads through a tunnel, so code that simply took the first line would
// masquerade on drovantis0 instead of eth0.
constexpr const char* kRoutes =
    "default via 10.9.0.1 dev drovantis0 proto static\n"
    "default via 192.168.1.1 dev eth0 proto dhcp metric 100\n";

struct Fixture {
  base::FakeRunner runner;
  // forwardOrig is the forwarding setting the host has before the manager touches it. It is
  // answered with a line end, as sysctl prints it, so the reader has to trim it.
  explicit Fixture(const std::string& forwardOrig = "0") {
    runner.On("ip route show default", {0, kRoutes, ""});
    runner.On("sysctl -n net.ipv4.ip_forward", {0, forwardOrig + "\n", ""});
  }
};

// The order carries meaning. The old forwarding value is read before it is overwritten, tables and
// chains are created before rules go into them, and a chain is listed before each rule is added so
// that a rule already there is not doubled.
const std::vector<std::string> kNftEnableEth0Drovantis0 = {
    "sysctl -n net.ipv4.ip_forward",
    "sysctl -w net.ipv4.ip_forward=1",
    "ip route show default",
    "nft -e add table ip nat",
    "nft -e add chain ip nat POSTROUTING { type nat hook postrouting priority srcnat; policy accept; }",
    "nft list chain ip nat POSTROUTING",
    "nft -e add rule ip nat POSTROUTING oifname \"eth0\" masquerade",
    "nft -e add table ip filter",
    // No policy: an existing FORWARD chain keeps the one it has.
    "nft -e add chain ip filter FORWARD { type filter hook forward priority filter; }",
    "nft list chain ip filter FORWARD",
    // Through the uplink only replies come back.
    "nft -e add rule ip filter FORWARD iifname \"eth0\" ct state established,related accept",
    "nft list chain ip filter FORWARD",
    "nft -e add rule ip filter FORWARD iifname drovantis0 accept",
};

TEST(NatManager, NftEnableRunsTheRulesOnceAndSkipsPresentOnes) {
  Fixture f;
  Manager m(NewNftBackend(f.runner), f.runner);
  ASSERT_TRUE(m.Enable("drovantis0"));
  EXPECT_THAT(f.runner.Calls(), ElementsAreArray(kNftEnableEth0Drovantis0));
  EXPECT_TRUE(m.Enabled("drovantis0"));

  // A second Enable for the same interface succeeds without running a command.
  f.runner.Clear();
  ASSERT_TRUE(m.Enable("drovantis0"));
  EXPECT_THAT(f.runner.Calls(), IsEmpty());

  // Rules left by an earlier run are found in the listings and not added
  // again; the uplink is not looked up a second time.
  Fixture g;
  // The listings show what nft prints back, with the interface name in quotes, while the manager
  // adds the tunnel rule without them. The two forms must count as the same rule.
  g.runner.On("nft list chain ip nat POSTROUTING",
              {0, "table ip nat {\n chain POSTROUTING {\n  oifname \"eth0\" masquerade\n }\n}\n", ""});
  g.runner.On("nft list chain ip filter FORWARD",
              {0, "  iifname \"eth0\" ct state established,related accept\n  iifname \"drovantis1\" accept\n", ""});
  Manager m2(NewNftBackend(g.runner), g.runner);
  ASSERT_TRUE(m2.Enable("drovantis1"));
  for (const auto& call : g.runner.Calls()) EXPECT_THAT(call, ::testing::Not(::testing::HasSubstr("add rule"))) << call;
}

TEST(NatManager, IptablesEnableAppendsOnlyMissingAccepts) {
  Fixture f;
  // The tunnel's check fails, so its rule is appended. The eth0 check has no scripted answer and
  // counts as present, so no -A follows it. Masquerading goes through nft with this back-end too.
  f.runner.On("iptables -C FORWARD -i drovantis0", {1, "", "Bad rule"});
  Manager m(NewIptablesBackend(f.runner), f.runner);
  ASSERT_TRUE(m.Enable("drovantis0"));
  EXPECT_THAT(
      f.runner.Calls(),
      ElementsAre("sysctl -n net.ipv4.ip_forward", "sysctl -w net.ipv4.ip_forward=1", "ip route show default",
                  "nft -e add table ip nat",
                  "nft -e add chain ip nat POSTROUTING { type nat hook postrouting priority srcnat; policy "
                  "accept; }",
                  "nft list chain ip nat POSTROUTING", "nft -e add rule ip nat POSTROUTING oifname \"eth0\" masquerade",
                  "iptables -C FORWARD -i drovantis0 -j ACCEPT", "iptables -A FORWARD -i drovantis0 -j ACCEPT",
                  "iptables -C FORWARD -i eth0 -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT"));
}

TEST(NatManager, DisableKeepsSharedRulesUntilTheLastInterface) {
  Fixture f;
  // Handles 5 and 9 are the same tunnel rule twice, and both must go. Handle 3 accepts everything
  // from eth0 without the ct condition; it is not the manager's rule and must stay.
  f.runner.On("nft -a list chain ip filter FORWARD",
              {0,
               "table ip filter {\n"
               "  chain FORWARD { # handle 1\n"
               "    iifname \"eth0\" ct state established,related accept # handle 4\n"
               "    iifname \"eth0\" accept # handle 3\n"
               "    iifname \"drovantis0\" accept # handle 5\n"
               "    iifname \"drovantis1\" accept # handle 6\n"
               "    iifname \"drovantis0\" accept # handle 9\n"
               "  }\n}\n",
               ""});
  // Handles 7 and 10 are one rule in quoted and unquoted form and both are removed at the end.
  // Handle 8 names another uplink and stays.
  f.runner.On("nft -a list chain ip nat POSTROUTING", {0,
                                                       "    oifname \"eth0\" masquerade # handle 7\n"
                                                       "    oifname \"eth1\" masquerade # handle 8\n"
                                                       "    oifname eth0 masquerade # handle 10\n",
                                                       ""});
  Manager m(NewNftBackend(f.runner), f.runner);
  ASSERT_TRUE(m.Enable("drovantis0"));
  ASSERT_TRUE(m.Enable("drovantis1"));

  f.runner.Clear();
  ASSERT_TRUE(m.Disable("drovantis0"));
  // drovantis1 still depends on the masquerade, the reply rule and forwarding, so only the two
  // rules of drovantis0 are deleted.
  EXPECT_THAT(f.runner.Calls(),
              ElementsAre("nft -a list chain ip filter FORWARD", "nft delete rule ip filter FORWARD handle 5",
                          "nft delete rule ip filter FORWARD handle 9"));
  EXPECT_FALSE(m.Enabled("drovantis0"));
  EXPECT_TRUE(m.Enabled("drovantis1"));

  f.runner.Clear();
  ASSERT_TRUE(m.Disable("drovantis1"));
  // With no interface left the shared parts go too: the tunnel's own rule first, then the
  // masquerade, then the reply rule, and forwarding last.
  EXPECT_THAT(f.runner.Calls(),
              ElementsAre("nft -a list chain ip filter FORWARD", "nft delete rule ip filter FORWARD handle 6",
                          "nft -a list chain ip nat POSTROUTING", "nft delete rule ip nat POSTROUTING handle 7",
                          "nft delete rule ip nat POSTROUTING handle 10", "nft -a list chain ip filter FORWARD",
                          "nft delete rule ip filter FORWARD handle 4", "sysctl -w net.ipv4.ip_forward=0"));

  f.runner.Clear();
  // Disabling something that is not enabled succeeds and runs nothing, so callers may repeat it.
  ASSERT_TRUE(m.Disable("drovantis1"));
  ASSERT_TRUE(m.Disable("never-enabled"));
  EXPECT_THAT(f.runner.Calls(), IsEmpty());
}

TEST(NatManager, ForwardingIsRestoredOnlyToTheHostsOwnZero) {
  struct Case {
    std::string orig;
    bool restored;
  };
  // Forwarding is switched off only if it was 0 before. A host that had 1 keeps it, and an empty
  // reading says nothing about the old state, so it is left on as well.
  for (const auto& c : std::vector<Case>{{"0", true}, {"1", false}, {"", false}}) {
    SCOPED_TRACE("ip_forward was " + base::Quote(c.orig));
    Fixture f(c.orig);
    Manager m(NewIptablesBackend(f.runner), f.runner);
    ASSERT_TRUE(m.Enable("drovantis0"));
    // The repeated Enable must not count as another user: a single Disable of drovantis0 below is
    // enough to remove its rule.
    ASSERT_TRUE(m.Enable("drovantis0"));
    // Forwarding is on by now; the second user must not take that as the
    // host's setting.
    f.runner.On("sysctl -n net.ipv4.ip_forward", {0, "1\n", ""});
    ASSERT_TRUE(m.Enable("drovantis1"));
    f.runner.Clear();
    ASSERT_TRUE(m.Disable("drovantis0"));
    // While drovantis1 is in use, neither the reply rule nor forwarding is touched.
    EXPECT_THAT(f.runner.Calls(), ElementsAre("iptables -D FORWARD -i drovantis0 -j ACCEPT"));
    f.runner.Clear();
    ASSERT_TRUE(m.Disable("drovantis1"));
    auto calls = f.runner.Calls();
    ASSERT_FALSE(calls.empty());
    // Compares two truth values: the last command is the switch-off exactly in the case that
    // expects a restore.
    EXPECT_EQ(calls.back() == "sysctl -w net.ipv4.ip_forward=0", c.restored) << calls.back();
    EXPECT_THAT(
        calls, ::testing::Contains("iptables -D FORWARD -i eth0 -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT"));
  }
}

TEST(NatManager, RelayCommands) {
  Fixture f;
  auto nft = NewNftBackend(f.runner);
  // A relay only passes traffic on: no uplink is looked up and nothing is masqueraded. Forwarding
  // is switched on without reading the old value first.
  ASSERT_TRUE(nft->Relay("drovantis3"));
  EXPECT_THAT(
      f.runner.Calls(),
      ElementsAre("sysctl -w net.ipv4.ip_forward=1", "nft -e add table ip filter",
                  "nft -e add chain ip filter FORWARD { type filter hook forward priority filter; }",
                  "nft list chain ip filter FORWARD", "nft -e add rule ip filter FORWARD iifname drovantis3 accept"));
  f.runner.Clear();
  auto ipt = NewIptablesBackend(f.runner);
  // The shorter text also matches the full check command. Failing it makes Relay append the rule.
  f.runner.On("iptables -C", {1, "", ""});
  ASSERT_TRUE(ipt->Relay("drovantis3"));
  // Takes away only the tunnel's rule and leaves forwarding on.
  ASSERT_TRUE(ipt->DisableRelay("drovantis3"));
  EXPECT_THAT(
      f.runner.Calls(),
      ElementsAre("sysctl -w net.ipv4.ip_forward=1", "iptables -C FORWARD -i drovantis3 -j ACCEPT",
                  "iptables -A FORWARD -i drovantis3 -j ACCEPT", "iptables -D FORWARD -i drovantis3 -j ACCEPT"));
}

TEST(NatManager, RefusesWhatItCannotDo) {
  base::FakeRunner runner;
  Manager none(nullptr, runner);
  // The second pass shows that a failed Enable leaves no trace: it fails again with the same
  // message instead of counting the interface as enabled.
  for (int i = 0; i < 2; ++i) {
    auto st = none.Enable("drovantis0");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "exit-node: NAT недоступен (нет iptables/nft)");
  }
  EXPECT_TRUE(none.Disable("drovantis0"));
  EXPECT_FALSE(none.Enabled("drovantis0"));

  Manager m(NewNftBackend(runner), runner);
  // These names would change the command they are put into: a quote ends the string in an nft
  // rule, a leading dash reads as an option, and a space starts another word. The last one has 16
  // characters, one more than Linux allows for an interface name.
  for (const std::string bad : {"", "x\" accept; flush ruleset", "-i", "eth0 accept", "sixteen-chars-xx"}) {
    auto st = m.Enable(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_THAT(st.error().Message(), ::testing::StartsWith("exit-node: недопустимое имя интерфейса")) << bad;
  }
  // The name is checked before anything else, so a refusal leaves even forwarding untouched.
  EXPECT_THAT(runner.Calls(), IsEmpty());
}

TEST(NatUplink, PhysIfaceSkipsTunnelsAndOddNames) {
  struct Case {
    std::string routes;
    std::string want;
  };
  // A line is passed over, not taken as the end of the search: after the tunnel or the name with a
  // quote in it, the next default route is used. "unreachable default" names no device.
  const std::vector<Case> cases = {
      {kRoutes, "eth0"},
      {"", ""},
      {"default dev drovantis4 scope link\n", ""},
      {"default via 1.1.1.1 dev bad\"name proto dhcp\ndefault via 2.2.2.2 dev wan0\n", "wan0"},
      {"unreachable default\ndefault via 10.0.0.1 dev ens3\n", "ens3"},
  };
  for (const auto& c : cases) {
    base::FakeRunner runner;
    runner.On("ip route show default", {0, c.routes, ""});
    EXPECT_EQ(PhysIface(runner), c.want) << c.routes;
  }

  // Without a usable default route the rules name the fallback uplink.
  base::FakeRunner runner;
  Manager m(NewNftBackend(runner), runner);
  ASSERT_TRUE(m.Enable("drovantis0"));
  // PhysIface itself returns an empty string in this situation, as the second case above shows;
  // the fallback name appears only in the rules that Enable writes.
  EXPECT_THAT(runner.Calls(), ::testing::Contains("nft -e add rule ip nat POSTROUTING oifname \"ens18\" masquerade"));
}

}  // namespace
}  // namespace drovantis::nat
