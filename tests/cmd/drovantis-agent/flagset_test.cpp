/*
 * Checks FlagSet against reference vectors read from JSON and against a hand-written table of
 * integer texts. Each vector's flag list is turned into a new FlagSet, so values and set flags
 * never carry over from one case to the next. The set is then either asked for its usage text or
 * given arguments to parse, with the output, error, exit status and resulting state compared as
 * text.
 */
#include "cmd/drovantis-agent/flagset.h"

#include <fstream>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace drovantis::agentcmd {
namespace {

using nlohmann::json;

json LoadVectors(const std::string& file) {
  std::ifstream in(std::string(DROVANTIS_TESTDATA_DIR) + "/gofmt/" + file);
  // ASSERT needs a void function, so a missing file is only recorded here; json::parse then throws
  // on the empty input and ends the test.
  EXPECT_TRUE(in.good()) << file;
  return json::parse(in);
}

// DefineFlags builds a set from a vector's flag list; defaults are texts
// read the way the flag's type reads them.
FlagSet DefineFlags(const json& input) {
  FlagSet fs(input["name"].get<std::string>());
  for (const auto& f : input["flags"]) {
    // All four keys must be present as strings, even for an empty default, because operator[] on a
    // const json cannot add a missing one.
    std::string name = f["name"], type = f["type"], def = f["default"], usage = f["usage"];
    if (type == "string") {
      fs.String(name, def, usage);
    } else if (type == "duration") {
      fs.Duration(name, def.empty() ? base::Duration{} : *base::ParseDuration(def), usage);
    } else if (type == "bool") {
      fs.Bool(name, def == "true", usage);
    } else if (type == "int") {
      fs.Int(name, def.empty() ? 0 : *base::ParseInt(def), usage);
    } else if (type == "float") {
      fs.Float(name, def.empty() ? 0 : *base::ParseFloat(def), usage);
    } else {
      // The failure is not fatal: the flag is left out and the rest of the set is still built.
      ADD_FAILURE() << "unknown flag type " << type;
    }
  }
  return fs;
}

TEST(FlagSet, UsageMatchesReferenceVectors) {
  for (const auto& c : LoadVectors("flag_usage.json")) {
    FlagSet fs = DefineFlags(c["input"]);
    EXPECT_EQ(fs.Usage(), c["expected"].get<std::string>()) << c["input"].dump();
  }
}

TEST(FlagSet, ParseMatchesReferenceVectors) {
  for (const auto& c : LoadVectors("flag_parse.json")) {
    const json& in = c["input"];
    const json& want = c["expected"];
    FlagSet fs = DefineFlags(in);
    auto out = fs.Parse(in["args"].get<std::vector<std::string>>());
    SCOPED_TRACE(in["args"].dump());
    // Stops the whole test on a mismatch, since the keys read below depend on the outcome.
    ASSERT_EQ(out.ok, want["ok"].get<bool>());
    EXPECT_EQ(out.output, want["output"].get<std::string>());
    if (!out.ok) {
      EXPECT_EQ(out.error, want["error"].get<std::string>());
      EXPECT_EQ(out.exit_status, want["exit_status"].get<int>());
      continue;
    }
    for (const auto& [name, value] : want["values"].items()) {
      EXPECT_EQ(fs.ValueText(name), value.get<std::string>()) << name;
    }
    EXPECT_EQ(fs.SetNames(), want["set"].get<std::vector<std::string>>());
    EXPECT_EQ(fs.Args(), want["args"].get<std::vector<std::string>>());
  }
}

// Int flags read as Go reads them: '_' between digits (and after a base
// prefix) in every base, and overflow told apart from a malformed text.
TEST(FlagSet, IntFlagTexts) {
  struct Case {
    const char* text;
    const char* value;  // null: refused with error
    const char* error;
  };
  // Digits are judged before trailing junk: 18446744073709551615 is 2^64-1 and still fits 64
  // unsigned bits, so its x gives a parse error, while 99999999999999999999 overflows before its x
  // counts. A leading 0 means octal, so 0_17 is 8+7=15 and 08 is malformed.
  const Case cases[] = {
      {"0x_1F", "31", nullptr},
      {"1_000", "1000", nullptr},
      {"0_17", "15", nullptr},
      {"0b1_0", "2", nullptr},
      {"-0o_7", "-7", nullptr},
      {"-9223372036854775808", "-9223372036854775808", nullptr},
      {"9223372036854775807", "9223372036854775807", nullptr},
      {"_1", nullptr, "parse error"},
      {"1_", nullptr, "parse error"},
      {"1__0", nullptr, "parse error"},
      {"0x", nullptr, "parse error"},
      {"08", nullptr, "parse error"},
      {"9223372036854775808", nullptr, "value out of range"},
      {"-9223372036854775809", nullptr, "value out of range"},
      {"0x1_0000_0000_0000_0000", nullptr, "value out of range"},
      {"99999999999999999999x", nullptr, "value out of range"},
      {"18446744073709551615x", nullptr, "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FlagSet fs("t");
    fs.Int("n", 0, "");
    auto out = fs.Parse({"-n", c.text});
    ASSERT_EQ(out.ok, c.value != nullptr) << out.error;
    if (c.value) {
      EXPECT_EQ(fs.ValueText("n"), c.value);
    } else {
      EXPECT_EQ(out.error, fmt::format("invalid value \"{}\" for flag -n: {}", c.text, c.error));
    }
  }
}

}  // namespace
}  // namespace drovantis::agentcmd
