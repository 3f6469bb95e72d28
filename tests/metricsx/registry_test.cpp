/*
 * Pins the exact text a metrics registry renders and the rule by which entries share a cell. A
 * table of cases fills a Registry through Entry and compares RenderText with the wanted string.
 * The other tests compare cell pointers, make the writer fail, and drive the free functions IncBy,
 * Set and RenderText, which keep their values outside the local registries used elsewhere.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/metricsx/metricsx.h"

namespace drovantis::metricsx {
namespace {

// One step of a case: value is added to the cell that Entry returns for name, kind and labels.
struct Add {
  std::string name;
  Kind kind;
  // A flat list of alternating names and values, so {"peer", "b"} is rendered as peer="b".
  Labels labels;
  uint64_t value;
};

struct ExpoCase {
  std::string what;
  std::vector<Add> adds;
  std::string want;
};

TEST(Render, ExpositionTable) {
  const std::vector<ExpoCase> cases = {
      {"empty registry renders nothing", {}, ""},
      {"bare name without labels",
       {{"drovantis_packets_rx_total", Kind::kCounter, {}, 7}},
       "# TYPE drovantis_packets_rx_total counter\ndrovantis_packets_rx_total 7\n"},
      {"labels sorted by name, counter before gauge by name",
       {{"drovantis_peer_rx_bps", Kind::kGauge, {"peer", "K=", "iface", "drovantis0"}, 42},
        {"drovantis_packets_rx_total", Kind::kCounter, {}, 3}},
       "# TYPE drovantis_packets_rx_total counter\ndrovantis_packets_rx_total 3\n"
       "# TYPE drovantis_peer_rx_bps gauge\n"
       "drovantis_peer_rx_bps{iface=\"drovantis0\",peer=\"K=\"} 42\n"},
      {"odd trailing label dropped; no labels left means bare name",
       {{"m_total", Kind::kCounter, {"lonely"}, 1},
        {"n_total", Kind::kCounter, {"a", "1", "b"}, 2}},
       "# TYPE m_total counter\nm_total 1\n# TYPE n_total counter\nn_total{a=\"1\"} 2\n"},
      {"one TYPE line per name, entries ordered by label text",
       {{"g", Kind::kGauge, {"peer", "b"}, 2},
        {"g", Kind::kGauge, {"peer", "a"}, 1},
        {"g", Kind::kGauge, {}, 0}},
       "# TYPE g gauge\ng 0\ng{peer=\"a\"} 1\ng{peer=\"b\"} 2\n"},
      {"same label name sorts by value; values are not escaped",
       {{"x", Kind::kGauge, {"k", "z\"q", "k", "a"}, 5}},
       "# TYPE x gauge\nx{k=\"a\",k=\"z\"q\"} 5\n"},
      {"type comes from the suffix, not the kind",
       {{"weird_total", Kind::kGauge, {}, 9}, {"plain", Kind::kCounter, {}, 8}},
       "# TYPE plain gauge\nplain 8\n# TYPE weird_total counter\nweird_total 9\n"},
      {"a prefix name sorts before the longer name",
       {{"ab", Kind::kGauge, {}, 1}, {"a", Kind::kGauge, {}, 2}},
       "# TYPE a gauge\na 2\n# TYPE ab gauge\nab 1\n"},
  };
  for (const auto& c : cases) {
    // Each case needs its own registry, since names left from an earlier case would show up in the
    // whole-text comparison.
    Registry r;
    // The wanted values equal the amounts added, so a new cell has to start at 0.
    for (const auto& a : c.adds) r.Entry(a.name, a.kind, a.labels)->fetch_add(a.value);
    EXPECT_EQ(r.RenderText(), c.want) << c.what;
  }
}

TEST(Registry, SameKeySharesCellWhateverKindOrLabelOrder) {
  Registry r;
  auto* a = r.Entry("m", Kind::kCounter, {"peer", "p", "iface", "i"});
  auto* b = r.Entry("m", Kind::kGauge, {"iface", "i", "peer", "p"});
  EXPECT_EQ(a, b);
  // Dropping one pair, or changing the name as below, must lead to a different cell.
  EXPECT_NE(a, r.Entry("m", Kind::kCounter, {"iface", "i"}));
  EXPECT_NE(a, r.Entry("mx", Kind::kCounter, {"iface", "i", "peer", "p"}));
}

TEST(Registry, RenderStopsAtFirstWriteError) {
  Registry r;
  r.Entry("a", Kind::kGauge)->store(1);
  r.Entry("b", Kind::kGauge)->store(2);
  int calls = 0;
  auto st = r.Render([&calls](std::string_view) -> base::Status {
    ++calls;
    // This error must come back from Render with its message intact, and the second metric must
    // not cause another call.
    return base::Fail(base::Error("broken pipe"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "broken pipe");
  EXPECT_EQ(calls, 1);
}

TEST(Registry, ProcessWideIncByAndSet) {
  IncBy("metricsx_test_events_total", 2, {"peer", "p"});
  IncBy("metricsx_test_events_total", 3, {"peer", "p"});
  Set("metricsx_test_level", 10);
  Set("metricsx_test_level", 4);
  std::string text = RenderText();
  // The text is searched, not compared whole, because other code in the process may have added
  // metrics. The two increments give 2 + 3 = 5, while Set replaces 10 with 4.
  EXPECT_NE(text.find("metricsx_test_events_total{peer=\"p\"} 5\n"), std::string::npos) << text;
  EXPECT_NE(text.find("# TYPE metricsx_test_level gauge\nmetricsx_test_level 4\n"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace drovantis::metricsx
