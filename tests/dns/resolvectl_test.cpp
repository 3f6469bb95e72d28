// The resolvectl variant, run against a recording stand-in put first on
// the search path (no systemd-resolved runs in the test environment).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/gofmt.h"
#include "internal/dns/dns.h"

namespace drovantis::dns {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// StandIn makes a directory with a resolvectl script that appends its
// arguments, one call per line, to a log and exits with a chosen status,
// and puts that directory alone on PATH for the test's lifetime.
class StandIn {
 public:
  explicit StandIn(int exitStatus, bool present = true) {
    char tmpl[] = "/tmp/resolvectl-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    log_ = dir_ + "/calls.log";
    if (present) {
      std::string script = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log_ + "'\n" +
                           (exitStatus ? "echo 'Failed to set DNS configuration' >&2\n" : "") + "exit " +
                           std::to_string(exitStatus) + "\n";
      EXPECT_TRUE(base::WriteFile(dir_ + "/resolvectl", script, 0755));
    }
    const char* path = std::getenv("PATH");
    savedPath_ = path ? path : "";
    ::setenv("PATH", dir_.c_str(), 1);
  }
  ~StandIn() {
    ::setenv("PATH", savedPath_.c_str(), 1);
    fs::remove_all(dir_);
  }
  std::vector<std::string> Calls() const {
    auto text = base::ReadFile(log_);
    if (!text) return {};
    auto lines = base::Split(*text, "\n");
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }

 private:
  std::string dir_, log_, savedPath_;
};

TEST(ResolvectlSplitDNS, SetsAndRevertsTheInterface) {
  StandIn resolvectl(0);
  auto s = NewSplitDNS();
  ASSERT_TRUE(s->Apply("drovantis0", "corp.internal", "10.0.0.53"));
  ASSERT_TRUE(s->Apply("drovantis0", "corp.internal", "10.0.0.53"));
  // An empty part leaves the interface alone; an empty zone would route
  // every query of the host to the cluster.
  ASSERT_TRUE(s->Apply("drovantis0", "corp.internal", ""));
  ASSERT_TRUE(s->Apply("", "corp.internal", "10.0.0.53"));
  ASSERT_TRUE(s->Apply("drovantis0", "", "10.0.0.53"));
  ASSERT_TRUE(s->Remove("drovantis0", "whatever.zone"));
  EXPECT_THAT(resolvectl.Calls(),
              ElementsAre("dns drovantis0 10.0.0.53", "domain drovantis0 ~corp.internal", "dns drovantis0 10.0.0.53",
                          "domain drovantis0 ~corp.internal", "revert drovantis0"));
}

TEST(ResolvectlSplitDNS, ReportsToolFailures) {
  StandIn resolvectl(1);
  auto s = NewResolvectl();
  auto st = s->Apply("drovantis0", "corp.internal", "10.0.0.53");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("split-dns: resolvectl dns: "));
  EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("Failed to set DNS configuration"));
  EXPECT_FALSE(s->Remove("drovantis0", "corp.internal"));
  EXPECT_THAT(resolvectl.Calls(), ElementsAre("dns drovantis0 10.0.0.53", "revert drovantis0"));
}

TEST(ResolvectlSplitDNS, RefusesUncheckedValuesBeforeRunningAnything) {
  StandIn resolvectl(0);
  auto s = NewResolvectl();
  EXPECT_FALSE(s->Apply("-drovantis0", "corp.internal", "10.0.0.53"));
  EXPECT_FALSE(s->Apply("drovantis0", "-corp.internal", "10.0.0.53"));
  EXPECT_FALSE(s->Apply("drovantis0", "corp.internal", "--interface=eth0"));
  EXPECT_FALSE(s->Apply("drovantis0", "corp.internal", "10.0.0.53 1.1.1.1"));
  EXPECT_TRUE(s->Remove("--help", ""));
  EXPECT_THAT(resolvectl.Calls(), IsEmpty());
  // Accepted server forms reach resolvectl as given.
  ASSERT_TRUE(s->Apply("drovantis0", "corp.internal", "[fd00::53]:5353"));
  EXPECT_THAT(resolvectl.Calls(), ::testing::Contains("dns drovantis0 [fd00::53]:5353"));
}

TEST(ResolvectlSplitDNS, MissingToolFailsApplyOnly) {
  StandIn nothing(0, /*present=*/false);
  // Without resolvectl the dnsmasq variant is chosen.
  char tmpl[] = "/tmp/dns-choice-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ::setenv("DROVANTIS_DNSMASQ_CONF_DIR", dir.c_str(), 1);
  int restarts = 0;
  SetDnsmasqRestart([&](base::Runner&) -> base::Status {
    ++restarts;
    return base::Ok();
  });
  EXPECT_TRUE(NewSplitDNS()->Apply("drovantis0", "corp.internal", "10.0.0.53"));
  EXPECT_TRUE(base::FileExists(dir + "/drovantis-corp.internal.conf"));
  EXPECT_EQ(restarts, 1);
  SetDnsmasqRestart(nullptr);
  ::unsetenv("DROVANTIS_DNSMASQ_CONF_DIR");
  fs::remove_all(dir);

  // A resolvectl variant whose tool went away fails on Apply and does
  // nothing on Remove.
  auto s = NewResolvectl();
  for (int i = 0; i < 2; ++i) {
    auto st = s->Apply("drovantis0", "corp.internal", "10.0.0.53");
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), ::testing::StartsWith("split-dns: resolvectl не найден: "));
  }
  EXPECT_TRUE(s->Remove("drovantis0", "corp.internal"));
}

}  // namespace
}  // namespace drovantis::dns
