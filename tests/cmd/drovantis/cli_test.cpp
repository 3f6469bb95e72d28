// The command tree in-process: where root options may stand, the target
// clusters of multi-cluster views, forwarding with --cluster, the socket's
// default, completion and usage errors.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "cmd/drovantis/cli/command_table.h"
#include "tests/cmd/drovantis/support.h"

namespace drovantis::client::testing {
namespace {

// The ListNodes payload served by the two node-view tests. With one node and two fields its
// printed form is short enough to compare as literal text.
const Json kNodes = Json::parse(R"({"nodes":[{"name":"n1","role":"spoke"}]})");

// Two runs of the same command, the root option once after and once before the words. The outputs
// are compared with each other first, so a dependence on position fails apart from a change in the
// printed format.
TEST_F(ClientTest, RootOptionsBeforeOrAfterTheCommandWords) {
  Serve({Answer("list_clusters", Json{{"clusters", {"prod"}}}), Forward("ListNodes", "prod", kNodes)});
  auto a = Run({"show", "nodes", "--json"});
  auto b = Run({"--json", "show", "nodes"});
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(a.out, "{\"nodes\":[{\"name\":\"n1\",\"role\":\"spoke\"}]}\n");
}

// A case checks what was asked of the agent as well as what was printed: after the run the
// recorded requests are sorted by method, giving the number of list_clusters calls and the
// clusters named in forward_admin.
TEST_F(ClientTest, TargetClustersOfMultiClusterViews) {
  struct Case {
    Json listAnswer;
    std::vector<std::string> args;
    int code;
    std::string err;
    size_t listCalls;
  };
  // The list ["prod",3,"test"] leads to two forwards. An empty list and an answer without the
  // "clusters" key end in the same message and status 1. An empty --cluster counts as not given,
  // so the list is still asked for once. A named cluster is taken as it is: "test" is used
  // although the agent would list only a and b, and the list is not requested.
  std::vector<Case> cases = {
      {Json{{"clusters", {"prod", 3, "test"}}}, {"show", "nodes", "--json"}, 0, "", 1},
      {Json{{"clusters", Json::array()}}, {"show", "nodes"}, 1, "нет подключённых кластеров\n", 1},
      {Json::object(), {"show", "nodes"}, 1, "нет подключённых кластеров\n", 1},
      {Json{{"clusters", {"prod"}}}, {"--cluster", "", "show", "nodes", "--json"}, 0, "", 1},
      {Json{{"clusters", {"a", "b"}}}, {"--cluster", "test", "show", "nodes", "--json"}, 0, "", 0},
  };
  for (const auto& c : cases) {
    // Each case has an agent of its own on the same socket path, so the recorded requests belong
    // to a single run.
    auto agent = std::make_unique<FakeAgent>(dir_ / "multi.sock");
    agent->Add(Answer("list_clusters", c.listAnswer));
    // The empty cluster name lets this one rule answer for prod and test alike; which cluster was
    // meant is read from __cluster afterwards.
    agent->Add(Forward("ListNodes", "", kNodes));
    ASSERT_TRUE(agent->Start());
    auto r = RunIn(agent->Path(), c.args);
    EXPECT_EQ(r.code, c.code) << c.listAnswer.dump();
    EXPECT_EQ(r.err, c.err);
    size_t lists = 0;
    std::vector<std::string> forwarded;
    for (const auto& req : agent->Requests()) {
      if (req["method"] == "list_clusters") lists++;
      if (req["method"] == "forward_admin") forwarded.push_back(req["params"]["__cluster"]);
    }
    EXPECT_EQ(lists, c.listCalls);
    // Picks the case with two usable names. There the output wraps the results in a "clusters"
    // array, while a single cluster gives the bare node list.
    if (c.listAnswer.dump() == R"({"clusters":["prod",3,"test"]})") {
      EXPECT_EQ(forwarded, (std::vector<std::string>{"prod", "test"}));  // the number is skipped
      EXPECT_TRUE(r.out.starts_with("{\"clusters\":[{\"cluster\":\"prod\",\"result\":")) << r.out;
    }
    // Indexing is in range because the cases have two arguments or more; only the one with
    // --cluster test has "test" in second place.
    if (c.args[1] == "test") {
      EXPECT_EQ(forwarded, (std::vector<std::string>{"test"}));
    }
  }
}

// The agent's error text reaches stderr unchanged with one newline added, and stdout stays empty.
TEST_F(ClientTest, ActionErrorIsOneLineAndStatusOne) {
  Serve({Failing("show_diag", "нужен --cluster <name> (подключено 2 кластеров: [a b])")});
  auto r = Run({"show", "config"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "нужен --cluster <name> (подключено 2 кластеров: [a b])\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(ClientTest, UsageErrorsAndHelpAndVersion) {
  // The agent has no answers to give, so the runs below that succeed, version, help and the bare
  // group, show that they need none.
  Serve({});
  EXPECT_EQ(Run({"ping"}).code, 1);  // a required argument is missing
  EXPECT_EQ(Run({"show", "nodes", "--no-such"}).code, 1);
  EXPECT_EQ(Run({"logs", "--lines", "x"}).code, 1);
  auto v = Run({"--version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_NE(v.out.find("1.0.1~dev-52"), std::string::npos);
  auto h = Run({"help", "show", "nodes"});
  EXPECT_EQ(h.code, 0);
  EXPECT_NE(h.out.find("drovantis show nodes [OPTIONS] [<name>]"), std::string::npos) << h.out;
  auto g = Run({"show"});  // a group alone shows its help
  EXPECT_EQ(g.code, 0);
  EXPECT_NE(g.out.find("candidates"), std::string::npos);
  auto bad = Run({"diag", "--window", "abc"});  // an action's error is one line
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1);
}

// A switch set to false has to differ from one left out: only profile_dns is sent, and profile_lan
// is absent from the request. The printed lines come from the answer, which holds both, hence
// "lan: true".
TEST_F(ClientTest, SwitchesGivenFalseAreSentFalse) {
  Serve({Answer("set_settings", Json{{"profile_dns", false}, {"profile_lan", true}})});
  auto r = Run({"set", "--dns=false"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto sent = Sent("set_settings");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Json{{"profile_dns", false}}));
  EXPECT_EQ(r.out, "dns: false\nlan: true\n");
}

// Order of choice: a non-empty environment value, then a non-empty value in the file, then the
// built-in path. An empty value at either step counts as absent, as the second and fourth cases
// show.
TEST(SocketDefaultTest, EnvironmentThenClientFilesThenBuiltIn) {
  Scratch dir;
  std::ofstream(dir / "client.conf") << "DROVANTIS_SOCKET=/run/from-file.sock\n";
  std::ofstream(dir / "empty.conf") << "DROVANTIS_SOCKET=\n";
  struct Case {
    const char* env;
    std::string file;
    std::string want;
  };
  std::vector<Case> cases = {
      {"/run/env.sock", dir / "client.conf", "/run/env.sock"},
      {"", dir / "client.conf", "/run/from-file.sock"},
      {nullptr, dir / "client.conf", "/run/from-file.sock"},
      {"", dir / "empty.conf", "/var/run/drovantisd.sock"},
      {nullptr, dir / "missing.conf", "/var/run/drovantisd.sock"},
  };
  for (const auto& c : cases) {
    // A null env means the variable is unset, "" that it exists but is empty. These are different
    // states of the environment, so both are run.
    if (c.env) setenv("DROVANTIS_SOCKET", c.env, 1);
    else unsetenv("DROVANTIS_SOCKET");
    setenv("DROVANTIS_CONFIG", c.file.c_str(), 1);
    EXPECT_EQ(cli::socketDefault(), c.want) << (c.env ? c.env : "(unset)") << " " << c.file;
  }
  // The environment belongs to the whole process; left set, these would reach the tests that run
  // later.
  unsetenv("DROVANTIS_SOCKET");
  unsetenv("DROVANTIS_CONFIG");
  // An explicitly empty --socket is used as it is.
  std::ostringstream out, err;
  // The stream is handed over by pointer, so it has to be taken back with nullptr before out is
  // destroyed.
  render::setOut(&out);
  EXPECT_EQ(cli::Run({"--socket", "", "show", "brief"}, err), 1);
  render::setOut(nullptr);
  // Nothing stands between "dial" and the colon: the empty address was kept and no default took
  // its place.
  EXPECT_TRUE(err.str().starts_with("локальный демон недоступен: local: dial : ")) << err.str();
}

// Walks the tree depth first and appends a parent before its children, for example "show" and then
// "show nodes". The empty prefix at the top avoids a leading space. Results are added to out,
// which is not cleared.
void paths(const std::vector<cli::CommandSpec>& cmds, const std::string& prefix, std::vector<std::string>& out) {
  for (const auto& c : cmds) {
    std::string p = prefix.empty() ? c.name : prefix + " " + c.name;
    out.push_back(p);
    paths(c.subs, p, out);
  }
}

// The expected paths come from the command tree itself, so a new subcommand is checked without an
// edit here. The top-level count and the literal word lists do have to follow a change.
TEST_F(ClientTest, CompletionListsEveryCommandAndAsksTheAgentForClusters) {
  Serve({Answer("list_clusters", Json{{"clusters", {"prod", "тест"}}})});
  std::vector<std::string> all;
  paths(cli::commandTree(), "", all);
  // Counts the top level only. The root word list checked below has sixteen entries, so the two
  // numbers are not meant to agree.
  EXPECT_EQ(cli::commandTree().size(), 14u);
  for (const char* shell : {"bash", "zsh"}) {
    auto r = Run({"completion", shell});
    ASSERT_EQ(r.code, 0);
    for (const auto& p : all) {
      // every command path has its case, and its last word is offered by its parent
      EXPECT_NE(r.out.find("\"" + p + "\")"), std::string::npos) << shell << ": " << p;
    }
    EXPECT_NE(r.out.find("\"\") echo \"auth cluster config diag logs down identity obfuscation peers ping "
                         "speedtest set show up completion help\""),
              std::string::npos);
    EXPECT_NE(r.out.find("\"show nodes\") echo \"--help --version --ext --hub --spoke --cluster --socket --json\""),
              std::string::npos);
  }
  EXPECT_EQ(Run({"completion", "fish"}).code, 1);
  auto names = Run({"__clusters"});
  EXPECT_EQ(names.out, "prod\nтест\n");
  // No agent listens on this path. The cluster lookup serves completion, so it stays quiet here:
  // status 0 and no text, where an ordinary command reports the connection error with status 1.
  auto none = RunIn(dir_ / "nobody.sock", {"__clusters"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "");
}

// Runs the generated script in a real bash, which shows that it parses and picks the right words,
// beyond containing the expected text.
TEST(CompletionScriptTest, BashCompletesWordsOptionsAndClusters) {
  if (system("command -v bash >/dev/null 2>&1") != 0) GTEST_SKIP() << "no bash";
  Scratch dir;
  {
    std::ostringstream out, err;
    render::setOut(&out);
    ASSERT_EQ(cli::Run({"completion", "bash"}, err), 0);
    render::setOut(nullptr);
    std::ofstream(dir / "c.bash") << out.str();
  }
  // Plays the part of the shell: COMP_WORDS holds the typed words and cword is the zero-based
  // index of the one being completed, so in "drovantis sh" index 1 is "sh". The candidates are
  // printed on one line, joined by spaces, and that line is returned.
  auto complete = [&](const std::string& words, int cword) {
    std::string script = "source " + (dir / "c.bash") + "; COMP_WORDS=(" + words + "); COMP_CWORD=" +
                         std::to_string(cword) + "; _drovantis; echo \"${COMPREPLY[*]}\"";
    // The script stands inside single quotes, so neither the words nor the scratch path may
    // contain one.
    std::string cmd = "bash -c '" + script + "' > " + (dir / "out") + " 2>/dev/null";
    EXPECT_EQ(system(cmd.c_str()), 0);
    std::ifstream in(dir / "out");
    std::string line;
    std::getline(in, line);
    return line;
  };
  EXPECT_EQ(complete("drovantis sh", 1), "show");
  // The option's value must not be taken for a command word: indexes 1 and 2 are "--cluster x",
  // and "no" at index 4 is completed under "show".
  EXPECT_EQ(complete("drovantis --cluster x show no", 4), "nodes");
  EXPECT_EQ(complete("drovantis show nodes --sp", 3), "--spoke");
  EXPECT_EQ(complete("drovantis cluster requests a", 3), "accept");
}

}  // namespace
}  // namespace drovantis::client::testing
