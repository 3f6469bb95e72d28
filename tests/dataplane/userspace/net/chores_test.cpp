// The chore thread: each chore's rounds come when its last round asked, a
// poke brings the next round forward, and once Remove returns no round of
// the chore runs, not even one that was running when it was called.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "internal/dataplane/userspace/net/chores.h"

namespace drovantis::dataplane {
namespace {

using namespace std::chrono_literals;

template <typename Pred>
bool Within(std::chrono::milliseconds limit, Pred pred) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(ChoreThread, RoundsComeWhenAskedPokedEarlierAndNeverAfterRemove) {
  ChoreThread chores;
  std::atomic<int> fast{0}, slow{0};
  uint64_t f = chores.Add([&] {
    ++fast;
    return 10ms;
  });
  uint64_t s = chores.Add([&] {
    ++slow;
    return 1h;
  });
  EXPECT_NE(f, s);
  // The first round of each runs at once; the fast one keeps coming, the
  // slow one waits for its hour.
  ASSERT_TRUE(Within(10s, [&] { return fast.load() >= 5 && slow.load() == 1; }));
  EXPECT_EQ(slow.load(), 1);
  chores.Poke(s);
  ASSERT_TRUE(Within(10s, [&] { return slow.load() == 2; })) << "a poke runs the next round at once";

  chores.Remove(f);
  int after = fast.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fast.load(), after) << "a round ran after Remove";
  chores.Remove(s);
}

TEST(ChoreThread, RemoveWaitsOutARunningRound) {
  ChoreThread chores;
  std::atomic<bool> inRound{false}, done{false};
  uint64_t id = chores.Add([&] {
    inRound = true;
    std::this_thread::sleep_for(100ms);
    done = true;
    return 1h;
  });
  ASSERT_TRUE(Within(10s, [&] { return inRound.load(); }));
  chores.Remove(id);
  EXPECT_TRUE(done.load()) << "Remove returned while the round still ran";
  chores.Remove(0);  // nothing, and no wait
}

}  // namespace
}  // namespace drovantis::dataplane
