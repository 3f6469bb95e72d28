// The exit policy against a real kernel and nft, inside namespaces of the
// test's own: a TUN named drovantis0 and a veth uplink to an "upstream".
#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/base/command.h"
#include "internal/base/gofmt.h"
#include "internal/dataplane/host/routes.h"
#include "tests/support/netns/netns.h"

namespace drovantis::dataplane {
namespace {

using testsupport::NetNs;
using testsupport::RunIn;
using testsupport::RunInNs;
using testsupport::VethPair;

// A failing command is recorded without ending the test, and whatever it printed is still
// returned, so use RunIn directly where a failure is expected.
std::string Out(const NetNs& ns, std::vector<std::string> argv) {
  auto r = RunIn(ns, argv);
  EXPECT_EQ(r.exit_code, 0) << base::JoinV(argv) << ": " << r.err;
  return r.out;
}

// The search goes on one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

InterfaceSpec Spec(std::vector<std::string> allowed) {
  InterfaceSpec spec;
  spec.Name = "drovantis0";
  spec.Address = "10.7.0.5/24";
  PeerSpec hub;
  hub.AllowedIPs = std::move(allowed);
  spec.Peers = {hub};
  spec.HostRoutes = {"198.51.100.7"};
  spec.FilteredNetworks = {"192.0.2.0/24"};
  return spec;
}

// CountingRunner runs the tools for real and notes each call.
struct CountingRunner : base::Runner {
  using base::Runner::Run;
  base::Result<base::CommandResult> Run(const base::CommandSpec& spec) override {
    // Keeps just the tool's name, so /usr/sbin/ip is noted as "ip". For a path without a slash
    // rfind gives npos, and adding 1 wraps to 0, which keeps the whole path.
    std::string line = spec.path.substr(spec.path.rfind('/') + 1);
    for (const auto& a : spec.args) line += " " + a;
    {
      // The lock covers the note alone and is released before the tool runs, so calls from several
      // threads do not wait for each other's commands.
      std::lock_guard lk(mu);
      calls.push_back(line);
    }
    return real.Run(spec);
  }
  std::mutex mu;
  std::vector<std::string> calls;  // mu, read once the runs are over
  base::ExecRunner real;
};

class RoutesNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is not run, so the pointers below are never
    // used while still null.
    if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root (network namespaces)";
    host_ = std::make_unique<NetNs>("spoke");
    up_ = std::make_unique<NetNs>("up");
    link_ = std::make_unique<VethPair>(*host_, "10.55.0.2/24", *up_, "10.55.0.1/24");
    Out(*host_, {"ip", "route", "add", "default", "via", "10.55.0.1"});
    Out(*host_, {"ip", "tuntap", "add", "dev", "drovantis0", "mode", "tun"});
    rules_before_ = Out(*host_, {"ip", "rule", "show"});
  }

  // Runs one pass inside the spoke's namespace. The returned state has to be handed to the next
  // call, since a pass works out what changed by comparing with it.
  SpokeRoutesState Apply(const SpokeRoutesState& st, const InterfaceSpec& spec) {
    SpokeRoutesState out;
    EXPECT_TRUE(RunInNs(*host_, [&] { out = ApplySpokeRoutes(st, spec, "drovantis0"); }));
    return out;
  }

  // Asks the kernel which way it would send a packet to 203.0.113.10. That address lies in none of
  // the test's networks, so a default route decides.
  std::string RouteGet(std::vector<std::string> extra) {
    std::vector<std::string> argv = {"ip", "route", "get", "203.0.113.10"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return Out(*host_, argv);
  }

  // Members are destroyed in reverse order, so the veth pair goes before the two namespaces it
  // joins.
  std::unique_ptr<NetNs> host_, up_;
  std::unique_ptr<VethPair> link_;
  std::string rules_before_;
};

// One state runs through all the steps, and each step starts from the host as the last one left
// it, so they cannot be reordered.
TEST_F(RoutesNetns, ExitOnTwiceThenOffThenTeardown) {
  auto st = Apply({}, Spec({"10.7.0.0/24", "0.0.0.0/0"}));
  ASSERT_EQ(st.Subnet, "0.0.0.0/0");
  const std::string uplink = link_->NameA();
  EXPECT_EQ(st.HostKey, uplink + "|10.55.0.1");

  std::string rules = Out(*host_, {"ip", "rule", "show"});
  EXPECT_EQ(Count(rules, "from all fwmark 0x666 lookup main"), 1u) << rules;
  EXPECT_EQ(Count(rules, "from all lookup 100"), 1u) << rules;
  std::string table = Out(*host_, {"ip", "-4", "route", "show", "table", "100"});
  EXPECT_NE(table.find("default dev drovantis0"), std::string::npos) << table;
  // iproute2 prints protocol 99 by a name of its own, so list by number.
  std::string own = Out(*host_, {"ip", "-4", "route", "show", "table", "100", "proto", "99"});
  EXPECT_NE(own.find("198.51.100.7 via 10.55.0.1 dev " + uplink), std::string::npos) << own;
  EXPECT_NE(own.find("192.0.2.0/24 via 10.55.0.1 dev " + uplink), std::string::npos) << own;
  EXPECT_EQ(own.find("10.55.0.0/24"), std::string::npos) << "copied subnet routes carry no protocol mark";
  EXPECT_NE(table.find("10.55.0.0/24 dev " + uplink), std::string::npos) << table;
  std::string chain = Out(*host_, {"nft", "list", "chain", "ip", "mangle", "PREROUTE"});
  EXPECT_EQ(Count(chain, "meta mark set"), 1u) << chain;
  EXPECT_NE(Out(*host_, {"ip", "addr", "show", "drovantis0"}).find("inet 10.7.0.5/32"), std::string::npos);

  // New connections go into the tunnel, marked (established) ones stay on the uplink.
  EXPECT_NE(RouteGet({}).find("dev drovantis0"), std::string::npos);
  // With the mark the fwmark rule sends the lookup to the main table and its uplink default.
  // Without it that rule does not apply, and the lookup goes on to table 100.
  EXPECT_NE(RouteGet({"mark", "0x666"}).find("via 10.55.0.1 dev " + uplink), std::string::npos);

  // A second pass adds nothing, and with the host as wanted it runs no
  // tool at all.
  auto counting = std::make_shared<CountingRunner>();
  base::SetDefaultRunner(counting);
  st = Apply(st, Spec({"10.7.0.0/24", "0.0.0.0/0"}));
  // The counting runner is in place for this one pass only; it is taken out before the checks look
  // at the host.
  base::SetDefaultRunner(nullptr);
  EXPECT_EQ(counting->calls, std::vector<std::string>{});
  EXPECT_EQ(Out(*host_, {"ip", "rule", "show"}), rules);
  EXPECT_EQ(Count(Out(*host_, {"nft", "list", "chain", "ip", "mangle", "PREROUTE"}), "meta mark set"), 1u);
  EXPECT_EQ(Out(*host_, {"ip", "-4", "route", "show", "table", "100"}), table);

  // A host route the hub dropped leaves the exit table.
  InterfaceSpec fewer = Spec({"10.7.0.0/24", "0.0.0.0/0"});
  // The allowed networks stay the same, so the shorter list is the only difference this pass has
  // to act on.
  fewer.HostRoutes.clear();
  st = Apply(st, fewer);
  EXPECT_EQ(Out(*host_, {"ip", "-4", "route", "show", "table", "100"}).find("198.51.100.7"), std::string::npos);

  // Full tunnel off: the tunnel default leaves table 100, the policy stays.
  st = Apply(st, Spec({"10.7.0.0/24"}));
  EXPECT_EQ(st.Subnet, "10.7.0.0/24");
  // Idle in a cluster subnet: no tool; a route taken away is put back.
  base::SetDefaultRunner(counting);
  counting->calls.clear();
  st = Apply(st, Spec({"10.7.0.0/24"}));
  EXPECT_EQ(counting->calls, std::vector<std::string>{});
  // The route is removed behind the agent's back while st still says it is in place, so only a
  // look at the host itself can reveal the gap.
  Out(*host_, {"ip", "route", "del", "10.7.0.0/24", "dev", "drovantis0"});
  st = Apply(st, Spec({"10.7.0.0/24"}));
  base::SetDefaultRunner(nullptr);
  EXPECT_EQ(counting->calls, std::vector<std::string>{"ip route replace 10.7.0.0/24 dev drovantis0"});
  EXPECT_EQ(Out(*host_, {"ip", "-4", "route", "show", "table", "100"}).find("default"), std::string::npos);
  EXPECT_EQ(Out(*host_, {"ip", "rule", "show"}), rules);
  EXPECT_NE(Out(*host_, {"ip", "route", "show"}).find("10.7.0.0/24 dev drovantis0"), std::string::npos);

  // Teardown leaves the namespace as it was.
  ASSERT_TRUE(RunInNs(*host_, [] {
    // The two calls divide the work: the first is given the tunnel's name, the second takes down
    // the exit policy. The checks below need both.
    routeOps().TeardownSpokeNet("drovantis0");
    routeOps().TeardownExitPolicy();
  }));
  EXPECT_EQ(Out(*host_, {"ip", "rule", "show"}), rules_before_);
  EXPECT_EQ(Out(*host_, {"ip", "-4", "route", "show", "table", "100"}), "");
  // The whole mangle table must be gone, not just its rule, so listing it has to fail; hence RunIn
  // instead of Out.
  EXPECT_EQ(RunIn(*host_, {"nft", "list", "table", "ip", "mangle"}).exit_code, 1);
  EXPECT_EQ(Out(*host_, {"ip", "route", "show", "dev", "drovantis0"}), "");
}

TEST_F(RoutesNetns, UplinkChangeMovesHostRoutes) {
  NetNs up2("up2");
  // A second uplink beside the fixture's own. Being a local, it is destroyed before up2 and before
  // the spoke's namespace.
  VethPair link2(*host_, "10.66.0.2/24", up2, "10.66.0.1/24");
  auto st = Apply({}, Spec({"0.0.0.0/0"}));
  ASSERT_EQ(st.HostKey, link_->NameA() + "|10.55.0.1");
  Out(*host_, {"ip", "route", "replace", "default", "via", "10.66.0.1"});
  // The state passed in still names the old uplink and gateway. The changed key tells the pass
  // that its routes must move, even though the spec is the same.
  auto moved = Apply(st, Spec({"0.0.0.0/0"}));
  EXPECT_EQ(moved.HostKey, link2.NameA() + "|10.66.0.1");
  std::string table = Out(*host_, {"ip", "-4", "route", "show", "table", "100"});
  std::string own = Out(*host_, {"ip", "-4", "route", "show", "table", "100", "proto", "99"});
  EXPECT_NE(own.find("198.51.100.7 via 10.66.0.1 dev " + link2.NameA()), std::string::npos) << own;
  // The copy of the uplink's subnet has to follow as well, or the new gateway's network would have
  // no direct route in table 100.
  EXPECT_NE(table.find("10.66.0.0/24 dev " + link2.NameA()), std::string::npos) << table;
  ASSERT_TRUE(RunInNs(*host_, [] { routeOps().TeardownExitPolicy(); }));
}

}  // namespace
}  // namespace drovantis::dataplane
