#include <gtest/gtest.h>

#include "internal/diag/diag.h"

namespace drovantis::diag {
namespace {

TEST(Redact, Keys) {
  struct Case {
    std::string key;
    bool secret;
  } cases[] = {
      {"wg_private", true},  {"PrivateKey", true},   {"client_secret", true}, {"Token", true},
      {"path", true},        {"config_paths", true}, {"private_ips", true},   {"dispatch", true},
      {"invite_code", true}, {"PASSWORD", true},     {"psk", true},           {"preshared_key", true},
      {"name", false},       {"endpoint", false},    {"peers", false},        {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(redactKey(c.key), c.secret) << c.key;
}

TEST(Redact, WalkReplacesSecretValuesWholeAtAnyDepth) {
  auto v = base::Json::parse(R"({
    "name": "a",
    "wg_private": {"key": "k", "n": 1},
    "peers": [{"public_key": "pub", "preshared": "x", "allowed": ["10.0.0.0/8"]}, 5, "token=abc"],
    "nested": {"deeper": {"hub_token": 17, "port": 51820}},
    "url": "https://hub/join?token=abc"
  })");
  redactWalk(v);
  EXPECT_EQ(v, base::Json::parse(R"({
    "name": "a",
    "wg_private": "[REDACTED]",
    "peers": [{"public_key": "pub", "preshared": "[REDACTED]", "allowed": ["10.0.0.0/8"]}, 5, "token=abc"],
    "nested": {"deeper": {"hub_token": "[REDACTED]", "port": 51820}},
    "url": "https://hub/join?token=abc"
  })"));
}

TEST(Redact, ReportTouchesOnlyData) {
  Report r = NewReport({.Name = "n1", .Role = "spoke", .Version = "v", .OS = "linux"});
  r.SetSection("state", Section{.OK = true, .Data = base::Json{{"token", "t"}, {"ok", 1}}});
  r.SetSection("system", Section{.OK = false, .Error = "secret=abc failed"});
  RedactReport(&r);
  RedactReport(nullptr);
  EXPECT_EQ(*r.Sections["state"].Data, (base::Json{{"token", "[REDACTED]"}, {"ok", 1}}));
  EXPECT_EQ(r.Sections["system"].Error, "secret=abc failed");
  EXPECT_EQ(r.Node.Name, "n1");
}

TEST(Redact, ConfigLines) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  DROVANTIS_PAT = abc # old", "  DROVANTIS_PAT = [REDACTED]"},
      {"export DROVANTIS_TOKEN=abc", "export DROVANTIS_TOKEN=[REDACTED]"},
      {"token=token", "token=[REDACTED]"},
      {"DROVANTIS_SECRET=", "DROVANTIS_SECRET="},
      {"DROVANTIS_SECRET =   ", "DROVANTIS_SECRET =   "},
      {"DROVANTIS_SECRET=[REDACTED]", "DROVANTIS_SECRET=[REDACTED]"},
      {"# DROVANTIS_TOKEN=abc", "# DROVANTIS_TOKEN=abc"},
      {"  ; password=abc", "  ; password=abc"},
      {"url=address-with-token-inside", "url=address-with-token-inside"},
      {"password:\t hunter2", "password:\t [REDACTED]"},
      {"PresharedKey = AAAA=", "PresharedKey = [REDACTED]"},
      {"DROVANTIS_INVITE=drv1.xyz", "DROVANTIS_INVITE=[REDACTED]"},
      {"no separator token", "no separator token"},
      {"=token", "=token"},
      {"key: a=b", "key: a=b"},
      {"private_key: a=b", "private_key: [REDACTED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactConfigText(c.in), c.want) << c.in;
  EXPECT_EQ(RedactConfigText("a=1\nsecret=2\n\n# x\n"), "a=1\nsecret=[REDACTED]\n\n# x\n");
  EXPECT_EQ(RedactConfigText(""), "");
}

TEST(Redact, LogAndCommandText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Token: abc def", "Token=[REDACTED] def"},
      {"mytoken=abc", "mytoken=[REDACTED]"},
      {"path=/var/x", "path=/var/x"},
      {"join https://hub:8443/join?invite=drv1.abc&x=1 now", "join https://hub:8443/join?invite=[REDACTED] now"},
      {"GET /v1/peers?token=abc HTTP/1.1", "GET /v1/peers?token=[REDACTED] HTTP/1.1"},
      {"Invite: drv1.abc", "Invite=[REDACTED]"},
      {R"({"msg":"x","invite":"drv1.abc"})", R"({"msg":"x","invite":"[REDACTED]"})"},
      {"  ExecStart=/usr/bin/drovantis-agent --psk=AAAA", "  ExecStart=/usr/bin/drovantis-agent --psk=[REDACTED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactLogText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace drovantis::diag
