/*
 * Checks the file helpers against a real file system: exact modes, atomic replacement, error
 * texts, and the stricter rules for state files. Ordinary tests work in a temporary directory made
 * for each of them, and the full-disk test mounts a small tmpfs of its own. Two rules run through
 * them: a failed atomic write leaves the old content with no temporary beside it, and state files
 * are read and written only as regular files.
 */
#include "internal/base/files.h"

#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "tests/support/tmpfs/tmpfs.h"

namespace drovantis::base {
namespace {

// The umask belongs to the whole process, so the fixture saves it, and TearDown puts it back
// before the next test.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/drovantis-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    umask(old_umask_);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // Uses EXPECT because ASSERT returns without a value and can't be used in a function that
  // returns one.
  static mode_t ModeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Names come in whatever order the directory gives them, so a test expecting more than one has
  // to sort first.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    while (auto* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
  }

  std::string dir_;
  // The initialiser does two things: it sets 022 for the test and keeps the mask that was in force
  // before.
  mode_t old_umask_ = umask(022);
};

TEST_F(FilesTest, ModesIgnoreTheUmask) {
  // Under 077 a file created with 0640 would end up as 0600, so the helpers can't rely on the mode
  // given at creation. Mask 0 checks the opposite case, where nothing is taken away.
  for (mode_t mask : {mode_t{077}, mode_t{0}}) {
    umask(mask);
    const std::string tag = std::to_string(mask);
    const std::string atomic = dir_ + "/atomic" + tag, plain = dir_ + "/plain" + tag;
    ASSERT_TRUE(WriteFileAtomic(atomic, "secret", 0640));
    EXPECT_EQ(ModeOf(atomic), 0640u) << "umask " << mask;
    ASSERT_TRUE(WriteFile(plain, "data", 0604));
    EXPECT_EQ(ModeOf(plain), 0604u) << "umask " << mask;

    const std::string nested = dir_ + "/a" + tag + "/b/c";
    ASSERT_TRUE(MkdirAll(nested, 0750));
    // The topmost new directory is checked as well as the deepest, since each level made on the
    // way needs the mode too.
    EXPECT_EQ(ModeOf(dir_ + "/a" + tag), 0750u);
    EXPECT_EQ(ModeOf(nested), 0750u);
  }
}

TEST_F(FilesTest, AtomicWriteReplacesWholeFileAndLeavesNoTemporary) {
  const std::string p = dir_ + "/state.json";
  ASSERT_TRUE(WriteFileAtomic(p, "first, longer content", 0600));
  // Shorter than the first text, so any leftover of the old content would show. The mode follows
  // the second write, not the existing file.
  ASSERT_TRUE(WriteFileAtomic(p, "second", 0644));
  EXPECT_EQ(*ReadFile(p), "second");
  EXPECT_EQ(ModeOf(p), 0644u);
  EXPECT_EQ(Entries(), std::vector<std::string>{"state.json"});

  // A failed write leaves the old file and no temporary behind.
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0700), 0);
  const std::string target = dir_ + "/sub/dir-in-the-way";
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((target + "/x").c_str(), 0700), 0);
  EXPECT_FALSE(WriteFileAtomic(target, "x", 0600));  // rename onto a non-empty directory fails
  EXPECT_TRUE(IsDir(target));
  DIR* d = opendir((dir_ + "/sub").c_str());
  int count = 0;
  while (auto* e = readdir(d)) count += e->d_name[0] != '.';
  closedir(d);
  EXPECT_EQ(count, 1);
}

TEST_F(FilesTest, ReadFileAndErrors) {
  auto missing = ReadFile(dir_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(missing.error().Message(), "open " + dir_ + "/none: no such file or directory");

  std::string big(1 << 20, 'q');
  // A zero byte in the middle shows that content is handled by length and not as a C string.
  big[12345] = '\0';
  ASSERT_TRUE(WriteFile(dir_ + "/big", big, 0600));
  EXPECT_EQ(*ReadFile(dir_ + "/big"), big);
  // The parent directory is missing, and the write fails instead of creating it.
  EXPECT_FALSE(WriteFileAtomic(dir_ + "/nodir/x", "x", 0600));

  ASSERT_TRUE(WriteFile(dir_ + "/file", "x", 0600));
  auto blocked = MkdirAll(dir_ + "/file/sub", 0700);
  ASSERT_FALSE(blocked);
  // The message names the component that is in the way, not the full path that was asked for.
  EXPECT_EQ(blocked.error().Message(), "mkdir " + dir_ + "/file: not a directory");
  EXPECT_TRUE(MkdirAll(dir_, 0700));  // existing directories are fine
  EXPECT_TRUE(MkdirAll(dir_ + "//x///y/", 0700));
  EXPECT_TRUE(IsDir(dir_ + "/x/y"));
}

TEST(Files, PathPredicatesAndJoin) {
  EXPECT_TRUE(FileExists("/etc/passwd"));
  EXPECT_TRUE(IsRegular("/etc/passwd"));
  EXPECT_FALSE(IsDir("/etc/passwd"));
  EXPECT_TRUE(IsDir("/etc"));
  EXPECT_FALSE(FileExists("/nonexistent-drovantis"));
  // Exactly one slash ends up between the parts, however many the two sides bring. An empty first
  // part adds none.
  EXPECT_EQ(JoinPath("/var/lib/", "/x"), "/var/lib/x");
  EXPECT_EQ(JoinPath("/", "x"), "/x");
  EXPECT_EQ(JoinPath("a", "b"), "a/b");
  EXPECT_EQ(JoinPath("", "b"), "b");
}

// State files are the agent's own: whatever is planted at the path instead
// of a regular file is an error naming the path, never followed or waited
// on, and left as it is.
TEST_F(FilesTest, StateFilesAreRegularFilesOnly) {
  const std::string target = dir_ + "/target";
  ASSERT_TRUE(WriteFile(target, "keep", 0644));
  // Each row puts something at a path, then tries a read and a write there. A leading "!" in read
  // marks an expected error, with {} standing for the path; writes says whether the write should
  // succeed.
  struct Case {
    std::string what;
    std::function<void(const std::string&)> plant;  // nullptr: nothing at the path
    std::string read;                               // "!" + error text
    bool writes;
  };
  const std::vector<Case> cases = {
      {"regular file", [](const std::string& p) { ASSERT_TRUE(WriteFile(p, "old text", 0600)); }, "old text", true},
      {"missing", nullptr, "!open {}: no such file or directory", true},
      {"link to a file", [&](const std::string& p) { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); },
       "!open {}: не обычный файл", false},
      {"dangling link", [&](const std::string& p) { ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), p.c_str()), 0); },
       "!open {}: не обычный файл", false},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "!open {}: не обычный файл", false},
      {"directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, "!open {}: не обычный файл",
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh name for each row, so nothing planted earlier is in the way.
    const std::string path = dir_ + "/state" + std::to_string(n++);
    if (c.plant) c.plant(path);
    // In the FIFO row this must return at all: an ordinary open for reading would wait for a
    // writer that never comes.
    auto got = ReadStateFile(path);
    if (c.read.starts_with("!")) {
      ASSERT_FALSE(got);
      // fmt::runtime is needed because the pattern comes from the table and can't be checked while
      // compiling.
      EXPECT_EQ(got.error().Message(), fmt::format(fmt::runtime(c.read.substr(1)), path));
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.read);
    }
    // Runs on the same path after the read. The missing row succeeds here because the write
    // creates the file.
    auto st = WriteStateFile(path, "new", 0600);
    EXPECT_EQ(bool(st), c.writes) << (st ? "" : st.error().Message());
    if (c.writes) {
      EXPECT_EQ(*ReadStateFile(path), "new");
    } else {
      EXPECT_EQ(st.error().Message(), fmt::format("open {}: не обычный файл", path));
    }
  }
  // Both the read and the write through the link were refused, so its target still has the old
  // text.
  EXPECT_EQ(*ReadFile(target), "keep");
  struct stat st {};
  EXPECT_NE(lstat((dir_ + "/nowhere").c_str(), &st), 0);  // nothing made through the dangling link
}

TEST_F(FilesTest, StateFilesAreReadUpToTheirCap) {
  const std::string path = dir_ + "/state";
  ASSERT_TRUE(WriteFile(path, std::string(100, 'a'), 0600));
  // The cap is inclusive: 100 bytes pass a cap of 100 and fail a cap of 99, with an error instead
  // of a shortened text.
  auto at = ReadStateFile(path, 100);
  ASSERT_TRUE(at) << at.error().Message();
  EXPECT_EQ(at->size(), 100u);
  auto over = ReadStateFile(path, 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), fmt::format("read {}: файл больше 99 байт", path));
  // The default cap holds a megabyte, not more.
  ASSERT_TRUE(WriteFile(path, std::string(kStateFileMax + 1, 'b'), 0600));
  // The file is one byte over the default cap. WriteFile accepted it, so the limit applies to
  // reading state files.
  EXPECT_FALSE(ReadStateFile(path));
}

// A full disk: every failed atomic write leaves the old file as it was and
// no temporary file beside it.
TEST_F(FilesTest, AtomicWriteOnAFullDiskLeavesNothingBehind) {
  // The file system holds 256 KiB. The old file is written before Fill uses up the rest, because
  // it has to be there when the later writes fail.
  testsupport::SmallTmpfs fs(256 << 10);
  ASSERT_TRUE(fs.Mounted());
  const std::string path = fs.Path() + "/profile.json";
  ASSERT_TRUE(WriteFileAtomic(path, "old", 0600));
  ASSERT_TRUE(fs.Fill());
  // One byte, 4096 bytes, and 300 KiB, which is 307200 bytes and would not fit even if the 262144
  // bytes were all free.
  for (size_t size : {size_t{1}, size_t{4096}, size_t{300} << 10}) {
    SCOPED_TRACE(size);
    auto st = WriteFileAtomic(path, std::string(size, 'n'), 0600);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("no space left on device"), std::string::npos) << st.error().Message();
    EXPECT_EQ(*ReadFile(path), "old");
    std::vector<std::string> names;
    DIR* d = opendir(fs.Path().c_str());
    while (auto* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    // readdir promises no order, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"filler", "profile.json"}));
  }
}

}  // namespace
}  // namespace drovantis::base
