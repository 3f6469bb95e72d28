#include "internal/api/pat.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "internal/base/files.h"
#include "tests/api/local/local_support.h"

namespace drovantis::api {
namespace {

using testing::TempDir;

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
  for (const auto& c : cases) EXPECT_EQ(patKey(c.cluster), c.key) << c.cluster;
}

TEST(TokenFile, LineSyntax) {
  TempDir dir;
  const std::string path = dir.Sub("pat");
  std::ofstream(path) << "# comment\n\n  DROVANTIS_PAT_A = tok a  \n=skipped\nnoequals\n"
                         "DROVANTIS_PAT_B=\"quoted\"=x\nDROVANTIS_PAT_A=later\n\tDROVANTIS_PAT_C=c";
  EXPECT_EQ(config_LoadFile(path), (std::map<std::string, std::string>{
                                       {"DROVANTIS_PAT_A", "later"},
                                       {"DROVANTIS_PAT_B", "\"quoted\"=x"},
                                       {"DROVANTIS_PAT_C", "c"},
                                   }));
  EXPECT_TRUE(config_LoadFile(dir.Sub("missing")).empty());
}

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
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_TRUE(WritePATFile("a", "tok-a2", home.Path()));
  EXPECT_EQ(*base::ReadFile(file), "DROVANTIS_PAT_A=tok-a2\nDROVANTIS_PAT_B=tok-b\nOTHER=x\n");
  EXPECT_EQ(modeOf(file), 0640u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);

  auto missing = patPath("");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "pat: нет HOME");
  std::ofstream(home.Sub("plainfile")) << "x";
  auto blocked = patPath(home.Sub("plainfile"));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Message().starts_with("pat: mkdir: ")) << blocked.error().Message();
  EXPECT_EQ(homeOwner(home.Sub("nowhere")), (std::pair<int64_t, int64_t>{-1, -1}));
}

}  // namespace
}  // namespace drovantis::api
