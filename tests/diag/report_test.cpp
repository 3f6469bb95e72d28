#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "internal/diag/diag.h"

namespace drovantis::diag {
namespace {

using namespace std::chrono;

// ScopedTZ sets the process's zone for one test.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

Time At(int64_t unixS, int64_t ns = 0) { return Time(seconds(unixS)) + duration_cast<Time::duration>(nanoseconds(ns)); }

TEST(Report, TimestampForms) {
  {
    ScopedTZ utc("UTC");
    EXPECT_EQ(FormatTS(At(1700000000)), "2023-11-14T22:13:20Z");
    EXPECT_EQ(FormatTS(At(1700000000, 120000000)), "2023-11-14T22:13:20.12Z");
    EXPECT_EQ(FormatTS(At(1700000000, 1)), "2023-11-14T22:13:20.000000001Z");
  }
  {
    ScopedTZ east("XYZ-3");  // three hours east of UTC, no tz database needed
    EXPECT_EQ(FormatTS(At(1700000000)), "2023-11-15T01:13:20+03:00");
  }
  {
    ScopedTZ west("XYZ+5:30");
    EXPECT_EQ(FormatTS(At(1700000000, 500000000)), "2023-11-14T16:43:20.5-05:30");
  }
}

TEST(Report, JSONKeyOrderOmissionsAndEscapes) {
  ScopedTZ utc("UTC");
  Report r = NewReport({.Name = "edge<1>", .Role = "", .Version = "1.0.1~dev-52", .OS = "linux"});
  EXPECT_EQ(r.Format, "drovantis-diag/1");
  EXPECT_LT(duration_cast<seconds>(system_clock::now() - r.TS).count(), 5);
  r.TS = At(1700000000);
  r.SetSection("system", Section{.OK = true, .Data = base::Json{{"raw", "a&b"}, {"b", 1}, {"a", {}}}});
  r.SetSection("logs", Section{.OK = false, .Error = "нет журнала"});
  r.SetSection("dumps", Section{.OK = true, .Data = base::Json::object(), .Files = {"dumps/x.json"}});
  r.SetSection("state", Section{.OK = true, .Data = base::Json{{"old", 1}}});
  r.SetSection("state", Section{.OK = true});  // replaced
  auto compact = ReportJSON(r);
  ASSERT_TRUE(compact) << compact.error().Message();
  EXPECT_EQ(*compact, R"({"format":"drovantis-diag/1","ts":"2023-11-14T22:13:20Z",)"
                      R"("node":{"name":"edge\u003c1\u003e","role":"","version":"1.0.1~dev-52","os":"linux"},)"
                      R"("sections":{"dumps":{"ok":true,"data":{},"files":["dumps/x.json"]},)"
                      R"("logs":{"ok":false,"error":"нет журнала"},"state":{"ok":true},)"
                      R"("system":{"ok":true,"data":{"a":null,"b":1,"raw":"a\u0026b"}}}})");

  Report empty = NewReport({});
  empty.TS = At(1700000000);
  auto indented = ReportJSON(empty, "  ");
  ASSERT_TRUE(indented);
  EXPECT_EQ(*indented,
            "{\n  \"format\": \"drovantis-diag/1\",\n  \"ts\": \"2023-11-14T22:13:20Z\",\n  \"node\": {\n"
            "    \"name\": \"\",\n    \"role\": \"\",\n    \"version\": \"\",\n    \"os\": \"\"\n  },\n"
            "  \"sections\": {}\n}");

  r.SetSection("bad", Section{.OK = true, .Data = base::Json{{"x", std::nan("")}}});
  EXPECT_FALSE(ReportJSON(r));
}

TEST(Report, IndentedFormKeepsStringsIntact) {
  ScopedTZ utc("UTC");
  Report r = NewReport({.Name = "n"});
  r.TS = At(0);
  r.SetSection("s",
               Section{.OK = true, .Data = base::Json{{"t", "{a:[1,2]}, \"q\""}, {"l", {1, base::Json::array()}}}});
  auto text = ReportJSON(r, "  ");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("t": "{a:[1,2]}, \"q\"")"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"l\": [\n          1,\n          []\n        ]"), std::string::npos) << *text;
  auto back = base::Json::parse(*text);
  EXPECT_EQ(back["sections"]["s"]["data"]["t"], "{a:[1,2]}, \"q\"");
}

}  // namespace
}  // namespace drovantis::diag
