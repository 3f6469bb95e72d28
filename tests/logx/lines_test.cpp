/*
 * Pins down the exact text the logger produces and which events reach its writer. The pure pieces,
 * such as level names, clipping and line forms, are checked from tables, while the logger tests
 * write into a Capture and compare whole lines. The Global tests act on one process-wide logger,
 * so each starts with Init and a writer of its own. Within LevelControl every step builds on the
 * level left by the one before.
 */
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/error.h"
#include "internal/logx/logx.h"

namespace drovantis::logx {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Capture keeps every write call as one element.
class Capture : public Writer {
 public:
  // The text is copied because the view need not outlive the call, and the full length is returned
  // so the caller sees a complete write.
  base::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(data);
    return data.size();
  }
  // Returns a copy made under the lock, so the caller can read it while other writes come in.
  std::vector<std::string> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> writes_;
};

// Letter case and white space around the name do not matter, but a space inside it does. An
// unknown name also gives kInfo, so only the second value tells "verbose" from a real "info".
TEST(ParseLevel, Names) {
  struct Case {
    std::string_view text;
    Level want;
    bool ok;
  } cases[] = {
      {"trace", Level::kTrace, true}, {"debug", Level::kDebug, true}, {"info", Level::kInfo, true},
      {"warn", Level::kWarn, true},   {" WARNING ", Level::kWarn, true}, {"Error", Level::kError, true},
      {"fatal", Level::kFatal, true}, {"\tOFF\n", Level::kOff, true},  {"verbose", Level::kInfo, false},
      {"", Level::kInfo, false},      {"war n", Level::kInfo, false},  {"7", Level::kInfo, false},
  };
  for (const auto& c : cases) {
    auto [lvl, ok] = ParseLevel(c.text);
    EXPECT_EQ(lvl, c.want) << c.text;
    EXPECT_EQ(ok, c.ok) << c.text;
  }
}

// The limit is 256 bytes, not characters, and the ellipsis comes on top of it: 257 letters become
// 256 and the three bytes of the mark.
TEST(Clip, OutsideTextIsCutBetweenRunes) {
  struct Case {
    std::string in, want;
  };
  const std::string a256(256, 'a');
  const Case cases[] = {
      {"", ""},
      {"short", "short"},
      {a256, a256},
      {a256 + "b", a256 + "…"},
      // "ж" is two bytes; one that would straddle the cut goes whole.
      {std::string(255, 'a') + "жж", std::string(255, 'a') + "…"},
      {std::string(1 << 20, 'a'), a256 + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clip(c.in), c.want) << c.in.size();
}

// An empty message leaves its field out. Only quotes, backslashes and control characters below
// 0x20 are escaped; slashes, angle brackets, 0x7f and U+2028 pass as they are. The case with a
// zero byte gives its length, since a plain literal would end at that byte.
TEST(LineForm, JSON) {
  struct Case {
    Level level;
    std::string message;
    std::string want;
  } cases[] = {
      {Level::kTrace, "t", R"({"level":"trace","message":"t"})"},
      {Level::kDebug, "d", R"({"level":"debug","message":"d"})"},
      {Level::kInfo, "sync[a]: ok", R"({"level":"info","message":"sync[a]: ok"})"},
      {Level::kWarn, "w", R"({"level":"warn","message":"w"})"},
      {Level::kError, "e", R"({"level":"error","message":"e"})"},
      {Level::kFatal, "f", R"({"level":"fatal","message":"f"})"},
      {Level::kInfo, "", R"({"level":"info"})"},
      {Level::kInfo, "q\"b\\s/<>&", R"({"level":"info","message":"q\"b\\s/<>&"})"},
      {Level::kInfo, "a\nb\rc\td\x01\x1f\x7f", R"({"level":"info","message":"a\nb\rc\td\u0001\u001f)" "\x7f\"}"},
      {Level::kInfo, "узел «α» \u2028 😀", "{\"level\":\"info\",\"message\":\"узел «α» \u2028 😀\"}"},
      {Level::kInfo, std::string("a\0b", 3), R"({"level":"info","message":"a\u0000b"})"},
      // Invalid bytes, overlong forms, surrogates and cut sequences each
      // become one replacement character per byte.
      {Level::kInfo, "x\xff" "y", "{\"level\":\"info\",\"message\":\"x\uFFFDy\"}"},
      {Level::kInfo, "\xc0\xaf", "{\"level\":\"info\",\"message\":\"\uFFFD\uFFFD\"}"},
      {Level::kInfo, "\xed\xa0\x80", "{\"level\":\"info\",\"message\":\"\uFFFD\uFFFD\uFFFD\"}"},
      {Level::kInfo, "\xf4\x90\x80\x80", "{\"level\":\"info\",\"message\":\"\uFFFD\uFFFD\uFFFD\uFFFD\"}"},
      {Level::kInfo, "end\xd0", "{\"level\":\"info\",\"message\":\"end\uFFFD\"}"},
      {Level::kInfo, "\xe2\x82z", "{\"level\":\"info\",\"message\":\"\uFFFD\uFFFDz\"}"},
  };
  // The wanted texts leave out the newline that ends every line, so it is added here.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatJSONLine(c.level, c.message), c.want + "\n") << c.message;
  }
}

// The time changes from run to run, so the line is matched by pattern, but its milliseconds must
// be .000. An empty message leaves no space after the level.
TEST(LineForm, Console) {
  const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.000";
  struct Case {
    Level level;
    std::string message;
    std::string tail;  // regex after the time
  } cases[] = {
      {Level::kTrace, "t", " TRC t"}, {Level::kDebug, "d", " DBG d"},   {Level::kInfo, "i 100%", " INF i 100%"},
      {Level::kWarn, "w", " WRN w"},  {Level::kError, "e", " ERR e"},   {Level::kFatal, "f", " FTL f"},
      {Level::kInfo, "", " INF"},     {Level::kWarn, "привет", " WRN привет"},
  };
  for (const auto& c : cases) {
    std::string line = FormatConsoleLine(c.level, c.message);
    // Stops here on an empty line, since back() and pop_back() need at least one character.
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    // MatchesRegex has to match the whole string and the pattern has no newline, so it is taken
    // off first.
    line.pop_back();
    EXPECT_THAT(line, MatchesRegex(stamp + c.tail)) << c.message;
  }
}

// Events below the logger's level write nothing, and each one that passes arrives as a single
// write with its newline. A line sent in two pieces would show up as two elements.
TEST(Logger, LevelsFilterAndOneWritePerEvent) {
  auto cap = std::make_shared<Capture>();
  Logger warn(cap, Level::kWarn, true);
  warn.Tracef("no");
  warn.Debugf("no");
  warn.Infof("no {}", 1);
  warn.Warnf("w {}", 1);
  warn.Errorf("e");
  EXPECT_THAT(cap->writes(), ElementsAre("{\"level\":\"warn\",\"message\":\"w 1\"}\n",
                                         "{\"level\":\"error\",\"message\":\"e\"}\n"));

  // At kOff even a fatal event is held back, and logging one returns to the caller.
  auto off = std::make_shared<Capture>();
  Logger silent(off, Level::kOff, true);
  silent.Errorf("e");
  silent.Log(Level::kFatal, "f");
  EXPECT_THAT(off->writes(), IsEmpty());

  // Options carry the level as text, read without regard to case, and a text that names no level
  // falls back to info.
  auto all = std::make_shared<Capture>();
  Logger trace = Logger::FromOptions({"TRACE", true, all});
  trace.Tracef("t");
  EXPECT_EQ(all->writes().size(), 1u);
  EXPECT_EQ(trace.WithLevel(Level::kInfo).level(), Level::kInfo);
  EXPECT_EQ(Logger::FromOptions({"nonsense", false, all}).level(), Level::kInfo);
}

// Without arguments the text is not a format string, so stray braces and percent signs come
// through unchanged. With arguments each {} is filled in, and an error prints as its message.
TEST(Global, VerbatimWithoutArgumentsFormattedWithThem) {
  auto cap = std::make_shared<Capture>();
  Init({"debug", true, cap});
  Infof("100% {} %d");
  Infof("{}% of {}", 50, base::Error("disk: full"));
  Debugf("d");
  Tracef("hidden");
  Warnf("warn {}", "x");
  EXPECT_THAT(cap->writes(), ElementsAre("{\"level\":\"info\",\"message\":\"100% {} %d\"}\n",
                                         "{\"level\":\"info\",\"message\":\"50% of disk: full\"}\n",
                                         "{\"level\":\"debug\",\"message\":\"d\"}\n",
                                         "{\"level\":\"warn\",\"message\":\"warn x\"}\n"));
}

TEST(Global, LevelControl) {
  auto cap = std::make_shared<Capture>();
  Init({"Warn", true, cap});
  EXPECT_EQ(GetLevel(), "Warn");  // kept as given, not lowered
  EXPECT_FALSE(Enabled(Level::kInfo));
  EXPECT_TRUE(Enabled(Level::kWarn));

  // A refused name changes neither the stored text nor the level in force.
  EXPECT_FALSE(SetLevel("verbose"));
  EXPECT_EQ(GetLevel(), "Warn");
  EXPECT_FALSE(Enabled(Level::kInfo));

  EXPECT_TRUE(SetLevel(" DEBUG "));
  EXPECT_EQ(GetLevel(), " DEBUG ");
  EXPECT_TRUE(Enabled(Level::kDebug));
  EXPECT_FALSE(Enabled(Level::kTrace));
  Debugf("after set");  // SetLevel keeps the writer and the form
  EXPECT_THAT(cap->writes(), ElementsAre("{\"level\":\"debug\",\"message\":\"after set\"}\n"));

  // A text that is no level name gives info in Init but leaves the text.
  Init({"loud", true, cap});
  // The stored text and the level in force can differ: debug is still reported here while only
  // info and above pass.
  EXPECT_EQ(GetLevel(), " DEBUG ");
  EXPECT_TRUE(Enabled(Level::kInfo));
  EXPECT_FALSE(Enabled(Level::kDebug));

  // Off stops every level, and kOff itself never counts as enabled. The global logger stays silent
  // after this test until the next Init or SetLevel.
  EXPECT_TRUE(SetLevel("off"));
  EXPECT_FALSE(Enabled(Level::kFatal));
  EXPECT_FALSE(Enabled(Level::kOff));
}

// A space goes between two neighbours only when neither is a text. In "a", 1, 2, "b", 3 that holds
// just for 1 and 2, which gives "a1 2b3". Errors do not count as texts, so two of them are kept
// apart.
TEST(PrintJoin, SpacesOnlyBetweenNonTexts) {
  // A std::string variable, to check that it counts as a text just as a literal does.
  std::string s = "s";
  struct Case {
    std::string got, want;
  } cases[] = {
      {detail::PrintJoin("a", 1, 2, "b", 3), "a1 2b3"},
      {detail::PrintJoin(1, 2, 3), "1 2 3"},
      {detail::PrintJoin("x", "y", s), "xys"},
      {detail::PrintJoin(base::Error("e1"), base::Error("e2")), "e1 e2"},
      {detail::PrintJoin(std::string_view("v"), 1.5, true), "v1.5 true"},
      {detail::PrintJoin(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace drovantis::logx
