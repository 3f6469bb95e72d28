#include <gtest/gtest.h>

#include "internal/diag/diag.h"

namespace drovantis::diag {
namespace {

TEST(Redact, Keys) {
  struct Case {
    std::string key;
    bool secret;
  } cases[] = {
      {"wg_private", true},
      {"PrivateKey", true},
      {"client_secret", true},
      {"Token", true},
      {"private_ips", true},
      {"invite_code", true},
      {"PASSWORD", true},
      {"psk", true},
      {"preshared_key", true},
      // The word in any position, any separator style.
      {"DROVANTIS_PAT_DEFAULT", true},
      {"DROVANTIS_PAT_PROD", true},
      {"DROVANTIS_PAT", true},
      {"secret_b64", true},
      {"private-key", true},
      {"hub.token", true},
      {"api_key", true},
      {"X-Api-Key", true},
      {"apiKey", true},
      {"APIKey", true},
      {"hubApiKey", true},
      {"inviteToken", true},
      {"wgPSK", true},
      {"token2", true},
      {"export DROVANTIS_TOKEN", true},
      // Written together.
      {"privkey", true},
      {"wg_privkey", true},
      {"apikey", true},
      {"presharedkey", true},
      {"mytoken", true},
      {"authtoken", true},
      {"dbpassword", true},
      // Only the letters of a word: readable.
      {"path", false},
      {"config_paths", false},
      {"chain_path", false},
      {"patch", false},
      {"dispatch", false},
      {"compat", false},
      {"tokens", false},
      {"tokenizer", false},
      {"api", false},
      {"key", false},
      {"public_key", false},
      {"name", false},
      {"endpoint", false},
      {"peers", false},
      {"", false},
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

TEST(Redact, WalkMasksTokenFormsAndKeepsPathsReadable) {
  auto v = base::Json::parse(R"({
    "path": "direct", "chain_path": "[\"h1\"]", "patch": 7,
    "env": {"DROVANTIS_PAT_DEFAULT": "p", "DROVANTIS_HINT": "use drovantisd:peer:v1:QUJD here"},
    "hubApiKey": {"v": 1},
    "requests": {"drovantisd:cluster:v1:WFla": {"name": "n"}},
    "list": ["drovantisd:peer:v1:QUJD", "drovantisd:peer:v2:QUJD"]
  })");
  redactWalk(v);
  EXPECT_EQ(v, base::Json::parse(R"({
    "path": "direct", "chain_path": "[\"h1\"]", "patch": 7,
    "env": {"DROVANTIS_PAT_DEFAULT": "[REDACTED]", "DROVANTIS_HINT": "use drovantisd:peer:v1:[REDACTED] here"},
    "hubApiKey": "[REDACTED]",
    "requests": {"drovantisd:cluster:v1:[REDACTED]": {"name": "n"}},
    "list": ["drovantisd:peer:v1:[REDACTED]", "drovantisd:peer:v2:QUJD"]
  })"));
}

TEST(Redact, ErrorTextsAreMaskedOnEntryAndDataBeforeOutput) {
  Report r = NewReport({.Name = "n1", .Role = "spoke", .Version = "v", .OS = "linux"});
  r.SetSection("state", Section{.OK = true, .Data = base::Json{{"token", "t"}, {"ok", 1}}});
  r.SetSection("system", Section{.OK = false, .Error = "secret=abc failed"});
  r.SetSection("cluster", Section{.OK = true,
                                  .Data = base::Json{{"errors", {{"ListNodes", "no hub for drovantisd:peer:v1:QUJD"}}},
                                                     {"ping", {{{"target", "n2"}, {"error", "api_key: k1 refused"}}}},
                                                     {"note", "api_key: k2"}}});
  // Error texts are masked as the section enters the report.
  EXPECT_EQ(r.Sections["system"].Error, "secret=[REDACTED] failed");
  const base::Json& c = *r.Sections["cluster"].Data;
  EXPECT_EQ(c["errors"]["ListNodes"], "no hub for drovantisd:peer:v1:[REDACTED]");
  EXPECT_EQ(c["ping"][0]["error"], "api_key=[REDACTED] refused");
  EXPECT_EQ(c["note"], "api_key: k2");  // not an error text: only its key would decide

  // A section put in directly is caught by RedactReport.
  r.Sections["logs"] = Section{.OK = false, .Error = "read privkey=abc"};
  RedactReport(&r);
  RedactReport(nullptr);
  EXPECT_EQ(*r.Sections["state"].Data, (base::Json{{"token", "[REDACTED]"}, {"ok", 1}}));
  EXPECT_EQ(r.Sections["logs"].Error, "read privkey=[REDACTED]");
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
      // The word in any position and style; paths stay readable.
      {"DROVANTIS_PAT_DEFAULT=abc", "DROVANTIS_PAT_DEFAULT=[REDACTED]"},
      {"api_key = abc", "api_key = [REDACTED]"},
      {"hubApiKey: abc", "hubApiKey: [REDACTED]"},
      {"privkey=abc", "privkey=[REDACTED]"},
      {"DROVANTIS_CHAIN_PATH=/var/lib/x", "DROVANTIS_CHAIN_PATH=/var/lib/x"},
      // Token forms wherever they stand, comments too.
      {"DROVANTIS_JOIN=drovantisd:peer:v1:QUJD", "DROVANTIS_JOIN=drovantisd:peer:v1:[REDACTED]"},
      {"# old: drovantisd:cluster:v1:QUJD-_x", "# old: drovantisd:cluster:v1:[REDACTED]"},
      {"drovantisd:peer:v1:QUJD", "drovantisd:peer:v1:[REDACTED]"},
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

TEST(Redact, LogTextForms) {
  struct Case {
    std::string in, want;
  } cases[] = {
      // The plain form: the key keeps its case, the separator becomes "=",
      // and only the first run of non-space characters is hidden.
      {"Token: abc def", "Token=[REDACTED] def"},
      {"mytoken=abc", "mytoken=[REDACTED]"},
      {"path=/var/x", "path=/var/x"},
      {"token=token", "token=[REDACTED]"},
      {"SECRET = s3cr3t!", "SECRET=[REDACTED]"},
      {"pat:\tx1 pat=x2", "pat=[REDACTED] pat=[REDACTED]"},
      {"private key: k1, private_key=k2 PrivateKey=k3",
       "private key=[REDACTED] private_key=[REDACTED] PrivateKey=[REDACTED]"},
      {"private  key=k", "private  key=k"},
      {"token=\nabc next", "token=[REDACTED] next"},
      {"token=", "token="},
      {"token:   ", "token:   "},
      {"tokens=5", "tokens=5"},
      {"no secrets here", "no secrets here"},
      {"password=hunter2 Password: x", "password=[REDACTED] Password=[REDACTED]"},
      {"psk=AAAA= PresharedKey = BBBB preshared_key:CC preshared=DD",
       "psk=[REDACTED] PresharedKey=[REDACTED] preshared_key=[REDACTED] preshared=[REDACTED]"},
      // The word in any position of the key, any separator style.
      {"env DROVANTIS_PAT_DEFAULT=abc DROVANTIS_PAT_PROD=def",
       "env DROVANTIS_PAT_DEFAULT=[REDACTED] DROVANTIS_PAT_PROD=[REDACTED]"},
      {"secret_b64=c2Vj private-key=k privkey=k api_key=k",
       "secret_b64=[REDACTED] private-key=[REDACTED] privkey=[REDACTED] api_key=[REDACTED]"},
      {"apiKey: k X-Api-Key: k api key: k", "apiKey=[REDACTED] X-Api-Key=[REDACTED] api key=[REDACTED]"},
      {"chain_path=h1,h2 patch: 7 dispatch=x", "chain_path=h1,h2 patch: 7 dispatch=x"},
      // JSON forms keep their quoting.
      {R"({"token":"abc","level":"info"})", R"({"token":"[REDACTED]","level":"info"})"},
      {R"({"access_token" : "a b\"c", "n":1})", R"({"access_token" : "[REDACTED]", "n":1})"},
      {R"({"pat":12345,"x":2})", R"({"pat":[REDACTED],"x":2})"},
      {R"({"message":"got {\"secret\":\"zz\"}"})", R"({"message":"got {\"secret\":\"[REDACTED]\"}"})"},
      {R"("password": "open)", R"("password": "[REDACTED])"},
      {R"({"apiKey":"k","path":"direct"})", R"({"apiKey":"[REDACTED]","path":"direct"})"},
      // Bearer credentials.
      {"Authorization: Bearer eyJhbGciOi.J9.x-y_z== tail", "Authorization: Bearer [REDACTED] tail"},
      {R"({"Authorization":"Bearer abc.def"})", R"({"Authorization":"Bearer [REDACTED]"})"},
      {"token: Bearer abc", "token=[REDACTED]"},
      {"token: Bearer abc~\xff;x next", "token=[REDACTED] next"},
      {"retry with bearer abc", "retry with bearer [REDACTED]"},  // no header name needed
      {"Bearer", "Bearer"},
      // Token text forms wherever they stand.
      {"issued drovantisd:peer:v1:QUJD-_x= to n2", "issued drovantisd:peer:v1:[REDACTED] to n2"},
      {"(drovantisd:cluster:v1:QUJD)", "(drovantisd:cluster:v1:[REDACTED])"},
      {"xdrovantisd:pat:v1:QUJD", "xdrovantisd:pat:v1:[REDACTED]"},
      {"drovantisd:peer:v1:", "drovantisd:peer:v1:"},
      {"drovantisd:peer:v2:QUJD drovantisd::v1:QUJD", "drovantisd:peer:v2:QUJD drovantisd::v1:QUJD"},
      {"invite: drovantisd:peer:v1:QUJD", "invite=[REDACTED]"},
      {"Bearer drovantisd:peer:v1:QUJD", "Bearer [REDACTED]:peer:v1:[REDACTED]"},
      {"drovantisd:peer:v1:QUJD.token=x", "drovantisd:peer:v1:[REDACTED].token=[REDACTED]"},
      // Masked text stays as it stands.
      {"Token: [REDACTED] drovantisd:pat:v1:[REDACTED]", "Token: [REDACTED] drovantisd:pat:v1:[REDACTED]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactLogText(c.in), c.want) << c.in;
    EXPECT_EQ(RedactLogText(c.want), c.want) << "again: " << c.want;
  }
  EXPECT_EQ(MaskTokenForms("a=drovantisd:peer:v1:QUJD token=x"), "a=drovantisd:peer:v1:[REDACTED] token=x");
}

TEST(Redact, LongInputIsLinear) {
  std::string big = "token=" + std::string(1 << 20, 'a') + " " + std::string(1 << 20, 'p');
  EXPECT_EQ(RedactLogText(big), "token=[REDACTED] " + std::string(1 << 20, 'p'));
  std::string keys;
  for (int i = 0; i < 1 << 16; ++i) keys += "drovantisd:k key key=v ";
  EXPECT_EQ(RedactLogText(keys), keys);
}

}  // namespace
}  // namespace drovantis::diag
