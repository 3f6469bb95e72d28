/*
 * Checks how per-cluster tokens are named, parsed and stored in a file under a home directory, and
 * how file operations run with a caller's groups. The token file tests work from key naming
 * through line parsing to a full cycle of reading, writing and rewriting inside a temporary home.
 * The last test makes real users and a group, then tries directory creation under each user's
 * rights on a separate thread, so it needs root and is skipped otherwise.
 */
#include "internal/api/local/pat.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "internal/base/command.h"
#include "internal/base/files.h"
#include "tests/api/local/local_support.h"

namespace drovantis::api {
namespace {

using testing::TempDir;

// The mask drops the file type bits and keeps permissions plus setuid, setgid and sticky. If stat
// fails, the test is marked failed and the zeroed struct yields 0.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(TokenFile, KeysPerCluster) {
  struct Case {
    const char* cluster;
    const char* key;
  };
  const Case cases[] = {
      {"", "DROVANTIS_PAT_DEFAULT"},
      {"eu-1", "DROVANTIS_PAT_EU-1"},
      {"prod_x.2", "DROVANTIS_PAT_PROD_X.2"},
      {"кластер", "DROVANTIS_PAT_КЛАСТЕР"},
      {"straße", "DROVANTIS_PAT_STRAßE"},  // one rune to one rune
      {"a\xff", "DROVANTIS_PAT_A\xEF\xBF\xBD"},
  };
  // Letters are uppercased by rune, while digits and punctuation stay. A byte that is not valid
  // UTF-8 becomes U+FFFD, so "a\xff" ends in A followed by EF BF BD.
  for (const auto& c : cases) EXPECT_EQ(patKey(c.cluster), c.key) << c.cluster;
}

TEST(TokenFile, LineSyntax) {
  TempDir dir;
  const std::string path = dir.Sub("pat");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before it is loaded.
  std::ofstream(path) << "# comment\n\n  DROVANTIS_PAT_A = tok a  \n=skipped\nnoequals\n"
                         "DROVANTIS_PAT_B=\"quoted\"=x\nDROVANTIS_PAT_A=later\n\tDROVANTIS_PAT_C=c";
  // A line splits at its first equals sign and both sides are trimmed, so B keeps its quotes and
  // the second "=x". Lines with an empty key or no equals sign are dropped, a repeated key takes
  // its last value, and the final line counts without a line feed.
  EXPECT_EQ(config_LoadFile(path), (std::map<std::string, std::string>{
                                       {"DROVANTIS_PAT_A", "later"},
                                       {"DROVANTIS_PAT_B", "\"quoted\"=x"},
                                       {"DROVANTIS_PAT_C", "c"},
                                   }));
  EXPECT_TRUE(config_LoadFile(dir.Sub("missing")).empty());
}

// The steps share one home and depend on their order: the first read must come before any token
// file exists.
TEST(TokenFile, WriteKeepsOtherKeysAndModes) {
  TempDir home;
  const std::string dir = home.Path() + "/.config/drovantis";
  const std::string file = dir + "/pat";

  EXPECT_EQ(ReadPAT(home.Path(), "a"), "");
  // Reading alone already makes the directories.
  EXPECT_EQ(modeOf(home.Path() + "/.config") & 0077, 0u);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_FALSE(base::FileExists(file));

  ASSERT_TRUE(WritePATFile("a", "tok-a", home.Path()));
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(ReadPAT(home.Path(), "a"), "tok-a");
  EXPECT_EQ(ReadPAT(home.Path(), "b"), "");

  // A file with comments is rewritten as bare lines, other keys kept, and
  // its mode stays as its owner set it.
  std::ofstream(file) << "# mine\n\nDROVANTIS_PAT_B=tok-b\nOTHER = x\n";
  // 0640 differs from the 0600 a new file gets, so a rewrite that reset the mode would show.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_TRUE(WritePATFile("a", "tok-a2", home.Path()));
  EXPECT_EQ(*base::ReadFile(file), "DROVANTIS_PAT_A=tok-a2\nDROVANTIS_PAT_B=tok-b\nOTHER=x\n");
  EXPECT_EQ(modeOf(file), 0640u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);

  auto missing = patPath("");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "pat: нет HOME");
  // A regular file stands in for the home, so no directory can be made beneath it.
  std::ofstream(home.Sub("plainfile")) << "x";
  auto blocked = patPath(home.Sub("plainfile"));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Message().starts_with("pat: mkdir: ")) << blocked.error().Message();
  EXPECT_EQ(homeOwner(home.Sub("nowhere")), (std::pair<int64_t, int64_t>{-1, -1}));
}

// An agent started from a root shell holds group 0; a caller's file
// operations must have the caller's own groups only: a member of a group
// may write where the group may, nobody may write where only root's group
// may.
TEST(CallerRights, TheCallersGroupsOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make users";
  auto& run = base::DefaultRunner();
  const std::string tag = fmt::format("lsk{}", ::getpid());
  const std::string grp = tag + "g", member = tag + "m", other = tag + "o";
  // Names are entered only after their command succeeds, so a failed assertion midway removes just
  // what was made, users before the group.
  struct Cleanup {
    std::vector<std::string> users;
    std::string group;
    ~Cleanup() {
      for (const auto& u : users) (void)base::DefaultRunner().Run("userdel", {u});
      if (!group.empty()) (void)base::DefaultRunner().Run("groupdel", {group});
    }
  } cleanup;
  auto ok = [](const base::Result<base::CommandResult>& r) { return r && r->exit_code == 0; };
  ASSERT_TRUE(ok(run.Run("groupadd", {grp})));
  cleanup.group = grp;
  ASSERT_TRUE(ok(run.Run("useradd", {"-M", "-s", "/usr/sbin/nologin", "-G", grp, member})));
  cleanup.users.push_back(member);
  ASSERT_TRUE(ok(run.Run("useradd", {"-M", "-s", "/usr/sbin/nologin", other})));
  cleanup.users.push_back(other);

  TempDir dir;
  ::chmod(dir.Path().c_str(), 0755);
  const std::string rootOnly = dir.Sub("root-group"), shared = dir.Sub("shared-group");
  const group* g = ::getgrnam(grp.c_str());
  ASSERT_NE(g, nullptr);
  for (const auto& [path, gid] : {std::pair{rootOnly, gid_t{0}}, std::pair{shared, g->gr_gid}}) {
    ASSERT_EQ(::mkdir(path.c_str(), 0770), 0);
    ASSERT_EQ(::chown(path.c_str(), 0, gid), 0);
    // mkdir's mode is cut by the umask, so the group write bit is set again explicitly.
    ASSERT_EQ(::chmod(path.c_str(), 0770), 0);
  }

  struct Case {
    std::string user;
    std::string dir;
    bool writes;
  };
  const Case cases[] = {
      {member, shared, true},
      {member, rootOnly, false},
      {other, shared, false},
      {other, rootOnly, false},
  };
  for (const auto& c : cases) {
    const passwd* pw = ::getpwnam(c.user.c_str());
    ASSERT_NE(pw, nullptr);
    PeerCred peer{true, pw->pw_uid, pw->pw_gid, 1};
    bool wrote = false, restored = false;
    std::thread([&] {
      const gid_t agentGroups[] = {0};
      // The raw system call changes the groups of this thread alone; the C library's setgroups
      // would apply them to the whole process.
      if (::syscall(SYS_setgroups, 1, agentGroups) != 0) return;
      {
        // The inner scope ends the borrowed rights before the groups are read back below.
        auto rights = CallerRights::Take(peer);
        if (!rights) return;
        wrote = ::mkdir((c.dir + "/" + c.user).c_str(), 0700) == 0;
      }
      gid_t now[4];
      restored = ::getgroups(4, now) == 1 && now[0] == 0;
    }).join();
    EXPECT_EQ(wrote, c.writes) << c.user << " in " << c.dir;
    // An early return in the thread leaves both flags false, so a case that expects no write still
    // fails here instead of passing by accident.
    EXPECT_TRUE(restored) << c.user;
  }
}

}  // namespace
}  // namespace drovantis::api
