// The logs command: where the log is found, the file's tail and its
// following through truncation and rotation, and the journal through the
// recording stand-in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "cmd/drovantis/diag/diag.h"
#include "cmd/drovantis/logs/logs.h"
#include "internal/base/command.h"
#include "tests/cmd/drovantis/journal_standin.h"
#include "tests/cmd/drovantis/support.h"

namespace drovantis::client::logs {
namespace {

using namespace std::chrono_literals;
using base::Json;
using client::testing::Answer;
using client::testing::Failing;
using client::testing::Scratch;

void writeFile(const std::string& path, const std::string& text, std::ios::openmode mode = std::ios::trunc) {
  std::ofstream(path, std::ios::binary | std::ios::out | mode) << text;
}

// ageFile sets the file's modification time d in the past.
void ageFile(const std::string& path, std::chrono::seconds d) {
  const auto t = std::chrono::system_clock::now() - d;
  const timespec ts{std::chrono::system_clock::to_time_t(t), 0};
  const timespec times[2] = {ts, ts};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::string numbered(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

class LogsTest : public client::testing::ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    diagcmd::setNotes(&notes_);
    fake_ = std::make_shared<base::FakeRunner>();
    fake_->On("pgrep", {1, "", ""});
    base::SetDefaultRunner(fake_);
  }
  void TearDown() override {
    diagcmd::setNotes(nullptr);
    base::SetDefaultRunner(nullptr);
  }
  std::ostringstream notes_;
  std::shared_ptr<base::FakeRunner> fake_;
  Scratch bin_;
  client::testing::JournalStandIn journal_{bin_.Path()};
};

TEST_F(LogsTest, PathNamesTheSource) {
  Serve({Answer("log_info", Json{{"mode", "file"}, {"file", "/var/log/d.log"}})});
  EXPECT_EQ(Run({"logs", "--path"}).out, "/var/log/d.log\n");
  EXPECT_EQ(Run({"logs", "--path", "--file", "/x"}).out, "/x\n");
  EXPECT_EQ(Sent("log_info"), (std::vector<Json>{Json::object()}));  // --file asks nothing

  struct Case {
    const char* name;
    std::vector<client::testing::FakeRule> rules;
  };
  std::vector<Case> journal = {
      {"journal", {Answer("log_info", Json{{"mode", "journal"}})}},
      {"file without a path", {Answer("log_info", Json{{"mode", "file"}, {"file", ""}})}},
      {"log_info fails", {Failing("log_info", "нет")}},
  };
  int n = 0;
  for (auto& c : journal) {
    SCOPED_TRACE(c.name);
    agent_ = std::make_unique<client::testing::FakeAgent>(dir_ / ("a" + std::to_string(n++) + ".sock"));
    Serve(c.rules);
    EXPECT_EQ(Run({"logs", "--path"}).out, "journal: drovantis, drovantis-agent, drovantisd\n");
  }
  EXPECT_EQ(client::testing::RunIn(dir_ / "none.sock", {"logs", "--path"}).out,
            "journal: drovantis, drovantis-agent, drovantisd\n");
}

TEST_F(LogsTest, FileTailWithLineCounts) {
  Serve({});
  const std::string log = dir_ / "d.log";
  writeFile(log, numbered(1, 250));
  auto two = Run({"logs", "--file", log, "-n", "2"});
  ASSERT_EQ(two.code, 0) << two.err;
  EXPECT_EQ(two.out, "line 249\nline 250\n");
  EXPECT_EQ(notes_.str(), "# источник: " + log + " (последняя запись 0с назад)\n");
  for (const char* n : {"0", "-5"}) {
    auto r = Run({"logs", "--file", log, "--lines", n});
    EXPECT_EQ(r.out, numbered(51, 250)) << n;
  }
  // A last line without its newline, and CRLF endings, come out as lines.
  writeFile(log, "a\r\nb");
  EXPECT_EQ(Run({"logs", "--file", log}).out, "a\nb\n");

  auto missing = Run({"logs", "--file", dir_ / "gone.log"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.err.starts_with("logs: " + (dir_ / "gone.log") + ": ")) << missing.err;
}

TEST_F(LogsTest, UnreadableFileSuggestsSudo) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  Serve({});
  const std::string log = dir_ / "root.log";
  writeFile(log, "x\n");
  chmod(log.c_str(), 0);
  auto r = Run({"logs", "--file", log});
  EXPECT_EQ(r.err, "logs: нет прав на " + log + " — запустите с sudo: sudo drovantis logs\n");
}

TEST_F(LogsTest, QuietFileGivesWayToTheFreshestCandidate) {
  const std::string log = dir_ / "daemon.log";
  writeFile(log, "old\n");
  ageFile(log, 1200s);
  writeFile(log + ".1", "new\n");
  ageFile(log + ".1", 5s);
  logSource s = actualLogFile({"file", log, ""});
  EXPECT_EQ(s.file, log + ".1");
  EXPECT_EQ(s.note, "файл " + log + " молчит (последняя запись 20м назад) — взят самый свежий " + log + ".1 (5с)");

  // A quiet ".1" file gets no ".1.1"; with nothing fresher it stays, with
  // the hint.
  ageFile(log + ".1", 1200s);
  fake_->Clear();
  logSource q = actualLogFile({"file", log + ".1", ""});
  EXPECT_EQ(q.file, log + ".1");
  EXPECT_EQ(q.note,
            "файл не обновляется 20м — вероятно демон пишет в stderr; проверьте: sudo lsof -p <pid> | grep log");
  EXPECT_EQ(fake_->Calls(), (std::vector<std::string>{"pgrep -x drovantis-agent", "pgrep -x drovantisd"}));

  logSource none = actualLogFile({"file", dir_ / "gone.log", ""});
  EXPECT_EQ(none.note, "файл " + (dir_ / "gone.log") + " не найден; кандидаты проверены: " + (dir_ / "gone.log") +
                           ", " + (dir_ / "gone.log.1"));

  // A fresh file is kept without looking further.
  writeFile(log, "now\n");
  fake_->Clear();
  EXPECT_EQ(actualLogFile({"file", log, "n"}).note, "n");
  EXPECT_TRUE(fake_->Calls().empty());
}

// Only processes named as the agent count, and of their open .log files
// only those where an agent logs: its own --log-file, the data directory,
// /var/log.  Anything else (a build's or a test's log) is not the agent's.
TEST_F(LogsTest, OpenLogFilesOfRunningAgents) {
  const std::string open = dir_ / "data/agent.log";
  std::filesystem::create_directories(dir_ / "data");
  writeFile(open, "x\n");
  setenv("DROVANTIS_DATA_DIR", (dir_ / "data").c_str(), 1);
  // A child whose command line names its own --log-file, as an agent's does.
  const std::string own = dir_ / "own.log";
  // It waits in a shell builtin on a pipe of ours, so nothing outlives it.
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  pid_t child = fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    dup2(hold[0], 0);
    dup2(null, 1);
    dup2(null, 2);
    close(hold[1]);
    execl("/bin/sh", "sh", "-c", "read x", "sh", "--log-file", own.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(hold[0]);
  ASSERT_GT(child, 0);
  const std::string pid = std::to_string(child);
  const auto execDeadline = std::chrono::steady_clock::now() + 10s;
  auto execed = [&] {
    std::ifstream in("/proc/" + pid + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find("--log-file") != std::string::npos;
  };
  while (!execed() && std::chrono::steady_clock::now() < execDeadline) std::this_thread::sleep_for(5ms);
  auto fresh = std::make_shared<base::FakeRunner>();
  fresh->On("pgrep -x drovantis-agent", {0, pid + " x 34\n", ""});
  fresh->On("pgrep -x drovantisd", {1, "", ""});
  fresh->On("lsof -p " + pid + " -Fn",
            {0,
             "p12\nfcwd\nn/\nn" + dir_.Path() + "/data//./agent.log\nn/tmp/a.txt\nn/var/log/drovantis-agent.log\nn" +
                 dir_.Path() + "/build/ninja.log\nn" + own + "\nn" + dir_.Path() + "/other.log\n",
             ""});
  fresh->On("lsof -p 34", {1, "", ""});
  base::SetDefaultRunner(fresh);
  auto found = daemonOpenLogFiles();
  close(hold[1]);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(found, (std::vector<std::string>{open, "/var/log/drovantis-agent.log", own}));
  EXPECT_EQ(fresh->Calls().front(), "pgrep -x drovantis-agent");

  // The quiet file gives way to the agent's fresh one.
  auto again = std::make_shared<base::FakeRunner>();
  again->On("pgrep -x drovantis-agent", {0, "12\n", ""});
  again->On("pgrep", {1, "", ""});
  again->On("lsof -p 12 -Fn", {0, "n" + open + "\n", ""});
  base::SetDefaultRunner(again);
  const std::string quiet = dir_ / "quiet.log";
  writeFile(quiet, "q\n");
  ageFile(quiet, 3600s);
  logSource s = actualLogFile({"file", quiet, ""});
  EXPECT_EQ(s.file, open);
  unsetenv("DROVANTIS_DATA_DIR");

  std::istringstream longLine("n/a.log\n" + std::string(70000, 'n') + ".log\nn/b.log\n");
  EXPECT_EQ(parseLsofLogPaths(longLine), (std::vector<std::string>{"/a.log"}));
  std::istringstream clean("n/var/log/../log/./x.log\nnotes.log\nn/y.log.1\n");
  EXPECT_EQ(parseLsofLogPaths(clean), (std::vector<std::string>{"/var/log/x.log", "otes.log"}));
}

TEST(LogsAge, HumanAges) {
  struct Case {
    Age d;
    const char* want;
  };
  for (const auto& c :
       std::vector<Case>{{59s, "59с"}, {61min, "1ч"}, {47h, "47ч"}, {49h, "2д"}, {90s, "1м"}, {0s, "0с"}}) {
    EXPECT_EQ(humanAge(c.d), c.want);
  }
  EXPECT_EQ(fileAge("/nonexistent/x"), "файла нет");
  EXPECT_FALSE(fileFreshness("/"));  // a directory
  Newest n = newestLogFile({"", "/nonexistent", "/"});
  EXPECT_FALSE(n.found);
}

// SyncOut is an output stream that a test may read while another thread
// writes it.
class SyncOut : public std::streambuf {
 public:
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  bool WaitFor(const std::string& want, base::Clock::duration limit = 5s) {
    const auto until = base::Clock::now() + limit;
    while (base::Clock::now() < until) {
      if (Text().find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 protected:
  int overflow(int c) override {
    if (c != EOF) {
      std::lock_guard lk(mu_);
      text_.push_back(static_cast<char>(c));
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lk(mu_);
    text_.append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST(LogsFollow, ThroughTruncationAndRotation) {
  Scratch dir;
  const std::string log = dir / "d.log";
  writeFile(log, numbered(1, 5));
  SyncOut buf;
  std::ostream out(&buf);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  base::Status result;
  std::thread t([&] { result = tailLogFile(ctx, log, 2, true, out); });
  ASSERT_TRUE(buf.WaitFor("line 4\nline 5\n"));

  // A line still being written is shown once it is whole, so that a secret
  // written in two pieces is masked as one.
  writeFile(log, "appended, token=ab", std::ios::app);
  std::this_thread::sleep_for(700ms);  // a poll or two read the piece
  writeFile(log, "cd part\n", std::ios::app);
  ASSERT_TRUE(buf.WaitFor("appended, token=[REDACTED] part\n"));

  writeFile(log, "after truncation\n");  // shorter than the read position
  ASSERT_TRUE(buf.WaitFor("after truncation\n"));

  // The new file is seen once it is below the old position, and read from
  // its start.
  std::filesystem::rename(log, log + ".1");
  writeFile(log, "rotated\n");
  ASSERT_TRUE(buf.WaitFor("rotated\n"));
  cancel();
  t.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(buf.Text(), "line 4\nline 5\nappended, token=[REDACTED] part\nafter truncation\nrotated\n");
}

TEST_F(LogsTest, JournalPathThroughTheStandIn) {
  Serve({Answer("log_info", Json{{"mode", "journal"}})});
  journal_.Output("from the journal\n");
  auto r = Run({"logs", "-n", "50", "--since", " 15m "});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "from the journal\n");
  EXPECT_EQ(journal_.Args(), (std::vector<std::string>{"-u", "drovantis", "-u", "drovantis-agent", "-u", "drovantisd",
                                                       "-n", "50", "--no-pager", "--since", "-15m0s"}));
  // journalctl refuses a bare "1m"; a Go duration becomes "that long ago",
  // while its own forms pass as they are.
  struct Since {
    const char* given;
    const char* passed;
  } since[] = {{"1m", "-1m0s"},   {"1h30m", "-1h30m0s"}, {"750ms", "-750ms"},       {"-1h", "-1h"},
               {"0", "0"},        {"today", "today"},    {"2026-01-02 10:00", "2026-01-02 10:00"}};
  for (const auto& c : since) EXPECT_EQ(journalSince(c.given), c.passed) << c.given;
  EXPECT_EQ(Run({"logs", "-n", "0"}).code, 0);
  EXPECT_EQ(journal_.Args()[7], "200");

  journal_.Stderr("boom\n");
  journal_.Exit(2);
  auto failed = Run({"logs"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err, "exit status 2\n");
  EXPECT_EQ(notes_.str(), "boom\n");  // the reader's own standard error passes through

  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  setenv("PATH", "/nonexistent", 1);
  auto none = Run({"logs"});
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(none.err, "logs: journalctl не найден\n");
}

// Secrets planted in the log, one line per form; none may reach stdout,
// whichever source the command reads.
struct PlantedLine {
  const char* form;
  std::string line, secret;
};
const std::vector<PlantedLine> kPlantedLines = {
    {"token form, no keyword", "hub: issued drovantisd:peer:v1:bG9nc3Rvaw to n2", "bG9nc3Rvaw"},
    {"PAT variable", "env DROVANTIS_PAT_DEFAULT=logspat1", "logspat1"},
    {"camel case, colon", "hub apiKey: logsapi2", "logsapi2"},
    {"JSON key", R"({"level":"info","inviteToken":"logsinv3"})", "logsinv3"},
};

std::string plantedLog() {
  std::string s = "agent started\n";
  for (const auto& p : kPlantedLines) s += p.line + "\n";
  return s + "path=direct chain_path=h1\n";
}

TEST_F(LogsTest, SecretsAreMaskedFromFileAndJournal) {
  Serve({Answer("log_info", Json{{"mode", "journal"}})});
  const std::string log = dir_ / "d.log";
  writeFile(log, plantedLog());
  journal_.Output(plantedLog());
  for (const auto& args : std::vector<std::vector<std::string>>{{"logs", "--file", log}, {"logs"}}) {
    auto r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    for (const auto& p : kPlantedLines) {
      EXPECT_EQ(r.out.find(p.secret), std::string::npos) << p.form << " with " << args.size() << " words";
    }
    EXPECT_NE(r.out.find("issued drovantisd:peer:v1:[REDACTED] to n2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\npath=direct chain_path=h1\n"), std::string::npos) << r.out;
  }
}

TEST_F(LogsTest, JournalFollowRunsUntilTheContextEnds) {
  Serve({});
  journal_.Output("first\n");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  SyncOut buf;
  std::ostream out(&buf);
  // The follow switch is read from the command line.
  cli::OptLevel opts;
  cli::OptValue follow;
  follow.kind = cli::OptKind::Switch;
  follow.on = true;
  opts["follow"] = follow;
  cli::Cmd cmd("logs", {&opts}, {}, ctx);
  std::thread t([&] { (void)runJournalLogs(ctx, cmd, 10, out); });
  ASSERT_TRUE(buf.WaitFor("first\n"));
  const auto until = base::Clock::now() + 5s;
  while (!journal_.Following() && base::Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(journal_.Following());
  EXPECT_EQ(journal_.Args().back(), "-f");
  cancel();
  t.join();
}

}  // namespace
}  // namespace drovantis::client::logs
