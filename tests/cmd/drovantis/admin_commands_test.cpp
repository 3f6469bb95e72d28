// The administration commands that are one request each: what they send
// (local method or hub method, and its params), what they print, and what
// --json prints instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "cmd/drovantis/admin/admin.h"
#include "cmd/drovantis/cli/command_table.h"
#include "tests/cmd/drovantis/support.h"

namespace drovantis::client::testing {
namespace {

// Runs the administration commands that make a single request against a fake agent, from one table
// of cases that gives the arguments, the expected request, the canned answer and both forms of
// output. A case is either a method of the local daemon or a hub method wrapped in forward_admin,
// and that choice sets both the rule added to the agent and the fields compared afterwards.
// Separate tests cover the routing of --cluster and the way errors are passed on. The last one
// walks the command tree to check that the program's table of such commands agrees with it.
struct Case {
  std::vector<std::string> args;
  std::string method;   // the local method, or the hub method when forwarded
  bool forward;
  Json sent;            // params of the local method, or args of the hub method
  Json answer;          // the local answer, or the hub's result
  std::string text;     // stdout without --json
  std::string json;     // stdout with --json
};

// A fixed home directory, because forwarded requests and auth_set carry the caller's HOME and are
// compared exactly.
const std::string kHome = "/home/op";

// The expected --json output takes three forms: the answer as JSON with its keys sorted, the same
// plain line as without the option, or nothing at all, as for accept and deny. Arguments are
// listed without --json, which the test appends itself. Cases with the same method have to expect
// output that fits the first one's answer, since that is the one they get: the second auth_set
// case is served the answer that also holds a name.
std::vector<Case> cases() {
  // Shared by both rotate cases. Its staged count appears only in the JSON; the text shows epoch
  // and required.
  Json rot = {{"ok", true}, {"epoch", 7}, {"staged", 0}, {"required", 3}};
  return {
      {{"cluster", "init", "prod"}, "cluster_init", false, {{"name", "prod"}}, {{"cluster", "prod"}},
       "кластер инициализирован: prod\n", "{\"cluster\":\"prod\"}\n"},
      {{"cluster", "init", "prod", "--cluster-config", "/etc/seed.conf", "--node-id", "h1"}, "cluster_init", false,
       {{"name", "prod"}, {"cluster_config", "/etc/seed.conf"}, {"node_id", "h1"}}, {{"cluster", "prod"}},
       "кластер инициализирован: prod\n", "{\"cluster\":\"prod\"}\n"},
      {{"cluster", "add", "h2"}, "ClusterInvite", true, {{"name", "h2"}, {"role", "hub"}}, {{"token", "CT1"}},
       "cluster-инвайт для h2:\n  drovantis cluster join CT1\n", "{\"token\":\"CT1\"}\n"},
      {{"cluster", "add", "o1", "--role", "observer"}, "ClusterInvite", true, {{"name", "o1"}, {"role", "observer"}},
       {{"token", "CT1"}}, "cluster-инвайт для o1:\n  drovantis cluster join CT1\n", "{\"token\":\"CT1\"}\n"},
      {{"cluster", "join", "TOK", "--role", "observer"}, "cluster_join", false, {{"token", "TOK"}},
       {{"member_id", "m-9"}}, "заявка кластера: m-9 (ждёт accept на лидере)\n", "{\"member_id\":\"m-9\"}\n"},
      {{"cluster", "remove", "h2"}, "ClusterRemove", true, {{"name", "h2"}}, Json::object(),
       "серверный узел удалён: h2\n", "серверный узел удалён: h2\n"},
      {{"cluster", "leave", "prod"}, "cluster_leave", false, {{"name", "prod"}}, {{"ok", true}, {"cluster", "prod"}},
       "узел выведен из кластера: prod\n", "{\"cluster\":\"prod\",\"ok\":true}\n"},
      {{"cluster", "leader", "h2"}, "ClusterTransferLeader", true, {{"name", "h2"}}, {{"ok", true}},
       "лидерство передано: h2\n", "лидерство передано: h2\n"},
      {{"cluster", "default", "test"}, "set_default_cluster", false, {{"name", "test"}}, {{"ok", true}},
       "default кластер: test\n", "default кластер: test\n"},
      {{"cluster", "requests", "accept", "r1"}, "ClusterAccept", true, {{"id", "r1"}}, {{"ok", true}},
       "заявка r1: принята\n", ""},
      {{"cluster", "requests", "deny", "r2"}, "ClusterDeny", true, {{"id", "r2"}}, {{"ok", true}},
       "заявка r2: отклонена\n", ""},

      {{"peers", "add", "lap"}, "PeerInvite", true, {{"name", "lap"}, {"role", "spoke"}, {"mode", "obfuscated"}},
       {{"token", "PT"}}, "инвайт для lap:\n  drovantis peers join PT\n", "{\"token\":\"PT\"}\n"},
      {{"peers", "add", "lap", "--mode", "plain"}, "PeerInvite", true,
       {{"name", "lap"}, {"role", "spoke"}, {"mode", "plain"}}, {{"token", "PT"}},
       "инвайт для lap:\n  drovantis peers join PT\n", "{\"token\":\"PT\"}\n"},
      {{"peers", "join", "PTOK"}, "peer_join", false, {{"token", "PTOK"}}, {{"node_id", "lap"}, {"cluster", "prod"}},
       "присоединён: lap\n", "{\"cluster\":\"prod\",\"node_id\":\"lap\"}\n"},
      {{"peers", "remove", "lap"}, "RemoveNode", true, {{"name", "lap"}}, Json::object(), "удалён: lap\n",
       "удалён: lap\n"},
      {{"peers", "rename", "lap", "desk"}, "RenameNode", true, {{"name", "lap"}, {"new_name", "desk"}},
       Json::object(), "переименован: lap → desk\n", "переименован: lap → desk\n"},
      {{"peers", "block", "lap"}, "PeerBlock", true, {{"name", "lap"}}, {{"ok", true}}, "заблокирован: lap\n",
       "заблокирован: lap\n"},
      {{"peers", "unblock", "lap"}, "PeerUnblock", true, {{"name", "lap"}}, {{"ok", true}}, "разблокирован: lap\n",
       "разблокирован: lap\n"},

      {{"auth", "set", "PAT1"}, "auth_set", false, {{"pat", "PAT1"}, {"__cluster", ""}, {"home", kHome}},
       {{"ok", true}, {"name", "ops"}}, "PAT сохранён\n", "PAT сохранён\n"},
      {{"auth", "set", "PAT1", "--cluster", "test"}, "auth_set", false,
       {{"pat", "PAT1"}, {"__cluster", "test"}, {"home", kHome}}, {{"ok", true}}, "PAT сохранён\n", "PAT сохранён\n"},
      {{"auth", "revoke", "ops"}, "AuthRevoke", true, {{"name", "ops"}}, {{"ok", true}}, "PAT отозван: ops\n",
       "PAT отозван: ops\n"},

      {{"identity", "rotate"}, "identity_rotate", false, Json::object(), {{"ok", true}, {"msg", "ротация выполнена"}},
       "identity: ротация выполнена\n", "{\"msg\":\"ротация выполнена\",\"ok\":true}\n"},
      {{"obfuscation", "rotate"}, "ObfuscationRotate", true, Json::object(), rot,
       "ротация обфускации: prepare отправлен (epoch=7, required=3)\nсостояние — drovantis obfuscation status\n",
       "{\"epoch\":7,\"ok\":true,\"required\":3,\"staged\":0}\n"},
      {{"obfuscation", "rotate", "drovantis0"}, "ObfuscationRotate", true, {{"iface", "drovantis0"}}, rot,
       "ротация обфускации: prepare отправлен (epoch=7, required=3)\nсостояние — drovantis obfuscation status\n",
       "{\"epoch\":7,\"ok\":true,\"required\":3,\"staged\":0}\n"},
  };
}

// Puts the environment into a known state, since HOME ends up in the requests under test.
class OneShotTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    const char* h = std::getenv("HOME");
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    // An unset HOME is kept as an empty string.
    savedHome_ = h ? h : "";
    setenv("HOME", kHome.c_str(), 1);
    // Keeps a value from the developer's shell from reaching the commands, whose requests are
    // expected to name no cluster.
    unsetenv("DROVANTIS_CLUSTER");
  }
  void TearDown() override { setenv("HOME", savedHome_.c_str(), 1); }
  std::string savedHome_;
};

TEST_F(OneShotTest, EachCommandSendsItsParamsAndPrintsItsOutcome) {
  // Cases that share a method share its answer, so the first rule serves.
  for (const auto& c : cases()) agent_->Add(c.forward ? Forward(c.method, "", c.answer) : Answer(c.method, c.answer));
  // Started once with the rules of all cases and kept for both passes, so the request log keeps
  // growing from one command to the next.
  ASSERT_TRUE(agent_->Start());
  for (const auto& c : cases()) {
    for (bool json : {false, true}) {
      SCOPED_TRACE(::testing::PrintToString(c.args) + (json ? " --json" : ""));
      // The log is never cleared, so the count before the run is what separates this command's
      // request from earlier ones.
      size_t before = agent_->Requests().size();
      auto args = c.args;
      if (json) args.push_back("--json");
      auto r = Run(args);
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.out, json ? c.json : c.text);
      auto reqs = agent_->Requests();
      // Exactly one new request, which is what makes a command belong here; it also ensures that
      // the last entry read below is this command's own.
      ASSERT_EQ(reqs.size(), before + 1);
      const Json& req = reqs.back();
      if (c.forward) {
        EXPECT_EQ(req["method"], "forward_admin");
        EXPECT_EQ(req["params"]["method"], c.method);
        // The whole object is compared, so an extra key fails as well. The join case relies on
        // this in its params: it is given --role observer, but only the token may be sent.
        EXPECT_EQ(req["params"]["args"], c.sent);
        // For hub methods the home directory travels beside the args, not inside them. A local
        // method has it only where the case lists it, as auth_set does.
        EXPECT_EQ(req["params"]["home"], kHome);
      } else {
        EXPECT_EQ(req["method"], c.method);
        EXPECT_EQ(req["params"], c.sent);
      }
    }
  }
}

TEST_F(OneShotTest, RootClusterTravelsWithHubMethodsOnly) {
  // The rule for ClusterRemove names no cluster and still serves the request that is routed to
  // prod.
  Serve({Forward("ClusterRemove", "", Json::object()), Answer("cluster_leave", Json{{"cluster", "prod"}})});
  ASSERT_EQ(Run({"--cluster", "prod", "cluster", "remove", "h2"}).code, 0);
  ASSERT_EQ(Run({"cluster", "leave", "prod", "--cluster", "prod"}).code, 0);
  auto fwd = Sent("forward_admin");
  // Two commands ran but only one was forwarded; the leave went to the local daemon.
  ASSERT_EQ(fwd.size(), 1u);
  // The cluster is sent twice, inside the args and again beside them, and both places have to
  // agree.
  EXPECT_EQ(fwd[0]["args"], (Json{{"name", "h2"}, {"__cluster", "prod"}}));
  EXPECT_EQ(fwd[0]["__cluster"], "prod");
  // a local method that names its cluster in an argument gets no routing key
  EXPECT_EQ(Sent("cluster_leave")[0], (Json{{"name", "prod"}}));
}

TEST_F(OneShotTest, FailuresReachTheUserUnchangedWithNothingOnStdout) {
  // The last rule matches forward_admin itself, whatever hub method is inside, so it serves both
  // the block and the accept below.
  Serve({Failing("cluster_join", "cluster_join: реализуется в M4 (raft)"),
         Failing("cluster_init", "local: неизвестный метод \"cluster_init\""),
         Failing("forward_admin", "forward_admin: кластер \"x\" не подключён (доступны: prod)")});
  for (const auto& [args, err] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"cluster", "join", "T"}, "cluster_join: реализуется в M4 (raft)\n"},
           {{"cluster", "init", "c"}, "local: неизвестный метод \"cluster_init\"\n"},
           {{"--cluster", "x", "peers", "block", "n"}, "forward_admin: кластер \"x\" не подключён (доступны: prod)\n"},
           {{"--json", "cluster", "requests", "accept", "1"},
            "forward_admin: кластер \"x\" не подключён (доступны: prod)\n"},
       }) {
    auto r = Run(args);
    EXPECT_EQ(r.code, 1);
    // The agent's text with a newline added and no prefix of the client's own. The accept case
    // shows that --json does not change how a failure is reported.
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
  }
  auto down = RunIn(dir_ / "nobody.sock", {"peers", "remove", "n"});
  EXPECT_EQ(down.code, 1);
  // Only the start is compared, because the rest depends on the socket path and the system's
  // error.
  EXPECT_TRUE(down.err.starts_with("локальный демон недоступен: local: dial ")) << down.err;
}

// Gathers the full path of each command handled by admin::oneShot, depth first. Names are joined
// by spaces, and the empty prefix at the root avoids a leading one: "cluster", then "cluster
// requests", then "cluster requests accept".
void collect(const std::vector<cli::CommandSpec>& cmds, const std::string& prefix,
             std::set<std::string>& oneShot) {
  for (const auto& c : cmds) {
    std::string p = prefix.empty() ? c.name : prefix + " " + c.name;
    // Tested before descending and without asking whether the command has subcommands, so a group
    // with this action would be collected too.
    if (c.action == admin::oneShot) oneShot.insert(p);
    collect(c.subs, p, oneShot);
  }
}

// Equality works in both directions: a command that uses the shared action without a table entry
// fails, and so does an entry that no command uses.
TEST(OneShotTableTest, MatchesTheCommandsThatUseIt) {
  std::set<std::string> inTree;
  collect(cli::commandTree(), "", inTree);
  std::set<std::string> inTable;
  for (auto p : admin::oneShotPaths()) inTable.insert(std::string(p));
  EXPECT_EQ(inTree, inTable);
}

}  // namespace
}  // namespace drovantis::client::testing
