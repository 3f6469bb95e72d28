/*
 * Feeds hand-built inputs to the functions that turn agent state into diagnostic JSON and compares
 * the result key by key. No agent runs: the supervision view takes its clock from the input, so
 * ages come out exactly, and the tables state the expected numbers. The probe test does real
 * network work, on loopback UDP. Most checks compare whole JSON objects, so an added key fails a
 * test just as a missing one does.
 */
#include "internal/agent/local/diag_views.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace drovantis::agent {
namespace {

using base::Json;

constexpr int64_t kSec = 1'000'000'000;
// In nanoseconds, while the views print whole seconds: kNow prints as 1'800'000'000, and a reply 1
// s and 123 ns earlier is cut down to 1'799'999'998.
constexpr int64_t kNow = 1'800'000'000 * kSec;

// lastOk also decides BFDActive, so 0 yields a monitor that knows the peer but has had no reply.
// The other fields hold distinct values, which makes a swapped key visible in the comparison.
monitor::State MonState(int64_t lastOk, std::string source) {
  monitor::State s;
  s.ProbeFails = 2;
  s.LastProbeOK = 1700;
  s.ProbeDeadUntil = 1800;
  s.BFDRttNs = 900;
  s.BFDLastOK = lastOk;
  s.BFDLoss = 1;
  s.BFDActive = lastOk > 0;
  s.Source = std::move(source);
  return s;
}

// ASSERT cannot be used in a function that returns a value, so an empty list yields a null Json.
// The caller's comparison then fails instead of indexing into nothing.
Json HubElement(const SupervisionInputs& in) {
  Json v = supervisionView("c", in);
  EXPECT_EQ(v["peers"].size(), 1u) << v.dump();
  return v["peers"].empty() ? Json() : v["peers"][0];
}

TEST(SupervisionView, HubBFDComesFromTheMonitorThenTheBackEnd) {
  struct Case {
    const char* what;
    std::optional<monitor::State> mon;
    std::optional<dataplane::BFDPeerStats> stats;
    // Both values 0 means untuned. With 500 and 3 a reply counts as live for 1500 ms: one 1 s and
    // 123 ns old is active, one 2 s old is not. Untuned, the limit is 3000 ms and the same 2 s is
    // active.
    int64_t intervalMS, loss;
    Json want;  // the keys beyond pub, name, hub and direct
  } cases[] = {
      {"monitor answers", MonState(1799, "bfd"), dataplane::BFDPeerStats{5, kNow, 9, 1}, 500, 3,
       Json{{"bfd_rtt_ns", 900}, {"bfd_last_ok", 1799}, {"bfd_loss", 1}, {"bfd_active", true}, {"source", "bfd"}}},
      {"monitor without a reply: the back-end, fresh", MonState(0, "hs"),
       dataplane::BFDPeerStats{5, kNow - 1 * kSec - 123, 2, 1}, 500, 3,
       Json{{"bfd_rtt_ns", 5}, {"bfd_last_ok", 1'799'999'998}, {"bfd_loss", 2}, {"bfd_active", true}, {"source", "bfd"}}},
      {"older than interval x loss", std::nullopt, dataplane::BFDPeerStats{5, kNow - 2 * kSec, 2, 1}, 500, 3,
       Json{{"bfd_rtt_ns", 5}, {"bfd_last_ok", 1'799'999'998}, {"bfd_loss", 2}, {"bfd_active", false}}},
      {"unset tuning is 1000 ms x 3", std::nullopt, dataplane::BFDPeerStats{5, kNow - 2 * kSec, 0, 1}, 0, 0,
       Json{{"bfd_rtt_ns", 5}, {"bfd_last_ok", 1'799'999'998}, {"bfd_loss", 0}, {"bfd_active", true}, {"source", "bfd"}}},
      {"never answered", std::nullopt, dataplane::BFDPeerStats{0, 0, 3, 0}, 500, 3,
       Json{{"bfd_rtt_ns", 0}, {"bfd_last_ok", 0}, {"bfd_loss", 3}, {"bfd_active", false}}},
      {"no BFD data at all", std::nullopt, std::nullopt, 500, 3, Json::object()},
  };
  for (const auto& c : cases) {
    SupervisionInputs in;
    in.hubs = {{"HK", "hub-a"}};
    // Unset optionals leave the input at its default, so "no BFD data" means no entry for the hub,
    // not an entry full of zeros.
    if (c.mon) in.monitor["HK"] = *c.mon;
    if (c.stats) in.bfd = dataplane::BFDStatsByPeer{{"HK", *c.stats}};
    in.bfdIntervalMS = c.intervalMS;
    in.bfdLoss = c.loss;
    in.nowNs = kNow;
    Json want{{"pub", "HK"}, {"name", "hub-a"}, {"hub", true}, {"direct", false}};
    // The case adds its keys to the four fixed ones. An inactive peer must carry no "source" key,
    // and a peer without data none of the BFD keys.
    want.update(c.want);
    EXPECT_EQ(HubElement(in), want) << c.what;
  }
}

TEST(SupervisionView, DirectPeersTakeProbeAndBFDStateFromTheMonitor) {
  directSupPeer d;
  d.pub = "DK";
  d.wgAddr = "10.1.0.5";
  d.idx = 1;
  d.direct = false;
  d.retryAt = 1900;
  d.probing = true;
  d.probeUntil = 1950;
  d.prevRx = 77;  // never shown
  SupervisionInputs in;
  in.direct = {d};
  in.nowNs = kNow;

  // Without a monitor entry the three probe fields are still present as 0, the BFD keys are
  // absent, and an empty candidate list is null rather than [].
  Json bare = supervisionView("c", in)["peers"][0];
  EXPECT_EQ(bare, (Json{{"pub", "DK"},       {"wg_addr", "10.1.0.5"}, {"candidates", nullptr}, {"idx", 1},
                        {"direct", false},   {"retry_at", 1900},      {"prev_rx", 0},          {"prev_tx", 0},
                        {"probing", true},   {"probe_until", 1950},   {"probe_fails", 0},      {"last_probe_ok", 0},
                        {"probe_dead_until", 0}}));

  in.direct[0].cands = {"192.0.2.1:5000"};
  in.monitor["DK"] = MonState(1799, "probe");
  Json watched = supervisionView("c", in)["peers"][0];
  EXPECT_EQ(watched["candidates"], Json::array({"192.0.2.1:5000"}));
  EXPECT_EQ(watched["probe_fails"], 2);
  EXPECT_EQ(watched["last_probe_ok"], 1700);
  EXPECT_EQ(watched["probe_dead_until"], 1800);
  EXPECT_EQ(watched["bfd_last_ok"], 1799);
  EXPECT_EQ(watched["source"], "probe");
  // The 13 keys of the bare element plus the five the monitor brings: bfd_rtt_ns, bfd_last_ok,
  // bfd_loss, bfd_active and source.
  EXPECT_EQ(watched.size(), 18u) << watched.dump();

  // No peers must give an empty array, not null, so a reader can loop over it without a check.
  EXPECT_EQ(supervisionView("c", SupervisionInputs{}), (Json{{"cluster", "c"}, {"peers", Json::array()}}));
}

TEST(CountersView, RatesOnlyForSampledPeers) {
  dataplane::State st;
  st.Name = "drovantis0";
  st.PrivateKey = {1, 2, 3};
  st.Peers = {dataplane::PeerState{"A", "192.0.2.1:1", {"10.0.0.0/24"}, 1700, 10, 20},
              dataplane::PeerState{"B", "", {}, 0, 0, 0}};
  // Only A has a sample. B must then lack the four rate keys altogether, which keeps "not measured
  // yet" apart from a measured rate of 0.
  rate::Samples rates{{"A", rate::Sample{8000, 4000, 0, 0, 1e6, 0.4, 1700}}};
  Json v = countersView("c", "drovantis0", st, rates);
  EXPECT_EQ(v["cluster"], "c");
  EXPECT_EQ(v["iface"], "drovantis0");
  ASSERT_EQ(v["peers"].size(), 2u);
  EXPECT_EQ(v["peers"][0], (Json{{"pub", "A"},          {"endpoint", "192.0.2.1:1"}, {"allowed_ips", {"10.0.0.0/24"}},
                                 {"last_handshake", 1700}, {"rx", 10},                 {"tx", 20},
                                 {"rx_bps", 8000.0},       {"tx_bps", 4000.0},         {"capacity_bps", 1e6},
                                 {"util_pct", 0.4}}));
  EXPECT_EQ(v["peers"][1], (Json{{"pub", "B"}, {"endpoint", ""}, {"allowed_ips", nullptr}, {"last_handshake", 0},
                                 {"rx", 0}, {"tx", 0}}));
  EXPECT_EQ(countersView("c", "i", dataplane::State{}, {})["peers"], Json::array());
}

// The hub's endpoint is that of the first peer that is not direct, has an endpoint and lists
// exactly the subnet among its allowed IPs.
TEST(ProfileMapParts, HubEndpointActiveAndClusterValues) {
  dataplane::InterfaceSpec spec;
  auto peer = [](std::string ep, std::vector<std::string> allowed, bool direct) {
    dataplane::PeerSpec p;
    p.Endpoint = std::move(ep);
    p.AllowedIPs = std::move(allowed);
    p.Direct = direct;
    return p;
  };
  spec.Peers = {peer("192.0.2.9:1", {"10.0.0.0/24"}, true),  // direct: never the hub
                peer("", {"10.0.0.0/24"}, false),            // no endpoint
                peer("192.0.2.2:1", {"10.0.0.0/16"}, false),  // not exactly the subnet
                peer("192.0.2.3:1", {"10.0.0.9/32", "10.0.0.0/24"}, false),
                peer("192.0.2.4:1", {"10.0.0.0/24"}, false)};
  // The first three peers each fail one condition. The fourth and fifth both qualify, so the
  // answer also pins down that list order decides. The fourth shows that the subnet need not come
  // first in its list.
  EXPECT_EQ(hubEndpointActive(spec, "10.0.0.0/24"), "192.0.2.3:1");
  EXPECT_EQ(hubEndpointActive(spec, "10.9.0.0/24"), "");
  EXPECT_EQ(hubEndpointActive(std::nullopt, "10.0.0.0/24"), "");

  // An absent map stays null in the view and does not turn into an empty object.
  EXPECT_TRUE(clusterConfigValues(std::nullopt).is_null());
  // The values are the hub's free text: masked by key, and as text.
  Json values = clusterConfigValues(
      std::map<std::string, std::string>{{"DROVANTIS_P2P_PROBE_S", "7"},
                                         {"DROVANTIS_JOIN_TOKEN", "t0k"},
                                         {"DROVANTIS_WG_PRIVATE_KEY", "k"},
                                         {"DROVANTIS_PSK", "p"},
                                         {"DROVANTIS_PRESHARED", "p"},
                                         {"DROVANTIS_PAT_DEFAULT", "pat1"},
                                         {"DROVANTIS_INVITE", "inv1"},
                                         {"DROVANTIS_HUB_API_KEY", "api1"},
                                         {"DROVANTIS_WELCOME", "join with drovantisd:peer:v1:dmlldw"},
                                         {"DROVANTIS_NOTE", "hub apiKey: api2"},
                                         {"DROVANTIS_CHAIN_PATH", "h1,h2"}});
  // Secret-looking keys lose their whole value. WELCOME and NOTE have harmless keys, so only the
  // secret part of the text goes; in NOTE the ": " before it also becomes "=". The probe interval
  // and the chain path must pass unchanged.
  EXPECT_EQ(values, (Json{{"DROVANTIS_P2P_PROBE_S", "7"},
                          {"DROVANTIS_JOIN_TOKEN", "[REDACTED]"},
                          {"DROVANTIS_WG_PRIVATE_KEY", "[REDACTED]"},
                          {"DROVANTIS_PSK", "[REDACTED]"},
                          {"DROVANTIS_PRESHARED", "[REDACTED]"},
                          {"DROVANTIS_PAT_DEFAULT", "[REDACTED]"},
                          {"DROVANTIS_INVITE", "[REDACTED]"},
                          {"DROVANTIS_HUB_API_KEY", "[REDACTED]"},
                          {"DROVANTIS_WELCOME", "join with drovantisd:peer:v1:[REDACTED]"},
                          {"DROVANTIS_NOTE", "hub apiKey=[REDACTED]"},
                          {"DROVANTIS_CHAIN_PATH", "h1,h2"}}));
}

// A loopback UDP port that refuses: bound, its number noted, closed.
int ClosedUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // Zeroed, so the port is 0 and bind picks a free one.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  // Must run before close, as the chosen port can only be read from the open socket.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST(ProbeView, ProbesOnlyHubsWithAHostAndAPort) {
  const std::string refused = "127.0.0.1:" + std::to_string(ClosedUdpPort());
  // The first four lack an address, a port, a usable port or a host. They are left out of the
  // answer altogether, not listed as unreachable.
  std::vector<KnownHub> hubs = {{"none", "hub", "", "", "", true},
                                {"noport", "hub", "", "127.0.0.1", "", true},
                                {"zero", "hub", "", "127.0.0.1:0", "", true},
                                {"nohost", "hub", "", ":51820", "", true},
                                {"closed", "hub", "", refused, "", true}};
  Json v = diagProbe(hubs);
  EXPECT_TRUE(v["ts"].is_number_integer());
  ASSERT_EQ(v["hubs"].size(), 1u) << v.dump();
  const Json& h = v["hubs"][0];
  EXPECT_EQ(h["name"], "closed");
  EXPECT_EQ(h["addr"], "127.0.0.1");
  EXPECT_EQ(h["port"], std::stoi(refused.substr(10)));
  EXPECT_EQ(h["reachable"], false);
  EXPECT_FALSE(h["error"].get<std::string>().empty());
  // A refused port on loopback answers at once, so the probe must end well before three seconds.
  EXPECT_LT(h["rtt_ms"].get<int64_t>(), 3000);
  EXPECT_EQ(diagProbe({})["hubs"], Json::array());
}

TEST(DumpsView, MissingBackEndAndUnreadableSockets) {
  auto none = DiagIfaceDumps("drovantis0", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "нет data-plane");
  // A directory that does not exist gives null, not an error, so the other dumps can still be
  // shown.
  EXPECT_TRUE(uapiDumpAt("drovantis0", "/nonexistent-uapi-dir").is_null());
  for (const char* k : {"kernel", "amneziawg", "amneziadv"}) EXPECT_TRUE(isKernelBackend(k)) << k;
  EXPECT_FALSE(isKernelBackend("userspace"));
}

TEST(DiagHook, ExitNeedsNoProfileAndOtherKindsDo) {
  auto exitView = diagHook("nowhere", "exit");
  ASSERT_TRUE(exitView);
  // The same 13 keys that the socket test lists by name for exit_control.
  EXPECT_EQ(exitView->size(), 13u);
  // "bogus" gets the same error as the real kinds: the cluster is looked up before the kind is
  // judged.
  for (const char* kind : {"config", "diag", "counters", "supervision", "dumps", "probe", "bogus"}) {
    auto r = diagHook("nowhere", kind);
    ASSERT_FALSE(r) << kind;
    EXPECT_EQ(r.error().Message(), std::string("show ") + kind + ": кластер \"nowhere\" не подключён");
  }
}

}  // namespace
}  // namespace drovantis::agent
