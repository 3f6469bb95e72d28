/*
 * Drives a size-limited log writer against real files and checks where the bytes end up. A fixture
 * gives the tests a temporary directory and opens the writer on one path in it; a write that would
 * pass the limit moves the live file to ".1" and older files one number up. The tests then read
 * the files back and cover the exact limit, oversized writes, defaults, file modes, reopening and
 * concurrent writers.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/logx/writer.h"

namespace drovantis::logx {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kMiB = 1048576;

class RotateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "rotate.XXXXXX").string();
    // mkdtemp overwrites the X's in place, so it needs the mutable buffer of tmpl rather than a
    // temporary.
    dir_ = ::mkdtemp(tmpl.data());
    path_ = dir_ + "/a.log";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A missing file reads as an empty string, which lets ConcurrentLinesStayWhole loop over
  // suffixes that may not exist.
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::shared_ptr<RotatingWriter> Open(int64_t mb, int keep) {
    auto w = NewRotatingWriter(path_, mb, keep);
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().Message());
    return w ? *w : nullptr;
  }
  // Line gives a 1024-byte line carrying its number.
  static std::string Line(int i) {
    std::string s = std::to_string(i) + " ";
    s.resize(1023, 'x');
    return s + "\n";
  }

  std::string dir_, path_;
};

TEST_F(RotateTest, OneMiBKeepOne) {
  auto w = Open(1, 1);
  ASSERT_TRUE(w);
  std::string all;
  for (int i = 0; i < 1536; ++i) {
    ASSERT_TRUE(w->Write(Line(i)));
    all += Line(i);
  }
  // The first MiB ends exactly at the limit, so it stays together.
  EXPECT_EQ(Read(path_ + ".1"), all.substr(0, kMiB));
  EXPECT_EQ(Read(path_), all.substr(kMiB));
  EXPECT_FALSE(fs::exists(path_ + ".2"));

  std::string next;
  for (int i = 1536; i < 2560; ++i) {
    ASSERT_TRUE(w->Write(Line(i)));
    next += Line(i);
  }
  std::string both = all + next;
  EXPECT_EQ(Read(path_ + ".1"), both.substr(kMiB, kMiB));
  EXPECT_EQ(Read(path_), both.substr(2 * kMiB));
  EXPECT_FALSE(fs::exists(path_ + ".2"));
}

TEST_F(RotateTest, ExactLimitDoesNotRotateOneMoreByteDoes) {
  auto w = Open(1, 2);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write(std::string(kMiB - 10, 'a')));
  ASSERT_TRUE(w->Write(std::string(10, 'b')));
  EXPECT_FALSE(fs::exists(path_ + ".1"));
  EXPECT_EQ(fs::file_size(path_), static_cast<uintmax_t>(kMiB));
  ASSERT_TRUE(w->Write("c"));
  EXPECT_EQ(fs::file_size(path_ + ".1"), static_cast<uintmax_t>(kMiB));
  EXPECT_EQ(Read(path_), "c");
}

TEST_F(RotateTest, OversizedWriteRotatesEvenAnEmptyFile) {
  auto w = Open(1, 2);
  ASSERT_TRUE(w);
  std::string big(kMiB + 1, 'z');
  // A write is not split: 0 + 1048577 bytes exceeds the limit, so the empty file is rotated and
  // the whole string goes into the new one.
  auto n = w->Write(big);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, big.size());
  EXPECT_TRUE(fs::exists(path_ + ".1"));
  EXPECT_EQ(fs::file_size(path_ + ".1"), 0u);
  EXPECT_EQ(fs::file_size(path_), big.size());
}

TEST_F(RotateTest, ShiftsOldFilesAndCountsExistingSize) {
  std::ofstream(path_) << std::string(kMiB - 3, '0');
  std::ofstream(path_ + ".1") << "one";
  std::ofstream(path_ + ".2") << "two";
  auto w = Open(1, 2);
  ASSERT_TRUE(w);
  // 1048573 + 4 is one byte over the limit. The shift drops "two", because two old files are kept.
  ASSERT_TRUE(w->Write("abcd"));  // the file's size on opening counts
  EXPECT_EQ(fs::file_size(path_ + ".1"), static_cast<uintmax_t>(kMiB - 3));
  EXPECT_EQ(Read(path_ + ".2"), "one");
  EXPECT_FALSE(fs::exists(path_ + ".3"));
  EXPECT_EQ(Read(path_), "abcd");
}

TEST_F(RotateTest, DefaultsModesAndErrors) {
  for (auto [mb, keep] : {std::pair<int64_t, int>{0, 0}, {-1, -3}}) {
    auto w = Open(mb, keep);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->max(), 5 * kMiB);
    EXPECT_EQ(w->keep(), 2);
  }

  // This umask would cut 0755 to 0700 and 0644 to 0600, so the checks show that the modes don't
  // depend on it. It is restored before an ASSERT can return early.
  mode_t old = ::umask(077);
  std::string nested = dir_ + "/x/y/b.log";
  auto w = NewRotatingWriter(nested, 1, 1);
  ::umask(old);
  ASSERT_TRUE(w);
  EXPECT_EQ(fs::status(dir_ + "/x").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(dir_ + "/x/y").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(nested).permissions(), fs::perms(0644));

  std::ofstream(dir_ + "/plain") << "file";
  auto bad = NewRotatingWriter(dir_ + "/plain/c.log", 1, 1);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find(dir_ + "/plain"), std::string::npos) << bad.error().Message();
}

TEST_F(RotateTest, ReopensAfterClose) {
  auto w = Open(1, 1);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("a\n"));
  ASSERT_TRUE(w->Close());
  ASSERT_TRUE(w->Close());  // closing twice is harmless
  ASSERT_TRUE(w->Write("b\n"));
  EXPECT_EQ(Read(path_), "a\nb\n");
}

TEST_F(RotateTest, ConcurrentLinesStayWhole) {
  auto w = Open(1, 3);
  ASSERT_TRUE(w);
  // 12000 lines of 120 bytes are 1440000 bytes, enough for a rotation but well within the four
  // files allowed, so no line may be lost.
  constexpr int kThreads = 4, kLines = 3000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        std::string line = std::to_string(t) + ":" + std::to_string(i) + ":";
        line.resize(119, 'p');
        (void)w->Write(line + "\n");
      }
    });
  }
  for (auto& t : ts) t.join();
  std::set<std::string> seen;
  for (const char* suffix : {".2", ".1", ""}) {
    std::string content = Read(path_ + suffix);
    EXPECT_LE(static_cast<int64_t>(content.size()), kMiB);
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);) {
      ASSERT_EQ(line.size(), 119u) << line;
      seen.insert(line);
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace drovantis::logx
