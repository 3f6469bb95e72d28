// Secrets planted wherever a diag run picks up text from elsewhere (tool
// output, the journal of every unit read, configuration files, the
// environment, error texts, the agent's views) must be absent from every
// output of the run: the JSON line, the text form and every bundle member.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/drovantis/diag/diag.h"
#include "internal/base/command.h"
#include "tests/cmd/drovantis/journal_standin.h"
#include "tests/cmd/drovantis/support.h"

namespace drovantis::client::diagcmd {
namespace {

using client::testing::Answer;
using client::testing::Failing;
using client::testing::Forward;
using client::testing::Scratch;

enum class Where { Journal, Tool, Config, Env, SectionError, ErrorsMap, View };

// One planted secret: the text that carries it, in one place, and the
// secret part that no output may show.
struct Planted {
  // A label for the failure message; it takes no part in the search.
  const char* form;
  Where where;
  std::string text;  // a line; for Env "NAME=value"; for View "key=value"
  // Looked for as plain text in every output. It must therefore be a part of text, differ from
  // anything a report contains anyway, and hold no characters that JSON would escape, or the
  // search could miss it.
  std::string secret;
};

// Built once, on the first call. SetUp plants from this table and the test searches by it, so a
// new row is both planted and looked for without further code.
const std::vector<Planted>& plantedSecrets() {
  static const std::vector<Planted> rows = {
      // Token text forms with no keyword before them.
      {"token form in the hub's journal", Where::Journal, "hub: issued drovantisd:peer:v1:am91cm5hbHRvaw for edge2",
       "am91cm5hbHRvaw"},
      {"token form in a tool's output", Where::Tool,
       "ExecStart=/usr/bin/drovantis-agent --join drovantisd:cluster:v1:dG9vbG91dHB1dA", "dG9vbG91dHB1dA"},
      {"token form in a configuration value", Where::Config, "DROVANTIS_JOIN=drovantisd:peer:v1:Y29uZmlndG9r",
       "Y29uZmlndG9r"},
      {"token form in an environment value", Where::Env, "DROVANTIS_HINT=drovantisd:peer:v1:ZW52dG9rZW4",
       "ZW52dG9rZW4"},
      {"token form in a section error", Where::SectionError, "no answer for drovantisd:peer:v1:ZXJyb3J0b2s",
       "ZXJyb3J0b2s"},
      {"token form in a view", Where::View, "DROVANTIS_WELCOME=join drovantisd:peer:v1:dmlld3Rvaw", "dmlld3Rvaw"},
      // The secret word in any position of the key, any separator style.
      {"PAT variable, word in the middle", Where::Journal, "env DROVANTIS_PAT_DEFAULT=patdefault01", "patdefault01"},
      {"per-cluster PAT variable", Where::Journal, "DROVANTIS_PAT_PROD=patprod02 loaded", "patprod02"},
      {"secret word first", Where::Journal, "secret_b64=c2VjcmV0YjY0", "c2VjcmV0YjY0"},
      {"dash separator", Where::Journal, "private-key=privdash03", "privdash03"},
      {"written together", Where::Journal, "privkey=privkey04", "privkey04"},
      {"api_key", Where::Journal, "api_key=apikey05", "apikey05"},
      {"camel case, colon", Where::Journal, "apiKey: apicamel06", "apicamel06"},
      {"JSON key in camel case", Where::Journal, R"({"level":"info","inviteToken":"invjson07"})", "invjson07"},
      {"header style", Where::Journal, "X-Api-Key: hdr08", "hdr08"},
      {"PAT variable in a tool's output", Where::Tool, "Environment=DROVANTIS_PAT_EDGE=tooledge09", "tooledge09"},
      {"api_key in a configuration line", Where::Config, "api_key = cfgapikey10", "cfgapikey10"},
      {"camel case in a configuration line", Where::Config, "hubApiKey: cfgcamel11", "cfgcamel11"},
      {"PAT variable in the environment", Where::Env, "DROVANTIS_PAT_STAGE=envpat12", "envpat12"},
      {"key form in an errors value", Where::ErrorsMap, "hub refused api_key=errmap13", "errmap13"},
      {"camel-case key in a view", Where::View, "hubApiKey=viewapikey14", "viewapikey14"},
  };
  return rows;
}

// Collects the texts of one place, with sep after each, the last one included. With the default
// every row is a line of its own. The empty sep suits the two error places because they have one
// row each; a second would run into the first.
std::string joined(Where w, std::string_view sep = "\n") {
  std::string s;
  for (const auto& p : plantedSecrets()) {
    if (p.where == w) s += p.text + std::string(sep);
  }
  return s;
}

// Opened as binary so that the bytes searched are exactly those in the file.
std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Plants the whole table before a test starts, so that one run meets the secrets from all places
// together.
class DiagRedactionTest : public client::testing::ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    setNotes(&notes_);
    fake_ = std::make_shared<base::FakeRunner>();
    fake_->On("uname -a", {0, "Linux box\n", ""});
    // The Tool rows enter here, as what systemctl prints.
    fake_->On("systemctl", {3, joined(Where::Tool), ""});
    base::SetDefaultRunner(fake_);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a run can read it.
    std::ofstream(dir_ / "client.conf") << joined(Where::Config);
    setenv("DROVANTIS_CONFIG", (dir_ / "client.conf").c_str(), 1);
    setenv("DROVANTIS_DATA_DIR", dir_.Path().c_str(), 1);
    for (const auto& p : plantedSecrets()) {
      if (p.where != Where::Env) continue;
      // Split at the first "=", so a value may contain more of them:
      // "DROVANTIS_PAT_STAGE=envpat12" gives the name DROVANTIS_PAT_STAGE and the value envpat12.
      const size_t eq = p.text.find('=');
      // The name is kept for TearDown, which has to unset exactly what was set here.
      env_.push_back(p.text.substr(0, eq));
      setenv(env_.back().c_str(), p.text.substr(eq + 1).c_str(), 1);
    }
    // An ordinary line comes first, then the planted rows one to a line.
    journal_.Output("agent started\n" + joined(Where::Journal));

    Json view = {{"node", "edge1"}};
    Json values = Json::object();
    for (const auto& p : plantedSecrets()) {
      if (p.where != Where::View) continue;
      const size_t eq = p.text.find('=');
      // Here key and value are separated, so "hubApiKey" can be recognised only by its key, while
      // the token under DROVANTIS_WELCOME can be recognised only by the form of its value.
      values[p.text.substr(0, eq)] = p.text.substr(eq + 1);
    }
    // Placed two levels down, so masking has to descend into nested objects. Being an object, it
    // also becomes a bundle member of its own, dumps/cluster_config.json.
    view["cluster_config"] = {{"values", values}};
    // Fails this one hub method and leaves ListNodes to answer, so the cluster section has both an
    // "errors" map and data.
    client::testing::FakeRule networkDown;
    networkDown.method = "forward_admin";
    networkDown.forward = "NetworkStatus";
    networkDown.error = joined(Where::ErrorsMap, "");
    // The node list carries the fields that must stay readable.
    Json nodes = {{"nodes", {{{"name", "edge2"}, {"path", "direct"}, {"chain_path", "[\"h1\"]"}, {"patch", "7"}}}}};
    // A failing status puts its text into the error of the state section and leaves that section
    // without data; the view reaches the report through the dumps section.
    Serve({Failing("status", joined(Where::SectionError, "")), Answer("show_diag", view), networkDown,
           Forward("ListNodes", "", nodes)});
  }
  void TearDown() override {
    setNotes(nullptr);
    base::SetDefaultRunner(nullptr);
    unsetenv("DROVANTIS_CONFIG");
    unsetenv("DROVANTIS_DATA_DIR");
    // The planted variables belong to the process and would otherwise be seen by later tests.
    for (const auto& n : env_) unsetenv(n.c_str());
  }

  std::ostringstream notes_;
  std::shared_ptr<base::FakeRunner> fake_;
  std::vector<std::string> env_;
  Scratch bin_;
  client::testing::JournalStandIn journal_{bin_.Path()};
};

// Three runs over the same planted input, one for each output form. Their texts are gathered under
// a name, and each secret is then searched for in each of them.
TEST_F(DiagRedactionTest, NoPlantedSecretInAnyOutput) {
  // name of the output -> its text
  std::map<std::string, std::string> outputs;
  auto json = Run({"--json", "diag", "--no-probe"});
  ASSERT_EQ(json.code, 0) << json.err;
  outputs["--json stdout"] = json.out;
  auto text = Run({"diag", "--no-probe"});
  ASSERT_EQ(text.code, 0) << text.err;
  outputs["text stdout"] = text.out;

  Scratch out;
  auto bundle = Run({"diag", "--no-probe", "--out", out / "b.tar.gz"});
  ASSERT_EQ(bundle.code, 0) << bundle.err;
  base::ExecRunner tools;
  // Real tar unpacks the archive into the directory it lies in.
  ASSERT_TRUE(tools.Output("tar", {"-xzf", out / "b.tar.gz", "-C", out.Path()}));
  // Removed before the walk below; otherwise the compressed file would be taken for one more
  // output, and a search in compressed bytes proves nothing.
  std::filesystem::remove(out / "b.tar.gz");
  for (const auto& e : std::filesystem::recursive_directory_iterator(out.Path())) {
    // Keyed by the path inside the bundle, such as "logs/journal.txt", which is the name a failure
    // shows.
    if (e.is_regular_file()) outputs[std::filesystem::relative(e.path(), out.Path()).string()] = readAll(e.path());
  }
  // Without these members the search would succeed simply because there was nothing to look in.
  for (const char* member : {"report.json", "system.txt", "logs/journal.txt", "dumps/cluster_config.json"}) {
    ASSERT_TRUE(outputs.contains(member)) << member;
  }

  for (const auto& p : plantedSecrets()) {
    // Gathers the names of the outputs that show the secret, so one failure lists them together,
    // for example " [report.json] [text stdout]".
    std::string leaks;
    for (const auto& [name, body] : outputs) {
      if (body.find(p.secret) != std::string::npos) leaks += " [" + name + "]";
    }
    EXPECT_EQ(leaks, "") << p.form << ": " << p.secret;
  }

  // What carried the secrets is still there, only masked; and the fields
  // whose names merely contain a secret word's letters stay readable.
  Json report = Json::parse(outputs["report.json"]);
  const Json& s = report["sections"];
  // Only the last part of a token is masked. Its prefix stays, so a reader can still tell which
  // kind of token was there.
  EXPECT_EQ(s["state"]["error"], "status: no answer for drovantisd:peer:v1:[REDACTED]");
  EXPECT_EQ(s["cluster"]["data"]["errors"]["NetworkStatus"], "hub refused api_key=[REDACTED]");
  EXPECT_EQ(s["dumps"]["data"]["cluster_config"]["values"]["DROVANTIS_WELCOME"], "join drovantisd:peer:v1:[REDACTED]");
  // The variable's name holds no secret word; the value is masked for its token form, and the rest
  // of it is kept.
  EXPECT_EQ(s["system"]["data"]["env"]["DROVANTIS_HINT"], "drovantisd:peer:v1:[REDACTED]");
  EXPECT_NE(outputs["logs/journal.txt"].find("hub: issued drovantisd:peer:v1:[REDACTED] for edge2\n"),
            std::string::npos);
  const Json& node = s["cluster"]["data"]["nodes"]["nodes"][0];
  // "path", "chain_path" and "patch" all contain the letters of PAT, the word that marks
  // DROVANTIS_PAT_PROD as secret, but not as a word of its own.
  EXPECT_EQ(node["path"], "direct");
  EXPECT_EQ(node["chain_path"], "[\"h1\"]");
  EXPECT_EQ(node["patch"], "7");
  // Still an object: the key was not mistaken for a secret one and its content replaced by the
  // mask.
  EXPECT_TRUE(s["system"]["data"]["config_paths"].is_object());
}

}  // namespace
}  // namespace drovantis::client::diagcmd
