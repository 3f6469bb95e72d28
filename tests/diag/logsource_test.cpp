#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/diag/logsource.h"

namespace drovantis::diag {
namespace {

TEST(CurrentLogSource, ConfiguredValuesWithDefaults) {
  struct Case {
    std::optional<std::string> level, mb, keep;
    std::string wantLevel;
    int wantMB, wantKeep;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "info", 5, 2},
      {"debug", "10", "4", "debug", 10, 4},
      {"", "0", "-1", "info", 5, 2},
      {"Warn", "abc", "3x", "Warn", 5, 2},
      {"trace", "+7", "1", "trace", 7, 1},
  };
  for (const auto& c : cases) {
    for (auto [k, v] : {std::pair{"DROVANTIS_LOG_LEVEL", &c.level}, std::pair{"DROVANTIS_LOG_ROTATE_MB", &c.mb},
                        std::pair{"DROVANTIS_LOG_ROTATE_KEEP", &c.keep}}) {
      if (*v) ::setenv(k, (*v)->c_str(), 1); else ::unsetenv(k);
    }
    LogSource src = CurrentLogSource();
    EXPECT_EQ(src.Mode, "journal");
    EXPECT_EQ(src.File, "");
    EXPECT_EQ(src.Level, c.wantLevel);
    EXPECT_EQ(src.RotateMB, c.wantMB) << c.mb.value_or("-");
    EXPECT_EQ(src.Keep, c.wantKeep) << c.keep.value_or("-");
  }
}

// The server files are read, the client files are not.  A child with its
// own mount namespace and a tmpfs over /etc holds the server file.
TEST(CurrentLogSource, ServerFilesOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  std::string tmpl = (std::filesystem::temp_directory_path() / "logsrc.XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());
  std::string client = dir + "/client.conf";
  std::ofstream(client) << "DROVANTIS_LOG_LEVEL=client\nDROVANTIS_LOG_ROTATE_MB=77\nDROVANTIS_LOG_ROTATE_KEEP=7\n";
  pid_t pid = ::fork();
  if (pid == 0) {
    for (const char* k : {"DROVANTIS_LOG_LEVEL", "DROVANTIS_LOG_ROTATE_MB", "DROVANTIS_LOG_ROTATE_KEEP", "OSTYPE"}) {
      ::unsetenv(k);
    }
    ::setenv("DROVANTIS_CONFIG", client.c_str(), 1);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755") != 0) {
      ::_exit(2);
    }
    std::ofstream("/etc/drovantis.conf") << "DROVANTIS_LOG_ROTATE_MB=9\n";
    LogSource src = CurrentLogSource();
    ::_exit(src.Level == "info" && src.RotateMB == 9 && src.Keep == 2 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace drovantis::diag
