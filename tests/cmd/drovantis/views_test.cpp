// Golden outputs of the views against the fake agent, one cluster and
// two, as text and with --json, under a fixed clock and TZ=UTC.  The files
// live in golden/; DROVANTIS_UPDATE_GOLDEN=1 rewrites them from the
// current output (review the diff before committing).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/cmd/drovantis/support.h"

namespace drovantis::client::testing {
namespace {

// Golden tests hand this value to Run as the current time, so the ages in their output are
// differences from it. In the fixtures below, hub1's last_seen of 1699999990 is 10 seconds old,
// and 1699996300 in the test cluster is 3700 seconds old. Changing it shifts every such age and
// the goldens with it.
constexpr int64_t kNow = 1700000000;  // 2023-11-14 22:13:20 UTC

// The four nodes differ in how much they carry, so one listing meets full, partial and nearly bare
// records. chain_path and exit_chain are strings that hold JSON of their own, and bob's chain_path
// is text that does not parse. relay9 has neither iface, endpoint nor last_seen, and its role is
// neither hub nor spoke.
const char* kProdNodes = R"({"nodes":[
 {"name":"hub1","role":"hub","iface":"drovantis0","wg_addr":"10.77.0.1","endpoint":"203.0.113.1:51820",
  "enabled":true,"exit":true,"leader":true,"local":true,"offline":false,"last_seen":1699999990,
  "internet_at":1699999900,"internet_ok":true,"version":"1.0.1","service":"s","platform":"linux",
  "dataplane":"amneziadv","endpoints":[{"address":"fd00::1","port":51820,"transport":"udp"},
  {"address":"203.0.113.1","port":0},{"address":"","port":1}]},
 {"name":"алиса","role":"spoke","iface":"drovantis0","wg_addr":"10.77.0.2","endpoint":"198.51.100.7:20002",
  "enabled":true,"exit":false,"last_seen":1699999700,"internet_at":1699999000,"internet_ok":false,
  "exit_active":"hub1","primary_hub":"hub1","hub_rtt":4.26,"version":"1.0.1~dev-52","service":"ga",
  "platform":"macos","exit_use":"on","profile_dns":"true","profile_lan":"false","profile_enabled":"true",
  "chain_path":"{\"Path\":[\"hub1\",\"h2\"]}","chain_reason":"rtt","exit_chain":"{\"entry\":[\"e1\",\"e2\"],\"exit\":[\"x1\"]}"},
 {"name":"bob","role":"spoke","iface":"drovantis0","wg_addr":"10.77.0.3","endpoint":"","enabled":false,
  "offline":true,"last_seen":1699990000,"primary_hub":"hub1","hub_rtt":37.6,"service":"s","platform":"linux",
  "dataplane":"userspace","chain_path":"not json"},
 {"name":"relay9","role":"relay","wg_addr":"10.77.0.9"}]})";

// "алиса" appears here as well as in prod, with another address, so a lookup by name without
// --cluster can match in both clusters while bob matches only in prod. t-hub's last_seen equals
// kNow, which makes an age of zero.
const char* kTestNodes = R"({"nodes":[
 {"name":"t-hub","role":"hub","iface":"drovantis1","wg_addr":"10.88.0.1","endpoint":"192.168.1.20:20001",
  "enabled":true,"leader":true,"last_seen":1700000000},
 {"name":"алиса","role":"spoke","iface":"drovantis1","wg_addr":"10.88.0.5","endpoint":"","enabled":true,
  "last_seen":1699996300}]})";

// Covers only two of prod's four nodes. The candidates list has a bare number among its strings,
// and the second node's latest_handshake and byte counts are zero.
const char* kProdStatus = R"({"nodes":[
 {"name":"hub1","role":"hub","iface":"drovantis0","wg_addr":"10.77.0.1","endpoint":"203.0.113.1:51820",
  "endpoint_observed":"203.0.113.1:51820","latest_handshake":1699999950,"rx":123456,"tx":654321,
  "endpoint_candidates":["203.0.113.1:51820",5,"10.0.0.1:51820"]},
 {"name":"алиса","role":"spoke","wg_addr":"10.77.0.2","endpoint_observed":"198.51.100.7:20002",
  "latest_handshake":0,"rx":0,"tx":0,"exit_active":"hub1","exit_rtt":12.7,"exit_preferred":"prod/hub1"}]})";

// The default cluster is the disabled, unconnected one without hubs, and the connected one is not
// the default, so a view that mixes up these flags changes its golden. obs1 has an empty
// dataplane_ep.
const char* kStatus = R"({"clusters":[
 {"name":"prod","role":"spoke","default":false,"enabled":true,"connected":true,"master":"hub1",
  "hubs":[{"name":"hub1","role":"hub","control_ep":"203.0.113.1:7443","dataplane_ep":"203.0.113.1:51820","master":true},
          {"name":"obs1","role":"observer","control_ep":"203.0.113.9:7443","dataplane_ep":"","master":false}]},
 {"name":"test","role":"spoke","default":true,"enabled":false,"connected":false,"hubs":[]}],"default":"test"})";

// Two members but one voter: the observer is listed and does not count towards voters.
const char* kClusterStatus = R"({"cluster":"prod","leader":"hub1","has_quorum":true,"voters":1,"members":[
 {"name":"hub1","role":"hub","voter":true,"leader":true},{"name":"obs1","role":"observer","voter":false,"leader":false}]})";

// Two items share group and name but differ in value and source, so the golden fixes what happens
// to equal keys, their order included. The last value is fractional where the others are whole,
// and one of the two checks fails.
const char* kTimers = R"({"items":[
 {"group":"hub","name":"sock_idle","value":45,"unit":"s","source":"default"},
 {"group":"bfd","name":"interval","value":1500,"unit":"ms","source":"env:DROVANTIS_BFD_INTERVAL_MS"},
 {"group":"bfd","name":"interval","value":9,"unit":"","source":"second of equal keys"},
 {"group":"bfd","name":"loss","value":3.7,"unit":"x","source":"default"}],
 "checks":[{"name":"keepalive < hub_sock_idle","ok":true,"detail":"idle=45s, keepalive=25s"},
           {"name":"bfd interval*loss <= 3s","ok":false,"detail":"окно детекта=4s"}]})";

// The round-trip times 9.96 and 10.4 lie on either side of 10, where rounding and the number of
// digits show, and obs1 has a zero. hub2 is blocked and active at once, with tcp and udp
// disagreeing. The extra key sits outside the hubs list.
const char* kReach = R"({"hubs":[
 {"name":"hub1","role":"hub","tcp":true,"udp":true,"active":true,"tunnel_rtt_ms":9.96},
 {"name":"hub2","role":"hub","tcp":false,"udp":true,"blocked":true,"active":true,"tunnel_rtt_ms":10.4},
 {"name":"obs1","role":"observer","tcp":true,"udp":false,"tunnel_rtt_ms":0}],"extra":1})";

// Mixes the shapes a generic printer meets: strings, a null, a boolean, whole and fractional
// numbers, a list of strings, a list of objects with unequal keys, and a map with an empty object
// in it. DaemonStateViews uses it as the answer for both the config and the diag kind.
const char* kDiagConfig = R"({"cluster":"prod","node":"алиса","iface":"drovantis0","etag":"e-17","wg_addr":"10.77.0.2/24",
 "known_hubs":["hub1","obs1"],"p2p_port":20002,"dp_epoch":1700000000,"removed":false,"last_etag":null,
 "routes":[{"dst":"10.77.0.0/24","dev":"drovantis0"},{"dst":"0.0.0.0/0","table":100,"metric":2.25}],
 "p2p":{"bob":{"direct":false,"rtt_ms":3.5},"hub1":{}},"build":"1.0.1~dev-52"})";

// The second peer has no rate, capacity or utilisation fields at all, a zero handshake and a very
// short key, so absent values are tested apart from zero ones.
const char* kCounters = R"({"peers":[
 {"pub":"QUJDREVGR0hJSktMTU5PUA==","endpoint":"203.0.113.1:51820","allowed_ips":["10.77.0.0/24","0.0.0.0/0"],
  "last_handshake":1699999950,"rx":123456789,"tx":42,"rx_bps":1500000,"tx_bps":999,"capacity_bps":100000000,"util_pct":12.6},
 {"pub":"short","endpoint":"","allowed_ips":[],"last_handshake":0,"rx":0,"tx":0}]})";

// bfd_active is a boolean in the first peer, a string in the second and absent in the third. The
// second also has an empty name, leaving only its key to identify it. The first peer's bfd_rtt_ns
// of 1234567 nanoseconds is about 1.23 ms.
const char* kSupervision = R"({"peers":[
 {"name":"bob","pub":"QUJDREVGR0hJSktMTU5PUA==","direct":true,"bfd_active":true,"source":"probe","bfd_rtt_ns":1234567,
  "idx":1,"candidates":["198.51.100.9:20003","10.0.0.9:20003"],"probe_fails":0},
 {"name":"","pub":"WFlaWFlaWFlaWFlaWFla","hub":true,"bfd_active":"yes","idx":0,"probe_fails":3},
 {"name":"carol","pub":"x"}]})";

// Times relative to kNow: internet_at is 120 seconds back, owner_since 10000 seconds back, and ts
// is kNow itself. internet_ok_at is zero and preferred is empty, while active and applied are
// filled.
const char* kExit = R"({"on":true,"tunneled":false,"reason":"нет живого exit","hint":"проверьте hub1",
 "preferred":"","active":"prod/hub1","applied":"hub1","candidates":["prod/hub1","test/t-hub"],
 "internet_addr":"1.1.1.1:443","internet_ok":false,"internet_at":1699999880,"internet_ok_at":0,"ts":1700000000,
 "owner_since":1699990000})";

// A file that cannot be opened reads as an empty string, so a golden not yet created shows up in
// checkGolden as a difference from the whole output.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The fake agent of these tests: two clusters, prod and test, with the
// answers above; test's ClusterStatus fails.
std::vector<FakeRule> twoClusters() {
  // Binds one cluster's node list to ListNodes, so the same method answers differently for prod
  // and test.
  auto nodesFor = [](const char* c, const char* n) { return Forward("ListNodes", c, Json::parse(n)); };
  // Failing alone would cover every forward_admin call. The forward and cluster fields narrow it
  // to one method in one cluster, so ListNodes for test and ClusterStatus for prod still get their
  // answers.
  FakeRule clusterFail = Failing("forward_admin", "forward_admin: нет соединения с лидером");
  clusterFail.forward = "ClusterStatus";
  clusterFail.cluster = "test";
  FakeRule reachFail = Failing("reach_info", "reach: кластер \"nope\" не найден");
  reachFail.cluster = "nope";
  // Order matters where rules overlap: reachFail stands ahead of the general reach_info answer,
  // which names no cluster and would otherwise serve "nope" too.
  return {
      Answer("list_clusters", Json{{"clusters", {"prod", "test"}}, {"default", ""}}),
      Answer("status", Json::parse(kStatus)),
      nodesFor("prod", kProdNodes),
      nodesFor("test", kTestNodes),
      Forward("NetworkStatus", "prod", Json::parse(kProdStatus)),
      Forward("NetworkStatus", "test", Json::parse(R"({"nodes":[]})")),
      Forward("ClusterStatus", "prod", Json::parse(kClusterStatus)),
      clusterFail,
      Forward("Dns", "", Json{{"zone", "prod.drovantis"}}),
      Answer("timers_info", Json::parse(kTimers)),
      reachFail,
      Answer("reach_info", Json::parse(kReach)),
  };
}

// Cases leave out code when they expect success; only the failing ones spell out a third member.
struct Golden {
  std::string name;  // golden/<name>.txt
  std::vector<std::string> args;
  int code = 0;
};

// One golden holds both streams. Error text follows a marker line that appears only when there is
// some, so a view that suddenly writes to stderr differs from its golden even if its normal output
// is unchanged.
void checkGolden(const Golden& g, const Ran& r) {
  std::string got = r.out + (r.err.empty() ? "" : "--- stderr\n" + r.err);
  std::string path = std::string(DROVANTIS_SOURCE_DIR) + "/tests/cmd/drovantis/golden/" + g.name + ".txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before readFile opens it below. In update mode the text is therefore compared with what
  // was just written, while the exit code is still checked against the case.
  if (getenv("DROVANTIS_UPDATE_GOLDEN")) std::ofstream(path) << got;
  EXPECT_EQ(r.code, g.code) << g.name << "\n" << r.err;
  EXPECT_EQ(got, readFile(path)) << g.name;
}

// Adds nothing to ClientTest; it gives the golden tests a suite name of their own, so they can be
// filtered or regenerated together.
class ViewsTest : public ClientTest {};

TEST_F(ViewsTest, NodeListAndDetail) {
  Serve(twoClusters());
  // Without --cluster the views go over both clusters; with it they take the single-cluster form.
  // "алиса" is looked up both ways because she exists in both clusters, and an unknown name must
  // end with exit code 1.
  std::vector<Golden> cases = {
      {"nodes_multi", {"show", "nodes"}},
      {"nodes_single_ext_version", {"--cluster", "prod", "show", "nodes", "--ext", "--version"}},
      {"nodes_hub_spoke", {"--cluster", "prod", "show", "nodes", "--hub", "--spoke"}},
      {"nodes_spoke_json", {"--cluster", "prod", "show", "nodes", "--spoke", "--json"}},
      {"nodes_multi_json", {"show", "nodes", "--hub", "--json"}},
      {"nodes_single_test", {"--cluster", "test", "show", "nodes", "--spoke", "--hub"}},
      {"node_detail_multi", {"show", "nodes", "алиса", "--ext"}},
      {"node_detail_single", {"--cluster", "prod", "show", "nodes", "hub1"}},
      {"node_detail_json", {"--cluster", "prod", "show", "nodes", "алиса", "--json"}},
      {"node_detail_bob_json", {"show", "nodes", "bob", "--json"}},
      {"node_missing", {"show", "nodes", "nobody"}, 1},
  };
  for (const auto& g : cases) checkGolden(g, Run(g.args, kNow));
}

TEST_F(ViewsTest, ClusterPeersBriefAndNetworkViews) {
  Serve(twoClusters());
  // test's ClusterStatus fails in twoClusters. Across all clusters that still ends with code 0,
  // but asking for test alone gives code 1.
  std::vector<Golden> cases = {
      {"cluster_multi", {"show", "cluster"}},
      {"cluster_multi_json", {"show", "cluster", "--json"}},
      {"cluster_single", {"--cluster", "prod", "show", "cluster"}},
      {"cluster_single_failing", {"--cluster", "test", "show", "cluster"}, 1},
      {"peers_multi", {"show", "peers"}},
      {"peers_multi_json", {"show", "peers", "--json"}},
      {"brief", {"show", "brief"}},
      {"topology", {"--cluster", "prod", "show", "topology"}},
      {"candidates", {"--cluster", "prod", "show", "candidates", "hub1"}},
      {"candidates_plain", {"--cluster", "prod", "show", "candidates", "алиса", "--plain"}},
      {"candidates_missing", {"--cluster", "prod", "show", "candidates", "zed"}, 1},
      {"dns", {"--cluster", "prod", "show", "dns"}},
      {"info", {"--cluster", "prod", "show", "info"}},
      {"info_json", {"--cluster", "prod", "show", "info", "--json"}},
  };
  for (const auto& g : cases) checkGolden(g, Run(g.args, kNow));
  // Sent returns the forward_admin calls of all the runs above, ListNodes and the others included,
  // so the Dns call has to be picked out by method.
  auto dns = Sent("forward_admin");
  bool sawDns = false;
  for (const auto& p : dns) {
    if (p["method"] == "Dns") {
      // Without this flag the test would pass if no Dns call had been sent, since the comparison
      // below would never run.
      sawDns = true;
      EXPECT_EQ(p["args"], (Json{{"__cluster", "prod"}, {"internal_domain", "drovantis"}}));
    }
  }
  EXPECT_TRUE(sawDns);
}

TEST_F(ViewsTest, PeersOfThisHubAndBriefWithoutClusters) {
  // With one name in list_clusters, show peers takes its single-cluster form without any --cluster
  // switch.
  FakeRule single = Answer("list_clusters", Json{{"clusters", {"prod"}}});
  Serve({single, Forward("ListNodes", "prod", Json::parse(kProdNodes)),
         Answer("status", Json{{"clusters", Json::array()}, {"default", ""}})});
  checkGolden({"peers_single", {"show", "peers"}}, Run({"show", "peers"}, kNow));
  checkGolden({"peers_single_json", {"show", "peers", "--json"}}, Run({"show", "peers", "--json"}, kNow));
  checkGolden({"brief_empty", {"show", "brief"}}, Run({"show", "brief"}, kNow));
}

TEST_F(ViewsTest, DaemonStateViews) {
  FakeRule config = Answer("show_diag", Json::parse(kDiagConfig));
  FakeRule counters = Answer("show_diag", Json::parse(kCounters));
  FakeRule supervision = Answer("show_diag", Json::parse(kSupervision));
  FakeRule exit = Answer("show_diag", Json::parse(kExit));
  FakeRule hubs = Answer("show_diag", Json{{"cluster", "prod"}, {"master", "hub1"}, {"hubs", Json::array()}});
  // The kind decides the answer: the rules below match in this order.
  std::vector<std::pair<std::string, FakeRule>> byKind = {
      {"config", config}, {"diag", config}, {"counters", counters}, {"supervision", supervision},
      {"exit", exit},     {"hubs", hubs}};
  // Starts the agent with no rules, so that agent_->Add can supply them case by case.
  Serve({});
  std::vector<Golden> cases = {
      {"show_config", {"show", "config"}},
      {"show_config_plain", {"show", "config", "--plain"}},
      {"show_diag", {"--cluster", "prod", "show", "diag"}},
      {"show_counters", {"show", "counters"}},
      {"show_supervision", {"show", "supervision"}},
      {"show_exit", {"show", "exit"}},
      {"show_exit_plain", {"show", "exit", "--plain"}},
      {"show_hubs_empty", {"show", "hubs"}},
      {"show_exit_json", {"show", "exit", "--json"}},
  };
  for (const auto& g : cases) {
    // Takes the kind from the golden's name. Five characters drop "show_", and the rest is cut at
    // the next underscore: show_config_plain gives config_plain, then config. In show_counters
    // find returns npos, so counters stays whole. A new case must follow this naming to get an
    // answer.
    std::string kind = g.name.substr(5);
    kind = kind.substr(0, kind.find('_'));
    for (auto& [k, rule] : byKind) {
      if (k != kind) continue;
      FakeRule once = rule;
      // The rule is used up by its own run. Left unlimited, the first config rule would go on
      // answering the counters, supervision and later cases.
      once.times = 1;
      agent_->Add(once);
    }
    checkGolden(g, Run(g.args, kNow));
  }
  auto sent = Sent("show_diag");
  // Each case must ask the agent exactly once; this also makes the indexes below valid. Index 0 is
  // show_config, which sends no __cluster key at all, and index 2 is show_diag, the case run with
  // --cluster.
  ASSERT_EQ(sent.size(), cases.size());
  EXPECT_EQ(sent[0], (Json{{"kind", "config"}}));
  EXPECT_EQ(sent[2], (Json{{"kind", "diag"}, {"__cluster", "prod"}}));
}

TEST_F(ViewsTest, HubsTableAndAbsentAnswers) {
  FakeRule hubs = Answer("show_diag", Json::parse(R"({"cluster":"prod","master":"hub1","hubs":[
      {"name":"hub1","role":"hub","control_ep":"203.0.113.1:7443","dataplane_ep":"203.0.113.1:51820","master":true},
      "not a map"]})"));
  // The first show_diag call gets the table, with one entry that is not an object; every later
  // call in this test falls through to the null answer.
  hubs.times = 1;
  FakeRule none = Answer("show_diag", nullptr);
  Serve({hubs, none});
  checkGolden({"show_hubs", {"show", "hubs"}}, Run({"show", "hubs"}, kNow));
  // A null answer is not an error for show config: exit code 0 and no output.
  auto absent = Run({"show", "config"}, kNow);
  EXPECT_EQ(absent.code, 0);
  EXPECT_EQ(absent.out, "");
  // For show exit the same null prints the two lines of an exit that is off with no preference.
  auto exit = Run({"show", "exit"}, kNow);
  EXPECT_EQ(exit.out, "exit: off\nexit-preferred: auto\n");
  // Tables with nothing to show print their empty-state line.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  std::vector<Case> empty = {
      {{"show", "hubs"}, "(нет известных hub'ов/observer'ов)\n"},
      {{"show", "counters"}, "(нет пиров)\n"},
      {{"show", "supervision"}, "(супервизия неактивна)\n"},
  };
  for (const auto& c : empty) EXPECT_EQ(Run(c.args, kNow).out, c.out) << c.args[1];
}

TEST_F(ViewsTest, TimersAndReach) {
  Serve(twoClusters());
  std::vector<Golden> cases = {
      {"timers", {"show", "timers"}},
      {"timers_json", {"show", "timers", "--json"}},
      {"reach", {"show", "reach"}},
      {"reach_json", {"show", "reach", "--json"}},
      {"reach_unknown", {"--cluster", "nope", "show", "reach"}, 1},
  };
  for (const auto& g : cases) checkGolden(g, Run(g.args, kNow));
  auto sent = Sent("reach_info");
  // Guards the index below. The first recorded call comes from the plain reach case, which runs
  // before the one with --cluster nope.
  ASSERT_GE(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Json{{"__cluster", ""}}));  // always sent, empty without --cluster
  EXPECT_TRUE(Sent("timers_info")[0].empty());
}

TEST_F(ViewsTest, TimersEdgeAnswers) {
  // The item has no source, and the answer has no checks. Both timers rules are limited to one
  // use, so two identical commands in a row get different answers.
  FakeRule noChecks = Answer("timers_info", Json::parse(R"({"items":[{"group":"g","name":"n","value":30,"unit":"s"}]})"));
  noChecks.times = 1;
  FakeRule noItems = Answer("timers_info", Json::parse(R"({"checks":[{"name":"c","ok":false,"detail":"d"}]})"));
  noItems.times = 1;
  FakeRule noHubs = Answer("reach_info", Json::object());
  Serve({noChecks, noItems, noHubs});
  // Column widths count characters, not bytes: "ГРУППА" is 6 characters plus 2 of spacing, so "g"
  // is followed by 7 spaces. The missing source is still padded to the 8 characters of its
  // heading, which leaves 15 spaces after "30s".
  EXPECT_EQ(Run({"show", "timers"}).out, "ГРУППА  ПАРАМЕТР  ЗНАЧЕНИЕ  ИСТОЧНИК\ng       n         30s               \n");
  // Checks without items count as no data, so the failing check in this answer is not printed.
  EXPECT_EQ(Run({"show", "timers"}).out, "(нет данных)\n");
  EXPECT_EQ(Run({"show", "reach"}).out, "(нет известных хабов)\n");
  // The hubs key is written even though the answer was an empty object, with null as its value.
  EXPECT_EQ(Run({"show", "reach", "--json"}).out, "{\"hubs\":null}\n");
}

}  // namespace
}  // namespace drovantis::client::testing

namespace drovantis::client::testing {
namespace {

TEST_F(ClientTest, NodesEmptyMessagesFollowTheRoleSwitches) {
  // A relay is neither hub nor spoke, so each role switch filters out the only node and the
  // message names the role asked for. With both switches it falls back to the general one. Cluster
  // b's answer has no nodes key, which reads as an empty list.
  Json relayOnly = Json::parse(R"({"nodes":[{"name":"r","role":"relay"}]})");
  Serve({Answer("list_clusters", Json{{"clusters", {"a", "b"}}}), Forward("ListNodes", "a", relayOnly),
         Forward("ListNodes", "b", Json::object())});
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  std::vector<Case> cases = {
      {{"--cluster", "a", "show", "nodes", "--hub"}, "(нет хабов)\n"},
      {{"--cluster", "a", "show", "nodes", "--spoke"}, "(нет спиц)\n"},
      {{"--cluster", "a", "show", "nodes", "--hub", "--spoke"}, "(нет узлов)\n"},
      {{"--cluster", "b", "show", "nodes"}, "(нет узлов)\n"},
      {{"show", "nodes", "--spoke"}, "кластер a:\n(нет спиц)\n\nкластер b:\n(нет спиц)\n"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(ClientTest, MultiClusterNodeListGoesOnAfterAFailingCluster) {
  FakeRule fail = Failing("forward_admin", "forward_admin: нет соединения с лидером");
  // Limits the failure to listing the nodes of a; b answers normally.
  fail.forward = "ListNodes";
  fail.cluster = "a";
  Serve({Answer("list_clusters", Json{{"clusters", {"a", "b"}}}), fail,
         Forward("ListNodes", "b", Json::parse(R"({"nodes":[{"name":"n","role":"spoke"}]})"))});
  // The failure costs only its own cluster: the message comes first, the JSON holds b alone, and
  // the exit code stays 0.
  auto r = Run({"show", "nodes", "--json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "cluster a: forward_admin: нет соединения с лидером\n"
            "{\"clusters\":[{\"cluster\":\"b\",\"result\":{\"nodes\":[{\"name\":\"n\",\"role\":\"spoke\"}]}}]}\n");
  // Named explicitly, the same cluster makes the command fail, and the message goes to err without
  // the "cluster a:" prefix.
  auto single = Run({"--cluster", "a", "show", "nodes"});
  EXPECT_EQ(single.code, 1);
  EXPECT_EQ(single.err, "forward_admin: нет соединения с лидером\n");
}

}  // namespace
}  // namespace drovantis::client::testing
