/*
 * Checks the text formatting and number parsing helpers against Go reference vectors, with small
 * hand-written tables for the edges. In the vector tests LoadVectors reads a JSON file, Text or
 * ParseInt turns an input into the value under test, and the helper's result or error text is
 * compared with the expected entry. Failure messages show many inputs through Hex, because they
 * may hold bytes that are not valid UTF-8. LoadVectors throws when its file can't be read, so a
 * missing file fails the test instead of passing with no cases.
 */
#include "internal/base/gofmt.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "tests/base/vectors.h"

namespace drovantis::base {
namespace {

using testing::LoadVectors;
using testing::Text;

// Reading the bytes as unsigned char gives two digits for each whatever the signedness of char:
// "\xC2\xA1" becomes c2a1.
std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

TEST(Quote, MatchesGoVectors) {
  for (const auto& c : LoadVectors("quote.json")) {
    const std::string in = Text(c["input"]);
    EXPECT_EQ(Quote(in), c["expected"].get<std::string>()) << "input hex " << Hex(in);
  }
}

TEST(Quote, EscapesEveryNonPrintableRangeBoundary) {
  // Edges of the table: the last printable before a gap and the first after.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\xC2\xA1", "\"\xC2\xA1\""},          // U+00A1, first printable after NBSP
      {"\xCD\xB7", "\"\xCD\xB7\""},          // U+0377
      {"\xCD\xB8", "\"\\u0378\""},           // U+0378 unassigned
      {"\xF3\xA0\x84\x80", "\"\xF3\xA0\x84\x80\""},  // U+E0100 variation selector (Mn)
      {"\xF4\x8F\xBF\xBF", "\"\\U0010ffff\""},
      {"\xE3\x80\x80", "\"\\u3000\""},       // ideographic space
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD is printable
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << Hex(c.in);
}

TEST(JoinV, FormsLikeGoPercentV) {
  EXPECT_EQ(JoinV(std::vector<std::string>{}), "[]");
  EXPECT_EQ(JoinV(std::vector<std::string>{"a", "", "b"}), "[a  b]");
  EXPECT_EQ(JoinV(std::vector<int>{1, 2, 3}), "[1 2 3]");
}

TEST(Duration, StringMatchesGoVectors) {
  for (const auto& c : LoadVectors("duration_string.json")) {
    // The vectors keep nanosecond counts as strings. A count that does not parse ends the test at
    // the next line, before *ns is read.
    const auto ns = ParseInt(c["input"].get<std::string>());
    ASSERT_TRUE(ns) << c["input"];
    EXPECT_EQ(FormatDuration(Duration(*ns)), c["expected"].get<std::string>()) << *ns;
  }
}

TEST(Duration, ParseMatchesGoVectors) {
  for (const auto& c : LoadVectors("duration_parse.json")) {
    const std::string in = Text(c["input"]);
    const auto& want = c["expected"];
    auto got = ParseDuration(in);
    if (want["ok"].get<bool>()) {
      ASSERT_TRUE(got) << Hex(in) << ": " << got.error().Message();
      EXPECT_EQ(std::to_string(got->count()), want["ns"].get<std::string>()) << Hex(in);
      // Formatting the parsed value again checks the canonical text, which the vectors store apart
      // from the input.
      EXPECT_EQ(FormatDuration(*got), want["string"].get<std::string>()) << Hex(in);
    } else {
      ASSERT_FALSE(got) << Hex(in);
      EXPECT_EQ(got.error().Message(), want["error"].get<std::string>()) << Hex(in);
    }
  }
}

TEST(Numbers, LeadingIntReadsTheIntegerAtTheStart) {
  // Leading blanks and one sign are accepted and text after the digits is ignored. A lone sign
  // gives nullopt, and so does INT64_MAX + 1, which is not clamped.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"40000x", 40000},    {" \t-7 MB", -7},   {"+5", 5},
      {"x1", std::nullopt}, {"", std::nullopt}, {"-", std::nullopt},
      {"9223372036854775807", INT64_MAX},       {"9223372036854775808", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(LeadingInt(in), want) << in;
}

TEST(Numbers, ParseMatchesGoStrconv) {
  for (const auto& c : LoadVectors("numbers.json")) {
    const std::string in = Text(c["input"]);
    const auto& want = c["expected"];
    SCOPED_TRACE("input hex " + Hex(in));

    // One ParseInt has to agree with both Go functions, so a vector on which they differed would
    // fail here.
    for (const char* key : {"atoi", "parse_int_base10_bits64"}) {
      const auto got = ParseInt(in);
      ASSERT_EQ(got.has_value(), want[key]["ok"].get<bool>()) << key;
      if (got) {
        EXPECT_EQ(std::to_string(*got), want[key]["value"].get<std::string>());
      }
    }

    const auto u = ParseUint(in);
    ASSERT_EQ(u.has_value(), want["parse_uint_base10_bits64"]["ok"].get<bool>());
    if (u) {
      EXPECT_EQ(std::to_string(*u), want["parse_uint_base10_bits64"]["value"].get<std::string>());
    }

    const auto& wf = want["parse_float_bits64"];
    const auto f = ParseFloat(in);
    ASSERT_EQ(f.has_value(), wf["ok"].get<bool>());
    if (!f) continue;
    // NaN has many bit patterns and is matched by name. Other values are compared by their bits,
    // which tells -0 from 0 and shows an error in the last place.
    if (std::isnan(*f)) {
      EXPECT_EQ(wf["value"], "NaN");
    } else {
      EXPECT_EQ(fmt::format("{:016x}", std::bit_cast<uint64_t>(*f)), wf["bits"].get<std::string>());
    }
  }
}

// An underscore must stand between digits or right after 0x. A hex float needs its p exponent:
// 0x1.8p1 is 1.5 * 2 = 3. Underflow is no error, so 1e-400 gives 0.
TEST(Numbers, ParseFloatGrammarEdges) {
  struct Case {
    const char* in;
    std::optional<double> want;
  } cases[] = {
      {"1_000.5", 1000.5},  {"1__0", std::nullopt}, {"_1", std::nullopt},   {"1_", std::nullopt},
      {"0x1.8p1", 3.0},     {"0x1.8", std::nullopt}, {"0x_1p0", 1.0},       {"1e", std::nullopt},
      {"1e+", std::nullopt}, {"infinity", HUGE_VAL}, {"-Inf", -HUGE_VAL},   {"infin", std::nullopt},
      {"+nan", std::nullopt}, {"..5", std::nullopt},  {"1e-400", 0.0},       {"1.5e3_0", 1.5e30},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseFloat(c.in), c.want) << c.in;
}

// %v of float64 values, taken from the fmt vectors.
TEST(FormatFloat, MatchesGoPercentV) {
  // Counts the comparisons made, since the filters below pass over other vectors silently.
  int checked = 0;
  for (const auto& c : LoadVectors("value_v.json")) {
    const auto& in = c["input"];
    if (in["format"] != "%v" || in["args"].size() != 1) continue;
    const Json arg = testing::GoValue(in["args"][0]);
    const std::string want = c["expected"].is_string() ? c["expected"].get<std::string>() : "";
    // GoValue turns untagged numbers into doubles, so a plain 3 is checked here, while one tagged
    // "int" stays an integer and is skipped.
    if (arg.is_number_float()) {
      EXPECT_EQ(FormatFloat(arg.get<double>()), want);
      ++checked;
    } else if (arg.is_array() && !arg.empty() &&
               std::all_of(arg.begin(), arg.end(), [](const Json& e) { return e.is_number_float(); })) {
      std::vector<std::string> texts;
      for (const auto& e : arg) texts.push_back(FormatFloat(e.get<double>()));
      EXPECT_EQ(JoinV(texts), want);
      ++checked;
    }
  }
  EXPECT_GT(checked, 10);  // the vector file still has its float cases
}

TEST(Strings, SplitFieldsTrim) {
  // Split keeps empty pieces, so a separator equal to the whole text gives two of them; Fields
  // drops them.
  EXPECT_EQ(Split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Split("ab", "ab"), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(Fields("  a \t b\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(Fields(" \t ").empty());
  EXPECT_EQ(TrimSpace("\t x y \r\n"), "x y");
  // The Cyrillic letter keeps its case: ToLower changes the ASCII letters here and leaves the
  // multi-byte one alone.
  EXPECT_EQ(ToLower("AbC-Ж"), "abc-Ж");
  EXPECT_EQ(ToUpper("abc"), "ABC");
}

}  // namespace
}  // namespace drovantis::base
