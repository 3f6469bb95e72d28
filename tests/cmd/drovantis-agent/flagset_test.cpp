#include "cmd/drovantis-agent/flagset.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace drovantis::agentcmd {
namespace {

using nlohmann::json;

json LoadVectors(const std::string& file) {
  std::ifstream in(std::string(DROVANTIS_TESTDATA_DIR) + "/gofmt/" + file);
  EXPECT_TRUE(in.good()) << file;
  return json::parse(in);
}

// DefineFlags builds a set from a vector's flag list; defaults are texts
// read the way the flag's type reads them.
FlagSet DefineFlags(const json& input) {
  FlagSet fs(input["name"].get<std::string>());
  for (const auto& f : input["flags"]) {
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

}  // namespace
}  // namespace drovantis::agentcmd
