// Relay-chain texts of the node detail: JSON of one shape inside a text,
// keys in any letter case; anything of another shape shows as "-".
#include <gtest/gtest.h>

#include "cmd/drovantis/views/nodes.h"

namespace drovantis::client::views {
namespace {

using base::Json;

TEST(ChainTextTest, PathOfTheChainInUse) {
  Json nodes = Json::parse(R"([{"name":"h1","enabled":true},{"name":"h3","enabled":true,"offline":true},
                               {"name":"h4","enabled":false}])");
  struct Case {
    std::string raw;
    std::string chain, length, hops;
  };
  std::vector<Case> cases = {
      {R"({"path":["h1","h2"]})", "h1→h2", "2", "h1 ok, h2 unknown"},
      {R"({"PATH":["h3","h4"],"reason":"rtt"})", "h3→h4", "2", "h3 offline, h4 disabled"},
      // Of two keys differing only in case the later in the text wins.
      {R"({"path":["h1"],"Path":["h3"]})", "h3", "1", "h3 offline"},
      {R"({"Path":["h3"],"path":["h1"]})", "h1", "1", "h1 ok"},
      {R"({"path":[]})", "-", "-", "-"},
      {R"({"path":null})", "-", "-", "-"},
      {R"({"hops":["h1"]})", "-", "-", "-"},
      // Not the shape: all three rows show "-".
      {R"({"path":["h1",7]})", "-", "-", "-"},
      {R"({"path":["h1",null]})", "-", "-", "-"},
      {R"({"path":"h1"})", "-", "-", "-"},
      {R"({"path":{"0":"h1"}})", "-", "-", "-"},
      {R"(["h1","h2"])", "-", "-", "-"},
      {R"("h1")", "-", "-", "-"},
      {"null", "-", "-", "-"},
      {R"({"path":["h1"]} x)", "-", "-", "-"},
      {"", "-", "-", "-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chainPathStr(c.raw), c.chain) << c.raw;
    EXPECT_EQ(chainLenStr(c.raw), c.length) << c.raw;
    EXPECT_EQ(chainHopsStr(c.raw, nodes), c.hops) << c.raw;
    EXPECT_EQ(chainHops(c.raw, nodes).empty(), c.chain == "-") << c.raw;
  }
}

TEST(ChainTextTest, ConfiguredExitChain) {
  struct Case {
    std::string raw, want;
  };
  std::vector<Case> cases = {
      {R"({"entry":["e1","e2"],"middle":["m1"],"exit":["x1","x2"]})", "e1,e2:m1:x1,x2"},
      {R"({"Entry":["e1"],"EXIT":["x1"],"note":5})", "e1::x1"},
      {R"({"entry":["e1"],"ENTRY":["e2"]})", "e2::"},
      {"{}", "::"},
      {R"({"entry":null,"exit":["x1"]})", "::x1"},
      {R"({"entry":"e1"})", "-"},
      {R"({"entry":["e1"],"exit":[1]})", "-"},
      {R"({"middle":[["m1"]]})", "-"},
      {R"({"exit":true})", "-"},
      {"[]", "-"},
      {"null", "-"},
      {"not json", "-"},
      {"", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(exitChainStr(c.raw), c.want) << c.raw;
}

}  // namespace
}  // namespace drovantis::client::views
