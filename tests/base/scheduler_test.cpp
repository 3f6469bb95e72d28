#include "internal/base/scheduler.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace drovantis::base
