// The diag command against the fake agent: what it asks, the report it
// makes of the answers, and its three outputs.
#include <gtest/gtest.h>
#include <unistd.h>

#include "cmd/drovantis/diag/diag.h"
#include "internal/base/command.h"
#include "internal/base/files.h"
#include "tests/cmd/drovantis/journal_standin.h"
#include "tests/cmd/drovantis/support.h"

namespace drovantis::client::diagcmd {
namespace {

using client::testing::Answer;
using client::testing::Failing;
using client::testing::Forward;
using client::testing::Scratch;

// The buffer is zeroed and its last byte kept back, because gethostname need not terminate a name
// that it cuts short.
std::string hostName() {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

// Replaces what a diag run would take from the machine: the tool runner, the stream for notes, the
// configuration and data paths, and the journal.
class DiagCommandTest : public client::testing::ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    setNotes(&notes_);
    fake_ = std::make_shared<base::FakeRunner>();
    // The only tool with a prepared answer in this fixture.
    fake_->On("uname -a", {0, "Linux box\n", ""});
    base::SetDefaultRunner(fake_);
    // The file does not exist. The system section still lists the path, with the value false.
    setenv("DROVANTIS_CONFIG", (dir_ / "none.conf").c_str(), 1);
    setenv("DROVANTIS_DATA_DIR", dir_.Path().c_str(), 1);
    journal_.Output("agent started\n");
  }
  // The notes pointer, the default runner and the environment outlive the fixture, so they are put
  // back before notes_ and the other members are destroyed.
  void TearDown() override {
    setNotes(nullptr);
    base::SetDefaultRunner(nullptr);
    unsetenv("DROVANTIS_CONFIG");
    unsetenv("DROVANTIS_DATA_DIR");
  }
  // ServeAgent: a spoke whose config view names edge1 and holds a key.
  void ServeAgent() {
    // The one show_diag rule answers for every kind, so the same view, key included, turns up in
    // both the state and the dumps sections. NetworkStatus and Dns are left without a rule, which
    // gives the cluster section its two errors.
    Serve({Answer("status", Json{{"clusters", {{{"name", "prod"}, {"connected", true}}}}}),
           Answer("show_diag", Json{{"node", "edge1"}, {"wg_private", "KEY"}, {"addr", ""}, {"uapi", {{"a", 1}}}}),
           Forward("ListNodes", "", Json{{"nodes", Json::array()}}),
           Forward("ClusterStatus", "", Json{{"leader", "h1"}})});
  }
  // Takes the arguments by value since it puts --json in front of them. Text that does not parse
  // gives a discarded value and no exception, so the checks that follow fail normally.
  Json RunJSON(std::vector<std::string> args) {
    args.insert(args.begin(), "--json");
    auto r = Run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    return Json::parse(r.out, nullptr, false);
  }

  std::ostringstream notes_;
  std::shared_ptr<base::FakeRunner> fake_;
  // Must stay above journal_: members are initialised in the order of declaration, and journal_ is
  // given this directory's path.
  Scratch bin_;
  client::testing::JournalStandIn journal_{bin_.Path()};
};

TEST_F(DiagCommandTest, WholeReportFromTheAgentRedacted) {
  ServeAgent();
  // Forwarded requests carry this value as "home", so it is fixed for the comparison further down.
  setenv("HOME", "/home/op", 1);
  auto r = Run({"--json", "diag", "--cluster", "prod", "--no-probe"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.back(), '\n');
  // One newline, the last character: the report is a single line, although the journal text inside
  // it has a newline of its own, which JSON escapes.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  EXPECT_TRUE(r.out.starts_with(R"({"format":"drovantis-diag/1","ts":")")) << r.out.substr(0, 60);
  Json j = Json::parse(r.out);
  EXPECT_EQ(j["node"], (Json{{"name", "edge1"}, {"role", "spoke"}, {"version", "1.0.1~dev-52"}, {"os", "linux"}}));
  std::vector<std::string> names;
  for (const auto& [k, v] : j["sections"].items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"cluster", "dumps", "logs", "probes", "state", "system"}));
  const Json& s = j["sections"];
  EXPECT_EQ(s["state"]["data"]["config"]["wg_private"], "[REDACTED]");
  EXPECT_EQ(s["system"]["data"]["config_paths"][dir_ / "none.conf"], false);  // "paths" is no secret word
  EXPECT_EQ(s["probes"]["data"], (Json{{"skipped", true}}));
  EXPECT_EQ(s["logs"]["data"]["source"], "journal");
  EXPECT_EQ(s["logs"]["data"]["raw"], "agent started\n");
  EXPECT_EQ(s["cluster"]["ok"], true);
  EXPECT_EQ(s["cluster"]["data"]["cluster"], (Json{{"leader", "h1"}}));
  EXPECT_EQ(s["cluster"]["data"]["errors"].size(), 2u);  // NetworkStatus and Dns unanswered

  // Every request names the cluster; forwarded ones carry HOME as well.
  auto fwd = Sent("forward_admin");
  // Four methods are forwarded, the two that fail included: a failure does not stop the others.
  ASSERT_EQ(fwd.size(), 4u);
  EXPECT_EQ(fwd[0],
            (Json{{"method", "NetworkStatus"}, {"args", Json::object()}, {"__cluster", "prod"}, {"home", "/home/op"}}));
  for (const auto& p : Sent("show_diag")) EXPECT_EQ(p["__cluster"], "prod");
  // Requests are compared in sequence: the kinds of the state section one after another, with
  // dumps last.
  std::vector<std::string> kinds;
  for (const auto& p : Sent("show_diag")) kinds.push_back(p["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"config", "hubs", "counters", "supervision", "exit", "diag", "dumps"}));
}

TEST_F(DiagCommandTest, SectionSelection) {
  ServeAgent();
  // Logs alone: no agent call, no role, the host name.
  Json logs = RunJSON({"diag", "--section", "logs"});
  EXPECT_EQ(logs["node"]["role"], "");
  EXPECT_EQ(logs["node"]["name"], hostName());
  EXPECT_EQ(logs["sections"].size(), 1u);
  // Has to come before the runs below that select "state", since they do reach the agent and would
  // add to its record.
  EXPECT_TRUE(agent_->Requests().empty());

  // An unknown section name is not an error: the run succeeds and the report has no sections.
  Json bogus = RunJSON({"diag", "--section", "bogus"});
  EXPECT_EQ(bogus["sections"], Json::object());

  Json two = RunJSON({"diag", "--section", " state, ,logs "});
  EXPECT_EQ(two["sections"].size(), 2u);
  EXPECT_TRUE(two["sections"].contains("state") && two["sections"].contains("logs"));
  EXPECT_EQ(fake_->Calls().size(), 0u);  // no system section, no tools
}

// A bad window stops the run before the agent is asked anything, but only if a chosen section uses
// it; with "state" alone the same value passes unnoticed.
TEST_F(DiagCommandTest, WindowParsingOnlyWhenLogsOrTraceNeedIt) {
  ServeAgent();
  auto bad = Run({"diag", "--window", "abc"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "--window: time: invalid duration \"abc\"\n");
  EXPECT_TRUE(agent_->Requests().empty());
  EXPECT_EQ(Run({"--json", "diag", "--window", "abc", "--section", "state"}).code, 0);

  Json tenSec = RunJSON({"diag", "--section", "logs", "--window", "10s"});
  EXPECT_EQ(tenSec["sections"]["logs"]["data"]["window"], "10s");
}

TEST_F(DiagCommandTest, JsonWinsOverOutAndOutWritesTheBundle) {
  ServeAgent();
  auto both = Run({"--json", "diag", "--section", "state", "--out", dir_ / "x.tar.gz"});
  ASSERT_EQ(both.code, 0) << both.err;
  // The notice goes to the notes stream, so stdout holds nothing but the JSON.
  EXPECT_EQ(notes_.str(), "diag: --out " + (dir_ / "x.tar.gz") + " проигнорирован: --json приоритетен\n");
  EXPECT_FALSE(base::FileExists(dir_ / "x.tar.gz"));
  EXPECT_TRUE(Json::parse(both.out).is_object());

  // Emptied so that the note of the next run can be compared by itself.
  notes_.str("");
  Scratch out;
  // The trailing slash makes the path a directory, in which the file gets a name built from the
  // node's name, "diag-edge1-" and on to ".tar.gz".
  auto r = Run({"diag", "--no-probe", "--out", out.Path() + "/"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string note = notes_.str();
  const std::string prefix = "diag: бандл записан: " + out.Path() + "/diag-edge1-";
  ASSERT_TRUE(note.starts_with(prefix)) << note;
  ASSERT_TRUE(note.ends_with(".tar.gz\n")) << note;
  // Cuts the path out of the note: everything after the introductory words, less the final
  // newline. size() counts bytes, so the Cyrillic letters do not shift the cut.
  const std::string path = note.substr(std::string("diag: бандл записан: ").size(),
                                       note.size() - std::string("diag: бандл записан: ").size() - 1);

  // A real runner made for this test, because the default one is the fake and would not start tar.
  base::ExecRunner tools;
  auto list = tools.Output("tar", {"-tzf", path});
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(*list,
            "report.json\nsystem.txt\ndumps/uapi.json\nlogs/journal.txt\n");  // texts get no member
  auto report = tools.Output("tar", {"-xOzf", path, "report.json"});
  ASSERT_TRUE(report);
  Json j = Json::parse(*report);
  EXPECT_EQ(j["sections"]["system"]["files"], Json::array({"system.txt"}));
  EXPECT_EQ(j["sections"]["logs"]["files"], Json::array({"logs/journal.txt"}));
  // The key is masked in the report's copy of the dumps, where the text values stay.
  EXPECT_EQ(j["sections"]["dumps"]["data"]["wg_private"], "[REDACTED]");
  auto dump = tools.Output("tar", {"-xOzf", path, "dumps/uapi.json"});
  ASSERT_TRUE(dump);
  EXPECT_EQ(*dump, R"({"a":1})");
  auto logs = tools.Output("tar", {"-xOzf", path, "logs/journal.txt"});
  ASSERT_TRUE(logs);
  EXPECT_EQ(*logs, "agent started\n");

  // The directory does not exist, and it is not created for the bundle: the command fails.
  auto missing = Run({"diag", "--section", "state", "--out", dir_ / "no/such/dir/"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.err.starts_with("бандл: ")) << missing.err;
}

TEST_F(DiagCommandTest, TextFormShowsSectionsAndFailures) {
  // Status fails, so the state section becomes an error line and the report has no role, which
  // leaves the parentheses in the heading empty. The dumps fields are served as b, a and printed
  // as a, b; "raw" is left out of the text form.
  Serve({Failing("status", "нет статуса"), Answer("show_diag", Json{{"b", 2}, {"a", "x"}, {"raw", "hidden"}})});
  auto r = Run({"diag", "--section", "state,dumps"}, 1700000000);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string head = "drovantis-diag/1 · " + hostName() + " () v1.0.1~dev-52 linux\nts: ";
  ASSERT_TRUE(r.out.starts_with(head)) << r.out;
  EXPECT_NE(r.out.find("\n\n-- dumps -- OK\n  a: x\n  b: 2\n\n-- state -- ERROR: status: нет статуса\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("ERROR: status: нет статуса\n")) << r.out;
  EXPECT_EQ(r.out.find("hidden"), std::string::npos);

  // A section that ran with errors or skipped parts says so above them.
  struct Case {
    // Errors are counted by the size of "errors", be it an object or an array, and an empty one
    // counts as none. "skipped" matters only when true. At the top level it marks the whole
    // section, deeper down only a part, and the wording differs.
    Json data;
    std::string head;
  } cases[] = {
      {Json{{"a", 1}}, "OK"},
      {Json{{"errors", {{"file", "x"}, {"journal", "y"}}}}, "ЧАСТИЧНО: ошибок 2"},
      {Json{{"errors", Json::object()}}, "OK"},
      {Json{{"skipped", true}, {"source", "skipped"}}, "ПРОПУЩЕНО"},
      {Json{{"skipped", true}, {"errors", {{"file", "x"}}}}, "ЧАСТИЧНО: ошибок 1, пропущено"},
      {Json{{"probe", {{"skipped", true}}}}, "OK (есть пропущенное)"},
      {Json{{"probe", {{"skipped", true}}}, {"errors", {"e"}}}, "ЧАСТИЧНО: ошибок 1, есть пропущенное"},
      {Json{{"skipped", false}}, "OK"},
  };
  for (const auto& c : cases) {
    // The report is built by hand, so these headings are tested apart from the agent and the
    // collectors.
    diag::Report rep;
    rep.SetSection("s", diag::Section{.OK = true, .Data = c.data});
    std::ostringstream text;
    render::setOut(&text);
    ASSERT_TRUE(renderDiagReport(rep));
    render::setOut(nullptr);
    // The newlines on both sides make this a match of the whole line; without the last one, "OK"
    // would also match "OK (есть пропущенное)".
    EXPECT_NE(text.str().find("\n-- s -- " + c.head + "\n"), std::string::npos) << c.data.dump() << text.str();
  }
}

TEST_F(DiagCommandTest, NoAgentIsTheConnectionError) {
  // Run against a path without a socket in place of the fixture's agent.
  auto r = client::testing::RunIn(dir_ / "missing.sock", {"diag"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("локальный демон недоступен: ")) << r.err;
}

}  // namespace
}  // namespace drovantis::client::diagcmd
