// The gate that keeps a warning repeated on every pass to one line per
// window, with the count of what it held back.
#include <gtest/gtest.h>

#include "internal/logx/logx.h"

namespace drovantis::logx {
namespace {

TEST(RepeatGate, OncePerWindowWithTheCountOfRepeats) {
  RepeatGate g;
  struct Step {
    const char* text;
    int64_t at;
    const char* want;  // nullptr: held back
  } steps[] = {
      {"fetch: down", 100, "fetch: down"},
      {"fetch: down", 101, nullptr},
      {"port taken", 101, "port taken"},  // another text is told at once
      {"fetch: down", 129, nullptr},
      {"fetch: down", 130, "fetch: down (повторов за 30 с: 2)"},
      {"fetch: down", 131, nullptr},
      {"port taken", 200, "port taken"},  // nothing held back: no count
      {"fetch: down", 95, "fetch: down (повторов за 30 с: 1)"},  // a clock set back ends the window
  };
  for (const auto& s : steps) {
    auto got = g.Admit(s.text, s.at);
    if (!s.want) {
      EXPECT_FALSE(got) << s.text << " at " << s.at << ": " << *got;
    } else {
      ASSERT_TRUE(got) << s.text << " at " << s.at;
      EXPECT_EQ(*got, s.want);
    }
  }
  g.Clear();
  EXPECT_EQ(g.Admit("fetch: down", 96), "fetch: down");
}

TEST(RepeatGate, RemembersABoundedNumberOfTexts) {
  RepeatGate g;
  for (size_t i = 0; i <= RepeatGate::kRepeatTexts; ++i) ASSERT_TRUE(g.Admit("w" + std::to_string(i), 10));
  EXPECT_TRUE(g.Admit("w0", 11)) << "the oldest text was forgotten";
  EXPECT_FALSE(g.Admit("w2", 11));
}

}  // namespace
}  // namespace drovantis::logx
