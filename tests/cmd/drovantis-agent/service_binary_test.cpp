// "drovantis-agent service ..." run for real inside a mount namespace whose
// /etc is a private overlay and whose unit directory is a test directory;
// systemctl is a stand-in that records its arguments.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/cmd/drovantis-agent/process.h"

namespace drovantis::agentcmd {
namespace {

namespace fs = std::filesystem;
using namespace testing;

constexpr const char* kUnitName = "drovantis-agent.service";
constexpr const char* kConfig = "/etc/drovantis.conf";

// The expected file byte for byte. It names /var/lib/drovantisd and DROVANTIS_UFW=auto although
// the tests run the command with another data directory and with ufw off, so the comparison also
// shows that the caller's environment doesn't leak into the default.
const std::string kDefaultConfig =
    "# drovantis-agent — userspace-спок-демон (peers join, sync-цикл)\n"
    "# Профиль: drovantis-agent service install (единственный профиль agent)\n"
    "# Роль — только spoke: подключение через `drovantis peers join <TOKEN>`.\n"
    "# НЕ запускается на ноде с serve-профилями (hub/observer): serve поднимает\n"
    "# спок-профили сам (hub-as-spoke), два процесса делили бы LocalControl-сокет.\n"
    "DROVANTIS_UFW=auto\n"
    "DROVANTIS_DATA_DIR=/var/lib/drovantisd\n"
    "DROVANTIS_SOCKET=/var/run/drovantisd.sock\n"
    "# pprof (только 127.0.0.1): DROVANTIS_PPROF=:6060\n"
    "\n"
    "# ---- ЛОГИ (NFR-9) ----\n"
    "DROVANTIS_LOG_LEVEL=info\n"
    "DROVANTIS_LOG_FILE=0\n"
    "DROVANTIS_LOG_ROTATE_MB=5\n"
    "DROVANTIS_LOG_ROTATE_KEEP=2\n";

// Just the data directory and the program path vary. The configuration path is fixed, even though
// BaseEnv points DROVANTIS_CONFIG at an empty test file while the command runs.
std::string UnitText(const std::string& dataDir, const std::string& bin) {
  return "# drovantis-agent — drovantis-agent (userspace-спок-демон): сгенерировано: drovantis-agent service install\n"
         "[Unit]\n"
         "Description=drovantis-agent (userspace-спок-демон)\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "WorkingDirectory=" +
         dataDir +
         "\n"
         "Environment=DROVANTIS_CONFIG=/etc/drovantis.conf\n"
         "ExecStart=" +
         bin +
         "\n"
         "Restart=always\n"
         "RestartSec=3\n"
         "# graceful shutdown снимает data-plane сам и ограничен watchdog'ом (см. cmdAgent);\n"
         "# 30с — страховка, чтобы systemd не дожидался дефолтных 90с\n"
         "TimeoutStopSec=30\n"
         "LimitNOFILE=65536\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

// A missing file gives 0, which no expectation here accepts. The mask drops the file type and
// keeps the permission, setuid, setgid and sticky bits.
mode_t ModeOf(const std::string& p) {
  struct stat st{};
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Each test gets its own directory, stub systemctl and mount namespace. Service runs the agent
// inside that namespace, and the tests then compare its output, the files it left and the
// systemctl calls the stub recorded. The unit directory is bind-mounted from dir_, so units can be
// read directly, while the configuration lives in the overlay and is reached through the
// namespace's root.
class ServiceBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp with ns_ still null, which the reset in TearDown accepts.
    if (geteuid() != 0) GTEST_SKIP() << "mount namespaces need root";
    units_ = dir_ / "units";
    bin_ = dir_ / "bin";
    calls_ = dir_ / "systemctl.calls";
    fail_ = dir_ / "systemctl.fail";
    data_ = dir_ / "data";
    // The etc directory becomes the base of the overlay and units_ the source of the bind mount,
    // so both must exist before the namespace is made.
    for (const auto& d : {units_, bin_, dir_ / "etc"}) fs::create_directories(d);
    // The stub appends its arguments as one line and then exits 1 if its first argument equals the
    // text in fail_. With "enable" in that file, "enable --now drovantis-agent.service" is
    // recorded and fails, while "daemon-reload" still succeeds.
    std::ofstream(bin_ + "/systemctl") << "#!/bin/sh\n"
                                       << "echo \"$*\" >> " << calls_ << "\n"
                                       << "if [ -f " << fail_ << " ] && [ \"$1\" = \"$(cat " << fail_
                                       << ")\" ]; then exit 1; fi\n";
    fs::permissions(bin_ + "/systemctl", fs::perms::owner_all);
    // Removing kConfig from the overlay gives each test a start without configuration, even on a
    // host that has this file.
    EtcOverlay etc{dir_ / "etc", {}, {kConfig}, {{units_, "/etc/systemd/system"}}};
    ns_ = std::make_unique<MountNamespace>(etc);
    ASSERT_TRUE(ns_->ok()) << "could not set up the mount namespace";
    // The tests compare ExecStart with this path, so symbolic links are resolved first.
    program_ = fs::canonical(AgentBinary()).string();
  }
  // Letting go of the namespace here ends its holding child before dir_ is deleted.
  void TearDown() override { ns_.reset(); }

  // Service runs "drovantis-agent service <args>" inside the namespace.
  RunResult Service(std::vector<std::string> args, const std::string& program = "",
                    const std::string& dataDir = "") {
    args.insert(args.begin(), "service");
    // bin_ comes first in PATH, so the stub is found ahead of a real systemctl.
    auto env = BaseEnv(dir_, bin_ + ":/usr/sbin:/usr/bin:/sbin:/bin");
    env.push_back("DROVANTIS_DATA_DIR=" + (dataDir.empty() ? data_ : dataDir));
    SpawnSpec spec = Spec(args, env);
    spec.join_ns_of = ns_->pid();
    spec.program = program.empty() ? program_ : program;
    // Clearing the record makes Calls cover just the latest run; otherwise the checks for no calls
    // would see earlier ones.
    fs::remove(calls_);
    return RunToEnd(spec, dir_.Path());
  }
  // No file means that the stub never ran, and the result is empty.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    std::ifstream in(calls_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string Unit() const { return units_ + "/" + kUnitName; }
  // The overlay's /etc is not visible from the test's own namespace, so the path goes through the
  // holding child's root under /proc.
  std::string Config() const { return ns_->Root() + kConfig; }
  // Link places the program at another path (a copy when links cannot
  // cross file systems).
  std::string Link(const std::string& dir, fs::perms dirMode) {
    fs::create_directories(dir);
    std::string target = dir + "/drovantis-agent";
    std::error_code ec;
    // A hard link is a full name of its own; a symbolic link would resolve back to the original
    // program path.
    fs::create_hard_link(program_, target, ec);
    if (ec) fs::copy_file(program_, target);
    // Setting the mode explicitly avoids the umask, which could strip the group and other write
    // bits that a test asks for.
    fs::permissions(dir, dirMode);
    return target;
  }

  TempDir dir_;
  std::string units_, bin_, calls_, fail_, data_, program_;
  std::unique_ptr<MountNamespace> ns_;
};

// One long life cycle in which each step starts from the files the previous one left, so the order
// of the steps matters.
TEST_F(ServiceBinaryTest, InstallAndRemoveTheUnitAndConfiguration) {
  auto r = Service({"install"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ReadAll(Unit()), UnitText(data_, program_));
  EXPECT_EQ(ModeOf(Unit()), 0644u);
  EXPECT_EQ(ReadAll(Config()), kDefaultConfig) << "the default names the platform's data directory";
  EXPECT_EQ(ModeOf(Config()), 0600u);
  EXPECT_EQ(ModeOf(data_), 0750u);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"daemon-reload", "enable --now drovantis-agent.service"}));
  for (const std::string line : {"service: конфиг /etc/drovantis.conf записан",
                                 "service: юнит /etc/systemd/system/drovantis-agent.service записан",
                                 "service: профиль agent установлен (drovantis-agent)"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }

  // A second install changes nothing and runs nothing.
  std::ofstream(Config(), std::ios::app) << "DROVANTIS_POLL=5s\n";
  // The line appended above makes this text differ from the default. An install that rewrote the
  // file would therefore fail the comparisons further down.
  const std::string config = ReadAll(Config());
  r = Service({"install"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("service: юнит drovantis-agent.service уже установлен — удалите его (drovantis-agent service "
                       "remove)"),
            std::string::npos)
      << r.out;
  // The refusal has to come before any systemctl call, so the installed service isn't touched.
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(ReadAll(Config()), config);

  r = Service({"disable"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Calls(), (std::vector<std::string>{"disable --now drovantis-agent.service"}));
  r = Service({"enable"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Calls(), (std::vector<std::string>{"enable --now drovantis-agent.service"}));

  // Remove keeps the configuration and the data directory.
  r = Service({"remove"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(fs::exists(Unit()));
  EXPECT_EQ(ReadAll(Config()), config);
  EXPECT_TRUE(fs::is_directory(data_));
  // The reload comes last, after the service is disabled, so that systemd notices the unit is
  // gone.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"disable --now drovantis-agent.service", "daemon-reload"}));
  EXPECT_NE(r.out.find("service: юнит /etc/systemd/system/drovantis-agent.service удалён"), std::string::npos);

  // Installing over a kept configuration leaves it as it is.
  r = Service({"install"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadAll(Config()), config);
  EXPECT_NE(r.out.find("service: конфиг /etc/drovantis.conf уже есть — не перезаписываю (--no-config чтобы "
                       "пропустить)"),
            std::string::npos)
      << r.out;

  // Remove --config takes the configuration too, even when systemctl fails.
  std::ofstream(fail_) << "disable";
  // The stub now fails "disable", yet the command must still return 0 and delete both files.
  r = Service({"remove", "--config"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(fs::exists(Unit()));
  EXPECT_FALSE(fs::exists(Config()));
  EXPECT_TRUE(fs::is_directory(data_));
  EXPECT_NE(r.out.find("service: конфиг /etc/drovantis.conf удалён"), std::string::npos) << r.out;
  fs::remove(fail_);

  r = Service({"install", "--no-config"});
  ASSERT_EQ(r.status, 0) << r.out;
  // The previous step deleted the configuration, so its absence here shows that --no-config did
  // not create one.
  EXPECT_FALSE(fs::exists(Config()));
  EXPECT_TRUE(fs::exists(Unit()));
}

TEST_F(ServiceBinaryTest, FailuresEndWithStatusOne) {
  // A failing enable is fatal after the unit was written.
  std::ofstream(fail_) << "enable";
  auto r = Service({"install"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("systemctl enable --now drovantis-agent.service: exit status 1"), std::string::npos) << r.out;
  // The unit stays on disk after the failed enable, and the last check of this test relies on it.
  EXPECT_TRUE(fs::exists(Unit()));
  fs::remove(fail_);

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;
  } cases[] = {
      {{}, 1, "использование: drovantis-agent service install|enable|disable|remove [--no-config|--config]"},
      {{"start"}, 1, "неизвестная подкоманда \"start\""},
      {{"remove", "--force"}, 2, "flag provided but not defined: -force"},
  };
  // Statuses tell two kinds of refusal apart: 1 for a missing or unknown subcommand, 2 for a flag
  // that doesn't parse.
  for (const auto& c : cases) {
    r = Service(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(r.status, c.status);
    // The text may arrive as plain standard error or as a JSON log line on standard output. In a
    // log line the whole message must match.
    bool said = r.err.find(c.text) != std::string::npos;
    for (const auto& m : MessagesIn(r.out)) said = said || m == c.text;
    EXPECT_TRUE(said) << r.out << r.err;
    EXPECT_TRUE(Calls().empty());
  }
  EXPECT_TRUE(fs::exists(Unit())) << "a refused command removes nothing";
}

TEST_F(ServiceBinaryTest, RefusesPathsAUnitCannotCarryAndWarnsOnWritableBinary) {
  const std::string spaced = Link(dir_ / "with space", fs::perms::owner_all);
  // An empty program or dataDir makes Service fall back to program_ or data_, so each case spoils
  // just one path.
  struct Case {
    const char* what;
    std::string program, dataDir;
  } cases[] = {
      {"program path with a space", spaced, ""},
      {"data directory with a space", "", dir_ / "da ta"},
      {"data directory with a line feed", "", dir_ / "da\nExecStartPre=/bin/sh"},
  };
  // In the line feed case, the text after the break would become a directive of its own in the
  // unit, so refusing it matters beyond mere formatting. The unit and the call record must stay
  // absent in each case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Service({"install", "--no-config"}, c.program, c.dataDir);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("содержит пробелы или управляющие символы — юнит не записан"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(Unit()));
    EXPECT_TRUE(Calls().empty());
  }

  // Mode 0777 on the directory is worth a warning but no refusal: the install returns 0 and the
  // unit names this path.
  const std::string open = Link(dir_ / "open", fs::perms::all);
  auto r = Service({"install", "--no-config"}, open);
  ASSERT_EQ(r.status, 0) << r.out;
  // The / operator binds tighter than +, so dir_ / "open" is joined into one path before the text
  // is put together.
  EXPECT_NE(r.out.find("service: " + dir_ / "open" + " доступен на запись группе или всем"), std::string::npos)
      << r.out;
  EXPECT_EQ(ReadAll(Unit()), UnitText(data_, open));
  // Install refuses while a unit exists, so the unit has to go before the next run.
  r = Service({"remove"});
  EXPECT_EQ(r.status, 0);
  r = Service({"install", "--no-config"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("доступен на запись"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace drovantis::agentcmd
