// up, down and set: which requests go out for each combination of flags,
// the per-cluster outcome lines, and the refusals before any request.
#include <gtest/gtest.h>

#include "tests/cmd/drovantis/support.h"

namespace drovantis::client::testing {
namespace {

// Replies to ListNodes: the remote tests look for alpha, so a cluster answering with kOthers is
// one that does not have the node.
const Json kAlphaOnly = Json::parse(R"({"nodes":[{"name":"alpha"}]})");
const Json kOthers = Json::parse(R"({"nodes":[{"name":"beta"}]})");

// methodsSent gives "method" or "forward_admin:Hub" per request, in order.
std::vector<std::string> methodsSent(const FakeAgent& a) {
  std::vector<std::string> out;
  for (const auto& r : a.Requests()) {
    std::string m = r["method"];
    // Hub calls share one socket method, so the inner name is added to tell a settings change from
    // a node listing.
    if (m == "forward_admin") m += ":" + r["params"]["method"].get<std::string>();
    out.push_back(m);
  }
  return out;
}

// Three clusters for the fan-out: a and b accept local settings, while c fails both the settings
// call and the node listing. The node alpha is known in b alone.
class UpDownTest : public ClientTest {
 protected:
  void SetUp() override {
    // The base creates the fake agent that Serve fills and starts, so it has to run first.
    ClientTest::SetUp();
    FakeRule failC = Failing("set_settings", "set: нет соединения с лидером");
    failC.cluster = "c";
    FakeRule listFailC = Failing("forward_admin", "forward_admin: нет соединения с лидером");
    listFailC.forward = "ListNodes";
    listFailC.cluster = "c";
    // The failing rule bound to c stands ahead of the set_settings rule that names no cluster; the
    // tests need c to get its error while a and b get ok.
    Serve({Answer("list_clusters", Json{{"clusters", {"a", "b", "c"}}}), failC,
           Answer("set_settings", Json{{"ok", true}}), Forward("ListNodes", "a", kOthers),
           Forward("ListNodes", "b", kAlphaOnly), listFailC, Forward("SetNodeSettings", "", Json{{"ok", true}})});
  }
};

TEST_F(UpDownTest, LocalProfilesInEveryClusterOrOne) {
  auto all = Run({"up"});
  // One failed cluster makes the exit code 1, but the others are still switched and reported.
  EXPECT_EQ(all.code, 1);
  EXPECT_EQ(all.out, "a: up → ok\nb: up → ok\nc: up → set: нет соединения с лидером\n");
  EXPECT_EQ(all.err, "up/down: есть ошибки\n");
  auto sent = Sent("set_settings");
  ASSERT_EQ(sent.size(), 3u);
  // Requests follow the order of list_clusters, so index 1 is b.
  EXPECT_EQ(sent[1], (Json{{"profile_enabled", true}, {"__cluster", "b"}}));

  // The cluster may be given both as argument and as flag as long as the two agree.
  auto one = Run({"down", "b", "--cluster", "b"});
  EXPECT_EQ(one.code, 0);
  EXPECT_EQ(one.out, "b: down → ok\n");
  EXPECT_EQ(Sent("set_settings").back(), (Json{{"profile_enabled", false}, {"__cluster", "b"}}));

  auto json = Run({"up", "--json"});
  // With --json the failure of c is part of the printed data and the exit code stays 0.
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out,
            "[{\"cluster\":\"a\",\"ok\":true},{\"cluster\":\"b\",\"ok\":true},"
            "{\"cluster\":\"c\",\"error\":\"set: нет соединения с лидером\",\"ok\":false}]\n");
}

TEST_F(UpDownTest, MismatchedClusterIsRefusedBeforeAnyRequest) {
  auto r = Run({"--cluster", "test", "up", "prod"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "up/down: --cluster \"test\" и аргумент \"prod\" расходятся\n");
  // Not even list_clusters goes out, so the conflict is found from the arguments alone.
  EXPECT_TRUE(agent_->Requests().empty());
}

TEST_F(UpDownTest, RemoteNodeIsLookedUpInEachCluster) {
  auto found = Run({"down", "--node", "alpha"});
  EXPECT_EQ(found.code, 1);  // c's ListNodes fails and counts as its outcome
  // Cluster a answers without alpha and is left out silently, since no cluster was named. The
  // switch is sent to b alone.
  EXPECT_EQ(found.out, "b: down → ok\nc: down → forward_admin: нет соединения с лидером\n");
  auto sets = std::vector<Json>{};
  for (const auto& p : Sent("forward_admin")) {
    if (p["method"] == "SetNodeSettings") sets.push_back(p["args"]);
  }
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0], (Json{{"node", "alpha"}, {"profile_enabled", false}, {"__cluster", "b"}}));

  // Here the user named the cluster, so a missing node is an error for it instead of a silent
  // skip.
  auto named = Run({"--cluster", "a", "down", "--node", "alpha"});
  EXPECT_EQ(named.code, 1);
  EXPECT_EQ(named.out, "a: down → узел \"alpha\" не входит в кластер \"a\"\n");
  EXPECT_EQ(named.err, "up/down: есть ошибки\n");

  // The listing of c fails here too, yet it gets no outcome line: when no cluster is found to have
  // the node, the command ends with one error.
  auto nowhere = Run({"up", "--node", "ghost"});
  EXPECT_EQ(nowhere.code, 1);
  EXPECT_EQ(nowhere.out, "");
  EXPECT_EQ(nowhere.err, "узел \"ghost\" не найден ни в одном кластере\n");
}

// The hub's answer is what happened: a switch it kept the other way is
// that cluster's failure, and a cluster this node has not joined is named
// as such rather than as a lost hub.
TEST_F(ClientTest, UpDownCompareTheHubsAnswerAndNameUnjoinedClusters) {
  // The reply says ok but carries profile_enabled=true, which contradicts a down. The switch value
  // decides the outcome, not the ok field; a reply without that value, as in UpDownTest, counts as
  // success.
  FakeRule kept = Answer("set_settings", Json{{"ok", true}, {"profile_enabled", true}});
  kept.cluster = "lab";
  Serve({Answer("list_clusters", Json{{"clusters", {"lab", "prod"}}}), kept,
         Answer("set_settings", Json{{"ok", true}, {"profile_enabled", false}}),
         Forward("ListNodes", "", kAlphaOnly), Forward("SetNodeSettings", "", Json{{"profile_enabled", true}})});
  auto down = Run({"down"});
  EXPECT_EQ(down.code, 1);
  EXPECT_EQ(down.out, "lab: down → хаб оставил profile_enabled=true\nprod: down → ok\n");
  auto json = Run({"down", "lab", "--json"});
  EXPECT_EQ(json.code, 0);  // --json lists the outcomes
  EXPECT_EQ(json.out, "[{\"cluster\":\"lab\",\"error\":\"хаб оставил profile_enabled=true\",\"ok\":false}]\n");
  auto remote = Run({"--cluster", "prod", "down", "--node", "alpha"});
  EXPECT_EQ(remote.out, "prod: down → хаб оставил profile_enabled=true\n");
  // The same fixed reply of true that fails a down is what an up asks for, so this one succeeds.
  EXPECT_EQ(Run({"--cluster", "prod", "up", "--node", "alpha"}).code, 0);

  // Earlier commands have already sent set_settings, so the count is taken now and must not grow
  // for a cluster that is not joined.
  const size_t sets = Sent("set_settings").size();
  auto nosuch = Run({"down", "nosuch"});
  EXPECT_EQ(nosuch.code, 1);
  EXPECT_EQ(nosuch.out, "nosuch: down → кластер \"nosuch\" не подключён\n");
  EXPECT_EQ(Sent("set_settings").size(), sets);
}

TEST_F(ClientTest, UpWithoutClusters) {
  // An empty list must be an error; looping over no clusters would otherwise look like success.
  Serve({Answer("list_clusters", Json{{"clusters", Json::array()}})});
  auto r = Run({"up"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "нет подключённых кластеров\n");
}

// The check times lie 61 s before the test clock of 1700000000, which gives the "1м назад" in the
// expected text.
const Json kExitState = Json::parse(R"({"on":true,"tunneled":true,"preferred":"","active":"prod/hub1",
  "internet_addr":"1.1.1.1:443","internet_ok":true,"internet_at":1699999939,"internet_ok_at":1699999939})");
// Empty texts and a false hard flag get no output line, so a local set shows just the dns and lan
// lines from this reply.
const Json kApplied = Json::parse(R"({"ok":true,"message":"","exit_use":"","exit_preferred":"",
  "profile_enabled":true,"profile_dns":false,"profile_lan":true,"hard":false})");

TEST_F(ClientTest, SetChoosesLocalOrHubRequests) {
  // The replies are fixed, and the output renders the reply, not the flags. That is why setting
  // --exit-preferred for n1 still prints "exit: maybe".
  Serve({Answer("exit_control", kExitState), Answer("set_settings", kApplied),
         Forward("SetNodeSettings", "", Json::parse(R"({"exit_use":"maybe","profile_lan":true,"hard":true})")),
         Forward("NodeSetExitNode", "", Json::object())});
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
    std::vector<std::string> methods;  // requests sent, in order
    Json params;                       // params (or forwarded args) of the last request
  };
  // The same flag follows different rules by target: "--exit maybe" is refused locally without a
  // request but passed on to the hub with --node, and "--exit-preferred off" becomes an empty text
  // locally but stays "off" for the hub. The flag --hard alone does not count as a setting. A null
  // params value skips the check of the last request.
  std::vector<Case> cases = {
      {{"set", "--exit", "on"}, 0,
       "exit: on, трафик через туннель\nexit-preferred: auto\nвладелец пула: prod/hub1\n"
       "internet: ok (1.1.1.1:443, 1м назад)\n",
       "", {"exit_control"}, Json{{"on", true}}},
      {{"set", "--exit", "maybe"}, 1, "", "set --exit: ожидалось on|off\n", {}, nullptr},
      {{"set", "--exit-preferred", "off", "--dns=false"}, 0, "", "", {"exit_control", "set_settings"},
       Json{{"profile_dns", false}}},
      {{"--cluster", "b", "set", "--lan"}, 0, "dns: false\nlan: true\n", "", {"set_settings"},
       Json{{"profile_lan", true}, {"__cluster", "b"}}},
      {{"set", "--hard"}, 1, "",
       "set: передайте хотя бы один параметр (--exit|--exit-preferred|--exit-node|--dns|--lan)\n", {}, nullptr},
      {{"set", "--node", "n1", "--exit", "maybe", "--lan", "--hard"}, 0, "exit: maybe\nlan: true\n"
       "hard: true (локальный set узла будет отклоняться)\n", "", {"forward_admin:SetNodeSettings"},
       Json{{"exit_use", "maybe"}, {"profile_lan", true}, {"hard", true}, {"node", "n1"}}},
      {{"set", "--node", "n1", "--exit-preferred", "off"}, 0, "exit: maybe\nlan: true\n"
       "hard: true (локальный set узла будет отклоняться)\n", "", {"forward_admin:SetNodeSettings"},
       Json{{"exit_preferred", "off"}, {"node", "n1"}}},
      {{"set", "--exit-node", "on"}, 1, "", "set --exit-node: нужен --node <имя> (exit-роль узла задаёт админ)\n",
       {}, nullptr},
      {{"set", "--node", "n1", "--exit-node", "yes"}, 1, "", "set --exit-node: ожидалось on|off\n", {}, nullptr},
      {{"set", "--node", "n1", "--exit-node", "off", "--dns", "--json"}, 0, "exit-node: n1 → off\n", "",
       {"forward_admin:NodeSetExitNode"}, Json{{"name", "n1"}, {"enable", false}}},
  };
  // The agent keeps its request list across the cases, so seen marks where the current case's
  // requests begin.
  size_t seen = 0;
  for (const auto& c : cases) {
    auto r = Run(c.args, 1700000000);
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    EXPECT_EQ(r.code, c.code) << label << r.err;
    // An empty expected output together with code 0 means that the output is not compared for that
    // case.
    if (!c.out.empty() || c.code != 0) {
      EXPECT_EQ(r.out, c.out) << label;
    }
    EXPECT_EQ(r.err, c.err) << label;
    auto reqs = agent_->Requests();
    std::vector<std::string> methods = methodsSent(*agent_);
    std::vector<std::string> now(methods.begin() + static_cast<long>(seen), methods.end());
    EXPECT_EQ(now, c.methods) << label;
    if (!c.params.is_null() && !reqs.empty()) {
      const Json& last = reqs.back()["params"];
      // A forwarded call has the command's values under args, next to the inner method name; a
      // local call has them directly in params.
      EXPECT_EQ(last.contains("args") ? last["args"] : last, c.params) << label;
    }
    seen = methods.size();
  }
  // exit_control got the empty text for "off".
  EXPECT_EQ(Sent("exit_control")[1], (Json{{"preferred", ""}}));
}

TEST_F(ClientTest, SetJsonMergesSettingsAndExitState) {
  // The exit reply carries a text under profile_dns, where kApplied has false, so the merged
  // output shows which side won.
  Serve({Answer("exit_control", Json{{"on", false}, {"profile_dns", "from-exit"}}), Answer("set_settings", kApplied)});
  auto r = Run({"set", "--exit", "off", "--dns", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto out = Json::parse(r.out);
  EXPECT_EQ(out["on"], false);
  EXPECT_EQ(out["profile_dns"], "from-exit");  // the exit state wins a shared key
  EXPECT_EQ(out["profile_lan"], true);
  // Without a settings flag nothing is merged in, and the exit state is printed alone.
  auto none = Run({"set", "--exit", "off", "--json"});
  EXPECT_EQ(none.out, "{\"on\":false,\"profile_dns\":\"from-exit\"}\n");
}

}  // namespace
}  // namespace drovantis::client::testing
