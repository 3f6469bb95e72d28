// peers routes picks one hub request out of its three flags; peers
// endpoints turns host[:port] words into the hub's address records.
#include <gtest/gtest.h>

#include "tests/cmd/drovantis/support.h"

namespace drovantis::client::testing {
namespace {

struct Case {
  std::vector<std::string> flags;
  std::string method;  // empty: refused before any request
  Json args;
  std::string out;
  std::string err;
};

// runCases runs each case against one agent and checks its one forwarded
// request (or none) and its output.
void runCases(FakeAgent& agent, const std::vector<std::string>& cmd, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    std::vector<std::string> args = cmd;
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    size_t before = agent.Requests().size();
    auto r = RunIn(agent.Path(), args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.code, c.err.empty() ? 0 : 1);
    auto reqs = agent.Requests();
    if (c.method.empty()) {
      EXPECT_EQ(reqs.size(), before);
      continue;
    }
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back()["params"]["method"], c.method);
    EXPECT_EQ(reqs.back()["params"]["args"], c.args);
  }
}

TEST_F(ClientTest, PeersRoutesSendsOneChangeInOrderOfPrecedence) {
  Serve({Forward("", "", Json{{"ok", true}})});
  std::vector<Case> cases = {
      // an empty chain clears it and leaves the exit policy alone
      {{"--exit-chain", "", "--exit", "auto"}, "PeerSetChain", {{"name", "lap"}, {"exit_chain", ""}},
       "exit-chain lap: (сброс)\n", ""},
      {{"--exit-chain", "e1,e2:m1:x1,x2", "--filtered-networks", "10.0.0.0/8"}, "PeerSetChain",
       {{"name", "lap"}, {"exit_chain", "e1,e2:m1:x1,x2"}}, "exit-chain lap: e1,e2:m1:x1,x2\n", ""},
      {{"--exit", "allow", "--filtered-networks", "10.0.0.0/8"}, "PeerSetExitPolicy",
       {{"name", "lap"}, {"policy", "allow"}}, "exit-политика lap: allow\n", ""},
      {{"--exit", "", "--filtered-networks", "10.0.0.0/8, 192.168.0.0/16"}, "PeerSetFilteredNetworks",
       {{"name", "lap"}, {"networks", {"10.0.0.0/8", "192.168.0.0/16"}}},
       "filtered-networks lap: 10.0.0.0/8, 192.168.0.0/16\n", ""},
      // nothing left of the list: null clears the networks; the raw text is shown
      {{"--filtered-networks", " , ,"}, "PeerSetFilteredNetworks", {{"name", "lap"}, {"networks", nullptr}},
       "filtered-networks lap:  , ,\n", ""},
      {{"--filtered-networks", ""}, "PeerSetFilteredNetworks", {{"name", "lap"}, {"networks", nullptr}},
       "filtered-networks lap: (сброс)\n", ""},
      {{"--exit", ""}, "", nullptr, "",
       "peers routes: нужен --exit <name|auto|none> или --filtered-networks <cidr,…>\n"},
      {{"--json", "--exit", "none"}, "PeerSetExitPolicy", {{"name", "lap"}, {"policy", "none"}},
       "exit-политика lap: none\n", ""},
  };
  runCases(*agent_, {"peers", "routes", "lap"}, cases);
}

TEST_F(ClientTest, PeersEndpointsBuildsOneRecordPerAddress) {
  Serve({Forward("NodeSetEndpoints", "", Json{{"ok", true}})});
  auto rec = [](std::string host, int port, std::string transport, int prio) {
    return Json{{"address", host}, {"port", port}, {"transport", transport}, {"priority", prio}};
  };
  std::vector<Case> cases = {
      {{"203.0.113.5", "[2001:db8::1]:51820", "--priority", "10"}, "NodeSetEndpoints",
       {{"name", "lap"}, {"endpoints", {rec("203.0.113.5", 0, "", 10), rec("[2001:db8::1]", 51820, "", 10)}}},
       "endpoints lap: 2\n", ""},
      // a bare IPv6 address is split at its last colon
      {{"2001:db8::1"}, "NodeSetEndpoints", {{"name", "lap"}, {"endpoints", {rec("2001:db8:", 1, "", 0)}}},
       "endpoints lap: 1\n", ""},
      {{" edge.example:abc ", "--transport", "quic-v1"}, "NodeSetEndpoints",
       {{"name", "lap"}, {"endpoints", {rec("edge.example", 0, "quic-v1", 0)}}}, "endpoints lap: 1\n", ""},
      {{}, "NodeSetEndpoints", {{"name", "lap"}, {"endpoints", nullptr}}, "endpoints lap: (сброс, legacy public_ip)\n",
       ""},
      {{"203.0.113.5", " "}, "", nullptr, "", "endpoints: не разобрал адрес \" \" (нужен host или host:port)\n"},
      {{""}, "", nullptr, "", "endpoints: не разобрал адрес \"\" (нужен host или host:port)\n"},
  };
  runCases(*agent_, {"peers", "endpoints", "lap"}, cases);
}

}  // namespace
}  // namespace drovantis::client::testing
