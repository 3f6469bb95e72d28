// The system and log collectors: tools through a fake runner (and one real
// hung tool), configuration files, the journal through its stand-in and
// the log file's tail.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/drovantis/diag/diag.h"
#include "internal/base/command.h"
#include "tests/cmd/drovantis/journal_standin.h"
#include "tests/cmd/drovantis/support.h"

namespace drovantis::client::diagcmd {
namespace {

using client::testing::JournalStandIn;
using client::testing::Scratch;

base::ContextPtr bg() { return base::Context::Background(); }

// LogFile stays unset, so the collector has to find the log under DataDir; the tests below put it
// there as drovantis.log.
LogOpts inDir(std::string dir, bool noJournal = false) {
  LogOpts o;
  o.DataDir = std::move(dir);
  o.NoJournal = noJournal;
  return o;
}
LogOpts atFile(std::string file) {
  LogOpts o;
  o.LogFile = std::move(file);
  return o;
}

// Binary mode writes the text byte for byte, so the sizes checked below hold. The temporary stream
// closes at the end of the statement, so the file is complete when the function returns.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The default runner and the environment belong to the whole process, so each test gets a fresh
// fake and a configuration path inside its own scratch directory, and hands both back afterwards.
class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_shared<base::FakeRunner>();
    base::SetDefaultRunner(fake_);
    setenv("DROVANTIS_CONFIG", (dir_ / "client.conf").c_str(), 1);
  }
  // A null runner puts the real one back, which the hung-tool test also relies on. The log level
  // variable is cleared here rather than in the test that sets it, so a failed ASSERT there cannot
  // leak it into later tests.
  void TearDown() override {
    base::SetDefaultRunner(nullptr);
    unsetenv("DROVANTIS_CONFIG");
    unsetenv("DROVANTIS_LOG_LEVEL");
  }
  Scratch dir_;
  // Shared with the runner slot: the test scripts answers and reads Calls() on the same object the
  // collector uses.
  std::shared_ptr<base::FakeRunner> fake_;
};

TEST_F(SystemTest, ToolsInOrderWithOutputErrorsAndMaskedSecrets) {
  fake_->On("uname -a", {0, "Linux box 6.1\n", ""});
  fake_->On("ip -j addr", {0, "[]", ""});
  fake_->On("ip -j route", {1, "", "RTNETLINK: boom\n"});
  // A tool that could not start at all, as opposed to one that ran and exited non-zero; its raw
  // block carries this message instead of an exit status.
  fake_->OnFail("resolvectl status", base::Error("exec: \"resolvectl\": executable file not found in $PATH"));
  // The script gives exit code, stdout and stderr. This key is only the start of the command line
  // that is really run, which goes on with its arguments.
  fake_->On("systemctl", {3, "ExecStart=/usr/bin/drovantis-agent --token=abc123\n", ""});
  setenv("DROVANTIS_LOG_LEVEL", "info", 1);
  // The last line has no newline, yet the block expected below ends with two, so the section ends
  // the line itself before adding its blank line.
  writeFile(dir_ / "client.conf", "DROVANTIS_PAT=secretvalue\nDROVANTIS_SOCKET=/run/x.sock");

  auto sec = CollectSystem(bg());
  ASSERT_TRUE(sec.OK);
  const Json& d = *sec.Data;
  // The commands run in this fixed order, and neither a non-zero exit nor a tool that cannot start
  // keeps the later ones from running.
  EXPECT_EQ(fake_->Calls(), (std::vector<std::string>{"uname -a", "ip -j addr", "ip -j route", "resolvectl status",
                                                      "systemctl --no-pager --full status drovantis drovantis-agent"}));
  EXPECT_EQ(d["version"], "1.0.1~dev-52");
  EXPECT_EQ(d["os"], "linux");
  EXPECT_EQ(d["uname"], "Linux box 6.1");
  EXPECT_EQ(d["env"]["DROVANTIS_LOG_LEVEL"], "info");
  EXPECT_EQ(d["config_paths"][dir_ / "client.conf"], true);
  // The key exists only when a tool ran out of time; the three failures scripted above are of
  // other kinds.
  EXPECT_FALSE(d.contains("timed_out"));
  const std::string raw = d["raw"];
  // A block is a header, the tool's text, an error line if it failed, and a blank line. "ip -j
  // route" has an empty stdout, so its stderr is shown; systemctl exits 3 and still shows its
  // stdout, with the token masked.
  const std::string want =
      "== uname -a ==\nLinux box 6.1\n\n"
      "== ip -j addr ==\n[]\n\n"
      "== ip -j route ==\nRTNETLINK: boom\n(ошибка: exit status 1)\n\n"
      "== resolvectl status ==\n(ошибка: exec: \"resolvectl\": executable file not found in $PATH)\n\n"
      "== systemctl --no-pager --full status drovantis drovantis-agent ==\n"
      "ExecStart=/usr/bin/drovantis-agent --token=[REDACTED]\n(ошибка: exit status 3)\n\n";
  // Only the beginning is compared, because the configuration files' blocks follow those of the
  // tools.
  EXPECT_TRUE(raw.starts_with(want)) << raw;
  EXPECT_NE(raw.find("== config: " + (dir_ / "client.conf") +
                     " ==\nDROVANTIS_PAT=[REDACTED]\nDROVANTIS_SOCKET=/run/x.sock\n\n"),
            std::string::npos)
      << raw;
  EXPECT_EQ(raw.find("secretvalue"), std::string::npos);
}

TEST_F(SystemTest, HungToolIsKilledAtItsLimitAndNamed) {
  fake_->OnFail("ip -j addr", base::Error("ip -j addr: timed out after 5s", base::ErrorKind::kTimeout));
  auto sec = CollectSystem(bg());
  // The other tools have no script in this test and still stay out of the list, which names
  // timeouts only.
  EXPECT_EQ((*sec.Data)["timed_out"], Json::array({"ip -j addr"}));
  EXPECT_NE((*sec.Data)["raw"].get<std::string>().find("== ip -j addr ==\n(ошибка: ip -j addr: timed out after 5s)\n"),
            std::string::npos);

  // The real runner ends a tool that never returns at the limit given.
  base::SetDefaultRunner(nullptr);
  const auto start = base::Clock::now();
  // The child would sleep for 30 s against a limit of 200 ms. The bound of 10 s below leaves room
  // for a slow machine and still proves that nobody waited for the child.
  cmdResult r = runCmd(bg(), {"sleep", "30"}, std::chrono::milliseconds(200));
  EXPECT_LT(base::Clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.cmd, "sleep 30");
  EXPECT_NE(r.err.find("timed out"), std::string::npos) << r.err;
  EXPECT_EQ(runCmd(bg(), {}).err, "пустая команда");
}

TEST(DiagConfigRaw, LongFileIsCutAndRedactedMissingFileAddsNothing) {
  Scratch dir;
  std::string text = "token=abc\n" + std::string(70000, 'x');
  writeFile(dir / "big.conf", text);
  std::string raw;
  appendConfigRaw(raw, dir / "missing.conf");
  // A missing file leaves the text untouched, without even a header.
  EXPECT_EQ(raw, "");
  appendConfigRaw(raw, dir / "big.conf");
  // The cut counts the file's own bytes: "token=abc\n" takes 10 of the 65536, leaving 65526 of the
  // x's. The longer masked line does not push any of them out.
  const std::string cut = "token=[REDACTED]\n" + std::string(65536 - 10, 'x') + "\n… (обрезано: >64КБ)";
  EXPECT_EQ(raw, "== config: " + (dir / "big.conf") + " ==\n" + cut + "\n\n");
}

TEST(DiagLogTail, KeepTailCutFileAndPartialHead) {
  // A head is dropped only if something follows it: text without a newline, or with its only
  // newline at the end, is kept whole, while "ab\ncd\n" loses "ab\n".
  EXPECT_EQ(cutPartialHead("abc"), "abc");
  EXPECT_EQ(cutPartialHead("abc\n"), "abc\n");
  EXPECT_EQ(cutPartialHead("ab\ncd\n"), "cd\n");

  std::istringstream small("one\ntwo\n");
  auto s = keepTail(small, 100);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, "one\ntwo\n");
  EXPECT_FALSE(s->truncated);

  // Many chunks: only the last limit bytes, from the first whole line.
  std::string big;
  // Each line is 11 bytes, 440000 in all. The last 1000 bytes hold 90 whole lines (990 bytes) and
  // 10 bytes of a broken one, which is dropped.
  for (int i = 0; i < 40000; ++i) big += fmt::format("line {:05}\n", i);
  std::istringstream in(big);
  auto t = keepTail(in, 1000);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->truncated);
  EXPECT_LE(t->text.size(), 1000u);
  EXPECT_TRUE(t->text.starts_with("line ")) << t->text.substr(0, 20);
  EXPECT_TRUE(big.ends_with(t->text));

  Scratch dir;
  writeFile(dir / "log", big);
  auto f = tailFile(dir / "log", 1000);
  ASSERT_TRUE(f);
  // Reading a file must give the same text as reading a stream of the same bytes.
  EXPECT_EQ(f->text, t->text);
  EXPECT_TRUE(f->truncated);
  writeFile(dir / "small", "abc");
  auto g = tailFile(dir / "small", 1000);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->text, "abc");
  EXPECT_FALSE(g->truncated);
  EXPECT_FALSE(tailFile(dir / "none", 10));
}

class LogsSectionTest : public ::testing::Test {
 protected:
  Scratch dir_;
  Scratch bin_;
  // Built from bin_, so bin_ must stay declared before it; members are initialized in the order of
  // declaration.
  JournalStandIn journal_{bin_.Path()};
};

TEST_F(LogsSectionTest, JournalTextIsMaskedWithItsArguments) {
  journal_.Output("start\nauth token: s3cr3t ok\n");
  auto [sec, text] = CollectLogs(bg(), std::chrono::minutes(5), inDir(dir_.Path()));
  ASSERT_TRUE(sec.OK);
  const Json& d = *sec.Data;
  EXPECT_EQ(d["source"], "journal");
  EXPECT_EQ(d["window"], "5m0s");
  EXPECT_EQ(d["truncated"], false);
  // Masking rewrites the separator too: "token: s3cr3t" becomes "token=[REDACTED]", and the words
  // around it stay.
  EXPECT_EQ(d["raw"], "start\nauth token=[REDACTED] ok\n");
  EXPECT_EQ(text, d["raw"]);
  EXPECT_FALSE(d.contains("errors"));
  auto args = journal_.Args();
  // Four fixed arguments, the start time, and three -u pairs make 11.
  ASSERT_EQ(args.size(), 11u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 4),
            (std::vector<std::string>{"--no-pager", "-o", "cat", "--since"}));
  EXPECT_EQ(args[4].size(), 19u);  // 2026-03-01 14:05:09
  EXPECT_EQ(std::vector<std::string>(args.begin() + 5, args.end()),
            (std::vector<std::string>{"-u", "drovantis", "-u", "drovantis-agent", "-u", "drovantisd"}));
}

TEST_F(LogsSectionTest, EmptyOrFailedJournalFallsBackToTheFile) {
  // Nothing in the journal: the file, even a small one.
  writeFile(dir_ / "drovantis.log", "p=1");
  auto [quiet, _] = CollectLogs(bg(), std::chrono::seconds(10), inDir(dir_.Path()));
  EXPECT_EQ((*quiet.Data)["source"], "file");
  EXPECT_EQ((*quiet.Data)["raw"], "p=1");
  // A journal that answers with nothing is not an error, so the fallback leaves no record of one.
  EXPECT_FALSE(quiet.Data->contains("errors"));

  journal_.Stderr("  No journal files were found.\n");
  journal_.Exit(1);
  auto [failed, __] = CollectLogs(bg(), std::chrono::seconds(10), inDir(dir_.Path()));
  EXPECT_EQ((*failed.Data)["source"], "file");
  EXPECT_EQ((*failed.Data)["errors"], (Json{{"journal", "exit status 1: No journal files were found."}}));

  // Neither: skipped, with both errors.
  auto [none, ___] = CollectLogs(bg(), std::chrono::seconds(10), atFile(dir_ / "gone.log"));
  const Json& d = *none.Data;
  // Losing both sources does not fail the section; it stays OK and says so through its source and
  // skipped fields.
  EXPECT_TRUE(none.OK);
  EXPECT_EQ(d["source"], "skipped");
  EXPECT_EQ(d["skipped"], true);
  EXPECT_EQ(d["raw"], "");
  EXPECT_TRUE(d["errors"]["file"].get<std::string>().starts_with(dir_ / "gone.log" + ": "));

  auto [nojournal, ____] = CollectLogs(bg(), std::chrono::seconds(1), inDir(dir_.Path(), true));
  EXPECT_EQ((*nojournal.Data)["source"], "file");
}

TEST(DiagLogsSection, MissingJournalReaderIsAnError) {
  const char* old = std::getenv("PATH");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  setenv("PATH", "/nonexistent", 1);
  auto j = journalTail(bg(), std::chrono::seconds(1));
  // Put back before the ASSERT, which would leave the test on failure and keep the broken PATH for
  // the tests after it.
  setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(j);
  EXPECT_TRUE(j.error().Message().starts_with("недоступен: ")) << j.error().Message();
}

}  // namespace
}  // namespace drovantis::client::diagcmd
