#include "internal/base/tasks.h"

#include <atomic>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "tests/support/child/child.h"

namespace drovantis::base {
namespace {

using namespace std::chrono_literals;

TEST(WaitGroup, WaitForReportsWhetherWorkEnded) {
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitFor(0ms));
  wg.Add(2);
  EXPECT_FALSE(wg.WaitFor(10ms));
  wg.Done();
  EXPECT_FALSE(wg.WaitFor(1ms));
  std::thread t([&] { wg.Done(); });
  EXPECT_TRUE(wg.WaitFor(30s));
  wg.Wait();
  t.join();
}

TEST(ThreadGroup, NamesAndJoinsAllThreads) {
  std::atomic<int> ran{0};
  std::set<std::string> names;
  std::mutex mu;
  {
    ThreadGroup g;
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(g.Go("worker-with-a-very-long-name", [&] {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard lock(mu);
        names.insert(name);
        ++ran;
      }));
    }
    ASSERT_TRUE(g.Go("spawner", [&] { ASSERT_TRUE(g.Go("late", [&] { ++ran; })); }));
  }  // the destructor joins, the late thread included
  EXPECT_EQ(ran, 5);
  EXPECT_EQ(names, (std::set<std::string>{"worker-with-a-v"}));  // cut to 15 bytes
}

TEST(GoDetached, RunsTheFunction) {
  WaitGroup wg;
  wg.Add();
  ASSERT_TRUE(GoDetached("detached", [&] { wg.Done(); }));
  EXPECT_TRUE(wg.WaitFor(30s));
}

// With the system out of tasks a start is an error, never the end of the
// process: the function does not run, and of the failures only the first
// reaches the log within the reporting period.
TEST(TaskStart, OutOfTasksIsAnErrorLoggedOnce) {
  auto run = testsupport::RunUnderTaskLimit("tasks", [](const testsupport::LimitFunc& limit) {
    std::atomic<int> ran{0}, logged{0};
    std::string first;
    SetStartFailureLog([&](const Error& e) {
      if (logged++ == 0) first = e.Message();
    });
    if (!limit(0)) return 10;
    auto a = GoDetached("detached-task", [&] { ++ran; });
    ThreadGroup g;
    auto b = g.Go("group-task", [&] { ++ran; });
    g.Join();
    if (a || b) return 11;
    if (!a.error().Message().starts_with("start thread detached-task: ")) return 12;
    if (!b.error().Message().starts_with("start thread group-task: ")) return 13;
    if (logged != 1 || first != a.error().Message()) return 14;
    return ran == 0 ? 0 : 15;
  });
  if (run.skipped) GTEST_SKIP() << "needs root and a pids cgroup";
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0);
}

TEST(WakeQueue, OneSlotAndWaitEnds) {
  WakeQueue q;
  auto bg = Context::Background();
  EXPECT_TRUE(q.Poke());
  EXPECT_FALSE(q.Poke());  // the slot is full: the second poke is lost
  EXPECT_TRUE(q.Wait(*bg, 1h));
  EXPECT_FALSE(q.TryTake());
  EXPECT_FALSE(q.Wait(*bg, 5ms));  // timeout

  q.Poke();
  EXPECT_TRUE(q.TryTake());

  // A poke from another thread wakes the waiter.
  std::thread poker([&] {
    std::this_thread::sleep_for(10ms);
    q.Poke();
  });
  EXPECT_TRUE(q.Wait(*bg, 1h));
  poker.join();

  // So does the end of the context.
  auto [ctx, cancel] = Context::WithCancel(bg);
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_FALSE(q.Wait(*ctx, 1h));
  canceller.join();
  EXPECT_FALSE(q.Wait(*ctx, 1h));  // an ended context returns at once
}

TEST(WakeQueue, DiesSafelyRightAfterAWaitEndedByCancel) {
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto q = std::make_unique<WakeQueue>();
    std::thread canceller([c = cancel] { c(); });
    q->Wait(*ctx, 1h);
    q.reset();
    canceller.join();
  }
}

}  // namespace
}  // namespace drovantis::base
