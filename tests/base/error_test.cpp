/*
 * Checks that wrapping an error adds text in front and keeps its kind, RPC code and chain of
 * causes, and that errno values become readable messages.
 */
#include "internal/base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace drovantis::base {
namespace {

TEST(Error, WrapChainKeepsTextKindAndCode) {
  // Kind and code are set on the innermost error only, so whatever outer reports has travelled up
  // through two wraps.
  const Error inner = Error("boom", ErrorKind::kHardSync).WithRpcCode(14);
  const Error mid = Wrapf(inner, "sync[{}]: ", "main");
  const Error outer = Wrapf(mid, "fetch: ");
  EXPECT_EQ(outer.Message(), "fetch: sync[main]: boom");
  EXPECT_EQ(outer.Kind(), ErrorKind::kHardSync);
  EXPECT_TRUE(outer.Is(ErrorKind::kHardSync));
  EXPECT_FALSE(outer.Is(ErrorKind::kTimeout));
  EXPECT_EQ(outer.RpcCode(), 14);
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Message(), "sync[main]: boom");
  EXPECT_EQ(outer.Cause()->Cause()->Message(), "boom");

  // The nearest kind wins, while Is still sees the inner one.
  const Error relabeled = outer.WithKind(ErrorKind::kTimeout);
  EXPECT_EQ(relabeled.Kind(), ErrorKind::kTimeout);
  EXPECT_TRUE(relabeled.Is(ErrorKind::kHardSync));
  EXPECT_EQ(Error("plain").Kind(), ErrorKind::kNone);
  EXPECT_EQ(Error("plain").RpcCode(), std::nullopt);
}

TEST(Error, ResultsAndErrnoTexts) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Failf("bad {}", 7);
    return 3;
  };
  EXPECT_EQ(*f(true), 3);
  EXPECT_EQ(f(false).error().Message(), "bad 7");
  EXPECT_EQ(fmt::format("{}", Error("x")), "x");

  // ENOENT also sets the kind kNotFound, which lets callers test for a missing file without
  // comparing text.
  const Error e = ErrnoError("open /x", ENOENT);
  EXPECT_EQ(e.Message(), "open /x: no such file or directory");
  EXPECT_TRUE(e.Is(ErrorKind::kNotFound));
  EXPECT_EQ(ErrnoError("mkdir /y", EACCES).Message(), "mkdir /y: permission denied");
}

}  // namespace
}  // namespace drovantis::base
