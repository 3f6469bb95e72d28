// Cluster administration: the cluster-level key table, the listing of
// clusters and join requests, showing the parameters and changing one
// through the hub's two-phase commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "internal/config/cluster_keys.h"
#include "internal/config/config.h"
#include "tests/cmd/drovantis/support.h"

namespace drovantis::client::testing {
namespace {

// Checks the table of cluster-level keys and the commands that list clusters and join requests,
// show parameters and change them. The key table drives much of what is tested: it supplies the
// rows and defaults that are printed, and a key's category decides whether a change is committed
// at once or left waiting. Most tests give a fake agent its rules, run a command line and compare
// both the output and the requests that arrived. The number of keys, 37, is also built into the
// line counts of the listing and help tests, so adding a key means changing those as well.
size_t lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

// The key table and the defaults are separate lists, and comparing them as sets catches a key
// added to only one of them.
TEST(ClusterKeysTest, SameKeysAsTheDefaultsInByteOrder) {
  const auto& keys = config::ClusterLevelKeys();
  ASSERT_EQ(keys.size(), 37u);
  std::set<std::string> fromKeys, fromDefaults;
  for (size_t i = 0; i < keys.size(); i++) {
    fromKeys.insert(std::string(keys[i].key));
    if (i > 0) {
      // Strictly less, so this rules out duplicates as well as wrong order.
      EXPECT_LT(keys[i - 1].key, keys[i].key);
    }
    EXPECT_FALSE(keys[i].desc.empty()) << keys[i].key;
    // Compares addresses: the lookup has to return the table's own entry, not an equal copy.
    EXPECT_EQ(config::FindClusterKey(keys[i].key), &keys[i]);
  }
  for (const auto& [k, v] : config::ClusterLevelDefaults()) fromDefaults.insert(k);
  EXPECT_EQ(fromKeys, fromDefaults);
  EXPECT_EQ(config::FindClusterKey("DROVANTIS_NO_SUCH"), nullptr);
  // Pins the keys whose change rebuilds tunnels. Moving a key in or out of this category also
  // changes whether "cluster config set" commits it without being asked.
  std::vector<std::string> reconnect;
  for (const auto& k : keys) {
    if (k.category == config::ClusterCategory::Reconnect) reconnect.emplace_back(k.key);
  }
  EXPECT_EQ(reconnect, (std::vector<std::string>{"DROVANTIS_DOMAIN", "DROVANTIS_WG_SUBNET"}));
}

TEST_F(ClientTest, ClusterLsMarksTheDefaultOrSaysThereAreNone) {
  // A second agent on its own socket is needed because list_clusters carries no cluster name to
  // tell two answers apart, and the first matching rule would serve both runs.
  auto agent2 = std::make_unique<FakeAgent>(dir_ / "none.sock");
  agent2->Add(Answer("list_clusters", Json{{"clusters", Json::array()}, {"default", ""}}));
  ASSERT_TRUE(agent2->Start());
  Serve({Answer("list_clusters", Json{{"clusters", {"prod", "тест"}}, {"default", "тест"}})});
  auto r = Run({"cluster", "ls"});
  EXPECT_EQ(r.out,
            "КЛАСТЕР  DEFAULT\n"
            "prod            \n"
            "тест     *      \n");
  EXPECT_EQ(Run({"cluster", "ls", "--json"}).out, "{\"clusters\":[\"prod\",\"тест\"],\"default\":\"тест\"}\n");
  EXPECT_EQ(RunIn(agent2->Path(), {"cluster", "ls"}).out, "(нет подключённых кластеров)\n");
}

TEST_F(ClientTest, ClusterRequestsListTableOrNone) {
  // The second request has no name, which does no harm since the table has no column for it.
  Json reqs = {{"requests",
                {{{"id", "r1"}, {"name", "h2"}, {"role", "hub"}, {"endpoint", "203.0.113.7:7443"}, {"cluster", "prod"}},
                 {{"id", "r22"}, {"role", "observer"}, {"endpoint", "198.51.100.1:7443"}, {"cluster", "prod"}}}}};
  // The prod rule comes first because a rule with an empty cluster also matches requests that do
  // name one.
  Serve({Forward("ClusterRequests", "prod", reqs), Forward("ClusterRequests", "", Json::object())});
  auto r = Run({"--cluster", "prod", "cluster", "requests", "list"});
  EXPECT_EQ(r.out,
            "ID   ROLE      ENDPOINT           CLUSTER\n"
            "r1   hub       203.0.113.7:7443   prod   \n"
            "r22  observer  198.51.100.1:7443  prod   \n");
  EXPECT_EQ(Sent("forward_admin")[0]["args"], (Json{{"__cluster", "prod"}}));
  EXPECT_EQ(Run({"cluster", "requests", "list"}).out, "(нет заявок)\n");
  EXPECT_EQ(Run({"cluster", "requests", "list", "--json"}).out, "{}\n");
}

// Covers three situations: a value with a pending change, a value without one, and a key outside
// the cluster table that has both.
const Json kConfig = Json::parse(R"({
  "version": 42,
  "values": {"DROVANTIS_EXIT_K": 5, "DROVANTIS_DOMAIN": "corp", "DROVANTIS_LOCAL_ONLY": "x"},
  "next": {"DROVANTIS_EXIT_K": 7, "DROVANTIS_LOCAL_ONLY": "y"}
})");

TEST_F(ClientTest, ClusterConfigGetOneKey) {
  // The agent returns the whole configuration whichever key was asked for, so the client itself
  // has to pick out the one to print.
  Serve({Forward("ClusterConfigGet", "", kConfig)});
  struct Case {
    std::string key, want;
  };
  // An unset key shows its default from the key table, and an empty default is worded as switched
  // off. A key outside the table has no default to show, but if the hub holds a value for it, that
  // value and its pending change are still printed.
  std::vector<Case> cases = {
      {"DROVANTIS_EXIT_K", "DROVANTIS_EXIT_K=5 (version 42)\n  pending: 7 (ждёт commit)\n"},
      {"DROVANTIS_DOMAIN", "DROVANTIS_DOMAIN=corp (version 42)\n"},
      {"DROVANTIS_EXIT_FACTOR", "DROVANTIS_EXIT_FACTOR: не задан (по умолчанию: 1.5; version 42)\n"},
      {"DROVANTIS_CHAIN_PROBE_ADDR", "DROVANTIS_CHAIN_PROBE_ADDR: не задан (по умолчанию: выключено; version 42)\n"},
      {"DROVANTIS_OTHER", "DROVANTIS_OTHER: (не задан; version 42)\n"},
      {"DROVANTIS_LOCAL_ONLY", "DROVANTIS_LOCAL_ONLY=x (version 42)\n  pending: y (ждёт commit)\n"},
  };
  for (const auto& c : cases) {
    auto r = Run({"cluster", "config", "get", c.key});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
  }
  auto sent = Sent("forward_admin");
  ASSERT_EQ(sent.size(), cases.size());
  EXPECT_EQ(sent[0]["args"], (Json{{"key", "DROVANTIS_EXIT_K"}}));
}

TEST_F(ClientTest, ClusterConfigGetAllListsEveryClusterKey) {
  Serve({Forward("ClusterConfigGet", "", kConfig)});
  auto r = Run({"cluster", "config", "get"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Asking for everything is the same hub method with an empty key.
  EXPECT_EQ(Sent("forward_admin")[0]["args"], (Json{{"key", ""}}));
  // Two heading lines and one row for each table key, whether or not the hub holds a value for it.
  EXPECT_EQ(lines(r.out), 2u + 37u);
  EXPECT_TRUE(r.out.starts_with("cluster config (version 42)\n"
                                "KEY                               VALUE                   CATEGORY   PENDING\n"
                                "DROVANTIS_BFD_ENABLED             (default 0)             dynamic           \n"))
      << r.out;
  // The first entry is two rows joined into one string, so it also checks that they are
  // neighbours. Byte order puts CHAINS_ before CHAIN_ because "S" (0x53) sorts below "_" (0x5F).
  for (const char* row : {
           "DROVANTIS_CHAINS_SUPPORT          (default 1)             dynamic           \n"
           "DROVANTIS_CHAIN_COOLDOWN_S        (default 15)            dynamic           \n",
           "DROVANTIS_CHAIN_PROBE_ADDR        (default выключено)     dynamic           \n",
           "DROVANTIS_DOMAIN                  corp                    reconnect         \n",
           "DROVANTIS_EXIT_K                  5                       dynamic    7      \n",
           "DROVANTIS_WG_SUBNET               (default 10.99.0.0/24)  reconnect         \n",
       }) {
    EXPECT_NE(r.out.find(row), std::string::npos) << row;
  }
  EXPECT_EQ(r.out.find("LOCAL_ONLY"), std::string::npos);  // not a cluster-level key
  // With --json the hub's answer is passed on unfiltered, so the key left out of the table is
  // present here.
  EXPECT_EQ(Run({"cluster", "config", "get", "--json"}).out,
            "{\"next\":{\"DROVANTIS_EXIT_K\":7,\"DROVANTIS_LOCAL_ONLY\":\"y\"},\"values\":{\"DROVANTIS_DOMAIN\":"
            "\"corp\",\"DROVANTIS_EXIT_K\":5,\"DROVANTIS_LOCAL_ONLY\":\"x\"},\"version\":42}\n");
}

// ClusterConfigSet answered in turn: the first rule once, then the second.
FakeRule configSetAnswer(Json result, int times = 1) {
  FakeRule r = Forward("ClusterConfigSet", "", std::move(result));
  r.times = times;
  return r;
}

TEST_F(ClientTest, ClusterConfigSetIsTwoPhase) {
  // The two messages differ so that the output shows which of the two answers was printed.
  const Json first = {{"ok", true}, {"message", "ответ 1"}};
  const Json second = {{"ok", true}, {"message", "ответ 2"}};
  struct Case {
    std::vector<std::string> args;
    std::vector<Json> sent;
    std::string out;
  };
  const Json prep = {{"key", "DROVANTIS_EXIT_K"}, {"value", "5"}, {"prepare", true}};
  // The commit names only the key and carries no value: it applies what was prepared before.
  const Json commit = {{"key", "DROVANTIS_EXIT_K"}, {"prepare", false}};
  const Json prepSubnet = {{"key", "DROVANTIS_WG_SUBNET"}, {"value", "10.5.0.0/24"}, {"prepare", true}};
  // Only a key known to be dynamic goes straight on to the commit. DROVANTIS_UNKNOWN is not one of
  // the reconnect keys, yet it is sent and left waiting in the same way. With --json the hint
  // about the later commit is dropped, so stdout holds one JSON value.
  std::vector<Case> cases = {
      // a dynamic key: prepare, then commit at once; only the commit's message
      {{"cluster", "config", "set", "DROVANTIS_EXIT_K", "5"}, {prep, commit}, "ответ 2\n"},
      {{"cluster", "config", "set", "DROVANTIS_EXIT_K", "5", "--prepare"}, {prep}, "ответ 1\n"},
      // a reconnect key waits for every node to stage it
      {{"cluster", "config", "set", "DROVANTIS_WG_SUBNET", "10.5.0.0/24"}, {prepSubnet},
       "ответ 1\nпосле stage всех узлов: cluster config set DROVANTIS_WG_SUBNET --commit\n"},
      {{"cluster", "config", "set", "DROVANTIS_UNKNOWN", "1"},
       {{{"key", "DROVANTIS_UNKNOWN"}, {"value", "1"}, {"prepare", true}}},
       "ответ 1\nпосле stage всех узлов: cluster config set DROVANTIS_UNKNOWN --commit\n"},
      {{"cluster", "config", "set", "DROVANTIS_EXIT_K", "--commit"}, {commit}, "ответ 1\n"},
      // --commit wins over --prepare, and a value beside it is ignored
      {{"cluster", "config", "set", "DROVANTIS_EXIT_K", "9", "--commit", "--prepare"}, {commit}, "ответ 1\n"},
      {{"--json", "cluster", "config", "set", "DROVANTIS_EXIT_K", "5"}, {prep, commit},
       "{\"message\":\"ответ 2\",\"ok\":true}\n"},
      {{"--json", "cluster", "config", "set", "DROVANTIS_WG_SUBNET", "10.5.0.0/24"}, {prepSubnet},
       "{\"message\":\"ответ 1\",\"ok\":true}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Each answer serves once, so every case needs a new agent with both rules unused. Otherwise a
    // case that sends one request would shift the answers of the next.
    FakeAgent agent(dir_ / "set.sock", {configSetAnswer(first), configSetAnswer(second)});
    ASSERT_TRUE(agent.Start());
    auto r = RunIn(agent.Path(), c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    std::vector<Json> sent;
    for (const auto& req : agent.Requests()) sent.push_back(req["params"]["args"]);
    // Comparing whole lists checks the order too, and that no commit follows where only a prepare
    // is expected.
    EXPECT_EQ(sent, c.sent);
  }
}

TEST_F(ClientTest, ClusterConfigSetFailures) {
  FakeRule commitFails = Forward("ClusterConfigSet", "", nullptr);
  commitFails.result = nullptr;
  commitFails.error = "hub: deadline exceeded";
  // The good answer is used up by the prepare, so the commit falls to the failing rule.
  Serve({configSetAnswer(Json{{"message", "prepared"}}), commitFails});

  auto r = Run({"cluster", "config", "set", "DROVANTIS_EXIT_K", "5"});
  EXPECT_EQ(r.code, 1);
  // The note after the hub's error tells the user that the change was prepared, so the two phases
  // ended differently. The message of the prepare is not printed, as the empty stdout below shows.
  EXPECT_EQ(r.err, "hub: deadline exceeded (prepare прошёл; commit не удался)\n");
  EXPECT_EQ(r.out, "");

  // without a value the daemon is still asked for first, then nothing is sent
  size_t before = agent_->Requests().size();
  auto noValue = Run({"cluster", "config", "set", "DROVANTIS_EXIT_K"});
  EXPECT_EQ(noValue.code, 1);
  EXPECT_EQ(noValue.err, "cluster config set: нужен <value> (или --commit для коммита подготовленного)\n");
  EXPECT_EQ(agent_->Requests().size(), before);
  // The value is missing here too, but the error is about the daemon: the connection is tried
  // before the arguments are checked.
  auto noDaemon = RunIn(dir_ / "nobody.sock", {"cluster", "config", "set", "DROVANTIS_EXIT_K"});
  EXPECT_TRUE(noDaemon.err.starts_with("локальный демон недоступен: ")) << noDaemon.err;
}

// The socket does not exist, so success shows that the help is built from the client's own key
// table.
TEST(ClusterConfigHelpTest, WithoutAKeyNeedsNoDaemon) {
  Scratch dir;
  auto r = RunIn(dir / "nobody.sock", {"cluster", "config", "set"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(
      "Кластерные параметры (cluster-level, живут в raft; файл — только bootstrap/seed):\n"
      "  категории: dynamic — применяется к живым циклам без разрыва;\n"
      "             reconnect — пересборка туннелей (двухфазный commit).\n"
      "\n"
      "KEY                               CATEGORY   DEFAULT                 ОПИСАНИЕ  "))
      << r.out;
  EXPECT_NE(r.out.find("DROVANTIS_CHAIN_PROBE_ADDR        dynamic    (default выключено)     внешний адрес для "
                       "ICMP-проб через цепочку (пусто = выкл; ранний индикатор, не критерий)  "),
            std::string::npos);
  EXPECT_TRUE(r.out.ends_with(
      "\n\nДокументация: spec/cluster-config.md, spec/srs.md FR-CONF-04/05 (FR-CLUSTER-15).\n"
      "Интерфейс: cluster config set <KEY> <VALUE> [--prepare] — подготовить;\n"
      "           cluster config set <KEY> --commit — применить (reconnect — после stage всех узлов).\n"));
  // Four lines of introduction with the blank one, the column heading, one row per key, then a
  // blank line and three closing lines.
  EXPECT_EQ(lines(r.out), 4u + 1u + 37u + 4u);
}

}  // namespace
}  // namespace drovantis::client::testing
