// The table engine, the typed lookups, the value texts, the JSON printer
// and the grouped key/value listing.
#include <gtest/gtest.h>

#include <sstream>

#include "cmd/drovantis/render/kv.h"
#include "cmd/drovantis/render/lookup.h"
#include "cmd/drovantis/render/out.h"
#include "cmd/drovantis/render/table.h"
#include "cmd/drovantis/render/values.h"

namespace drovantis::client::render {
namespace {

// Captured swaps the output writer for the life of the object.
struct Captured {
  std::ostringstream s;
  Captured() { setOut(&s); }
  // The reset goes to null, not to the writer that was set before, so captures do not nest: once a
  // test makes a second one, the first receives nothing more. Tests with two therefore read the
  // first before creating the second.
  ~Captured() { setOut(nullptr); }
  std::string str() const { return s.str(); }
};

// Padding and a two-space separator add up: "ошибка" is 6 wide in 8, so 2 + 2 spaces stand before
// x. Centring "ok" in 5 leaves 3 spare, 1 before and 2 after, with the odd one going to the right.
TEST(TableTest, FormatRowCountsCodePointsAndCentres) {
  struct Case {
    Row cells;
    std::vector<size_t> widths;
    std::vector<int> center;
    std::string want;
  };
  std::vector<Case> cases = {
      {{"ошибка", "x"}, {8, 1}, {}, "ошибка    x"},         // 6 code points in 8: two spaces
      {{"ok", "z"}, {5, 1}, {0}, " ok    z"},               // centred: one before, two after
      {{"toolong", "b"}, {3, 1}, {}, "toolong  b"},         // wider than its width: no padding
      {{"a"}, {3, 3}, {}, "a  "},                           // missing cells are not printed
      {{"a", "b", "extra"}, {1, 1}, {}, "a  b  extra"},     // extra cells, no padding
      {{"\xff\xfe", "y"}, {3, 1}, {}, "\xff\xfe   y"},      // an invalid byte counts as one
  };
  for (const auto& c : cases) EXPECT_EQ(formatRow(c.cells, c.widths, c.center), c.want);
  EXPECT_EQ(displayWidth("кластер"), 7u);
  // The 9 comes from "узел-один", which is wider than its heading. Cells past the last heading add
  // no width, so a three-cell row still gives two entries.
  EXPECT_EQ(computeWidths({"ИМЯ", "X"}, {{"узел-один", "1", "ignored-beyond-head"}}),
            (std::vector<size_t>{9, 1}));
}

TEST(TableTest, GoldenTableWithCyrillicCellsAndCentredColumn) {
  Captured c;
  // The widths come out as 10, 5 and 2. Column 2 is centred, so "v" has one spare space and it
  // goes after the text. Trailing padding is kept, which is why even the empty cell ends its line
  // with spaces.
  renderTableIndent("  ", {"ИМЯ", "РОЛЬ", "OK"}, {{"хаб-1", "hub", "v"}, {"spoke-long", "спица", ""}}, {2});
  EXPECT_EQ(c.str(),
            "  ИМЯ         РОЛЬ   OK\n"
            "  хаб-1       hub    v \n"
            "  spoke-long  спица    \n");
}

TEST(TableTest, ClusterBlocksShareWidthsAndAlignColons) {
  Captured c;
  std::vector<clusterTable> tables = {
      {"prod", {"NAME", "EP", "X"}, {{"a", "10.0.0.1:51820", "1"}}, {}, "", ""},
      {"тест", {"NAME", "EP", "X", "ЕЩЁ"}, {{"длинное-имя", "192.168.1.20:20001", "2", "z"}}, {}, "", ""},
      {"empty", {"NAME"}, {}, {}, "  ", "(нет узлов)"},
  };
  // Column 1 is aligned on its colon across the clusters, not per table: the colon is at 8 in prod
  // and at 12 in тест, so prod's address gets 4 leading spaces. Widths are shared too, which is
  // why NAME is padded to the 11 of "длинное-имя" in both blocks. A table without rows prints its
  // own text in place of the heading.
  renderClusterTables(tables, 1);
  EXPECT_EQ(c.str(),
            "кластер prod:\n"
            "NAME         EP                  X\n"
            "a                10.0.0.1:51820  1\n"
            "\n"
            "кластер тест:\n"
            "NAME         EP                  X  ЕЩЁ\n"
            "длинное-имя  192.168.1.20:20001  2  z  \n"
            "\n"
            "кластер empty:\n"
            "(нет узлов)\n");
  Captured one;
  renderClusterTables({{"solo", {"A"}, {{"x"}}, {}, "", ""}}, -1);
  EXPECT_EQ(one.str(), "кластер solo:\nA\nx\n");
}

TEST(TableTest, AlignColonUsesBytePositions) {
  std::vector<Row> rows = {{"ab:"}, {"имя:"}, {"none"}, {}};
  // The furthest colon sets the target, here byte 6, so "ab:" with its colon at 2 gets 4 spaces.
  // Cells without a colon stay as they are, and a row too short to have the column must be
  // tolerated.
  alignColon(rows, 0);
  EXPECT_EQ(rows[0][0], "    ab:");  // "имя" is 6 bytes before its colon
  EXPECT_EQ(rows[1][0], "имя:");
  EXPECT_EQ(rows[2][0], "none");
}

TEST(LookupTest, LenientTypedReads) {
  // A value of the wrong type reads as the zero value of the asked type instead of failing.
  // Fractions are cut towards zero, so -2.9 gives -2.
  Json m = Json::parse(R"({"s":"t","b":true,"d":-2.9,"u":1.8446744073709552e19,"big":9.3e18,"i":7,
                           "l":["a",1,"b"],"n":null})");
  EXPECT_EQ(getS(m, "s"), "t");
  EXPECT_EQ(getS(m, "b"), "");
  EXPECT_TRUE(getB(m, "b"));
  EXPECT_FALSE(getB(m, "s"));
  EXPECT_EQ(getI(m, "d"), -2);
  EXPECT_EQ(getI(m, "i"), 7);
  EXPECT_EQ(getI(m, "s"), 0);
  EXPECT_EQ(getU(m, "big"), 9300000000000000000ull);  // from 2^63 up
  // A negative number reads as 0 and does not wrap round to a huge unsigned value.
  EXPECT_EQ(getU(m, "d"), 0u);
  EXPECT_DOUBLE_EQ(getF(m, "d"), -2.9);
  EXPECT_DOUBLE_EQ(getF(m, "i"), 7);
  // The number in the middle is dropped, and the strings around it keep their order.
  EXPECT_EQ(getSlice(m, "l"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(getSlice(m, "s").empty());
  EXPECT_EQ(getS(Json(), "s"), "");  // a missing map reads as empty
}

TEST(ValuesTest, TimeAndRateTexts) {
  setClock([] { return int64_t{1000000}; });
  struct Case {
    int64_t ts;
    std::string seen, ago;
  };
  // Zero means no time is known, and a time ahead of the clock reads as now. Units are cut, not
  // rounded: 3599 s is still 59m, and 7300 s is 2h in one text but "2ч 1м" in the other, with the
  // last 40 s dropped.
  std::vector<Case> cases = {
      {0, "-", "никогда"},          {1000000, "now", "0с"},     {1000010, "now", "0с"},
      {1000000 - 59, "59s", "59с"}, {1000000 - 60, "1m", "1м"}, {1000000 - 61, "1m", "1м"},
      {1000000 - 3599, "59m", "59м"}, {1000000 - 7300, "2h", "2ч 1м"}, {1000000 - 11100, "3h", "3ч 5м"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lastSeenStr(c.ts), c.seen) << c.ts;
    EXPECT_EQ(agoStr(c.ts), c.ago) << c.ts;
  }
  EXPECT_EQ(okAgoStr(0), "ни разу");
  setClock(nullptr);
  // The handshake text is a local clock time, so the expected 22:25:09 holds only with the zone
  // fixed to UTC.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(handshakeStr(0), "-");
  EXPECT_EQ(handshakeStr(1700000709), "22:25:09");
  EXPECT_EQ(connStateStr(Json::object()), "off / down");
  EXPECT_EQ(connStateStr(Json{{"enabled", true}, {"connected", true}}), "on / up");
  for (auto [v, want] : std::vector<std::pair<double, std::string>>{
           {999, "999 bit/s"}, {1000, "1.0 kbit/s"}, {1500000, "1.50 Mbit/s"}, {2500000000.0, "2.50 Gbit/s"},
           {0, "0 bit/s"}}) {
    EXPECT_EQ(bpsStr(v), want);
  }
  // The number of decimals is chosen before rounding: 9.96 is below 10, keeps one decimal and
  // becomes "10.0ms", while 10 itself has none.
  for (auto [v, want] : std::vector<std::pair<double, std::string>>{
           {4.26, "4.3ms"}, {37.6, "38ms"}, {10, "10ms"}, {0, "-"}, {9.96, "10.0ms"}, {10.4, "10ms"}}) {
    EXPECT_EQ(rttStr(v), want);
  }
}

TEST(ValuesTest, PrintJSONIsCompactSortedAndEscaped) {
  Captured c;
  ASSERT_TRUE(printJSON(Json{{"b", 1.0}, {"a", "x<y&\u2028"}, {"n", 1e21}, {"m", 1.5e-7}}));
  EXPECT_EQ(c.str(), "{\"a\":\"x\\u003cy\\u0026\\u2028\",\"b\":1,\"m\":1.5e-7,\"n\":1e+21}\n");
  // JSON has no form for NaN, so the printer has to report an error.
  auto bad = printJSON(Json{{"x", std::nan("")}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("json: "));
}

TEST(KVTest, CellsAndDefaultTexts) {
  struct Case {
    Json v;
    std::string cell, text;
  };
  // The two texts differ by use: a table cell shows a whole number in full and other numbers with
  // one decimal, so 1e-5 becomes "0.0", while the default text keeps the short exponent form.
  // Arrays and maps read the same in both, with map keys sorted.
  std::vector<Case> cases = {
      {1700000000.0, "1700000000", "1.7e+09"},
      {2.25, "2.2", "2.25"},
      {1e-5, "0.0", "1e-05"},
      {true, "yes", "true"},
      {nullptr, "-", "<nil>"},
      {Json::array({1.0, "a"}), "[1 a]", "[1 a]"},
      {Json{{"k", 1.0}, {"a", "b"}}, "map[a:b k:1]", "map[a:b k:1]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kvCell(c.v), c.cell) << c.v.dump();
    EXPECT_EQ(goText(c.v), c.text) << c.v.dump();
  }
}

TEST(KVTest, GroupedListingWithNestedMapsTablesAndRest) {
  Json resp = Json::parse(R"({
    "cluster": "prod", "iface": "drovantis0", "etag": "e1", "zz_unlisted": null,
    "routes": [{"dst": "10.0.0.0/24", "metric": 1}, {"dst": "0.0.0.0/0", "via": "hub1"}],
    "cluster_config": {"b": 2.25, "a": "x"}, "known_hubs": ["h1", "h2"], "removed": false,
    "empty": {}, "none": [], "epoch": 1700000000
  })");
  std::vector<diagGroup> groups = {
      {"узел", {"iface", "cluster", "absent"}},
      {"синхронизация", {"etag", "removed"}},
      {"маршруты", {"routes"}},
      {"настройки", {"cluster_config", "known_hubs"}},
  };
  Captured c;
  // Keys are sorted within a group whatever order the group lists them in, and an absent key is
  // skipped. One-line values come before nested blocks, so known_hubs precedes cluster_config.
  // Table columns are the sorted union of the row keys, with "-" where a row lacks one. Keys that
  // no group names end up under "прочее".
  renderDiag(resp, groups, false);
  EXPECT_EQ(c.str(),
            "-- узел --\n"
            "cluster: prod\n"
            "  iface: drovantis0\n"
            "-- синхронизация --\n"
            "   etag: e1\n"
            "removed: false\n"
            "-- маршруты --\n"
            "routes:\n"
            "  DST          METRIC  VIA \n"
            "  10.0.0.0/24  1       -   \n"
            "  0.0.0.0/0    -       hub1\n"
            "-- настройки --\n"
            "known_hubs: h1, h2\n"
            "cluster_config:\n"
            "  a: x\n"
            "  b: 2.25\n"
            "-- прочее --\n"
            "      empty: (пусто)\n"
            "      epoch: 1.7e+09\n"
            "       none: \n"
            "zz_unlisted: \n");
  Captured plain;
  // With true the group headings are left out, and groups without a present key print nothing.
  renderDiag(Json{{"cluster", "p"}, {"other", 1.0}}, groups, true);
  EXPECT_EQ(plain.str(), "cluster: p\nother: 1\n");  // each group aligns on its own
}

}  // namespace
}  // namespace drovantis::client::render
