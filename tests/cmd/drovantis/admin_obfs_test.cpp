// The obfuscation rotation status and what config export asks the hub for.
#include <fstream>
#include <gtest/gtest.h>

#include "tests/cmd/drovantis/support.h"

namespace drovantis::client::testing {
namespace {

// Runs client commands against canned agent answers and compares both ends: the text or file the
// user gets, and the arguments forwarded to the hub. Each test registers its answers with Serve,
// then calls Run, then inspects the result and the requests recorded under Sent. The fixed clock
// keeps heartbeat ages the same on every run.
constexpr int64_t kNow = 1700000000;

TEST_F(ClientTest, ObfuscationStatusGolden) {
  Json status = {{"state", "staging"}, {"epoch", 4},    {"epoch_pending", 5}, {"staged", 2},
                 {"required", 4},      {"skipped", 1},  {"deadline_in", 95.7}};
  // The second node is both staged and skipped, and skipped wins the mark. Its age of 7300 s
  // prints as whole hours, 2h; a last_seen of 0 prints as "-".
  status["pending_nodes"] = Json::array({
      {{"name", "spoke-a"}, {"staged", true}, {"reason", "staged"}, {"last_seen", kNow - 5}},
      {{"name", "узел-б"}, {"skipped", true}, {"staged", true}, {"reason", "offline"}, {"last_seen", kNow - 7300}},
      {{"name", "a-very-long-node-name-x"}, {"reason", "waiting"}, {"last_seen", 0}},
  });
  Serve({Forward("ObfuscationStatus", "", status)});
  auto r = Run({"obfuscation", "status"}, kNow);
  ASSERT_EQ(r.code, 0) << r.err;
  // Names are padded to 20 characters, not bytes, so the Cyrillic one lines up; the 23-character
  // name is kept whole. The deadline 95.7 is cut to 95, not rounded.
  EXPECT_EQ(r.out,
            "обфускация: staging | epoch=4 → 5 | stage 2/4, пропущено 1 (откат через 95с)\n"
            "  [  ok] spoke-a              staged (последний heartbeat: 5s)\n"
            "  [skip] узел-б               offline (последний heartbeat: 2h)\n"
            "  [    ] a-very-long-node-name-x waiting (последний heartbeat: -)\n");
  // Without --cluster the arguments are an empty object, with no __cluster key.
  EXPECT_EQ(Sent("forward_admin")[0]["args"], Json::object());
  EXPECT_TRUE(Run({"obfuscation", "status", "--json"}).out.starts_with("{\"deadline_in\":95.7,\"epoch\":4,"));
}

TEST_F(ClientTest, ObfuscationStatusDeadlineSuffix) {
  Serve({Forward("ObfuscationStatus", "prod", Json{{"state", "idle"}}),
         Forward("ObfuscationStatus", "late", Json{{"state", "rollback"}, {"deadline_in", -3}})});
  // an absent deadline counts as 0 seconds; a negative one drops the suffix
  EXPECT_EQ(Run({"--cluster", "prod", "obfuscation", "status"}).out,
            "обфускация: idle | epoch=0 → 0 | stage 0/0, пропущено 0 (откат через 0с)\n");
  EXPECT_EQ(Run({"--cluster", "late", "obfuscation", "status"}).out,
            "обфускация: rollback | epoch=0 → 0 | stage 0/0, пропущено 0\n");
}

TEST_F(ClientTest, ConfigExportArguments) {
  Json result = {{"configs", {{{"name", "lap"}, {"config", "[Interface]\n"}, {"rotated", false}}}}};
  Serve({Forward("ConfigExport", "", result)});
  struct Case {
    std::vector<std::string> args;
    Json sent;
  };
  // mode and route are sent with their defaults when not given; pubkey, exit and allowed_ips
  // appear only when set. Repeated --allowed-ips add up, and each is split at its commas: two
  // values give three networks.
  std::vector<Case> cases = {
      {{"config", "export", "lap", "--json"}, {{"name", "lap"}, {"mode", "plain"}, {"route", "vpn"}}},
      {{"--cluster", "prod", "config", "export", "lap", "--json"},
       {{"name", "lap"}, {"mode", "plain"}, {"route", "vpn"}, {"__cluster", "prod"}}},
      // the texts reach the hub unchecked
      {{"config", "export", "lap", "--json", "--mode", "weird", "--route", "split", "--pubkey", "PK=",
        "--allowed-ips", "10.0.0.0/8,10.1.0.0/16", "--allowed-ips", "192.168.0.0/16", "--exit", "all"},
       {{"name", "lap"},
        {"mode", "weird"},
        {"route", "split"},
        {"pubkey", "PK="},
        {"exit", "all"},
        {"allowed_ips", {"10.0.0.0/8", "10.1.0.0/16", "192.168.0.0/16"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = Run(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"configs\":[{\"config\":\"[Interface]\\n\",\"name\":\"lap\",\"rotated\":false}]}\n");
    // One agent serves all the cases, so the last request is this case's. Comparing the whole
    // object also catches an extra key.
    EXPECT_EQ(Sent("forward_admin").back()["args"], c.sent);
  }
}

TEST_F(ClientTest, ConfigExportWritesTheKeyFileForTheOwnerOnly) {
  Json result = {{"configs", {{{"name", "lap"}, {"config", "[Interface]\n"}, {"rotated", true}}}}};
  Serve({Forward("ConfigExport", "", result)});
  auto path = dir_ / "lap.conf";
  auto r = Run({"config", "export", "lap", "--out", path});
  ASSERT_EQ(r.code, 0) << r.err;
  std::ifstream in(path);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(body, "[Interface]\n");
  auto perms = std::filesystem::status(path).permissions();
  // The mask drops the set-id and sticky bits; what remains must be exactly 0600.
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace drovantis::client::testing
