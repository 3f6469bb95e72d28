// The host glue of the sync pass: staged obfuscation, firewall openings,
// split DNS and exit NAT, against recording stand-ins.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/agent/profile/profile.h"
#include "internal/agent/profile/profile_settings.h"
#include "internal/agent/sync/apply.h"
#include "internal/base/files.h"
#include "tests/agent/sync/fakes.h"
#include "tests/agent/sync/sync_fixture.h"

namespace drovantis::agent {
namespace {

using testing::HostNetScope;
using testing::TempDir;
using Lines = std::vector<std::string>;

// Checks the host glue by the traces it leaves: files in a temporary directory, journal lines from
// HostNetScope and fields of a SpokeProfile. The firewall and DNS helpers store their result in
// the profile, and NAT state sits in a shared manager, so most tests call a helper twice to see
// what a repeated pass does. The staging and settings tests work on files alone and need no host
// fakes. InodeOf reveals whether a file was replaced, and gives 0 when it cannot be read.
ino_t InodeOf(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(StagedObfs, StagedOnceCommittedAndNeverDroppedByAnEmptyText) {
  TempDir d;
  const std::string next = R"({"Jc":5,"H1":77})";
  EXPECT_TRUE(stageObfs(d.Path(), next));
  EXPECT_EQ(*base::ReadFile(d.File("obfs.next")), next);
  struct stat st{};
  ASSERT_EQ(stat(d.File("obfs.next").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Replacing the file by a rename would give it a new inode even if the text were equal.
  ino_t first = InodeOf(d.File("obfs.next"));
  EXPECT_TRUE(stageObfs(d.Path(), next));
  EXPECT_EQ(InodeOf(d.File("obfs.next")), first) << "the same text is not written again";

  EXPECT_FALSE(stagedObfsMatch(d.Path(), "")) << "an empty current text never matches";
  EXPECT_FALSE(stagedObfsMatch(d.Path(), R"({"Jc":4})"));
  EXPECT_TRUE(stagedObfsMatch(d.Path(), next));
  // Applying consumes the staged file, so the text that matched a moment ago no longer does.
  applyStagedObfs(d.Path());
  EXPECT_FALSE(base::FileExists(d.File("obfs.next")));
  EXPECT_FALSE(stagedObfsMatch(d.Path(), next)) << "no file, no match";

  EXPECT_FALSE(stageObfs(d.Path() + "/missing-dir", next)) << "a failed write is not staged";
}

TEST(Firewall, KeysOpenAndReleaseTheirRules) {
  HostNetScope host;
  // The returned key holds all that a release needs: port, protocol and, after "@", the interface.
  // An empty key means that nothing was opened.
  EXPECT_EQ(FwAllow(20005, "udp"), "20005/udp");
  EXPECT_EQ(FwAllowOnIface("drovantis0", kSpeedtestPort, "udp"), "51999/udp@drovantis0");
  EXPECT_EQ(FwAllow(0, "udp"), "");
  EXPECT_EQ(FwAllowOnIface("", kSpeedtestPort, "udp"), "");
  EXPECT_EQ(FwAllowOnIface("-i", kSpeedtestPort, "udp"), "") << "a name a tool would read as an option";
  FwRelease("20005/udp");
  FwRelease("51999/udp@drovantis0");
  // Releasing an empty key does nothing, so a caller need not check first. The journal below has
  // four lines, none from this call or the three refused openings.
  FwRelease("");
  EXPECT_EQ(host.fw->Lines(),
            (Lines{"allow 20005/udp", "allow 51999/udp@drovantis0", "remove 20005/udp", "remove 51999/udp@drovantis0"}));
}

TEST(Firewall, EnsureOpensOnceAndAFailureTriesAgain) {
  // The profile outlives the failing scope on purpose: its keys, left empty by the failure, are
  // what makes the next pass try again.
  SpokeProfile p;
  p.iface = "drovantis2";
  p.wgAddr = "10.77.0.5/24";
  {
    HostNetScope failing(nullptr, true);
    fwEnsure(p);
    EXPECT_TRUE(p.fwKey.empty());
    EXPECT_TRUE(p.fwStKey.empty());
  }
  HostNetScope host;
  fwEnsure(p);
  EXPECT_EQ(p.fwKey, "20517/udp") << "20000 + 256*2 + 5";
  EXPECT_EQ(p.fwStKey, "51999/udp@drovantis2");
  // The formula would now give 20518, but the key already held for 20517 stays.
  p.wgAddr = "10.77.0.6/24";
  fwEnsure(p);
  EXPECT_EQ(p.fwKey, "20517/udp") << "a held key is not renewed";
  // Two lines are the two openings of the first pass; the second pass added none.
  EXPECT_EQ(host.fw->Lines().size(), 2u);
  fwRelease(p);
  EXPECT_TRUE(p.fwKey.empty());
  EXPECT_TRUE(p.fwStKey.empty());
  EXPECT_EQ(host.fw->Lines().back(), "remove 51999/udp@drovantis2");

  SpokeProfile over;
  over.iface = "drovantis0";
  // wgAddr is left empty, so the port can come only from this field.
  over.p2pPort = 51820;
  fwEnsure(over);
  EXPECT_EQ(over.fwKey, "51820/udp") << "the override port wins over the formula";
}

TEST(SplitDNS, AppliedEveryPassStoredAndRefusedWhenMalformed) {
  HostNetScope host;
  SpokeProfile p;
  p.cluster = "c1";
  p.iface = "drovantis0";
  syncSplitDNS(p, "corp.internal", "10.77.0.1");
  syncSplitDNS(p, "corp.internal", "10.77.0.1");
  EXPECT_EQ(host.dns->Lines(), (Lines{"apply drovantis0 corp.internal 10.77.0.1", "apply drovantis0 corp.internal 10.77.0.1"}));
  EXPECT_EQ(p.dnsZone, "corp.internal");
  EXPECT_EQ(p.dnsServer, "10.77.0.1");

  host.dns->Clear();
  syncSplitDNS(p, "", "10.77.0.1");
  syncSplitDNS(p, "corp.internal", "");
  EXPECT_TRUE(host.dns->Lines().empty()) << "a withdrawn zone is not removed here";
  EXPECT_EQ(p.dnsZone, "corp.internal");

  // Each pair spoils one half and keeps the other valid, so a refusal can be traced to that half:
  // a separator, a leading dash, trailing text or something that is no address.
  const std::pair<std::string, std::string> bad[] = {
      {"corp.internal; rm", "10.77.0.1"}, {"-corp", "10.77.0.1"}, {"corp.internal", "10.77.0.1 extra"},
      {"corp.internal", "../../etc"},
  };
  for (const auto& [zone, server] : bad) {
    syncSplitDNS(p, zone, server);
    EXPECT_TRUE(host.dns->Lines().empty()) << zone << " / " << server;
    EXPECT_EQ(p.dnsZone, "corp.internal") << "a refused value changes nothing";
    EXPECT_EQ(p.dnsServer, "10.77.0.1");
  }

  host.dnsBackend->fail = true;
  syncSplitDNS(p, "other.internal", "10.77.0.2");
  EXPECT_EQ(p.dnsZone, "other.internal") << "stored after a failed apply, so it is not logged again";

  // The same pair was accepted earlier, so only this flag can explain the silence. The back-end is
  // still set to fail, but it records a call before failing.
  p.appliedDisabled = true;
  host.dns->Clear();
  syncSplitDNS(p, "corp.internal", "10.77.0.1");
  EXPECT_TRUE(host.dns->Lines().empty()) << "a disabled profile sends no zone";
}

TEST(ExitNAT, FollowsTheExitNodeFlag) {
  HostNetScope host;
  SpokeProfile p;
  p.cluster = "c1";
  p.iface = "drovantis0";
  // The second call adds no line because the manager already has the interface enabled. Switching
  // off the only interface gives "disable drovantis0" and then the general "disable".
  syncExitNAT(p, true);
  syncExitNAT(p, true);
  EXPECT_TRUE(natMgr().Enabled("drovantis0"));
  syncExitNAT(p, false);
  EXPECT_FALSE(natMgr().Enabled("drovantis0"));
  EXPECT_EQ(host.nat->Lines(), (Lines{"enable drovantis0", "disable drovantis0", "disable"}));
  // An empty name and one with a space are refused before the back-end is reached, so the count
  // stays at three.
  EXPECT_FALSE(exitNAT("", true));
  EXPECT_FALSE(exitNAT("bad name", true));
  EXPECT_EQ(host.nat->Lines().size(), 3u);
}

TEST(ProfileSettings, ReadLenientlyWrittenInOrder) {
  TempDir d;
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    bool enabled, dns, lan;
  };
  // A switch goes off only for a JSON false under its exact lower-case key. A missing file, a
  // wrong type or text that does not parse leaves it on.
  const Case cases[] = {
      {"no file", nullptr, true, true, true},
      {"one switch off", R"({"enabled": false})", false, true, true},
      {"a text is not a boolean", R"({"enabled": "no"})", true, true, true},
      {"all three", R"({"enabled":false,"dns":false,"lan":false,"other":false})", false, false, false},
      {"keys are exact", R"({"Enabled":false,"DNS":false})", true, true, true},
      {"not an object", R"([false])", true, true, true},
      {"not JSON", "enabled=false", true, true, true},
  };
  for (const auto& c : cases) {
    // Clears the previous row's file, so that the "no file" meaning holds wherever that row
    // stands. Removing a missing file is not an error here.
    std::filesystem::remove(d.File("profile.json"));
    if (c.file) {
      ASSERT_TRUE(base::WriteFile(d.File("profile.json"), c.file, 0600));
    }
    auto s = loadProfileSettings(d.Path());
    EXPECT_EQ(s.Enabled, c.enabled) << c.name;
    EXPECT_EQ(s.Dns, c.dns) << c.name;
    EXPECT_EQ(s.Lan, c.lan) << c.name;
  }
  // The three values are enabled, dns and lan, in the order in which the file must list them.
  ASSERT_TRUE(saveProfileSettings(d.Path(), api::ProfileSettings{false, true, false}));
  EXPECT_EQ(*base::ReadFile(d.File("profile.json")), R"({"enabled":false,"dns":true,"lan":false})");
  struct stat st{};
  ASSERT_EQ(stat(d.File("profile.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(base::FileExists(d.File("profile.json.tmp")));
  // A missing directory is reported as a failure, not created.
  EXPECT_FALSE(saveProfileSettings(d.Path() + "/missing", {}));
}

}  // namespace
}  // namespace drovantis::agent
