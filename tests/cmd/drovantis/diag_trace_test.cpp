// The trace window: the level goes back once on every way out, under a
// limit of its own, and a signal ends the window without ending the
// process before that.
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/drovantis/diag/diag.h"
#include "tests/cmd/drovantis/journal_standin.h"
#include "tests/cmd/drovantis/support.h"

namespace drovantis::client::diagcmd {
namespace {

using namespace std::chrono_literals;

// Levels is an agent's log level behind get_settings and set_settings,
// with scripted failures.
struct Levels {
  std::string level = "info";
  bool getFails = false, noLevel = false;
  int setFailures = 0;  // the next set_settings calls that fail
  // Every attempt is recorded, refused ones included, so a test can tell what was sent from what
  // took effect in level.
  std::vector<std::string> sets;
  // Of each set_settings call's context, as the call saw it.
  std::vector<bool> setDone;
  // A call without a deadline is recorded as the maximum duration, which fails an upper bound
  // check.
  std::vector<base::Clock::duration> setLeft;

  // The function holds a pointer to this object, so the object must outlive it and stay where it
  // is.
  CallFunc Func() {
    return [this](const base::ContextPtr& ctx, const std::string& method, Json params) -> base::Result<Json> {
      if (method == "get_settings") {
        if (getFails) return base::Failf("нет связи");
        return noLevel ? Json{{"exit_use", true}} : Json{{"log_level", level}};
      }
      EXPECT_EQ(method, "set_settings");
      EXPECT_EQ(params.size(), 1u) << params;
      sets.push_back(params.value("log_level", ""));
      setDone.push_back(ctx->Done());
      auto d = ctx->Deadline();
      setLeft.push_back(d ? *d - base::Clock::now() : base::Clock::duration::max());
      // A refusal is counted down after the call was recorded and leaves level as it was.
      if (setFailures > 0) {
        --setFailures;
        return base::Failf("отказ");
      }
      level = params.value("log_level", "");
      return Json::object();
    };
  }
};

TEST(TraceWindow, RestoreRunsOnceUnderAFreshLimit) {
  Levels a;
  auto [cctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto [tm, restore] = StartTrace(cctx, a.Func(), 45500ms);
  EXPECT_EQ(a.level, "trace");
  EXPECT_FALSE(tm->Skipped);
  // Whole seconds, rounded down from 45.5.
  EXPECT_EQ(tm->WindowS, 45);
  EXPECT_EQ(tm->Orig, "info");
  // Filled in before the restore has run: it names the level the agent is expected to return to.
  EXPECT_EQ(tm->After, "info");
  cancel();  // an interrupted run: the restore must not depend on it
  restore();
  // The second call must send nothing, so several ways out may all call restore.
  restore();
  EXPECT_EQ(a.sets, (std::vector<std::string>{"trace", "info"}));
  EXPECT_EQ(a.level, "info");
  // The entries at index 1 are read below, so a missing restore has to stop the test here.
  ASSERT_EQ(a.setDone.size(), 2u);
  EXPECT_FALSE(a.setDone[1]);
  // The restore's context is neither canceled nor tied to the 45 s window: it has its own limit of
  // at most 10 s, of which a little has passed by the time the call looks.
  EXPECT_GT(a.setLeft[1], 5s);
  EXPECT_LE(a.setLeft[1], 10s);
  EXPECT_EQ(tm->Map(), (Json{{"requested", true}, {"orig", "info"}, {"after", "info"}, {"window_s", 45}}));
}

TEST(TraceWindow, SkippedWindowsAndFailedRestore) {
  struct Case {
    const char* name;
    // Held by value, so each case has its own counters and recorded calls.
    Levels agent;
    std::string reason;
    std::vector<std::string> sets;
  };
  Levels getFails;
  getFails.getFails = true;
  Levels noLevel;
  noLevel.noLevel = true;
  Levels refused;
  refused.setFailures = 1;
  std::vector<Case> cases = {
      {"get fails", getFails, "get_settings: нет связи", {}},
      {"no level", noLevel, "log_level не поддерживается демоном", {}},
      {"trace refused, undone", refused, "set_settings: отказ", {"trace", "info"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tm, restore] = StartTrace(base::Context::Background(), c.agent.Func(), 30s);
    EXPECT_TRUE(tm->Skipped);
    EXPECT_EQ(tm->Reason, c.reason);
    restore();
    // Without a known level nothing is sent. A refused trace is still followed by "info", so the
    // saved level is requested even though the switch reported an error.
    EXPECT_EQ(c.agent.sets, c.sets);
    EXPECT_EQ(c.agent.level, "info");
    EXPECT_TRUE(tm->Wait(base::Context::Background()));  // no waiting when skipped
    EXPECT_EQ(tm->Map()["skipped"], true);
  }

  Levels a;
  auto [tm, restore] = StartTrace(base::Context::Background(), a.Func(), 30s);
  // Set only after StartTrace, so that trace is accepted and it is the restore that fails.
  a.setFailures = 1;
  // Runs the restore on the spot; the failure ends up in tm->Error instead of reaching the caller.
  DeferRestore(restore);
  EXPECT_EQ(tm->Error, "возврат log_level: отказ");
  EXPECT_EQ(tm->After, "info");  // still the saved level
  EXPECT_EQ(a.level, "trace");
  DeferRestore([] { throw std::runtime_error("x"); });  // swallowed
  DeferRestore(nullptr);
}

TEST(TraceWindow, WaitEndsAtTheDeadlineOrWithTheContext) {
  Levels a;
  auto [tm, restore] = StartTrace(base::Context::Background(), a.Func(), 150ms);
  const auto start = base::Clock::now();
  EXPECT_TRUE(tm->Wait(base::Context::Background()));
  // The deadline counts from StartTrace, slightly before start was taken, so the lower bound stays
  // under 150 ms.
  EXPECT_GE(base::Clock::now() - start, 100ms);
  // 150 ms is zero whole seconds, and a zero length is left out of the map.
  EXPECT_EQ(tm->WindowS, 0);
  EXPECT_FALSE(tm->Map().contains("window_s"));

  auto [tm2, restore2] = StartTrace(base::Context::Background(), a.Func(), 60s);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto w = tm2->Wait(ctx);
  // Joined before the ASSERT, because leaving the test with a running thread object would
  // terminate the process.
  t.join();
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(base::ErrorKind::kCanceled));

  // The requested length is held between 30 s and 600 s: 10 s is raised, an hour is cut, and 45 s
  // passes unchanged.
  EXPECT_EQ(TraceWindow(10s), 30s);
  EXPECT_EQ(TraceWindow(1h), 600s);
  EXPECT_EQ(TraceWindow(45s), 45s);
}

TEST(TraceWindow, SignalCancelsTheContextAndTheOldHandlerReturns) {
  for (int sig : {SIGINT, SIGTERM}) {
    // SIG_IGN serves as a handler that is easy to recognize when it comes back; old keeps the test
    // process's own for the end of the loop.
    struct sigaction ign {}, old {};
    ign.sa_handler = SIG_IGN;
    sigaction(sig, &ign, &old);
    {
      // The inner block ends this object's life, and only then is the previous handler expected to
      // be back.
      SignalContext sc(base::Context::Background());
      EXPECT_FALSE(sc.Ctx()->Done());
      ::raise(sig);
      // Cancellation may arrive a moment after raise returns, so it is awaited for at most 5 s. If
      // it never comes, only this derived context ends and the check on the signal's own context
      // fails.
      auto [limit, cancel] = base::Context::WithTimeout(sc.Ctx(), 5s);
      limit->WaitDone();
      cancel();
      EXPECT_TRUE(sc.Ctx()->Err().has_value() && sc.Ctx()->Err()->Is(base::ErrorKind::kCanceled)) << sig;
    }
    struct sigaction now {};
    sigaction(sig, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    sigaction(sig, &old, nullptr);
  }
}

TEST(TraceAttach, IntoLogsOrAsANote) {
  TraceMeta tm{.Requested = true, .Orig = "info", .After = "info", .WindowS = 30};
  diag::Report r;
  std::ostringstream note;
  // The report has no logs section yet, so the record goes to the note stream as text.
  attachTraceMeta(r, tm, note);
  EXPECT_EQ(note.str(), "diag: trace: info → info (окно 30с)\n");
  r.SetSection("logs", diag::Section{.OK = true, .Data = Json{{"source", "file"}}});
  attachTraceMeta(r, tm, note);
  // With a logs section present the whole record is stored in its data under "trace".
  EXPECT_EQ((*r.Sections["logs"].Data)["trace"], tm.Map());
  TraceMeta skipped{.Requested = true, .Skipped = true, .Reason = "r"};
  diag::Report none;
  std::ostringstream n2;
  attachTraceMeta(none, skipped, n2);
  EXPECT_EQ(n2.str(), "diag: trace пропущен: r\n");
}

class TraceCommandTest : public client::testing::ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    // The notes go to a member of this fixture, so TearDown has to detach it before the fixture is
    // destroyed.
    setNotes(&notes_);
  }
  void TearDown() override { setNotes(nullptr); }
  bool sawTrace() {
    for (const auto& p : Sent("set_settings")) {
      if (p.value("log_level", "") == "trace") return true;
    }
    return false;
  }
  std::ostringstream notes_;
  client::testing::Scratch bin_;
  client::testing::JournalStandIn journal_{bin_.Path()};
};

TEST_F(TraceCommandTest, SignalDuringTheWindowRestoresTheLevel) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // A new agent for each signal starts with no recorded calls. Its own socket name matters
    // because it is created before the assignment destroys the previous one.
    agent_ = std::make_unique<client::testing::FakeAgent>(dir_ / ("agent" + std::to_string(sig) + ".sock"));
    Serve({client::testing::Answer("get_settings", Json{{"log_level", "debug"}}),
           client::testing::Answer("set_settings", Json::object())});
    std::thread interrupter([&] {
      // The signal waits until trace was requested; sent before the command handles signals, it
      // would end the test process. The 10 s cap lets the thread finish even if the request never
      // comes.
      const auto until = base::Clock::now() + 10s;
      while (!sawTrace() && base::Clock::now() < until) std::this_thread::sleep_for(5ms);
      ::kill(::getpid(), sig);
    });
    auto r = Run({"diag", "--trace", "--section", "logs", "--window", "10s"});
    interrupter.join();
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "trace-окно прервано: context canceled\n");
    EXPECT_EQ(r.out, "");
    // The level restored is the one the agent reported, here debug, not a fixed default.
    EXPECT_EQ(Sent("set_settings"), (std::vector<Json>{{{"log_level", "trace"}}, {{"log_level", "debug"}}}));
    EXPECT_TRUE(journal_.Args().empty());  // the logs were never read
  }
}

TEST_F(TraceCommandTest, SkippedWindowCollectsAtOnceAndCarriesTheRecord) {
  Serve({client::testing::Failing("get_settings", "нет настроек")});
  journal_.Output("line\n");
  auto r = Run({"--json", "diag", "--trace", "--section", "logs"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The note has its own stream, so stdout stays pure JSON and can be parsed below.
  EXPECT_EQ(notes_.str(), "diag: trace пропущен: get_settings: нет настроек — окно не выдержано\n");
  auto j = Json::parse(r.out);
  // The record keeps the planned length, 300 s when no --window is given, although the window was
  // not waited out.
  EXPECT_EQ(j["sections"]["logs"]["data"]["trace"],
            (Json{{"requested", true}, {"skipped", true}, {"reason", "get_settings: нет настроек"}, {"window_s", 300}}));
  EXPECT_TRUE(Sent("set_settings").empty());
}

}  // namespace
}  // namespace drovantis::client::diagcmd
