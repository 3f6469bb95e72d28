// Command lines whose words name other commands: a word after a command is
// one of its positionals (or a subcommand), never another command; a word
// too many is a usage error that sends nothing.  And --opt= as the empty
// value of every option whose empty value means something.
#include <gtest/gtest.h>

#include "cmd/drovantis/cli/route.h"
#include "tests/cmd/drovantis/support.h"

namespace drovantis::client::testing {
namespace {

// sent describes the requests the agent read, one per "; ": the local
// method or the forwarded hub method, then its parameters (a forwarded
// method's own arguments).
std::string sent(const std::vector<Json>& reqs) {
  std::string s;
  for (const auto& r : reqs) {
    if (!s.empty()) s += "; ";
    const Json& p = r["params"];
    if (r.value("method", "") == "forward_admin") {
      s += p.value("method", "") + " " + p["args"].dump();
    } else {
      s += r.value("method", "") + " " + p.dump();
    }
  }
  return s;
}

struct Row {
  std::vector<std::string> args;
  std::string sent;  // empty: no request at all
  int code;
};

void runRows(const std::vector<Row>& rows, const std::string& dir) {
  for (const auto& row : rows) {
    FakeAgent agent(dir + "/words.sock");
    agent.Add(Answer("list_clusters", Json{{"clusters", {"prod"}}}));
    agent.Add(Forward("ListNodes", "", Json::parse(R"({"nodes":[{"name":"up","role":"spoke","enabled":true},
                                              {"name":"diag","role":"hub","enabled":true}]})")));
    agent.Add(Answer("", Json::object()));  // anything else succeeds
    ASSERT_TRUE(agent.Start());
    auto r = RunIn(agent.Path(), row.args);
    std::string words;
    for (const auto& a : row.args) words += " " + a;
    EXPECT_EQ(sent(agent.Requests()), row.sent) << words;
    EXPECT_EQ(r.code, row.code) << words << "\n" << r.out << r.err;
    if (row.sent.empty()) {  // the framework's usage error, naming the word too many
      EXPECT_NE(r.err.find("not expected: "), std::string::npos) << words << ": " << r.err;
      EXPECT_EQ(r.out, "") << words;
    }
  }
}

TEST_F(ClientTest, WordsAfterACommandWithOptionalPositionalsAreItsOwn) {
  runRows(
      {
          {{"show", "nodes", "up"},
           R"(list_clusters {}; ListNodes {"__cluster":"prod"}; NetworkStatus {"__cluster":"prod"})",
           0},
          {{"show", "nodes", "diag", "--cluster", "prod"},
           R"(ListNodes {"__cluster":"prod"}; NetworkStatus {"__cluster":"prod"})",
           0},
          {{"show", "nodes", "info"},
           R"(list_clusters {}; ListNodes {"__cluster":"prod"}; NetworkStatus {"__cluster":"prod"})",
           1},
          {{"show", "nodes", "set"},
           R"(list_clusters {}; ListNodes {"__cluster":"prod"}; NetworkStatus {"__cluster":"prod"})",
           1},
          {{"show", "nodes", "up", "down"}, "", 1},
          // The word is the cluster, checked against the joined ones ("prod").
          {{"down", "diag"}, R"(list_clusters {})", 1},
          {{"up", "show"}, R"(list_clusters {})", 1},
          {{"down", "prod"}, R"(list_clusters {}; set_settings {"__cluster":"prod","profile_enabled":false})", 0},
          {{"up", "show", "--node", "up"},
           R"(ListNodes {"__cluster":"show"}; SetNodeSettings {"__cluster":"show","node":"up","profile_enabled":true})",
           0},
          {{"down", "up", "down"}, "", 1},
          {{"cluster", "config", "get", "up"}, R"(ClusterConfigGet {"key":"up"})", 0},
          {{"cluster", "config", "get", "up", "set"}, "", 1},
          {{"cluster", "config", "set", "logs", "show", "--prepare"},
           R"(ClusterConfigSet {"key":"logs","prepare":true,"value":"show"})",
           0},
          {{"cluster", "config", "set", "logs", "show", "up"}, "", 1},
          {{"obfuscation", "rotate", "status"}, R"(ObfuscationRotate {"iface":"status"})", 0},
          {{"obfuscation", "rotate", "status", "rotate"}, "", 1},
          {{"peers", "endpoints", "up", "down", "diag:51820"},
           R"(NodeSetEndpoints {"endpoints":[{"address":"down","port":0,"priority":0,"transport":""},)"
           R"({"address":"diag","port":51820,"priority":0,"transport":""}],"name":"up"})",
           0},
          {{"show", "nodes", "--", "--hub"},
           R"(list_clusters {}; ListNodes {"__cluster":"prod"}; NetworkStatus {"__cluster":"prod"})",
           1}  // "--": a name, not the switch,
      },
      dir_.Path());
}

TEST_F(ClientTest, WordsAfterACommandWithoutPositionalsAreUsageErrors) {
  runRows(
      {
          {{"show", "brief", "up"}, "", 1},
          {{"show", "info", "show"}, "", 1},
          {{"show", "diag", "--plain", "diag"}, "", 1},
          {{"set", "up", "--dns"}, "", 1},
          {{"set", "--lan", "down"}, "", 1},
          {{"obfuscation", "status", "rotate"}, "", 1},
          {{"cluster", "ls", "up"}, "", 1},
          {{"identity", "rotate", "set"}, "", 1},
          {{"diag", "logs"}, "", 1},
          {{"ping", "up", "down"}, "", 1},
          {{"show", "brief", "--json"}, "status {}", 0},
          {{"--json", "cluster", "ls"}, "list_clusters {}", 0},
          // An option no level declares is refused, also where a group's
          // help would be shown.
          {{"--bogus"}, "", 1},
          {{"show", "--bogus"}, "", 1},
          {{"show", "brief", "--bogus"}, "", 1},
      },
      dir_.Path());
}

// The same command line with each --opt= written as --opt "".
std::vector<std::string> spelledApart(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    if (a.starts_with("--") && a.ends_with("=")) {
      out.push_back(a.substr(0, a.size() - 1));
      out.push_back("");
    } else {
      out.push_back(a);
    }
  }
  return out;
}

TEST_F(ClientTest, AnEmptyValueAfterTheEqualsSignIsTheEmptyValue) {
  struct Case {
    std::vector<std::string> args;
    std::string sent;
    int code;
    std::string err;
  };
  std::vector<Case> cases = {
      {{"set", "--node", "n1", "--exit="}, R"(SetNodeSettings {"exit_use":"","node":"n1"})", 0, ""},
      {{"set", "--exit=", "--dns"}, "", 1, "set --exit: ожидалось on|off\n"},
      {{"set", "--exit-preferred="}, R"(exit_control {"preferred":""})", 0, ""},
      {{"set", "--node", "n1", "--exit-preferred="}, R"(SetNodeSettings {"exit_preferred":"","node":"n1"})", 0, ""},
      {{"set", "--exit-node="}, "", 1, "set --exit-node: нужен --node <имя> (exit-роль узла задаёт админ)\n"},
      {{"set", "--node", "n1", "--exit-node="}, "", 1, "set --exit-node: ожидалось on|off\n"},
      {{"peers", "routes", "--exit-chain=", "alice"}, R"(PeerSetChain {"exit_chain":"","name":"alice"})", 0, ""},
      {{"peers", "routes", "alice", "--filtered-networks="},
       R"(PeerSetFilteredNetworks {"name":"alice","networks":null})",
       0,
       ""},
  };
  Serve({Answer("", Json::object())});
  for (const auto& c : cases) {
    std::string words;
    for (const auto& a : c.args) words += " " + a;
    size_t before = agent_->Requests().size();
    auto joined = Run(c.args);
    auto reqs = agent_->Requests();
    EXPECT_EQ(sent({reqs.begin() + long(before), reqs.end()}), c.sent) << words;
    EXPECT_EQ(joined.code, c.code) << words << ": " << joined.err;
    EXPECT_EQ(joined.err, c.err) << words;
    auto apart = Run(spelledApart(c.args));
    EXPECT_EQ(apart.code, joined.code) << words;
    EXPECT_EQ(apart.out, joined.out) << words;
    EXPECT_EQ(apart.err, joined.err) << words;
    EXPECT_EQ(agent_->Requests().size(), reqs.size() + (c.sent.empty() ? 0 : 1)) << words;
  }
  // An empty --socket= is used as it is, and fails to connect.
  std::ostringstream out, err;
  render::setOut(&out);
  EXPECT_EQ(cli::Run({"--socket=", "show", "brief"}, err), 1);
  render::setOut(nullptr);
  EXPECT_TRUE(err.str().starts_with("локальный демон недоступен: local: dial : ")) << err.str();
}

}  // namespace
}  // namespace drovantis::client::testing

namespace drovantis::client::cli {
namespace {

// Where each word of a command line goes: the level that owns an option,
// and the positionals of the command reached.
TEST(RouteTest, OptionsGoToTheInnermostCommandThatDeclaresThem) {
  struct Case {
    std::vector<std::string> args;
    std::string path;
    std::vector<std::vector<std::string>> words;  // root first, then each command on the path
    std::vector<std::string> positionals;
  };
  std::vector<Case> cases = {
      {{"--cluster", "a", "auth", "set", "p", "--cluster", "b", "--json"},
       "auth set",
       {{"--cluster", "a", "--json"}, {}, {"--cluster", "b"}},
       {"p"}},
      {{"show", "nodes", "--version", "--cluster=", "up"},
       "show nodes",
       {{"--cluster", ""}, {}, {"--version"}},
       {"up"}},
      {{"logs", "-fn", "5", "-n7"}, "logs", {{}, {"-f", "-n", "5", "-n", "7"}}, {}},
      {{"ping", "--count", "-3", "-1"}, "ping", {{}, {"--count", "-3"}}, {"-1"}},
      {{"set", "--exit=on=off", "--dns=false"}, "set", {{}, {"--exit", "on=off", "--dns=false"}}, {}},
      {{"show", "nodes", "--", "--hub", "show"}, "show nodes", {{}, {}, {}}, {"--hub", "show"}},
  };
  for (const auto& c : cases) {
    Route r = route(c.args, rootOptions(""), commandTree());
    std::string words;
    for (const auto& a : c.args) words += " " + a;
    EXPECT_EQ(r.levels.back().path, c.path) << words;
    ASSERT_EQ(r.levels.size(), c.words.size()) << words;
    for (size_t i = 0; i < c.words.size(); i++) EXPECT_EQ(r.levels[i].words, c.words[i]) << words << " level " << i;
    EXPECT_EQ(r.positionals, c.positionals) << words;
  }
}

}  // namespace
}  // namespace drovantis::client::cli
