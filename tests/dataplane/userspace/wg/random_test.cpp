#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <thread>
#include <vector>

#include "internal/dataplane/userspace/wg/wg.h"

namespace drovantis::wg {
namespace {

Bytes Draw(size_t n) {
  Bytes b(n);
  FastRandomBytes(b);
  return b;
}

TEST(FastRandom, DrawsNeverRepeatAcrossRefillsOrThreads) {
  // Draw sizes that straddle the refill blocks in every way: a repeat
  // would show a block served twice or a key reused.
  // Fixed-size windows: a set of byte vectors makes GCC 12 at -O3 report
  // the inlined memcmp of its comparison as reading past any object
  // (-Wstringop-overread), a false positive of that compiler.
  using Window = std::array<uint8_t, 16>;
  auto window = [](Bytes::const_iterator from) {
    Window w;
    std::copy(from, from + 16, w.begin());
    return w;
  };
  std::set<Window> seen;
  for (size_t n : {1, 15, 32, 1000, 4095, 4096, 4097, 9000}) {
    Bytes b = Draw(n);
    if (n >= 16) {
      EXPECT_TRUE(seen.insert(window(b.begin())).second) << n;
      EXPECT_TRUE(seen.insert(window(b.end() - 16)).second) << n;
    }
  }
  Bytes here = Draw(64), there;
  std::thread([&] { there = Draw(64); }).join();
  EXPECT_NE(here, there);
}

TEST(FastRandom, AForkedChildDoesNotRepeatItsParent) {
  (void)Draw(8);  // the parent's generator now holds buffered bytes
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Bytes b = Draw(32);
    _exit(write(fds[1], b.data(), b.size()) == 32 ? 0 : 1);
  }
  close(fds[1]);
  Bytes child(32);
  ASSERT_EQ(read(fds[0], child.data(), child.size()), 32);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_NE(Draw(32), child);
}

TEST(FastRandom, BelowStaysBelowItsBound) {
  EXPECT_EQ(FastRandomBelow(0), 0u);
  EXPECT_EQ(FastRandomBelow(-5), 0u);
  EXPECT_EQ(FastRandomBelow(1), 0u);
  std::set<uint32_t> values;
  for (int i = 0; i < 2000; ++i) {
    uint32_t v = FastRandomBelow(7);
    ASSERT_LT(v, 7u);
    values.insert(v);
  }
  EXPECT_EQ(values.size(), 7u);
}

}  // namespace
}  // namespace drovantis::wg
