// Cases that depend on the process's standard output, its exit status or
// its start-up run in a child: the test binary itself, re-executed with
// LOGX_TEST_CHILD naming what the child does.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/logx/logx.h"

namespace drovantis::logx {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// An unset variable and an empty one look the same to the caller; the check also keeps a null
// pointer out of std::string.
std::string Env(const char* k) {
  const char* v = std::getenv(k);
  return v ? v : "";
}

std::string Read(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- child side ----

bool g_childArmed = false;
// Shows whether static destructors ran. In the parent g_childArmed stays false, so the marker
// prints nothing there.
struct DestructorMarker {
  ~DestructorMarker() {
    if (g_childArmed) (void)!::write(STDOUT_FILENO, "DTOR\n", 5);
  }
} g_marker;

[[noreturn]] void ChildMain(const std::string& action) {
  g_childArmed = true;
  // Handlers run in reverse order of registration. g_marker's destructor was registered earlier,
  // so a normal exit prints ATEXIT first and DTOR second, the order the tests expect.
  std::atexit([] { (void)!::write(STDOUT_FILENO, "ATEXIT\n", 7); });
  // No InitLogging here: this action shows the logger as it stands at process start, configured
  // from the environment alone. The level goes to standard error to keep it apart from the log
  // lines.
  if (action == "startup") {
    Debugf("debug line");
    Infof("info line");
    Warnf("warn line");
    std::string level = GetLevel() + "\n";
    (void)!::write(STDERR_FILENO, level.data(), level.size());
  } else if (action == "init") {
    config::Map cfg = config::LoadFile(Env("LOGX_TEST_CFGFILE"));
    InitLogging(cfg, Env("LOGX_TEST_LOGFILE"));
    Infof("hello");
    Warnf("second {}", 2);
    // What went into the private /var is copied out for the parent.
    if (std::string dump = Env("LOGX_TEST_DUMP"); !dump.empty()) {
      std::ofstream(dump) << Read("/var/log/drovantis-agent.log");
    }
  } else if (action == "volume") {
    InitLogging({}, Env("LOGX_TEST_LOGFILE"));
    std::string payload(1000, 'v');
    for (int i = 0; i < 5800; ++i) Infof("{}", payload);  // about 5.6 MiB of lines
  } else if (action == "fatal-off") {
    Init({"off", false, nullptr});
    Fatalf("gone");
  } else if (action == "fatal-thread") {
    // The exit has to come from a thread other than the one that waits in join. If Fatalf
    // returned, the child would go on to exit with 0 and print both markers.
    std::thread([] { Fatalf("boom {}", 7); }).join();
  } else if (action == "fatal-print") {
    // Expected output is "a1 2be": a space goes between two operands when neither is a string, so
    // 1 and 2 are parted while "a" and "b" stick to their neighbours.
    Fatal("a", 1, 2, "b", base::Error("e"));
  }
  // Reached when the action did not end the process itself. std::exit runs the handlers and static
  // destructors, so both markers appear.
  std::exit(0);
}

// Runs during static initialisation, before main, so a child never gets as far as running tests.
// Its place matters: g_marker must be defined above it, and ChildMain must not use the constants
// defined below it, such as kStamp, which are not constructed yet.
[[maybe_unused]] const bool g_child = [] {
  if (const char* a = std::getenv("LOGX_TEST_CHILD")) ChildMain(a);
  return false;
}();

// ---- parent side ----

enum class Out { kFile, kDevNull, kTerminal };

// A false flag mounts that directory read-only, which makes creating files there fail even for
// root.
struct VarMounts {
  bool libWritable;
  bool logWritable;
};

// The constructor lets tests write a braced list and leave off the output kind and the mounts. In
// env, a value of nullopt removes the variable rather than setting it to an empty string.
struct ChildPlan {
  ChildPlan(std::string a, std::vector<std::pair<std::string, std::optional<std::string>>> e, Out o = Out::kFile,
            std::optional<VarMounts> pv = std::nullopt)
      : action(std::move(a)), env(std::move(e)), out(o), privateVar(pv) {}
  std::string action;
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  Out out = Out::kFile;
  // Private tmpfs mounts over /var/lib and /var/log (root only).
  std::optional<VarMounts> privateVar;
};

struct ChildResult {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out, err;
};

std::string TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "logxchild.XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

// Forks, prepares environment, descriptors and mounts in the copy, then executes the same binary
// again so that static initialisation runs afresh under the new environment. The parent waits
// before it drains the terminal, so terminal output must stay small enough for the kernel's
// buffer, or both sides would block.
ChildResult RunChild(const ChildPlan& plan) {
  std::string dir = TempDir();
  std::string outPath = dir + "/stdout", errPath = dir + "/stderr";
  int master = -1;
  std::string slaveName;
  if (plan.out == Out::kTerminal) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    ::grantpt(master);
    ::unlockpt(master);
    // ptsname returns a pointer to storage it may reuse, so the name is copied into a string,
    // before the fork so that the child has it too.
    slaveName = ::ptsname(master);
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    // Applied in order, so a later entry for the same name overrides an earlier one.
    // StartupTest::Env relies on this.
    for (const auto& [k, v] : plan.env) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1); else ::unsetenv(k.c_str());
    }
    ::setenv("LOGX_TEST_CHILD", plan.action.c_str(), 1);
    int outFd = -1;
    switch (plan.out) {
      case Out::kFile: outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600); break;
      case Out::kDevNull: outFd = ::open("/dev/null", O_WRONLY); break;
      case Out::kTerminal: {
        // Raw mode turns off the terminal's output processing. Otherwise "\n" would reach the
        // master as "\r\n" and the exact comparisons would fail. O_NOCTTY keeps it from becoming
        // the controlling terminal.
        outFd = ::open(slaveName.c_str(), O_RDWR | O_NOCTTY);
        termios t{};
        ::tcgetattr(outFd, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(outFd, TCSANOW, &t);
        break;
      }
    }
    int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Codes 90 to 94 tell which set-up step failed and show up as the result's status. _exit is
    // used because the forked copy must not run the parent's exit handlers or flush its buffered
    // output.
    if (outFd < 0 || errFd < 0) ::_exit(90);
    ::dup2(outFd, STDOUT_FILENO);
    ::dup2(errFd, STDERR_FILENO);
    if (plan.privateVar) {
      // The new mount namespace must be made private before anything is mounted; with shared
      // propagation the tmpfs mounts would also appear outside the child. They vanish when the
      // child ends.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(91);
      if (::mount("tmpfs", "/var/lib", "tmpfs", plan.privateVar->libWritable ? 0 : MS_RDONLY, "mode=0755") != 0) ::_exit(92);
      if (::mount("tmpfs", "/var/log", "tmpfs", plan.privateVar->logWritable ? 0 : MS_RDONLY, "mode=0755") != 0) ::_exit(93);
    }
    // The argument list holds just the program name. What the child does travels in
    // LOGX_TEST_CHILD, so the parent's test flags are not passed on.
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    ::execv(self, argv);
    ::_exit(94);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ChildResult r;
  // A child killed by a signal gives -1, which no test accepts as a status.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (master >= 0) {
    // The terminal may pass the child's last bytes on after it has exited;
    // once they are drained and no end of the slave is open, read fails.
    char buf[4096];
    pollfd pfd{master, POLLIN, 0};
    // The five-second limit applies to each wait for data and keeps a terminal that stays silent
    // from hanging the test.
    while (::poll(&pfd, 1, 5000) > 0) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      r.out.append(buf, static_cast<size_t>(n));
    }
    ::close(master);
  } else {
    // With kDevNull this file was not created, so out is empty and says nothing about what the
    // child printed.
    r.out = Read(outPath);
  }
  r.err = Read(errPath);
  fs::remove_all(dir);
  return r;
}

// A regex fragment. The fraction must be three zeros, so stamps are expected in whole seconds with
// a fixed width of 23 characters.
const std::string kStamp = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.000";

// Both arguments become part of a regex, so special characters in them would need escaping.
// MatchesRegex must match the entire text, so extra lines before or after make a test fail.
std::string ConsoleLines(const std::string& a, const std::string& b) {
  return kStamp + " " + a + "\n" + kStamp + " " + b + "\n";
}

// These lines carry no time stamp, so tests compare them exactly instead of by regex.
const std::string kJSONLines = "{\"level\":\"info\",\"message\":\"hello\"}\n{\"level\":\"warn\",\"message\":\"second 2\"}\n";

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = TempDir(); }
  void TearDown() override { fs::remove_all(dir_); }
  // Base environment of every child: nothing inherited decides for it.
  std::vector<std::pair<std::string, std::optional<std::string>>> Env(
      std::vector<std::pair<std::string, std::optional<std::string>>> extra = {}) {
    // Clearing these first stops settings in the shell that started the tests from changing
    // results. The extras follow, so RunChild applies them last and they win. Inside the fixture
    // this member hides the free function Env.
    std::vector<std::pair<std::string, std::optional<std::string>>> env = {
        {"OSTYPE", std::nullopt},
        {"DROVANTIS_LOG_LEVEL", std::nullopt},
        {"DROVANTIS_LOG_FILE", std::nullopt},
        {"DROVANTIS_LOG_ROTATE_MB", std::nullopt},
        {"DROVANTIS_LOG_ROTATE_KEEP", std::nullopt},
        {"DROVANTIS_DATA_DIR", std::nullopt},
        {"LOGX_TEST_LOGFILE", std::nullopt},
        {"LOGX_TEST_CFGFILE", std::nullopt},
        {"LOGX_TEST_DUMP", std::nullopt},
    };
    for (auto& e : extra) env.push_back(std::move(e));
    return env;
  }
  std::string dir_;
};

TEST_F(StartupTest, StartupLoggerFollowsTheEnvironment) {
  struct Case {
    std::optional<std::string> env;
    std::string out;
    std::string level;
  } cases[] = {
      {std::nullopt, ConsoleLines("INF info line", "WRN warn line"), "info\n"},
      {"warn", kStamp + " WRN warn line\n", "warn\n"},
      {" Debug ", kStamp + " DBG debug line\n" + ConsoleLines("INF info line", "WRN warn line"), " Debug \n"},
      {"loud", ConsoleLines("INF info line", "WRN warn line"), "loud\n"},
  };
  // " Debug " shows that blanks and case are ignored when choosing the threshold, while GetLevel
  // still reports the raw text. "loud" is unknown and filters like info, yet is reported
  // unchanged.
  for (const auto& c : cases) {
    auto r = RunChild({"startup", Env({{"DROVANTIS_LOG_LEVEL", c.env}})});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, MatchesRegex(c.out + "ATEXIT\nDTOR\n")) << c.env.value_or("(unset)");
    EXPECT_EQ(r.err, c.level);
  }
}

TEST_F(StartupTest, FatalExitsOneWithoutDestructors) {
  struct Case {
    std::string action;
    std::string out;
  } cases[] = {
      {"fatal-off", ""},
      {"fatal-thread", kStamp + " FTL boom 7\n"},
      {"fatal-print", kStamp + " FTL a1 2be\n"},
  };
  // An empty pattern matches empty output alone, so "fatal-off" checks that the message is
  // suppressed while the process still exits with 1.
  for (const auto& c : cases) {
    auto r = RunChild({c.action, Env()});
    EXPECT_EQ(r.status, 1) << c.action;
    EXPECT_THAT(r.out, MatchesRegex(c.out)) << c.action;  // no ATEXIT, no DTOR
    EXPECT_THAT(r.err, IsEmpty());
  }
}

TEST_F(StartupTest, LogFileFlag) {
  // The "sub" directory does not exist yet, so the logger has to create it.
  std::string log = dir_ + "/sub/agent.log";
  auto r = RunChild({"init", Env({{"LOGX_TEST_LOGFILE", log}})});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ATEXIT\nDTOR\n");
  EXPECT_THAT(r.err, IsEmpty());
  EXPECT_THAT(Read(log), MatchesRegex(ConsoleLines("INF hello", "WRN second 2")));

  // An unopenable --log-file gives JSON on standard output without a word,
  // even on a terminal.
  std::ofstream(dir_ + "/plain") << "x";
  // A path below a regular file cannot be created, not even by root, so the failure does not
  // depend on who runs the test.
  r = RunChild({"init", Env({{"LOGX_TEST_LOGFILE", dir_ + "/plain/agent.log"}}), Out::kTerminal});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kJSONLines + "ATEXIT\nDTOR\n");
  EXPECT_THAT(r.err, IsEmpty());
}

TEST_F(StartupTest, TerminalWinsOverTheFileSwitch) {
  std::string data = dir_ + "/data";
  // The data directory doubles as a probe: had the file switch been followed, the directory would
  // have been created.
  auto env = Env({{"DROVANTIS_LOG_FILE", "1"}, {"DROVANTIS_DATA_DIR", data}});
  auto r = RunChild({"init", env, Out::kTerminal});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, MatchesRegex(ConsoleLines("INF hello", "WRN second 2") + "ATEXIT\nDTOR\n"));
  EXPECT_FALSE(fs::exists(data));

  // /dev/null is a character device, so it counts as a terminal too.
  r = RunChild({"init", env, Out::kDevNull});
  // Output sent to /dev/null cannot be read back, so the checks rest on the status, an empty
  // standard error and the absent data directory.
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, IsEmpty());
  EXPECT_FALSE(fs::exists(data));
}

TEST_F(StartupTest, JSONOnStandardOutputByDefault) {
  auto r = RunChild({"init", Env()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kJSONLines + "ATEXIT\nDTOR\n");

  // The level comes from the client configuration map.
  std::string cfg = dir_ + "/client.conf";
  std::ofstream(cfg) << "DROVANTIS_LOG_LEVEL=warn\n";
  // An explicit "0" for the file switch keeps output on standard output, and the warn level from
  // the file drops the "hello" line.
  r = RunChild({"init", Env({{"LOGX_TEST_CFGFILE", cfg}, {"DROVANTIS_LOG_FILE", "0"}})});
  EXPECT_EQ(r.out, "{\"level\":\"warn\",\"message\":\"second 2\"}\nATEXIT\nDTOR\n");
}

TEST_F(StartupTest, FileSwitchOnlyExactZeroIsOff) {
  int i = 0;
  // Words that look like "off" still turn the file on. Each value gets fresh paths, so one run's
  // file cannot satisfy the next; i is raised between the two names, giving p0 with c1, which is
  // harmless as both stay unique.
  for (const char* sw : {"1", "false", "no", "00"}) {
    // Missing parents of the data directory get 0750 too.
    std::string data = dir_ + "/p" + std::to_string(i++) + "/data";
    std::string cfg = dir_ + "/c" + std::to_string(i) + ".conf";
    // The data directory is read from the map as well as the environment.
    std::ofstream(cfg) << "DROVANTIS_DATA_DIR=" << data << "\n";
    auto r = RunChild({"init", Env({{"DROVANTIS_LOG_FILE", sw}, {"LOGX_TEST_CFGFILE", cfg}})});
    EXPECT_EQ(r.status, 0) << sw;
    EXPECT_EQ(r.out, "ATEXIT\nDTOR\n") << sw;
    EXPECT_THAT(r.err, IsEmpty()) << sw;
    EXPECT_THAT(Read(data + "/drovantis.log"), MatchesRegex(ConsoleLines("INF hello", "WRN second 2"))) << sw;
    EXPECT_EQ(fs::status(data).permissions(), fs::perms(0750)) << sw;
    EXPECT_EQ(fs::status(fs::path(data).parent_path()).permissions(), fs::perms(0750)) << sw;
    EXPECT_EQ(fs::status(data + "/drovantis.log").permissions(), fs::perms(0644)) << sw;
  }
}

TEST_F(StartupTest, FallsBackToVarLogAndSaysSo) {
  // Creating a mount namespace and mounting over /var take privileges, so the test is skipped for
  // ordinary users.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for private mounts over /var";
  std::ofstream(dir_ + "/plain") << "x";
  std::string bad = dir_ + "/plain/data";
  std::string dump = dir_ + "/dump";
  // Two places must fail before /var/log is tried: the configured directory lies below a regular
  // file, and the default one under /var/lib is read-only. The two bracketed parts of the regex
  // are their reasons. The log itself disappears with the child's mounts, hence the dump.
  auto r = RunChild({"init",
                     Env({{"DROVANTIS_LOG_FILE", "1"}, {"DROVANTIS_DATA_DIR", bad}, {"LOGX_TEST_DUMP", dump}}),
                     Out::kFile,
                     VarMounts{false, true}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ATEXIT\nDTOR\n");
  EXPECT_THAT(r.err, MatchesRegex("drovantis-agent: лог-файл " + bad +
                                  "/drovantis.log недоступен \\([^;]+; [^;]+; \\) — пишу в "
                                  "/var/log/drovantis-agent.log\n"));
  EXPECT_THAT(Read(dump), MatchesRegex(ConsoleLines("INF hello", "WRN second 2")));
}

TEST_F(StartupTest, NoFileAnywhereGivesJSONOnStandardError) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for private mounts over /var";
  // The data directory is the default one, so it is tried once, not twice.
  auto r = RunChild({"init", Env({{"DROVANTIS_LOG_FILE", "yes"}, {"DROVANTIS_DATA_DIR", "/var/lib/drovantisd"}}),
                     Out::kFile, VarMounts{false, false}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ATEXIT\nDTOR\n");
  // Each reason is followed by "; ", the last one included, and the comparison is exact. The JSON
  // lines follow the notice on the same stream.
  EXPECT_EQ(r.err,
            "drovantis-agent: ни один лог-файл недоступен (mkdir /var/lib/drovantisd: read-only file system; "
            "open /var/log/drovantis-agent.log: read-only file system; ) — логи в stderr\n" +
                kJSONLines);
}

TEST_F(StartupTest, RotationSettingsFromConfiguration) {
  constexpr uintmax_t kMiB = 1048576;
  // oldFiles is the number expected on disk, not the number allowed. A line takes 23 + 5 + 1000 +
  // 1 = 1029 bytes, so 5800 lines make about 5.7 MiB: five rotations at 1 MiB, two at 2 MiB, one
  // at 5 MiB. That is why "2MB" with keep 3 leaves two old files.
  struct Case {
    std::optional<std::string> mb, keep;
    uintmax_t limit;
    int oldFiles;
  } cases[] = {
      {"1", "0", kMiB, 2},                   // keep 0 means 2
      {"abc", "1", 5 * kMiB, 1},             // not a number: 5 MiB
      {"-1", std::nullopt, 5 * kMiB, 1},     // not positive: 5 MiB
      {"2MB", "3", 2 * kMiB, 2},             // the leading integer counts
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string log = dir_ + "/r" + std::to_string(i++) + ".log";
    auto r = RunChild({"volume", Env({{"LOGX_TEST_LOGFILE", log},
                                      {"DROVANTIS_LOG_ROTATE_MB", c.mb},
                                      {"DROVANTIS_LOG_ROTATE_KEEP", c.keep}})});
    ASSERT_EQ(r.status, 0);
    std::string what = c.mb.value_or("-") + "/" + c.keep.value_or("-");
    for (int k = 1; k <= c.oldFiles; ++k) {
      std::string old = log + "." + std::to_string(k);
      ASSERT_TRUE(fs::exists(old)) << what << " " << k;
      EXPECT_LE(fs::file_size(old), c.limit) << what;
      // A file is rotated when the next 1029-byte line would not fit, so a full one falls short of
      // the limit by less than a line; 1100 leaves a little room.
      EXPECT_GT(fs::file_size(old), c.limit - 1100) << what;
    }
    EXPECT_FALSE(fs::exists(log + "." + std::to_string(c.oldFiles + 1))) << what;
  }
}

TEST(LogFileArg, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--poll", "5s", "--log-file=/tmp/a.log"}, "/tmp/a.log"},
      {{"--log-file", "/tmp/a.log", "--poll", "5s"}, "/tmp/a.log"},
      {{"--poll", "5s", "--log-file", "/tmp/a.log"}, "/tmp/a.log"},
      {{"--poll", "5s", "--log-file"}, ""},
      {{"--log-file="}, ""},
      {{"--log-file=/x", "--log-file", "/y"}, "/x"},
      {{"--log-file", "/y", "--log-file=/x"}, "/y"},
      {{"-log-file=/x", "-log-file", "/y"}, ""},
      {{"--log-filex=/x"}, ""},
      {{"--log-file", "--poll"}, "--poll"},
      {{}, ""},
  };
  // The first occurrence wins, whichever form it has, and the word after "--log-file" is taken as
  // its value even if it looks like a flag. A missing value, a single dash or a longer flag name
  // gives an empty result.
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(LogFileArg(c.args), c.want) << joined;
  }
}

// The test is for a character device, not for a real terminal, so /dev/null passes while a regular
// file, a pipe and an invalid descriptor do not.
TEST(IsTerminal, CharacterDevices) {
  std::string dir = TempDir();
  int file = ::open((dir + "/f").c_str(), O_WRONLY | O_CREAT, 0600);
  int null = ::open("/dev/null", O_WRONLY);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_FALSE(IsTerminal(file));
  EXPECT_TRUE(IsTerminal(null));
  EXPECT_FALSE(IsTerminal(p[0]));
  EXPECT_FALSE(IsTerminal(-1));
  for (int fd : {file, null, p[0], p[1]}) ::close(fd);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace drovantis::logx
