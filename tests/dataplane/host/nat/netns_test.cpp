// Exit NAT for real, in three namespaces: a client whose link in the exit
// namespace is the tunnel interface drovantis0, the exit with its uplink,
// and an "internet" that has no route back to the client's network.
#include "tests/support/netns/netns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/base/files.h"
#include "internal/base/gofmt.h"
#include "internal/dataplane/host/nat/nat.h"

namespace drovantis::nat {
namespace {

using ::testing::HasSubstr;
using testsupport::Ip;
using testsupport::NetNs;
using testsupport::RunIn;
using testsupport::RunInNs;

// The tag goes into all three names, giving for example natc-nft, nate-nft and nati-nft, so the
// two back-end cases ask for different namespaces.
struct Topology {
  explicit Topology(const std::string& tag) : client("natc-" + tag), exit("nate-" + tag), internet("nati-" + tag) {}

  bool Build() {
    const auto& e = exit.Name();
    return Ip({"-n", e, "link", "add", "drovantis0", "type", "veth", "peer", "name", "c0", "netns", client.Name()}) &&
           Ip({"-n", e, "link", "add", "up0", "type", "veth", "peer", "name", "inet0", "netns", internet.Name()}) &&
           Ip({"-n", e, "addr", "add", "10.71.0.1/24", "dev", "drovantis0"}) &&
           Ip({"-n", e, "addr", "add", "10.72.0.1/24", "dev", "up0"}) &&
           Ip({"-n", e, "link", "set", "drovantis0", "up"}) && Ip({"-n", e, "link", "set", "up0", "up"}) &&
           Ip({"-n", e, "route", "add", "default", "via", "10.72.0.2", "dev", "up0"}) &&
           Ip({"-n", client.Name(), "addr", "add", "10.71.0.2/24", "dev", "c0"}) &&
           Ip({"-n", client.Name(), "link", "set", "c0", "up"}) &&
           Ip({"-n", client.Name(), "route", "add", "default", "via", "10.71.0.1"}) &&
           Ip({"-n", internet.Name(), "addr", "add", "10.72.0.2/24", "dev", "inet0"}) &&
           Ip({"-n", internet.Name(), "link", "set", "inet0", "up"});
  }

  // Up to three tries of one second each, so that a single lost packet right after the links come
  // up does not fail the test.
  bool ClientPings() const {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (RunIn(client, {"ping", "-n", "-q", "-c", "1", "-W", "1", "10.72.0.2"}).exit_code == 0) return true;
    }
    return false;
  }
  bool ClientPingFails() const {
    return RunIn(client, {"ping", "-n", "-q", "-c", "1", "-W", "1", "10.72.0.2"}).exit_code != 0;
  }

  std::string Ruleset() const { return RunIn(exit, {"nft", "list", "ruleset"}).out; }
  // sysctl ends its output with a newline, which must go before the comparison with "0" or "1".
  std::string Forwarding() const {
    return std::string(base::TrimSpace(RunIn(exit, {"sysctl", "-n", "net.ipv4.ip_forward"}).out));
  }

  NetNs client, exit, internet;
};

TEST(NatNetns, ClientReachesTheInternetOnlyWhileEnabled) {
  RequireRoot();
  // ip_forward exists once per network namespace. The host's value is kept here to show at the end
  // that Enable and Disable left it alone.
  auto hostForward = base::ReadFile("/proc/sys/net/ipv4/ip_forward");

  struct Case {
    std::string backend;
    // The host's own FORWARD chain with a DROP policy, made the way the
    // back-end's tool would find it.
    std::vector<std::vector<std::string>> preset;
  };
  const std::vector<Case> cases = {
      {"nft",
       {{"nft", "add table ip filter"},
        {"nft", "add chain ip filter FORWARD { type filter hook forward priority filter; policy drop; }"},
        {"nft", "add table ip nat"},
        {"nft", "add chain ip nat POSTROUTING { type nat hook postrouting priority srcnat; policy accept; }"}}},
      {"iptables",
       {{"iptables", "-P", "FORWARD", "DROP"},
        {"nft", "add table ip nat"},
        {"nft", "add chain ip nat POSTROUTING { type nat hook postrouting priority srcnat; policy accept; }"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backend);
    Topology t(c.backend);
    ASSERT_TRUE(t.Build());
    for (const auto& cmd : c.preset) {
      auto res = RunIn(t.exit, cmd);
      ASSERT_EQ(res.exit_code, 0) << res.err;
    }
    // Taken after the preset and before any manager exists, so this text is what Disable has to
    // restore, the host's own chains included.
    const std::string firstRules = t.Ruleset();
    ASSERT_EQ(t.Forwarding(), "0");
    EXPECT_TRUE(t.ClientPingFails());

    // Declared outside the callback because the same object must later answer Enabled and carry
    // out Disable.
    std::unique_ptr<Manager> m;
    ASSERT_TRUE(RunInNs(t.exit, [&] {
      auto& r = base::DefaultRunner();
      m = std::make_unique<Manager>(c.backend == "nft" ? NewNftBackend(r) : NewIptablesBackend(r), r);
      auto st = m->Enable("drovantis0");
      EXPECT_TRUE(st) << st.error().Message();
    }));
    EXPECT_TRUE(m->Enabled("drovantis0"));
    EXPECT_EQ(t.Forwarding(), "1");
    EXPECT_TRUE(t.ClientPings());
    auto rules = t.Ruleset();
    // Enable was told only the tunnel's name, so the manager has to find up0 as the uplink itself.
    EXPECT_THAT(rules, HasSubstr("oifname \"up0\" masquerade"));
    EXPECT_THAT(rules, HasSubstr("policy drop"));

    // The host's DROP policy still keeps the internet from starting
    // connections into the client network.
    ASSERT_TRUE(Ip({"-n", t.internet.Name(), "route", "add", "10.71.0.0/24", "via", "10.72.0.1"}));
    // Without the route just added, this ping would fail for want of a path and say nothing about
    // the DROP policy.
    EXPECT_NE(RunIn(t.internet, {"ping", "-n", "-q", "-c", "1", "-W", "1", "10.71.0.2"}).exit_code, 0);
    ASSERT_TRUE(Ip({"-n", t.internet.Name(), "route", "del", "10.71.0.0/24"}));

    // A second Enable and an Enable of a new run (rules already there)
    // add nothing.
    ASSERT_TRUE(RunInNs(t.exit, [&] { EXPECT_TRUE(m->Enable("drovantis0")); }));
    // Comparing the whole text also catches a duplicate rule, which HasSubstr would let through.
    EXPECT_EQ(t.Ruleset(), rules);
    std::unique_ptr<Manager> again;
    ASSERT_TRUE(RunInNs(t.exit, [&] {
      auto& r = base::DefaultRunner();
      again = std::make_unique<Manager>(c.backend == "nft" ? NewNftBackend(r) : NewIptablesBackend(r), r);
      EXPECT_TRUE(again->Enable("drovantis0"));
    }));
    EXPECT_EQ(t.Ruleset(), rules);

    // Only the first manager is told to stop, although the second one has enabled the same
    // interface; rules and forwarding must still return to their first values.
    ASSERT_TRUE(RunInNs(t.exit, [&] { EXPECT_TRUE(m->Disable("drovantis0")); }));
    EXPECT_FALSE(m->Enabled("drovantis0"));
    EXPECT_TRUE(t.ClientPingFails());
    EXPECT_EQ(t.Ruleset(), firstRules);
    EXPECT_EQ(t.Forwarding(), "0");
  }
  EXPECT_EQ(base::ReadFile("/proc/sys/net/ipv4/ip_forward").value_or("?"), hostForward.value_or("?"));
}

TEST(NatNetns, DetectPrefersIptables) {
  RequireRoot();
  // A preference only shows when there is a choice, so the test needs both tools.
  if (!NatToolAvailable("iptables") || !NatToolAvailable("nft")) GTEST_SKIP() << "needs iptables and nft";
  EXPECT_EQ(Detect()->BackendName(), "iptables");
}

}  // namespace
}  // namespace drovantis::nat
