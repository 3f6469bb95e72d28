/*
 * Checks the small files a profile is made of (hub list, interface name, tunnel key, last address,
 * node name) and the readers that turn text into numbers. The file tests build a data directory,
 * write through the profile functions or put raw bytes in place, then compare exact content, mode
 * or error text. The number tests are tables of input and expected result. The last one changes
 * the process environment and the logger, with TuningEnv putting the tuning variables back at the
 * end.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/agent/profile/profile.h"
#include "tests/agent/profile/support.h"

namespace drovantis::agent {
namespace {

namespace fs = std::filesystem;
using testing::DataDir;
using testing::ModeOf;

// The fixed text makes a missing file show up as a failed comparison.
std::string ReadOr(const std::string& p) {
  auto r = base::ReadFile(p);
  return r ? *r : "<unreadable>";
}

TEST(KnownHubs, RoundTripWithExactBytes) {
  DataDir d;
  fs::create_directories(d.Cluster("c"));
  const std::string dir = d.Cluster("c");
  std::vector<KnownHub> hubs = {
      {"h1", "hub", "10.0.0.1:7443", "10.0.0.1:51820", "ab12", true},
      {"o<&>", "observer", "", "[fd00::1]:51820", "", false},
  };
  saveKnownHubs(dir, hubs, "h1");
  EXPECT_EQ(ReadOr(dir + "/hubs.json"),
            R"([{"Name":"h1","Role":"hub","ControlEp":"10.0.0.1:7443","DataplaneEp":"10.0.0.1:51820","Pin":"ab12","Enabled":true},)"
            R"({"Name":"o\u003c\u0026\u003e","Role":"observer","ControlEp":"","DataplaneEp":"[fd00::1]:51820","Pin":"","Enabled":false}])");
  // The master is stored as the bare name, with no newline after it.
  EXPECT_EQ(ReadOr(dir + "/hubs.master"), "h1");
  EXPECT_EQ(ModeOf(dir + "/hubs.json"), 0600u);
  EXPECT_EQ(ModeOf(dir + "/hubs.master"), 0600u);

  auto back = loadKnownHubs(dir);
  EXPECT_EQ(back.hubs, hubs);
  EXPECT_EQ(back.master, "h1");

  // An empty list changes nothing; an empty master keeps the old file.
  saveKnownHubs(dir, {}, "other");
  EXPECT_EQ(loadKnownHubs(dir).hubs, hubs);
  saveKnownHubs(dir, {hubs[0]}, "");
  EXPECT_EQ(loadKnownHubs(dir).hubs.size(), 1u);
  // Still h1 after both calls: the empty master did not overwrite it, nor did "other", which came
  // with an empty list.
  EXPECT_EQ(ReadOr(dir + "/hubs.master"), "h1");
  // No temporary file is left behind by the atomic writes.
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_TRUE(e.path().filename() == "hubs.json" || e.path().filename() == "hubs.master") << e.path();
  }
}

// Key case and unknown keys do not matter, but the outer value must be an array, its elements
// objects or null, and known fields of the right type. A null element still counts as one record.
TEST(KnownHubs, DecodingIsLenientAboutKeysNotShapes) {
  struct Case {
    const char* text;
    bool ok;
    size_t n;
  } cases[] = {
      {"[]", true, 0},
      {R"([{"NAME":"a","enabled":true,"x":[1]}])", true, 1},
      {R"([null])", true, 1},
      {R"({"Name":"a"})", false, 0},
      {R"("text")", false, 0},
      {R"([1])", false, 0},
      {R"([{"Name":5}])", false, 0},
      {R"([{"Enabled":"yes"}])", false, 0},
      {"[{", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = decodeKnownHubs(c.text);
    // Has to be an ASSERT, as the size is compared only for a row that decoded.
    ASSERT_EQ(v.has_value(), c.ok);
    if (v) {
      EXPECT_EQ(v->size(), c.n);
    }
  }
  auto v = decodeKnownHubs(R"([{"NAME":"a","enabled":true}])");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[0].Name, "a");
  EXPECT_TRUE((*v)[0].Enabled);
  // A stored entry that leaves Enabled out reads as a plain record.
  EXPECT_FALSE((*decodeKnownHubs(R"([{"Name":"a"}])"))[0].Enabled);
}

// Names are handed out in steps of two, because a used even number also takes the odd one after
// it. The answer is the lowest even number still free.
TEST(IfaceAllocation, FortyNineNamesWithGaps) {
  DataDir d;
  auto write = [&](const std::string& cluster, const std::string& iface) {
    fs::create_directories(d.Cluster(cluster));
    d.Write(cluster, "iface", iface);
  };
  EXPECT_EQ(*nextSpokeIface(d.Path(), "x"), "drovantis0");
  write("a", "drovantis0");
  write("b", " drovantis2\n");  // trimmed for counting
  // 0 and 2 are in use and take 1 and 3 with them, so 4 is next.
  EXPECT_EQ(*nextSpokeIface(d.Path(), "x"), "drovantis4");
  write("blank", "  \n");
  fs::create_directories(d.Cluster("noiface"));
  EXPECT_TRUE(base::WriteFile(d.Clusters() + "/plainfile", "drovantis4", 0600));
  // The node-level iface counts too.
  EXPECT_TRUE(base::WriteFile(d.Path() + "/iface", "drovantis4", 0600));
  // The blank iface and the directory without one take nothing. The node's own drovantis4 takes 4
  // and 5, which leaves 6.
  EXPECT_EQ(*nextSpokeIface(d.Path(), "x"), "drovantis6");
  auto used = usedIface(d.Path());
  EXPECT_EQ(used, (std::set<std::string>{"drovantis0", "drovantis1", "drovantis2", "drovantis3", "drovantis4",
                                         "drovantis5"}));

  // Fill every even name from 6 to 46: each also takes the odd one after.
  for (int n = 6; n <= 46; n += 2) write(fmt::format("f{}", n), fmt::format("drovantis{}", n));
  // The loop wrote 21 names, 6 to 46, which take 6 to 47. With 0 to 5 already used, 48 is the only
  // one left.
  EXPECT_EQ(*nextSpokeIface(d.Path(), "x"), "drovantis48");
  // 48 is the last number offered. Once it is used the result is an error and not a higher name.
  write("last", "drovantis48");
  auto full = nextSpokeIface(d.Path(), "x");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(),
            "nextSpokeIface: пул интерфейсов узла исчерпан (drovantis0..drovantis48 = 49 кластера) — отключите "
            "лишний кластер (`drovantis peers leave`) или удалите его профиль в " +
                d.Clusters());
  // Freeing one name in the middle makes it the answer.
  fs::remove_all(d.Cluster("f20"));
  // Removing f20 frees 20 and 21, and the lowest free even number wins over anything later.
  EXPECT_EQ(*nextSpokeIface(d.Path(), "x"), "drovantis20");
}

// LoadOrGenWGKeyFile reports a missing key as an error and writes nothing; only CreateWGKeyFile
// makes one.
TEST(WGKey, MadeAtEnrolmentOnlyAndNeverPadded) {
  DataDir d;
  fs::create_directories(d.Cluster("c"));
  const std::string dir = d.Cluster("c");
  auto missing = LoadOrGenWGKeyFile(dir, "wg.key");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(fs::exists(dir + "/wg.key"));

  auto made = CreateWGKeyFile(dir, "wg.key");
  ASSERT_TRUE(made);
  EXPECT_EQ(ModeOf(dir + "/wg.key"), 0600u);
  // The file is the raw 32-byte key, without encoding or newline.
  EXPECT_EQ(ReadOr(dir + "/wg.key").size(), 32u);
  auto again = LoadOrGenWGKeyFile(dir, "wg.key");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Pub, made->Pub);
  // Enrolment never replaces a key that is there.
  EXPECT_EQ(CreateWGKeyFile(dir, "wg.key")->Pub, made->Pub);

  // Anything but exactly one key is an error naming the file: a padded or
  // cut key would bring up a tunnel that no hub knows.
  const std::string raw = ReadOr(dir + "/wg.key");
  // The lengths are 0, 31, 37 and 64 bytes. The last two begin with the valid key, so reading just
  // the first 32 bytes would wrongly accept them.
  for (const std::string& bad : {std::string(), raw.substr(0, 31), raw + "extra", raw + raw}) {
    SCOPED_TRACE(bad.size());
    EXPECT_TRUE(base::WriteFile(dir + "/wg.key", bad, 0600));
    auto got = LoadOrGenWGKeyFile(dir, "wg.key");
    ASSERT_FALSE(got);
    // The error carries the full path and the real size, for example 31 for the cut key.
    EXPECT_EQ(got.error().Message(), fmt::format("{}/wg.key: ключ туннеля — {} байт, а не 32", dir, bad.size()));
    // The refused bytes stay on disk as they were; loading neither repairs nor replaces them.
    EXPECT_EQ(ReadOr(dir + "/wg.key"), bad);
  }

  // A key file that exists but cannot be read is an error, never replaced.
  fs::remove(dir + "/wg.key");
  // A directory under the key's name exists but cannot be read as a file. Creation must tell this
  // apart from a missing key.
  fs::create_directory(dir + "/wg.key");
  EXPECT_FALSE(LoadOrGenWGKeyFile(dir, "wg.key"));
  EXPECT_FALSE(CreateWGKeyFile(dir, "wg.key"));
  EXPECT_TRUE(fs::is_directory(dir + "/wg.key"));
}

TEST(ProfileFiles, AtomicWritesWithMode) {
  DataDir d;
  fs::create_directories(d.Cluster("c"));
  ASSERT_TRUE(writeProfileFile(d.Cluster("c"), "server.last", "10.0.0.1:7443"));
  EXPECT_EQ(ModeOf(d.Cluster("c") + "/server.last"), 0600u);
  // loadLastAddr reads back server.last, the file written just above.
  EXPECT_EQ(loadLastAddr(d.Cluster("c")), "10.0.0.1:7443");
  // A missing directory gives an empty address instead of an error.
  EXPECT_EQ(loadLastAddr(d.Cluster("none")), "");
  EXPECT_EQ(LoadNodeName(d.Path()), "");
  EXPECT_TRUE(base::WriteFile(d.Path() + "/node.name", "node-1\n", 0600));
  // The newline at the end of the file is not part of the name.
  EXPECT_EQ(LoadNodeName(d.Path()), "node-1");
}

// atoi skips leading spaces, takes one sign and stops at the first character that is not a digit,
// so "  -7x" is -7. atoiSafe gives the same number but fails when there is no digit at all. Twenty
// nines do not fit in int64_t: both give 0, and atoiSafe still reports success.
TEST(NumberReaders, Table) {
  struct IntCase {
    const char* in;
    int64_t atoi;
    bool safeOk;
  } ints[] = {
      {"", 0, false},          {"12", 12, true},   {"  -7x", -7, true}, {"+5", 5, true},
      {"abc", 0, false},       {"-", 0, false},    {"99999999999999999999", 0, true},
  };
  for (const auto& c : ints) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(atoi(c.in), c.atoi);
    auto s = atoiSafe(c.in);
    EXPECT_EQ(s.has_value(), c.safeOk);
    if (s) {
      EXPECT_EQ(*s, c.atoi);
    }
  }
  EXPECT_EQ(atoiSafe("").error().Message(), "empty");

  // Decimals after the sixth are dropped, not rounded: 1.1234567 becomes 1.123456. What follows
  // them is not looked at, so "1.1234567x" passes while "1.12a" fails. Signs, exponents and a
  // second dot are refused.
  struct FloatCase {
    const char* in;
    std::optional<double> want;
  } floats[] = {
      {"1.5", 1.5}, {".25", 0.25}, {"7.", 7.0},  {"1.1234567", 1.123456}, {"1.1234567x", 1.123456},
      {"", std::nullopt}, {"-1", std::nullopt}, {"1e3", std::nullopt}, {"1.12a", std::nullopt},
      {"1.2.3", std::nullopt},
  };
  for (const auto& c : floats) {
    SCOPED_TRACE(c.in);
    auto v = parseFloatSimple(c.in);
    ASSERT_EQ(v.has_value(), c.want.has_value());
    if (v) {
      EXPECT_DOUBLE_EQ(*v, *c.want);
    }
  }
}

// An unset, empty or malformed value gives 0 from envInt and the default from envIntDefZero. An
// explicit zero or negative number gives 0 from both. Unlike atoi, these readers refuse trailing
// characters: "3 " is malformed.
TEST(NumberReaders, Environment) {
  testing::TuningEnv env;
  auto log = std::make_shared<testing::LogCapture>();
  logx::Init(logx::Options{"info", false, log});
  struct Case {
    const char* val;  // null: unset
    int64_t envInt, defZero;
    // Text expected in the log, or null when the value must be accepted silently.
    const char* line;
  } cases[] = {
      {nullptr, 0, 9, nullptr},
      {"", 0, 9, nullptr},
      {"4", 4, 4, nullptr},
      {"0", 0, 0, "считаем выключенным"},
      {"-3", 0, 0, "считаем выключенным"},
      {"+3", 3, 3, nullptr},
      {"+-5", 0, 9, "некорректен"},
      {"++5", 0, 9, "некорректен"},
      {"+", 0, 9, "некорректен"},
      {"3 ", 0, 9, "некорректен"},
      {"x", 0, 9, "некорректен"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.val ? c.val : "<unset>");
    if (c.val) setenv("DROVANTIS_P2P_PULSE_S", c.val, 1);
    else unsetenv("DROVANTIS_P2P_PULSE_S");
    // The capture keeps lines from earlier rows, so silence or a new warning is judged by growth
    // from this count.
    size_t before = log->Count("DROVANTIS_P2P_PULSE_S");
    EXPECT_EQ(envInt("DROVANTIS_P2P_PULSE_S"), c.envInt);
    // 9 is a default that no row sets, so seeing it proves that the fallback was used.
    EXPECT_EQ(envIntDefZero("DROVANTIS_P2P_PULSE_S", 9), c.defZero);
    if (!c.line) {
      EXPECT_EQ(log->Count("DROVANTIS_P2P_PULSE_S"), before);
    } else {
      EXPECT_GT(log->Count(c.line), 0u);
      // An earlier row may already have logged the same wording. The growth ties a warning to this
      // row.
      EXPECT_GT(log->Count("DROVANTIS_P2P_PULSE_S"), before);
    }
  }
}

}  // namespace
}  // namespace drovantis::agent
