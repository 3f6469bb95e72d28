// The mapping of a hub answer onto the desired tunnel, case by case.
#include <gtest/gtest.h>

#include "internal/agent/sync/sync.h"

namespace drovantis::agent {
namespace {

// Makes a new random pair on each call, so a test must hold on to the pair it passes in and
// compare against that. The check is an EXPECT because the ASSERT forms return without a value and
// would not compile in a function that returns a keypair.
dataplane::WGKeypair Keys() {
  auto k = dataplane::GenerateWGKeypair();
  EXPECT_TRUE(k);
  return *k;
}

// Each row goes through peerFromHub: the allowed text is split at commas, empty pieces are dropped
// and spaces stay part of their piece. The keepalive is narrowed to 16 bits, so 65536 + 25 = 65561
// comes out as 25 and -1 as 65535.
TEST(SyncMapping, PeerFields) {
  struct Case {
    const char* name;
    std::string allowed;
    int32_t keepalive;
    std::vector<std::string> wantAllowed;
    uint16_t wantKeepalive;
  };
  // In the first row the doubled comma makes three pieces, the middle one empty, and two remain.
  // In the second the piece after the comma keeps its leading space, and the trailing comma adds
  // nothing.
  const Case cases[] = {
      {"two subnets, doubled comma", "10.77.0.0/24,,10.88.0.1/32", 25, {"10.77.0.0/24", "10.88.0.1/32"}, 25},
      {"pieces are not trimmed", "10.77.0.0/24, 10.1.0.0/16,", 0, {"10.77.0.0/24", " 10.1.0.0/16"}, 0},
      {"empty text gives none", "", 0, {}, 0},
      {"only commas give none", ",,,", 0, {}, 0},
      {"keepalive keeps its low 16 bits", "10.77.0.2/32", 65536 + 25, {"10.77.0.2/32"}, 25},
      {"a negative keepalive wraps", "10.77.0.2/32", -1, {"10.77.0.2/32"}, 65535},
  };
  for (const auto& c : cases) {
    v1::PeerSpec in;
    in.set_name("hub-1");
    in.set_pubkey("cHVi");
    // Set to a non-empty text on purpose: were it left unset, the check that Preshared is empty
    // would pass even if the mapping copied the field.
    in.set_psk("ignored");
    in.set_allowed_ips(c.allowed);
    in.set_endpoint("192.0.2.1:51820");
    in.set_keepalive(c.keepalive);
    // The first candidate repeats the endpoint itself. The expected list holds both in the order
    // sent, so the mapping neither removes that duplicate nor sorts.
    in.add_endpoint_candidates("192.0.2.1:51820");
    in.add_endpoint_candidates("198.51.100.1:51820");
    in.set_direct(true);
    in.set_trust_src(true);
    dataplane::PeerSpec out = peerFromHub(in);
    EXPECT_EQ(out.AllowedIPs, c.wantAllowed) << c.name;
    EXPECT_EQ(out.Keepalive, c.wantKeepalive) << c.name;
    EXPECT_EQ(out.Name, "hub-1");
    EXPECT_EQ(out.PublicKey, "cHVi");
    EXPECT_TRUE(out.Preshared.empty()) << "psk is not read";
    EXPECT_EQ(out.Endpoint, "192.0.2.1:51820");
    EXPECT_EQ(out.EndpointCandidates, (std::vector<std::string>{"192.0.2.1:51820", "198.51.100.1:51820"}));
    EXPECT_TRUE(out.Direct);
    EXPECT_TRUE(out.TrustSrc);
    EXPECT_FALSE(out.Remove);
  }
}

TEST(SyncMapping, InterfaceFields) {
  // The null Hpk sits beside the numbers to show that it does not get the whole text rejected: the
  // row using it still expects Jc 4.
  const std::string obfs = R"({"Jc":4,"Jmin":8,"Jmax":80,"S1":15,"S2":16,"H1":11,"H2":12,"H3":13,"H4":14,"Hpk":null})";
  struct Case {
    const char* name;
    int mode;
    uint32_t listenPort;
    std::string obfuscation;
    std::string wantMode;
    uint16_t wantPort;
    uint32_t wantJc;
  };
  // The mode is held as an int so that a number outside the enum, 7, can be a row; it must come
  // out as the text "7". The last port row is 65541, whose low 16 bits are 5. Narrowing happens
  // here without an error; refusing a port that large is the job of checkHubValues.
  const Case cases[] = {
      {"plain", v1::PLAIN, 51820, "", "PLAIN", 51820, 0},
      {"obfuscated with parameters", v1::OBFUSCATED, 20001, obfs, "OBFUSCATED", 20001, 4},
      {"an unknown mode as its number", 7, 0, "", "7", 0, 0},
      {"a text that does not parse is dropped", v1::OBFUSCATED, 1, "{not json", "OBFUSCATED", 1, 0},
      {"listen port keeps its low 16 bits", v1::PLAIN, 65536 + 5, "", "PLAIN", 5, 0},
  };
  auto kp = Keys();
  for (const auto& c : cases) {
    v1::FetchResponse r;
    r.set_iface("drovantis9");
    r.set_mode(static_cast<v1::ClientMode>(c.mode));
    r.set_listen_port(c.listenPort);
    r.set_address("10.77.0.5");
    r.set_obfuscation(c.obfuscation);
    r.add_host_routes("203.0.113.7");
    r.add_filtered_networks("198.51.100.0/24");
    auto* a = r.mutable_delta()->add_add();
    a->set_name("hub");
    a->set_allowed_ips("10.77.0.0/24");
    auto* b = r.mutable_delta()->add_add();
    b->set_name("peer-2");
    b->set_allowed_ips("10.77.0.2/32");
    // A removal beside two additions: the spec must still hold exactly the two added peers, in the
    // order they were added.
    r.mutable_delta()->add_remove("never read");

    dataplane::InterfaceSpec s = desiredSpec(r, "drovantis2", kp);
    EXPECT_EQ(s.Name, "drovantis2") << c.name << ": the profile's own interface, never the hub's";
    EXPECT_EQ(s.Mode, c.wantMode) << c.name;
    EXPECT_EQ(s.ListenPort, c.wantPort) << c.name;
    EXPECT_EQ(s.Obfusc.Jc, c.wantJc) << c.name;
    EXPECT_EQ(s.PrivateKey, std::vector<uint8_t>(kp.Priv.begin(), kp.Priv.end()));
    EXPECT_EQ(s.Address, "10.77.0.5");
    EXPECT_EQ(s.HostRoutes, std::vector<std::string>{"203.0.113.7"});
    EXPECT_EQ(s.FilteredNetworks, std::vector<std::string>{"198.51.100.0/24"});
    // Fatal, unlike the checks around it, because the next lines index the first two peers.
    ASSERT_EQ(s.Peers.size(), 2u) << c.name;
    EXPECT_EQ(s.Peers[0].Name, "hub");
    EXPECT_EQ(s.Peers[1].Name, "peer-2");
    // The mapping leaves these three at their zero values. The two timeouts are filled in later in
    // the pass, where the applied spec is expected to carry 30 and 5.
    EXPECT_FALSE(s.Server);
    EXPECT_EQ(s.FallbackS, 0);
    EXPECT_EQ(s.RxStaleS, 0);
  }
}

// Runs checkHubValues alone, on answers that set just the port, address and subnet. Zero and empty
// text count as not sent and are accepted; a value that is present must be well formed.
TEST(SyncMapping, HubValuesThatReachToolsAreChecked) {
  struct Case {
    const char* name;
    uint32_t port;
    std::string address, subnet;
    bool ok;
  };
  // The prefix is optional on an address and required on a subnet. An IPv4 prefix ends at 32,
  // which rules out /33 on the address, while a subnet is refused at /32 already, since that names
  // a single host.
  const Case cases[] = {
      {"all well formed", 51820, "10.77.0.5", "10.77.0.0/24", true},
      {"an address with its prefix", 0, "10.77.0.5/24", "", true},
      {"nothing sent", 0, "", "", true},
      {"a port above 65535", 70000, "10.77.0.5", "10.77.0.0/24", false},
      {"an address that is an option", 0, "-10.77.0.5", "", false},
      {"an address with a word", 0, "10.77.0.5 dev lo", "", false},
      {"an address with a bad prefix", 0, "10.77.0.5/33", "", false},
      {"a subnet that is no subnet", 0, "10.77.0.5", "10.77.0.0", false},
      {"a subnet with a host prefix", 0, "10.77.0.5", "10.77.0.0/32", false},
  };
  for (const auto& c : cases) {
    v1::FetchResponse r;
    r.set_listen_port(c.port);
    r.set_address(c.address);
    r.set_wg_subnet(c.subnet);
    EXPECT_EQ(static_cast<bool>(checkHubValues(r)), c.ok) << c.name;
  }
}

// The hard mark is carried by a wrapper that adds no text of its own, so the message reads the
// same before and after. isHardSyncErr looks through the chain of causes, which is why an outer
// Wrapf does not hide the mark, and the original error stays unmarked.
TEST(SyncErrors, HardSyncErrKeepsTheCauseText) {
  base::Error cause = base::Errorf("fetch: rpc error");
  base::Error hard = hardSyncErr(cause);
  EXPECT_EQ(hard.Message(), "fetch: rpc error");
  EXPECT_TRUE(isHardSyncErr(hard));
  ASSERT_NE(hard.Cause(), nullptr);
  EXPECT_EQ(hard.Cause()->Message(), "fetch: rpc error");
  EXPECT_FALSE(isHardSyncErr(cause));
  EXPECT_TRUE(isHardSyncErr(base::Wrapf(hard, "outer: "))) << "still found behind a wrapper";
}

// The budget is the time left until the deadline, and a context without one has enough for an
// hour. The margins allow for a slow machine: 3 s may lose up to 1.5 s before the check turns, and
// 1 s can only shrink further below 1500 ms.
TEST(SyncErrors, BudgetOfAContext) {
  using namespace std::chrono_literals;
  EXPECT_TRUE(ctxHasBudget(base::Context::Background(), 1h)) << "no deadline";
  auto [longer, c1] = base::Context::WithTimeout(base::Context::Background(), 3s);
  EXPECT_TRUE(ctxHasBudget(longer, 1500ms));
  auto [shorter, c2] = base::Context::WithTimeout(base::Context::Background(), 1s);
  EXPECT_FALSE(ctxHasBudget(shorter, 1500ms));
  c1();
  c2();
}

}  // namespace
}  // namespace drovantis::agent
