#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/base/command.h"
#include "internal/base/files.h"
#include "internal/diag/diag.h"

namespace drovantis::diag {
namespace {

namespace fs = std::filesystem;

Time At(int64_t unixS, int ms = 0) { return Time(std::chrono::seconds(unixS)) + std::chrono::milliseconds(ms); }

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "drvt-bundle-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

base::CommandResult Tool(const std::vector<std::string>& argv) {
  base::ExecRunner r;
  auto res = r.Run(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  if (!res) return base::CommandResult{.exit_code = 127, .out = "", .err = res.error().Message()};
  return *res;
}

// A report with every kind of member, at Unix second 1700000000.4.
Report SampleReport() {
  Report r = NewReport({.Name = "edge 1", .Role = "spoke", .Version = "1.0.1~dev-52", .OS = "linux"});
  r.TS = At(1700000000, 400);
  r.SetSection("system", Section{.OK = true, .Data = base::Json{{"raw", "uname: Linux\n"}, {"config_paths", "x"}}});
  r.SetSection("dumps", Section{.OK = true,
                                .Data = base::Json{{"uapi", {{"peers", 2}}},
                                                   {"current_state", base::Json::array({1, 2})},
                                                   {"netlink", nullptr},
                                                   {"count", 3},
                                                   {"a/b", {{"x", 1}}},
                                                   {"", {{"x", 1}}}}});
  r.SetSection("logs", Section{.OK = true, .Data = base::Json{{"source", "journal"}, {"raw", "line 1\nline 2\n"}}});
  r.SetSection("state", Section{.OK = true, .Data = base::Json{{"status", "up"}}});
  return r;
}

TEST(Bundle, MembersOrderHeadersAndReportBytes) {
  TempDir dir;
  Report r = SampleReport();
  std::string path = dir / "b.tar.gz";
  // Extra files go by their given names: "./z.txt" sorts before "/a.txt".
  // A name too long for a ustar header goes in a PAX header.
  const std::string longName = "deep/" + std::string(150, 'n') + ".txt";
  ExtraFiles extra = {{"./z.txt", "zz"}, {"/a.txt", "aa"}, {"report.json", "dup"}, {"./", "empty"}, {longName, "L"}};
  ASSERT_TRUE(WriteBundleFile(path, &r, extra));

  // Files are recorded in the report passed in, in member order.
  EXPECT_EQ(r.Sections["system"].Files, std::vector<std::string>{"system.txt"});
  EXPECT_EQ(r.Sections["dumps"].Files,
            (std::vector<std::string>{"dumps/current_state.json", "dumps/netlink.json", "dumps/uapi.json"}));
  EXPECT_EQ(r.Sections["logs"].Files, std::vector<std::string>{"logs/journal.txt"});
  EXPECT_TRUE(r.Sections["state"].Files.empty());

  auto list = Tool({"tar", "--numeric-owner", "-tvzf", path});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  std::vector<std::string> names;
  std::istringstream lines(list.out);
  for (std::string line; std::getline(lines, line);) {
    // -rw-r--r-- 0/0  SIZE 2023-11-14 22:13 NAME
    EXPECT_TRUE(line.starts_with("-rw-r--r-- 0/0 ")) << line;
    names.push_back(line.substr(line.rfind(' ') + 1));
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"report.json", "system.txt", "dumps/current_state.json", "dumps/netlink.json",
                                      "dumps/uapi.json", "logs/journal.txt", "z.txt", "a.txt", longName}));

  TempDir out;
  auto x = Tool({"tar", "-xzf", path, "-C", out.path()});
  ASSERT_EQ(x.exit_code, 0) << x.err;
  EXPECT_EQ(*base::ReadFile(out / "report.json"), *ReportJSON(r, "  "));
  EXPECT_EQ(*base::ReadFile(out / "system.txt"), "uname: Linux\n");
  EXPECT_EQ(*base::ReadFile(out / "dumps/netlink.json"), "null");
  EXPECT_EQ(*base::ReadFile(out / "dumps/uapi.json"), R"({"peers":2})");
  EXPECT_EQ(*base::ReadFile(out / "logs/journal.txt"), "line 1\nline 2\n");
  EXPECT_EQ(*base::ReadFile(out / "a.txt"), "aa");
  EXPECT_EQ(*base::ReadFile(out / longName), "L");
  struct stat st {};
  ASSERT_EQ(::stat((out / "report.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1700000000);  // .4 rounds down

  // The gzip header names no file and no time; the tar is not padded past
  // its two end blocks.
  auto gz = *base::ReadFile(path);
  ASSERT_GT(gz.size(), 10u);
  EXPECT_EQ(gz[3] & 0x08, 0);
  EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0'));
  auto raw = Tool({"sh", "-c", "gzip -dc '" + path + "' | wc -c"});
  size_t tarLen = std::stoul(raw.out);
  EXPECT_EQ(tarLen % 512, 0u);
  EXPECT_LT(tarLen, 10240u * 2);
}

TEST(Bundle, DerivedMembersFollowTheSections) {
  Report r = NewReport({.Name = "n"});
  r.TS = At(1700000000, 600);
  r.SetSection("logs", Section{.OK = true, .Data = base::Json{{"source", "skipped"}}});
  r.SetSection("dumps", Section{.OK = false, .Data = base::Json::array({1})});
  std::string bytes;
  ByteSink sink = [&](std::span<const uint8_t> b) {
    bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
    return base::Ok();
  };
  ASSERT_TRUE(WriteBundle(sink, &r));
  EXPECT_EQ(r.Sections["logs"].Files, std::vector<std::string>{"logs/extract.txt"});
  EXPECT_TRUE(r.Sections["dumps"].Files.empty());
  TempDir dir;
  ASSERT_TRUE(base::WriteFile(dir / "b.tgz", bytes, 0600));
  auto list = Tool({"tar", "-tzf", dir / "b.tgz"});
  EXPECT_EQ(list.out, "report.json\nlogs/extract.txt\n");
  auto full = Tool({"tar", "--full-time", "-tvzf", dir / "b.tgz"});
  EXPECT_NE(full.out.find("22:13:21"), std::string::npos) << full.out;  // .6 rounds up

  EXPECT_EQ(WriteBundle(sink, nullptr).error().Message(), "бандл: отчёт не задан");
  ByteSink failing = [](std::span<const uint8_t>) -> base::Status { return base::Failf("disk full"); };
  auto err = WriteBundle(failing, &r);
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().Message().find("disk full"), std::string::npos) << err.error().Message();
}

TEST(Bundle, LogsEntryNames) {
  struct Case {
    std::optional<base::Json> data;
    std::string want;
  } cases[] = {
      {base::Json{{"source", "journal"}}, "logs/journal.txt"},
      {base::Json{{"source", "file"}}, "logs/file.txt"},
      {base::Json{{"source", ""}}, "logs/extract.txt"},
      {base::Json{{"source", "skipped"}}, "logs/extract.txt"},
      {base::Json{{"source", "../x"}}, "logs/extract.txt"},
      {base::Json{{"source", "a\\b"}}, "logs/extract.txt"},
      {base::Json{{"source", 5}}, "logs/extract.txt"},
      {base::Json::array(), "logs/extract.txt"},
      {std::nullopt, "logs/extract.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(logsEntryName(Section{.OK = true, .Data = c.data}), c.want);
}

TEST(Bundle, NamesAndOutPaths) {
  Time t = At(1700000000);
  EXPECT_EQ(ImpliedName("edge 1", t), "diag-edge 1-1700000000.tar.gz");
  EXPECT_EQ(ImpliedName("  a/b\\c  ", t), "diag-abc-1700000000.tar.gz");
  EXPECT_EQ(ImpliedName("/", t), "diag-node-1700000000.tar.gz");
  EXPECT_EQ(ImpliedName("   ", t), "diag-node-1700000000.tar.gz");

  TempDir dir;
  struct Case {
    std::string out, want;
  } cases[] = {
      {"/tmp/", "/tmp/diag-edge 1-1700000000.tar.gz"},      {"/tmp//./", "/tmp/diag-edge 1-1700000000.tar.gz"},
      {dir.path(), dir / "diag-edge 1-1700000000.tar.gz"},  {dir / "x.tgz", dir / "x.tgz"},
      {"rel/dir/../", "rel/diag-edge 1-1700000000.tar.gz"}, {"./", "diag-edge 1-1700000000.tar.gz"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveOutPath(c.out, "edge 1", t), c.want) << c.out;
  EXPECT_EQ(cleanPath("/../a//b/./c/.."), "/a/b");
  EXPECT_EQ(cleanPath("../../a"), "../../a");
  EXPECT_EQ(cleanPath(""), ".");
}

TEST(Bundle, FileIsWrittenWithoutFollowingLinks) {
  TempDir dir;
  Report r = SampleReport();
  mode_t old = ::umask(027);

  std::string fresh = dir / "fresh.tar.gz";
  ASSERT_TRUE(WriteBundleFile(fresh, &r));
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // An existing regular file is truncated and rewritten.
  std::string existing = dir / "existing.tar.gz";
  ASSERT_TRUE(base::WriteFile(existing, std::string(1 << 20, 'x'), 0600));
  ASSERT_TRUE(WriteBundleFile(existing, &r));
  EXPECT_EQ(*base::ReadFile(existing), *base::ReadFile(fresh));

  // A link is refused and its target left alone, also a dangling one.
  std::string target = dir / "target";
  ASSERT_TRUE(base::WriteFile(target, "keep", 0600));
  std::string link = dir / "link.tar.gz";
  fs::create_symlink(target, link);
  auto viaLink = WriteBundleFile(link, &r);
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().Message(), "бандл: " + link + ": символическая ссылка, запись отказана");
  EXPECT_EQ(*base::ReadFile(target), "keep");
  std::string dangling = dir / "dangling.tar.gz";
  fs::create_symlink(dir / "nowhere", dangling);
  EXPECT_FALSE(WriteBundleFile(dangling, &r));
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  // Anything else that is not a regular file is refused too.
  std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto viaFifo = WriteBundleFile(fifo, &r);
  ASSERT_FALSE(viaFifo);
  EXPECT_EQ(viaFifo.error().Message(), "бандл: " + fifo + ": не обычный файл, запись отказана");
  auto viaDir = WriteBundleFile(dir.path(), &r);
  EXPECT_FALSE(viaDir);

  // A directory that does not exist is not created.
  auto missing = WriteBundleFile(ResolveOutPath(dir / "no/such/", "n", At(1)), &r);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "бандл: open " + dir / "no/such/diag-n-1.tar.gz" + ": no such file or directory");
  ::umask(old);
}

}  // namespace
}  // namespace drovantis::diag
