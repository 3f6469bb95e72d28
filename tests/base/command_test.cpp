/*
 * Runs real tools through ExecRunner and checks exit codes, captured streams, input, timeouts and
 * error texts, then turns to tool lookup, the recording FakeRunner and the process-wide default
 * runner. A tool that ran gives a result whatever its exit code, while one that could not start or
 * ran out of time gives an error; Output also makes an error of a non-zero exit. Tests that swap
 * the default runner pass nullptr at the end to bring the real one back.
 */
#include "internal/base/command.h"

#include <atomic>
#include <cstdlib>
#include <unistd.h>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/gofmt.h"

namespace drovantis::base {
namespace {

using namespace std::chrono_literals;

// The whole script is one argument to -c, so the shell interprets it and the runner does not.
CommandSpec Sh(std::string script) {
  CommandSpec s;
  s.path = "/bin/sh";
  s.args = {"-c", std::move(script)};
  return s;
}

TEST(ExecRunner, ExitStatusOutputAndErrorStreams) {
  ExecRunner r;
  struct Case {
    std::string script;
    // A tool ended by a signal reports 128 plus the signal's number, so SIGTERM (15) gives 143.
    int code;
    std::string out, err;
  } cases[] = {
      {"echo hi; echo oops >&2", 0, "hi\n", "oops\n"},
      {"printf x; exit 3", 3, "x", ""},
      {"kill -TERM $$", 128 + 15, "", ""},
  };
  for (const auto& c : cases) {
    auto res = r.Run(Sh(c.script));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->exit_code, c.code) << c.script;
    EXPECT_EQ(res->out, c.out) << c.script;
    EXPECT_EQ(res->err, c.err) << c.script;
  }
}

TEST(ExecRunner, ArgumentsAreWordsNotShellText) {
  ExecRunner r;
  // printf repeats its format for each remaining argument, so four words give four bars. A shell
  // in between would have expanded $(id) and the star.
  auto res = r.Run("printf", {"%s|", "a b", "$(id)", "; rm -rf /", "*"});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->out, "a b|$(id)|; rm -rf /|*|");
}

TEST(ExecRunner, LargeOutputOnBothStreamsDoesNotDeadlock) {
  ExecRunner r;
  // 4 MiB on each stream, interleaved: far beyond a pipe's buffer.
  auto res = r.Run(Sh("head -c 4194304 /dev/zero; head -c 4194304 /dev/zero >&2; head -c 10 /dev/zero"));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->out.size(), 4194304u + 10);
  EXPECT_EQ(res->err.size(), 4194304u);
}

TEST(ExecRunner, FeedsStandardInput) {
  ExecRunner r;
  CommandSpec s;
  s.path = "cat";
  // cat writes back while it is still being fed, so 3 MiB only gets through if input and output
  // are handled at the same time.
  const std::string big(3 << 20, 'z');
  s.input = big;
  auto res = r.Run(s);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->out, big);

  // A tool that stops reading early does not bring the caller down.
  CommandSpec early = Sh("head -c 1 >/dev/null; echo done");
  // The shell exits with most of the input unread, so feeding it fails part way. Output and exit
  // status must still arrive.
  early.input = big;
  res = r.Run(early);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->out, "done\n");

  // Without input, standard input is empty rather than inherited.
  res = r.Run(Sh("wc -c"));
  ASSERT_TRUE(res);
  EXPECT_EQ(TrimSpace(res->out), "0");
}

TEST(ExecRunner, TimeoutKillsTheTool) {
  ExecRunner r;
  // exec puts sleep in the shell's place, so the process that is killed is the one holding the
  // pipes.
  CommandSpec s = Sh("echo started; exec sleep 30");
  s.timeout = 100ms;
  const auto start = Clock::now();
  auto res = r.Run(s);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrorKind::kTimeout));
  EXPECT_EQ(res.error().Message(), "/bin/sh -c echo started; exec sleep 30: timed out after 100ms");
  EXPECT_LT(Clock::now() - start, 10s);

  // A tool that closes its output but keeps running is still bounded.
  CommandSpec quiet = Sh("exec >&- 2>&-; sleep 30");
  quiet.timeout = 100ms;
  res = r.Run(quiet);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrorKind::kTimeout));
}

TEST(ExecRunner, MissingToolAndEnvironment) {
  ExecRunner r;
  auto res = r.Run("drovantis-no-such-tool", {});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "exec: \"drovantis-no-such-tool\": executable file not found in $PATH");

  // A name with a slash is not searched for in PATH, so the failure comes from starting it and
  // reads differently.
  res = r.Run("/nonexistent/tool", {});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "fork/exec /nonexistent/tool: no such file or directory");

  // The given variables are added to the inherited ones. ${HOME:+home} prints "home" only if HOME
  // came through, and the expected text follows the test's own environment.
  CommandSpec s = Sh("echo \"$DROVANTIS_T\" \"${HOME:+home}\"");
  s.env = {"DROVANTIS_T=x y"};
  auto env = r.Run(s);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->out, std::string("x y") + (getenv("HOME") ? " home" : " ") + "\n");
}

TEST(Runner, OutputGivesTextOrExitError) {
  ExecRunner r;
  EXPECT_EQ(*r.Output("echo", {"a"}), "a\n");
  auto bad = r.Output("sh", {"-c", "echo nope >&2; exit 2"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "sh -c echo nope >&2; exit 2: exit 2: nope");
}

TEST(LookPath, FindsToolsLikeGo) {
  EXPECT_EQ(LookPath("sh").empty(), false);
  EXPECT_EQ(LookPath("sh")[0], '/');
  // A path with a slash comes back unchanged if it is an executable file; failures give an empty
  // string. SbinTool falls back to the bare name instead.
  EXPECT_EQ(LookPath("/bin/sh"), "/bin/sh");
  EXPECT_EQ(LookPath("/etc/passwd"), "");  // not executable
  EXPECT_EQ(LookPath("/tmp"), "");         // a directory
  EXPECT_EQ(LookPath("drovantis-no-such-tool"), "");
  EXPECT_EQ(SbinTool("drovantis-no-such-tool"), "drovantis-no-such-tool");
  if (access("/usr/sbin/ip", X_OK) == 0) {
    EXPECT_EQ(SbinTool("ip"), "/usr/sbin/ip");
  }
}

TEST(FakeRunner, RecordsCallsAndAnswersByPrefix) {
  auto fake = std::make_shared<FakeRunner>();
  // A rule matches the start of the tool's base name and arguments joined by spaces, so
  // /usr/sbin/ip counts as ip. The longer prefix has to be registered first, or "ip link" would
  // answer for both.
  fake->On("ip link show", CommandResult{0, "1: lo\n", ""});
  fake->On("ip link", CommandResult{2, "", "busy"});
  fake->OnFail("wg", Error("exec: \"wg\": executable file not found in $PATH"));

  EXPECT_EQ(fake->Run("/usr/sbin/ip", {"link", "show"})->out, "1: lo\n");  // first rule wins
  EXPECT_EQ(fake->Run("ip", {"link", "add"})->exit_code, 2);
  EXPECT_FALSE(fake->Run("wg", {"show"}));
  EXPECT_EQ(fake->Run("nft", {"list", "ruleset"})->exit_code, 0);  // unmatched
  EXPECT_EQ(fake->Calls(),
            (std::vector<std::string>{"ip link show", "ip link add", "wg show", "nft list ruleset"}));
  // Clear forgets the recorded calls but keeps the rules, as the next call shows.
  fake->Clear();
  EXPECT_TRUE(fake->Calls().empty());
  EXPECT_EQ(fake->Run("ip", {"link", "show"})->out, "1: lo\n");

  // The process-wide runner can be swapped for a test and restored.
  SetDefaultRunner(fake);
  EXPECT_EQ(DefaultRunner().Run("ip", {"link", "show"})->out, "1: lo\n");
  SetDefaultRunner(nullptr);
  EXPECT_EQ(*DefaultRunner().Output("echo", {"real"}), "real\n");
}

TEST(Runner, DefaultRunnerSwapsSafelyUnderLoad) {
  std::atomic<bool> stop{false};
  std::thread user([&] {
    while (!stop) (void)DefaultRunner().Run("true", {});
  });
  // The other thread may be in the middle of Run when its runner is replaced, so a runner has to
  // outlive the calls still using it.
  for (int i = 0; i < 50; ++i) {
    SetDefaultRunner(std::make_shared<FakeRunner>());
    SetDefaultRunner(nullptr);
  }
  stop = true;
  user.join();
}

}  // namespace
}  // namespace drovantis::base
