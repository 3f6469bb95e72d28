#include "internal/base/tasks.h"

#include <atomic>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "internal/base/files.h"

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
      g.Go("worker-with-a-very-long-name", [&] {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard lock(mu);
        names.insert(name);
        ++ran;
      });
    }
    g.Go("spawner", [&] { g.Go("late", [&] { ++ran; }); });
  }  // the destructor joins, the late thread included
  EXPECT_EQ(ran, 5);
  EXPECT_EQ(names, (std::set<std::string>{"worker-with-a-v"}));  // cut to 15 bytes
}

TEST(GoDetached, RunsTheFunction) {
  WaitGroup wg;
  wg.Add();
  GoDetached("detached", [&] { wg.Done(); });
  EXPECT_TRUE(wg.WaitFor(30s));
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
