/*
 * Exercises the service command inside the test process, with paths under a temporary directory
 * and a fake command runner in place of systemctl, so it needs neither root nor systemd. The
 * fixture fills a ServiceEnv, CmdService works on it, and the tests inspect the files and the
 * recorded commands. Cases that end the process run as death tests. The last two tests check the
 * generated texts alone and touch no files.
 */
#include "cmd/drovantis-agent/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/logx/logx.h"
#include "internal/logx/writer.h"

namespace drovantis::agentcmd {
namespace {

namespace fs = std::filesystem;

// env_ holds a pointer to runner_, so copies of env_ made in a test report to the same runner.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Death tests read standard error.
    logx::Init(logx::Options{"info", false, logx::Stderr()});
    char tmpl[] = "/tmp/dvt-service-XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ + "/etc/systemd/system");
    fs::create_directories(root_ + "/bin");
    bin_ = root_ + "/bin/drovantis-agent";
    // The binary has to exist, because install ends with an error when bin_path is missing, as
    // FatalCases shows.
    ASSERT_TRUE(base::WriteFile(bin_, "#!/bin/true\n", 0755));
    env_.unit_path = root_ + "/etc/systemd/system/drovantis-agent.service";
    env_.config_path = root_ + "/etc/drovantis.conf";
    env_.data_dir = root_ + "/var/lib/drovantisd";
    env_.bin_path = bin_;
    env_.runner = &runner_;
  }
  void TearDown() override { fs::remove_all(root_); }

  static mode_t ModeOf(const std::string& p) {
    struct stat st{};
    // EXPECT is used because ASSERT can't return from a function with a result. After a failed
    // stat the zeroed struct gives mode 0.
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  std::string root_, bin_;
  base::FakeRunner runner_;
  ServiceEnv env_;
};

TEST_F(ServiceTest, InstallWritesUnitConfigAndDataDirThenRemoveUndoesUnit) {
  ASSERT_EQ(CmdService({"install"}, env_), 0);
  // This shows that the generated text reaches the file unchanged; UnitTextLines checks the text
  // itself.
  EXPECT_EQ(*base::ReadFile(env_.unit_path), ServiceUnitText(env_));
  EXPECT_EQ(*base::ReadFile(env_.config_path), ServiceDefaultConfig(false));
  EXPECT_EQ(ModeOf(env_.unit_path), 0644u);
  EXPECT_EQ(ModeOf(env_.config_path), 0600u);
  EXPECT_EQ(ModeOf(env_.data_dir), 0750u);
  EXPECT_EQ(runner_.Calls(), (std::vector<std::string>{"systemctl daemon-reload",
                                                       "systemctl enable --now drovantis-agent.service"}));

  // Clearing the record leaves just the calls of the remove for the comparison below.
  runner_.Clear();
  ASSERT_EQ(CmdService({"remove"}, env_), 0);
  EXPECT_FALSE(base::FileExists(env_.unit_path));
  EXPECT_TRUE(base::FileExists(env_.config_path)) << "remove without --config keeps the configuration";
  EXPECT_TRUE(base::IsDir(env_.data_dir));
  EXPECT_EQ(runner_.Calls(), (std::vector<std::string>{"systemctl disable --now drovantis-agent.service",
                                                       "systemctl daemon-reload"}));
  // The unit is already gone at this point, so remove must also succeed without one.
  ASSERT_EQ(CmdService({"remove", "--config"}, env_), 0);
  EXPECT_FALSE(base::FileExists(env_.config_path));
}

TEST_F(ServiceTest, InstallKeepsExistingConfigAndNoConfigSkipsIt) {
  ASSERT_TRUE(base::WriteFile(env_.config_path, "DROVANTIS_POLL=5s\n", 0640));
  ASSERT_EQ(CmdService({"install"}, env_), 0);
  EXPECT_EQ(*base::ReadFile(env_.config_path), "DROVANTIS_POLL=5s\n");
  // Install refuses while the unit exists, and a leftover configuration would hide whether
  // --no-config wrote one.
  fs::remove(env_.unit_path);
  fs::remove(env_.config_path);
  ASSERT_EQ(CmdService({"install", "--no-config"}, env_), 0);
  EXPECT_FALSE(base::FileExists(env_.config_path));
}

TEST_F(ServiceTest, FatalCases) {
  ASSERT_EQ(CmdService({"install"}, env_), 0);
  // EXPECT_EXIT runs its statement in a child process and matches the child's standard error.
  // Memory changes are lost with the child but file changes remain, so the FileExists checks below
  // are meaningful.
  EXPECT_EXIT(CmdService({"install"}, env_), ::testing::ExitedWithCode(1), "уже установлен");
  EXPECT_EXIT(CmdService({}, env_), ::testing::ExitedWithCode(1), "использование");
  EXPECT_EXIT(CmdService({"start"}, env_), ::testing::ExitedWithCode(1), "неизвестная подкоманда \"start\"");
  // With the unit left in place, the next cases would stop at "already installed" and never reach
  // the path checks.
  fs::remove(env_.unit_path);
  ServiceEnv gone = env_;
  gone.bin_path = root_ + "/bin/missing";
  EXPECT_EXIT(CmdService({"install"}, gone), ::testing::ExitedWithCode(1), "бинарь");
  EXPECT_FALSE(base::FileExists(env_.unit_path));
  ServiceEnv spaced = env_;
  spaced.data_dir = root_ + "/var/lib/with space";
  EXPECT_EXIT(CmdService({"install"}, spaced), ::testing::ExitedWithCode(1), "пробелы");
  EXPECT_FALSE(base::FileExists(env_.unit_path));
}

TEST_F(ServiceTest, FlagErrorExitsTwo) {
  // A flag error is returned as a value, not by ending the process, so no death test is needed.
  EXPECT_EQ(CmdService({"install", "--bogus"}, env_), 2);
  EXPECT_FALSE(base::FileExists(env_.unit_path));
}

TEST_F(ServiceTest, FailedEnableIsFatalWithTheCommandText) {
  // The shorter text must match the longer command "systemctl enable --now
  // drovantis-agent.service" for the failure to take effect.
  runner_.On("systemctl enable", base::CommandResult{1, "", "boom"});
  EXPECT_EXIT(CmdService({"enable"}, env_), ::testing::ExitedWithCode(1),
              "systemctl enable --now drovantis-agent.service: exit status 1");
}

TEST(ServiceText, PlistEscapesXmlAndNamesOneLogFile) {
  ServiceEnv env;
  env.darwin = true;
  env.data_dir = "/usr/local/var/drovantisd";
  env.config_path = "/usr/local/etc/drovantis.conf";
  env.bin_path = "/opt/a&b/drovantis-agent";
  std::string t = ServicePlistText(env);
  EXPECT_NE(t.find("<string>/opt/a&amp;b/drovantis-agent</string>"), std::string::npos);
  // The escaped form "a&amp;b" doesn't contain "a&b", so a hit would mean an unescaped copy
  // somewhere.
  EXPECT_EQ(t.find("a&b"), std::string::npos);
  std::string log = "<string>/usr/local/var/drovantisd/drovantis.log</string>";
  auto first = t.find(log);
  ASSERT_NE(first, std::string::npos);
  // Searching again from one past the first hit proves that the same log path occurs at least
  // twice.
  EXPECT_NE(t.find(log, first + 1), std::string::npos);
  EXPECT_EQ(ServiceDefaultConfig(true).find("DROVANTIS_UFW"), std::string::npos);
  EXPECT_NE(ServiceDefaultConfig(true).find("DROVANTIS_LOG_FILE=1\n"), std::string::npos);
}

TEST(ServiceText, UnitTextLines) {
  ServiceEnv env;
  env.data_dir = "/var/lib/drovantisd";
  env.config_path = "/etc/drovantis.conf";
  env.bin_path = "/usr/local/bin/drovantis-agent";
  std::string t = ServiceUnitText(env);
  EXPECT_EQ(t.substr(0, t.find('\n')),
            "# drovantis-agent — drovantis-agent (userspace-спок-демон): сгенерировано: drovantis-agent service install");
  EXPECT_NE(t.find("\nWorkingDirectory=/var/lib/drovantisd\nEnvironment=DROVANTIS_CONFIG=/etc/drovantis.conf\n"
                   "ExecStart=/usr/local/bin/drovantis-agent\n"),
            std::string::npos);
  // The descriptor limit leaves room for many local clients.
  EXPECT_NE(t.find("\nLimitNOFILE=65536\n"), std::string::npos);
  EXPECT_TRUE(t.ends_with("[Install]\nWantedBy=multi-user.target\n"));
  // The exact line count catches an added or lost line that the checks above would miss.
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 20);
}

}  // namespace
}  // namespace drovantis::agentcmd
