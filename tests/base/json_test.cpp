/*
 * Checks that JSON encoding and parsing behave like Go's. CheckFile sends vector inputs through
 * GoValue and one of the two encoders, then compares the output or the error text; the remaining
 * tests use literal inputs for indentation, invalid text, numbers and nesting.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

#include "tests/base/vectors.h"

namespace drovantis::base {
namespace {

using testing::GoValue;
using testing::LoadVectors;

void CheckFile(const char* name, bool indent) {
  for (const auto& c : LoadVectors(name)) {
    const Json v = GoValue(c["input"]);
    const auto got = indent ? EncodeJSONIndent(v, "", "  ") : EncodeJSON(v);
    const auto& want = c["expected"];
    if (want["ok"].get<bool>()) {
      ASSERT_TRUE(got) << c["input"].dump() << ": " << got.error().Message();
      EXPECT_EQ(*got, want["output"].get<std::string>()) << c["input"].dump();
    } else {
      ASSERT_FALSE(got) << c["input"].dump();
      EXPECT_EQ(got.error().Message(), want["error"].get<std::string>());
    }
  }
}

TEST(EncodeJSON, MatchesGoMarshal) { CheckFile("json_encode.json", false); }
TEST(EncodeJSON, IndentMatchesGoMarshalIndent) { CheckFile("json_indent.json", true); }

TEST(EncodeJSON, IndentWritesPrefixOnEveryLineButTheFirst) {
  const Json v = {{"a", Json::array({1, 2})}};
  EXPECT_EQ(*EncodeJSONIndent(v, "> ", "\t"), "{\n> \t\"a\": [\n> \t\t1,\n> \t\t2\n> \t]\n> }");
}

// Invalid bytes are replaced one by one: the cut-off sequence e2 82 gives two U+FFFD, not one.
TEST(ParseJSON, ReplacesInvalidTextLikeGo) {
  struct Case {
    std::string in;
    std::string want;  // the decoded string
  } cases[] = {
      {"\"a\xff" "b\"", "a\xEF\xBF\xBD" "b"},
      {"\"\xe2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\\ud800x\"", "\xEF\xBF\xBDx"},                  // lone high surrogate
      {"\"\\udc00\"", "\xEF\xBF\xBD"},                    // lone low surrogate
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},         // a pair stays one character
      {"\"\\\\ud800\"", "\\ud800"},                       // an escaped backslash, not an escape
      {"\"\xd0\xbf\"", "\xd0\xbf"},
  };
  for (const auto& c : cases) {
    auto v = ParseJSON(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().Message();
    EXPECT_EQ(v->get<std::string>(), c.want) << c.in;
  }
  // Object keys get the same replacement as values, so the key is found under its repaired name.
  auto keyed = ParseJSON("{\"k\xff\": 1}");
  ASSERT_TRUE(keyed);
  EXPECT_TRUE(keyed->contains("k\xEF\xBF\xBD"));
}

TEST(ParseJSON, NumbersAndErrors) {
  auto v = ParseJSON(R"({"i": -5, "u": 18446744073709551615, "f": 1.5, "l": [true, null]})");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["i"].get<int64_t>(), -5);
  EXPECT_EQ((*v)["u"].get<uint64_t>(), 18446744073709551615ull);
  // Keys come out sorted, not in input order. The value of u is UINT64_MAX, which a double could
  // not hold exactly.
  EXPECT_EQ(*EncodeJSON(*v), R"({"f":1.5,"i":-5,"l":[true,null],"u":18446744073709551615})");

  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "tru", "\"\\x\"", "1 2"}) {
    auto r = ParseJSON(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("json: ")) << r.error().Message();
  }
  // Nesting 20000 deep must come back as an error, while 100 levels parse; the accepted depth ends
  // somewhere between.
  EXPECT_FALSE(ParseJSON(std::string(20000, '[') + std::string(20000, ']')));
  EXPECT_TRUE(ParseJSON(std::string(100, '[') + std::string(100, ']')));
}

}  // namespace
}  // namespace drovantis::base
