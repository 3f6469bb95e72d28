#include "internal/base/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace drovantis::base {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& ok, Clock::duration limit = 10s) {
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
    if (ok()) return true;
  }
  return ok();
}

// Many periodic tasks run on the few threads there are, each at its period.
TEST(Scheduler, ManyTasksShareAFewThreads) {
  Scheduler s(2, 8);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  constexpr int kTasks = 64;
  std::vector<std::atomic<int>> runs(kTasks);
  for (int i = 0; i < kTasks; i++) {
    s.Add(ctx, "t", 0ms, [&runs, i]() -> std::optional<Clock::duration> {
      runs[static_cast<size_t>(i)]++;
      return 10ms;
    });
  }
  EXPECT_TRUE(eventually([&] {
    for (const auto& r : runs) {
      if (r.load() < 5) return false;
    }
    return true;
  }));
  // Quick steps keep one thread at them and one waiting, not the most.
  EXPECT_LE(s.Running(), 4u);
  cancel();
  std::this_thread::sleep_for(20ms);  // a step under way finishes with runs
}

// Cancelling a task's context starts none of its steps after that, lets
// go of the captures of an idle step at once and those of a running one as
// it returns; a step that gives nullopt is not run again.
TEST(Scheduler, CancellationIsExact) {
  Scheduler s(1, 4);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> idleCaptures = held;
  std::atomic<int> idleRuns{0};
  s.Add(ctx, "idle", 0ms, [held = std::move(held), &idleRuns]() -> std::optional<Clock::duration> {
    idleRuns++;
    return 1h;
  });
  ASSERT_TRUE(eventually([&] { return idleRuns.load() == 1; }));

  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  std::atomic<int> busyRuns{0};
  auto busyHeld = std::make_shared<int>(0);
  std::weak_ptr<int> busyCaptures = busyHeld;
  s.Add(ctx, "busy", 0ms, [&, busyHeld = std::move(busyHeld)]() -> std::optional<Clock::duration> {
    busyRuns++;
    std::unique_lock lk(mu);
    inside = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    return 0ms;
  });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return inside; }));
  }
  cancel();
  EXPECT_TRUE(idleCaptures.expired()) << "an idle task's step goes with the cancel";
  EXPECT_FALSE(busyCaptures.expired()) << "a running step is not cut short";
  {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
  EXPECT_TRUE(eventually([&] { return busyCaptures.expired(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(busyRuns.load(), 1);
  EXPECT_EQ(idleRuns.load(), 1);

  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  std::atomic<int> onceRuns{0};
  s.Add(ctx2, "once", 0ms, [&]() -> std::optional<Clock::duration> {
    onceRuns++;
    return std::nullopt;
  });
  s.Add(ctx, "late", 0ms, [&]() -> std::optional<Clock::duration> {
    ADD_FAILURE() << "a task of an ended context ran";
    return std::nullopt;
  });
  ASSERT_TRUE(eventually([&] { return onceRuns.load() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(onceRuns.load(), 1);
  cancel2();
}

// A step that waits long holds up no other task: another thread takes
// over the due ones.
TEST(Scheduler, ASlowStepDelaysNoOtherTask) {
  Scheduler s(1, 4);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> slowInside{false};
  std::atomic<int> fastRuns{0};
  s.Add(ctx, "slow", 0ms, [&, c = ctx]() -> std::optional<Clock::duration> {
    slowInside = true;
    (void)c->Sleep(1h);
    return std::nullopt;
  });
  ASSERT_TRUE(eventually([&] { return slowInside.load(); }));
  s.Add(ctx, "fast", 0ms, [&]() -> std::optional<Clock::duration> {
    fastRuns++;
    return 5ms;
  });
  EXPECT_TRUE(eventually([&] { return fastRuns.load() >= 20; }));
  cancel();
  std::this_thread::sleep_for(20ms);
}

// Waits from a fifth of a second on end on the 50 ms grid, at the nearest
// point; shorter ones are kept as they are.
TEST(Scheduler, LongWaitsEndOnTheGrid) {
  const Clock::time_point g(std::chrono::seconds(1000));  // a point of the grid
  struct Case {
    Clock::duration from, wait, want;
  };
  const Case cases[] = {
      {0ms, 10ms, 10ms},     // short: exact
      {3ms, 199ms, 202ms},   // just below the threshold: exact
      {0ms, 250ms, 250ms},   // on the grid already
      {3ms, 250ms, 250ms},   // a quick step keeps its period
      {24ms, 1s, 1s},        // still the nearest point
      {26ms, 1s, 1050ms},    // past half a slot: the next one
      {10ms, 210ms, 200ms},  // nearest may be earlier than asked
      {0ms, 3600s, 3600s},   // long waits as well
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Scheduler::DueAt(g + c.from, c.wait) - g, c.want)
        << "from +" << std::chrono::duration_cast<std::chrono::milliseconds>(c.from).count() << " ms, wait "
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.wait).count() << " ms";
  }
}

// Tasks whose periods are alike but which started at different moments
// run their steps in a few bunches, on the thread that woke for them:
// neither one wake-up per step nor a thread per step due at once.
TEST(Scheduler, TasksWithLikePeriodsShareWakeUps) {
  Scheduler s(2, 32);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::mutex mu;
  std::vector<Clock::time_point> runs;  // mu
  constexpr int kTasks = 32;
  for (int i = 0; i < kTasks; i++) {
    s.Add(ctx, "t", 250ms, [&]() -> std::optional<Clock::duration> {
      std::lock_guard lk(mu);
      runs.push_back(Clock::now());
      return 250ms;
    });
    std::this_thread::sleep_for(7ms);  // each task starts at its own moment
  }
  size_t most = 0;
  for (auto until = Clock::now() + 1500ms; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
    most = std::max(most, s.Running());
  }
  cancel();
  std::lock_guard lk(mu);
  ASSERT_GE(runs.size(), static_cast<size_t>(kTasks) * 3);
  std::sort(runs.begin(), runs.end());
  size_t bunches = 1;
  for (size_t i = 1; i < runs.size(); i++) {
    if (runs[i] - runs[i - 1] > 3ms) bunches++;
  }
  EXPECT_LE(bunches * 3, runs.size()) << bunches << " bunches for " << runs.size() << " steps";
  EXPECT_LE(most, 3u) << "steps due together started threads";
}

}  // namespace
}  // namespace drovantis::base
