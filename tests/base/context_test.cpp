/*
 * Checks how contexts end: by cancel, by deadline, or through a parent, and what that does to
 * waiting, sleeping and registered callbacks. Ending passes down from parent to child and not up,
 * and the first reason stays. The timing checks leave wide margins, such as 30 seconds for a sleep
 * that is cancelled after 20 milliseconds.
 */
#include "internal/base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace drovantis::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesDescendantsNotAncestors) {
  // The tree is root with the children mid and sibling, and leaf under mid. Cancelling mid must
  // end leaf and spare the other two.
  auto [root, cancel_root] = Context::WithCancel(Context::Background());
  auto [mid, cancel_mid] = Context::WithCancel(root);
  auto [leaf, cancel_leaf] = Context::WithCancel(mid);
  auto [sibling, cancel_sibling] = Context::WithCancel(root);

  cancel_mid();
  EXPECT_TRUE(mid->Done());
  EXPECT_TRUE(leaf->Done());
  EXPECT_FALSE(root->Done());
  EXPECT_FALSE(sibling->Done());
  ASSERT_TRUE(leaf->Err());
  EXPECT_EQ(leaf->Err()->Message(), "context canceled");
  EXPECT_TRUE(leaf->Err()->Is(ErrorKind::kCanceled));

  cancel_root();
  EXPECT_TRUE(sibling->Done());
  // A child made from an ended parent starts ended.
  auto [late, cancel_late] = Context::WithCancel(root);
  EXPECT_TRUE(late->Done());
  EXPECT_FALSE(Context::Background()->Done());
  EXPECT_EQ(Context::Background()->Err(), std::nullopt);
}

TEST(Context, CancelReachesGrandchildAfterMiddleIsDropped) {
  auto [root, cancel_root] = Context::WithCancel(Context::Background());
  ContextPtr leaf;
  {
    auto [mid, cancel_mid] = Context::WithCancel(root);
    // Only leaf is kept. Once the block ends the test holds neither mid nor its cancel function,
    // and the link from root to leaf must survive that.
    leaf = Context::WithCancel(mid).first;
  }
  cancel_root();
  EXPECT_TRUE(leaf->Done());
}

TEST(Context, DeadlinesFireAndInherit) {
  auto [parent, cancel_parent] = Context::WithTimeout(Context::Background(), 30ms);
  // Asks for an hour under a parent limited to 30ms, so it gets the parent's deadline.
  auto [child, cancel_child] = Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child->Deadline());
  EXPECT_EQ(child->Deadline(), parent->Deadline());  // the earlier limit wins

  // A fresh limit from Background ignores the parent.
  auto [fresh, cancel_fresh] = Context::WithTimeout(Context::Background(), 1h);
  EXPECT_GT(*fresh->Deadline(), *parent->Deadline());

  child->WaitDone();
  ASSERT_TRUE(child->Err());
  EXPECT_EQ(child->Err()->Message(), "context deadline exceeded");
  EXPECT_TRUE(child->Err()->Is(ErrorKind::kDeadline));
  EXPECT_TRUE(parent->Done());
  EXPECT_FALSE(fresh->Done());

  // A deadline already in the past ends the context at creation, with no wait for a timer.
  auto [past, cancel_past] = Context::WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(past->Done());
  EXPECT_TRUE(past->Err()->Is(ErrorKind::kDeadline));

  // Cancel before the deadline keeps the cancel reason.
  auto [early, cancel_early] = Context::WithTimeout(Context::Background(), 1h);
  cancel_early();
  EXPECT_TRUE(early->Err()->Is(ErrorKind::kCanceled));
}

TEST(Context, SleepEndsEarlyOnCancel) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_TRUE(ctx->Sleep(1ms));
  // The cancel function is copied into the thread, so it can be called there while the main thread
  // is asleep.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  const auto start = Clock::now();
  // Sleep gives true only when the full time has passed; here it is cut off and gives false.
  EXPECT_FALSE(ctx->Sleep(1h));
  EXPECT_LT(Clock::now() - start, 30s);
  t.join();
  EXPECT_FALSE(ctx->Sleep(1h));  // ended contexts do not sleep at all
}

TEST(Context, OnDoneRunsOnceOutsideTheLock) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> runs{0};
  // Captures a plain pointer, since a shared one stored in the context's own callback would keep
  // the context alive through itself. The count comes to 2: one for this callback and one for the
  // callback it adds, which runs at once because the context has ended. The removed one would have
  // added 100, and the second cancel adds nothing.
  ctx->OnDone([&, c = ctx.get()] {
    ++runs;
    EXPECT_TRUE(c->Done());  // would deadlock if the lock were held
    c->OnDone([&] { ++runs; });
  });
  const uint64_t removed = ctx->OnDone([&] { runs += 100; });
  ctx->RemoveOnDone(removed);
  cancel();
  cancel();
  EXPECT_EQ(runs, 2);
  int late = 0;
  ctx->OnDone([&] { ++late; });  // at once on an ended context
  EXPECT_EQ(late, 1);
}

TEST(Context, RemoveOnDoneWaitsForARunningCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> entered{false}, finished{false};
  const uint64_t id = ctx->OnDone([&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([c = cancel] { c(); });
  while (!entered) std::this_thread::yield();
  // Has to block until the callback is through its 50ms sleep. Callers can then destroy what the
  // callback uses as soon as this returns.
  ctx->RemoveOnDone(id);
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(Context, ManyShortLivedTimeoutsStayCheap) {
  auto [root, cancel_root] = Context::WithCancel(Context::Background());
  for (int i = 0; i < 20000; ++i) {
    // Even rounds end by cancel, odd ones by simply going out of scope, so both ways of leaving
    // the parent are covered.
    auto [c, cancel] = Context::WithTimeout(root, 1h);
    if (i % 2 == 0) cancel();
  }
  // Dropped children unregister themselves, so cancelling the root has
  // nothing left to visit and nothing dangling to touch.
  cancel_root();
}

}  // namespace
}  // namespace drovantis::base
