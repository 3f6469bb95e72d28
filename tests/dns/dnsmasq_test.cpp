// The dnsmasq drop-in variant: the file is the state, written only when it
// changes, and nothing unchecked from the hub reaches it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/base/command.h"
#include "internal/base/files.h"
#include "internal/dns/dns.h"

namespace drovantis::dns {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class TempDir {
 public:
  // mkdtemp writes the chosen name into its argument, hence the local array instead of a literal.
  TempDir() {
    char tmpl[] = "/tmp/dns-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Restarts counts the dnsmasq restarts and answers them with a chosen result.
class Restarts {
 public:
  Restarts() {
    // The hook holds a pointer to this object, so it must stay in place until the destructor
    // resets the hook. Failed restarts are counted too.
    SetDnsmasqRestart([this](base::Runner&) -> base::Status {
      ++count;
      if (fail) return base::Fail(base::Error("restart failed"));
      return base::Ok();
    });
  }
  ~Restarts() { SetDnsmasqRestart(nullptr); }
  int count = 0;
  bool fail = false;
};

// Directory order is unspecified, so the names are sorted. Tests compare the whole list, which
// would also reveal a leftover temporary file.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Gives 0 when the file cannot be examined. An unchanged inode shows that the file was not
// replaced by another.
ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(DnsmasqSplitDNS, WritesOnlyChangesAndRestartsForThem) {
  TempDir tmp;
  Restarts restarts;
  const std::string dir = tmp / "conf.d";  // made on first use
  const std::string file = dir + "/drovantis-corp.internal.conf";
  auto s = NewDnsmasq(dir);

  // Under this mask a plain create with 0644 would end as 0600 and a directory with 0755 as 0700.
  // The checks below therefore show that the modes do not depend on the caller's umask.
  mode_t old = ::umask(077);
  ASSERT_TRUE(s->Apply("drovantis0", "corp.internal", "10.0.0.53"));
  ::umask(old);
  EXPECT_EQ(*base::ReadFile(file), "server=/corp.internal/10.0.0.53\n");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms(0755));
  EXPECT_EQ(restarts.count, 1);

  ino_t first = Inode(file);
  // The interface differs but zone and server do not. The file depends on those two alone, so it
  // is neither rewritten nor followed by a restart.
  ASSERT_TRUE(s->Apply("drovantis1", "corp.internal", "10.0.0.53"));
  EXPECT_EQ(Inode(file), first);
  EXPECT_EQ(restarts.count, 1);

  // A new server replaces the file through a new one, not in place.
  ASSERT_TRUE(s->Apply("drovantis0", "corp.internal", "10.0.0.54:5353"));
  // dnsmasq separates the port with '#', so the colon of the input is translated.
  EXPECT_EQ(*base::ReadFile(file), "server=/corp.internal/10.0.0.54#5353\n");
  EXPECT_NE(Inode(file), first);
  EXPECT_EQ(restarts.count, 2);
  ASSERT_TRUE(s->Apply("drovantis0", "corp.internal", "[fd00::53]:53"));
  // The brackets only set the IPv6 address apart from its port, and they are dropped:
  // [fd00::53]:53 becomes fd00::53#53.
  EXPECT_EQ(*base::ReadFile(file), "server=/corp.internal/fd00::53#53\n");

  // A second zone gets a file of its own; the first one stays.
  ASSERT_TRUE(s->Apply("drovantis0", "lab.example", "fd00::53"));
  EXPECT_THAT(Names(dir), ElementsAre("drovantis-corp.internal.conf", "drovantis-lab.example.conf"));
  // One restart for each change so far: the first file, the new address and port, the IPv6 server
  // and the second zone.
  EXPECT_EQ(restarts.count, 4);

  ASSERT_TRUE(s->Remove("drovantis0", "lab.example"));
  EXPECT_EQ(restarts.count, 5);
  // Removing a zone that has no file succeeds and restarts nothing.
  ASSERT_TRUE(s->Remove("drovantis0", "lab.example"));
  EXPECT_EQ(restarts.count, 5);
  EXPECT_THAT(Names(dir), ElementsAre("drovantis-corp.internal.conf"));

  // Nothing to do without zone or server.
  ASSERT_TRUE(s->Apply("drovantis0", "", "10.0.0.53"));
  ASSERT_TRUE(s->Apply("drovantis0", "x.internal", ""));
  EXPECT_EQ(restarts.count, 5);
}

TEST(DnsmasqSplitDNS, RestartFailureIsReturnedAndTheFileStays) {
  TempDir tmp;
  Restarts restarts;
  restarts.fail = true;
  auto s = NewDnsmasq(tmp.path());
  auto st = s->Apply("drovantis0", "corp.internal", "10.0.0.53");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "restart failed");
  EXPECT_TRUE(base::FileExists(tmp / "drovantis-corp.internal.conf"));
  // The next pass finds the file as wanted and succeeds.
  EXPECT_TRUE(s->Apply("drovantis0", "corp.internal", "10.0.0.53"));
  // The hook is still set to fail, so the second Apply could succeed only by not calling it. The
  // count of 1 confirms that.
  EXPECT_EQ(restarts.count, 1);
  EXPECT_THAT(Names(tmp.path()), ElementsAre("drovantis-corp.internal.conf"));
}

TEST(DnsmasqSplitDNS, RefusesZonesAndServersThatAreNotNames) {
  TempDir tmp;
  Restarts restarts;
  // This file lies beside the drop-in directory, where a zone that escaped upwards could reach it.
  ASSERT_TRUE(base::WriteFile(tmp / "victim.conf", "keep\n", 0644));
  auto s = NewDnsmasq(tmp / "conf.d");
  // These cover path separators, a line break that would add a second directive, hyphens at a
  // label's edge, empty labels, a space, and a label of 64 characters where DNS allows 63.
  const std::vector<std::string> zones = {
      "../victim",      "a/b",   "corp\nserver=/x/1.2.3.4", "-corp", "corp-.internal",
      "corp..internal", ".corp", "corp.internal.",          "co rp", std::string(64, 'a') + ".x"};
  for (const auto& z : zones) {
    auto st = s->Apply("drovantis0", z, "10.0.0.53");
    ASSERT_FALSE(st) << z;
    EXPECT_THAT(st.error().Message(), ::testing::StartsWith("split-dns: недопустимая зона")) << z;
    // Remove accepts the same zones without an error, and the checks after the loops show that it
    // touched nothing either.
    EXPECT_TRUE(s->Remove("drovantis0", z)) << z;
  }
  // Among these are a prefix length, a host name, an octet of 256, and ports 0 and 65536 just
  // outside the range. Brackets are refused around IPv4 or without a port, and so is dnsmasq's own
  // '#' form.
  const std::vector<std::string> servers = {
      "-10.0.0.53",      "10.0.0.53\n", "10.0.0.53/24", "dns.example",    "10.0.0.256", "10.0.0.53:0",
      "10.0.0.53:65536", "10.0.0.53:",  "fd00::53:53x", "[10.0.0.53]:53", "[fd00::53]", "10.0.0.53#53"};
  for (const auto& v : servers) {
    auto st = s->Apply("drovantis0", "corp.internal", v);
    ASSERT_FALSE(st) << v;
    EXPECT_THAT(st.error().Message(), ::testing::StartsWith("split-dns: недопустимый адрес DNS-сервера")) << v;
  }
  // The directory is made on first use, so its absence shows that values are refused before
  // anything is written.
  EXPECT_FALSE(base::FileExists(tmp / "conf.d"));
  EXPECT_EQ(*base::ReadFile(tmp / "victim.conf"), "keep\n");
  EXPECT_EQ(restarts.count, 0);

  // A single label, underscores, inner hyphens, digits and capitals are all accepted.
  for (const std::string ok : {"corp.internal", "a", "_srv.x-1.example", "CORP.Example"})
    EXPECT_TRUE(ValidZone(ok)) << ok;
}

TEST(DnsmasqSplitDNS, DefaultRestartFallsBackToTheInitScript) {
  // The two numbers are the exit statuses given to the commands; calls lists what must run, in
  // order. The second command runs only if the first one fails, and its status then decides the
  // result.
  struct Case {
    int systemctl;
    int initd;
    std::vector<std::string> calls;
    bool ok;
  };
  const std::vector<Case> cases = {
      {0, 0, {"systemctl restart dnsmasq"}, true},
      {1, 0, {"systemctl restart dnsmasq", "dnsmasq restart"}, true},
      {1, 3, {"systemctl restart dnsmasq", "dnsmasq restart"}, false},
  };
  for (const auto& c : cases) {
    base::FakeRunner runner;
    runner.On("systemctl", {c.systemctl, "", ""});
    runner.On("dnsmasq restart", {c.initd, "", ""});
    auto st = DefaultDnsmasqRestart(runner);
    EXPECT_EQ(runner.Calls(), c.calls);
    ASSERT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().Message(), "split-dns: рестарт dnsmasq не удался (systemctl и /etc/init.d)");
    }
  }
  // A tool that cannot be started counts as failed.
  base::FakeRunner runner;
  // Here the command fails to start at all, unlike the non-zero exit statuses above, and the
  // fallback must still run.
  runner.OnFail("systemctl", base::Error("exec: not found"));
  EXPECT_TRUE(DefaultDnsmasqRestart(runner));
  EXPECT_THAT(runner.Calls(), ElementsAre("systemctl restart dnsmasq", "dnsmasq restart"));
}

TEST(DnsmasqConfDir, FirstConfDirLineDecides) {
  struct Case {
    std::string conf;
    std::string want;
  };
  // The rules shown: text after a comma is dropped, quotes and trailing comments are stripped, and
  // a leading "--" is allowed. Empty values are passed over, yet ",.bak" does decide, with an
  // empty directory. A line of 70 KiB ends the search, so the setting after it is not found.
  const std::vector<Case> cases = {
      {"conf-dir=/etc/dnsmasq.d/,*.conf\n", "/etc/dnsmasq.d/"},
      {"conf-dir=\"/srv/dns\" # ours\n", "/srv/dns"},
      {"#conf-dir=/x\nconf-dir=/y\n", "/y"},
      {"  --conf-dir=/opt/d,.bak\n", "/opt/d"},
      {"conf-dir=\nconf-dir=#x\nconf-dir=\"\"\nconf-dir=/z\n", "/z"},
      {"conf-dir=,.bak\nconf-dir=/late\n", ""},
      {"port=53\nserver=1.1.1.1\n", ""},
      {"conf-dir=/first\nconf-dir=/second\n", "/first"},
      {std::string(70 * 1024, '#') + "\nconf-dir=/after-long-line\n", ""},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFile(tmp / "dnsmasq.conf", c.conf, 0644));
    EXPECT_EQ(DetectDnsmasqConfDir(tmp / "dnsmasq.conf"), c.want) << c.conf.substr(0, 80);
  }
  EXPECT_EQ(DetectDnsmasqConfDir(tmp / "absent.conf"), "");
}

// Each step adds a stronger source while the weaker ones stay set: the main configuration file,
// then the environment variable, then the argument. Every source names its own directory, so the
// place of the drop-in tells which one won.
TEST(DnsmasqConfDir, DirectoryPrecedence) {
  TempDir tmp;
  Restarts restarts;
  const std::string mainConf = tmp / "dnsmasq.conf";
  ASSERT_TRUE(base::WriteFile(mainConf, "conf-dir=" + (tmp / "from-conf") + ",*.conf\n", 0644));
  std::string prevPath = DnsmasqConfPath();
  SetDnsmasqConfPath(mainConf);
  // The text is copied because later setenv calls may invalidate the pointer. The pointer itself
  // is then used only to tell an unset variable from an empty one.
  const char* prevEnv = std::getenv("DROVANTIS_DNSMASQ_CONF_DIR");
  std::string savedEnv = prevEnv ? prevEnv : "";

  auto written = [&](const std::string& dir) { return base::FileExists(dir + "/drovantis-z.test.conf"); };

  ::unsetenv("DROVANTIS_DNSMASQ_CONF_DIR");
  ASSERT_TRUE(NewDnsmasq("")->Apply("d0", "z.test", "10.0.0.1"));
  EXPECT_TRUE(written(tmp / "from-conf"));

  ::setenv("DROVANTIS_DNSMASQ_CONF_DIR", (tmp / "from-env").c_str(), 1);
  ASSERT_TRUE(NewDnsmasq("")->Apply("d0", "z.test", "10.0.0.1"));
  EXPECT_TRUE(written(tmp / "from-env"));

  ASSERT_TRUE(NewDnsmasq(tmp / "from-arg")->Apply("d0", "z.test", "10.0.0.1"));
  EXPECT_TRUE(written(tmp / "from-arg"));

  // The environment and the configuration path belong to the whole process, so both are put back
  // for the tests that follow.
  if (prevEnv) {
    ::setenv("DROVANTIS_DNSMASQ_CONF_DIR", savedEnv.c_str(), 1);
  } else {
    ::unsetenv("DROVANTIS_DNSMASQ_CONF_DIR");
  }
  SetDnsmasqConfPath(prevPath);
}

}  // namespace
}  // namespace drovantis::dns
