/*
 * Loads whole profile directories through loadSpokeProfile, with a fake back-end factory in place
 * of a real tunnel. A test first has the data directory write a complete profile, then damages
 * files or sets environment variables, and finally calls Load. It checks either the start of the
 * error or the fields of the loaded profile, and for the tuning values the log lines as well.
 * Variables have to be set before Load, since that is when they are read.
 */
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "internal/agent/profile/profile.h"
#include "internal/agent/profile/tuning.h"
#include "tests/agent/profile/support.h"

namespace drovantis::agent {
namespace {

namespace fs = std::filesystem;
using testing::DataDir;
using testing::FakeBackends;
using testing::LogCapture;
using testing::TuningEnv;

// The members are built before SetUp and destroyed in reverse order, so the environment is clean
// and the fake factory installed before a test loads anything, and the factory is gone before the
// directory and the old environment are dealt with.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = testing::CaptureLogs("debug");
  }
  // The back-end kind and exit settings are fixed, so tests differ only in the directory, the
  // environment and the factory.
  base::Result<SpokeProfilePtr> Load(const std::string& name) {
    return loadSpokeProfile(dir_.Path(), name, "userspace", ExitParams{});
  }

  TuningEnv env_;
  DataDir dir_;
  FakeBackends backends_;
  std::shared_ptr<LogCapture> log_;
};

// Every file of a profile directory, present, missing or damaged, against
// what the load makes of it.
TEST_F(LoadTest, DirectoryTable) {
  // Each row starts from a complete profile "c" and changes just what its title says. The address,
  // the node name and a sound identity are required; a damaged hub list or a missing tunnel key
  // does not stop the load.
  struct Case {
    const char* what;
    std::function<void(const DataDir&)> damage;
    std::string wantErr;  // empty: the load succeeds
    // Runs on the loaded profile only; null when success is all that matters.
    std::function<void(const SpokeProfile&)> check;
  } cases[] = {
      {"complete", [](const DataDir&) {}, "",
       [](const SpokeProfile& p) {
         EXPECT_EQ(p.addr, "127.0.0.1:7443");
         EXPECT_EQ(p.nodeName, "n-c");
         EXPECT_EQ(p.iface, "drovantis0");
         EXPECT_TRUE(p.lastAddr.empty());
         EXPECT_TRUE(p.lastProbeOk);
         EXPECT_TRUE(p.clusterProfileEnabled && p.clusterProfileDns && p.clusterProfileLan);
         EXPECT_FALSE(p.id.DER.empty());
         ASSERT_NE(p.dp, nullptr);
         EXPECT_EQ(p.dp->IfaceName(), "drovantis0");
       }},
      {"server.addr missing", [](const DataDir& d) { fs::remove(d.Cluster("c") + "/server.addr"); },
       "профиль c: server.addr: open ", nullptr},
      {"server.addr unreadable",
       [](const DataDir& d) {
         // A directory in the file's place makes the read fail for a reason other than absence,
         // yet the error starts the same way.
         fs::remove(d.Cluster("c") + "/server.addr");
         fs::create_directory(d.Cluster("c") + "/server.addr");
       },
       "профиль c: server.addr: open ", nullptr},
      {"node.name missing", [](const DataDir& d) { fs::remove(d.Cluster("c") + "/node.name"); },
       "профиль c: node.name: open ", nullptr},
      {"iface empty", [](const DataDir& d) { d.Write("c", "iface", ""); }, "",
       [](const SpokeProfile& p) { EXPECT_EQ(p.iface, "drovantis0"); }},
      {"iface kept as is", [](const DataDir& d) { d.Write("c", "iface", "drovantis6"); }, "",
       [](const SpokeProfile& p) { EXPECT_EQ(p.iface, "drovantis6"); }},
      {"identity.cert damaged", [](const DataDir& d) { d.Write("c", "identity.cert", "not a pem"); },
       "профиль c: identity: ", nullptr},
      {"identity.key missing", [](const DataDir& d) { fs::remove(d.Cluster("c") + "/identity.key"); },
       "профиль c: identity: ", nullptr},
      {"no own identity: the node's",
       [](const DataDir& d) {
         // Both halves have to go to reach the fallback. With only one missing, the load fails, as
         // in the row above.
         fs::remove(d.Cluster("c") + "/identity.cert");
         fs::remove(d.Cluster("c") + "/identity.key");
       },
       "",
       [](const SpokeProfile& p) {
         // Reads the pair kept at the top of the data directory. The same certificate bytes show
         // that the profile took the node's identity and did not make its own.
         auto node = LoadOrCreateIdentity(p.dataDir + "/identity");
         ASSERT_TRUE(node);
         EXPECT_EQ(p.id.DER, node->DER);
       }},
      {"hubs.json damaged",
       [](const DataDir& d) {
         // An object where an array is expected. The list is dropped, and the master goes with it
         // although its own file is intact.
         d.Write("c", "hubs.json", "{\"Name\":\"h1\"}");
         d.Write("c", "hubs.master", "h1");
       },
       "",
       [](const SpokeProfile& p) {
         EXPECT_TRUE(p.knownHubs.empty());
         EXPECT_TRUE(p.masterHub.empty());
       }},
      {"hubs and server.last",
       [](const DataDir& d) {
         // Odd key case and an unknown key are accepted, as in decodeKnownHubs, and the spaces
         // around server.last are trimmed.
         d.Write("c", "hubs.json", R"([{"name":"h1","ROLE":"hub","ControlEp":"10.0.0.1:7443","Extra":1}])");
         d.Write("c", "hubs.master", "h1");
         d.Write("c", "server.last", "  10.0.0.1:7443\n");
       },
       "",
       [](const SpokeProfile& p) {
         ASSERT_EQ(p.knownHubs.size(), 1u);
         EXPECT_EQ(p.knownHubs[0].Name, "h1");
         EXPECT_EQ(p.knownHubs[0].Role, "hub");
         EXPECT_EQ(p.masterHub, "h1");
         EXPECT_EQ(p.lastGoodAddr, "10.0.0.1:7443");
         // viewHubs is shared live state, so it is read under liveMu even though nothing else
         // should be using the profile here.
         std::lock_guard lk(p.liveMu);
         EXPECT_EQ(p.viewHubs, p.knownHubs) << "the reach report sees them before the first sync";
       }},
      {"wg.key missing: the load does not care", [](const DataDir& d) { fs::remove(d.Cluster("c") + "/wg.key"); }, "",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared first, because a row can leave extra files or a directory where a file belongs.
    fs::remove_all(dir_.Cluster("c"));
    dir_.Complete("c");
    c.damage(dir_);
    auto p = Load("c");
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(p);
      // Only the start is compared, since the rest depends on the temporary path and the system's
      // error text.
      EXPECT_TRUE(p.error().Message().starts_with(c.wantErr)) << p.error().Message();
      continue;
    }
    ASSERT_TRUE(p) << p.error().Message();
    if (c.check) c.check(**p);
  }
}

TEST_F(LoadTest, BackEndFailureNamesTheInterface) {
  dir_.Complete("c", "drovantis3");
  backends_.FailWith("boom");
  auto p = Load("c");
  ASSERT_FALSE(p);
  // The factory's own text comes last, after the cluster and the interface read from the profile.
  EXPECT_EQ(p.error().Message(), "профиль c: dataplane drovantis3: boom");
}

TEST_F(LoadTest, BadNamesAreRefusedBeforeAnyFile) {
  // 65 characters is one over the limit; the check below accepts 64. A space, a non-ASCII letter,
  // the empty name and the two dot names are refused too.
  for (std::string name : {std::string(".."), std::string("."), std::string("a b"), std::string(65, 'x'),
                           std::string("ü"), std::string("")}) {
    SCOPED_TRACE(name);
    auto p = Load(name);
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().Message().find("недопустимое имя кластера"), std::string::npos) << p.error().Message();
  }
  // The refusal comes before any back-end is made.
  EXPECT_EQ(backends_.Made(), 0u);
  EXPECT_TRUE(ValidClusterName(std::string(64, 'x')));
  // Dots are fine inside a name; just "." and ".." as a whole are refused.
  EXPECT_TRUE(ValidClusterName("prod-1.eu_west"));
}

TEST_F(LoadTest, SymlinkedDirectoryLoadsAndRemovalKeepsItsTarget) {
  const std::string target = dir_.Root() + "/elsewhere";
  fs::create_directories(target);
  dir_.Complete("real");
  // Moves the profile out of the clusters directory, so that the link is the one way to reach it.
  fs::rename(dir_.Cluster("real"), target + "/real");
  fs::create_directory_symlink(target + "/real", dir_.Cluster("linked"));
  auto p = Load("linked");
  ASSERT_TRUE(p) << p.error().Message();
  // The node name comes from the file, so it is still n-real although the profile is loaded as
  // "linked".
  EXPECT_EQ((*p)->nodeName, "n-real");

  ASSERT_TRUE(removeProfileDir(dir_.Path(), "linked"));
  // symlink_status looks at the link itself. A plain exists follows it and would also report a
  // dangling link as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.Cluster("linked"))));
  EXPECT_TRUE(fs::exists(target + "/real/server.addr"));

  // A symbolic link inside a profile directory goes, its target stays.
  dir_.Complete("c");
  // The link stands in for hubs.json, so a removal that followed links would delete the other
  // profile's address file.
  fs::create_symlink(target + "/real/server.addr", dir_.Cluster("c") + "/hubs.json");
  ASSERT_TRUE(removeProfileDir(dir_.Path(), "c"));
  EXPECT_FALSE(fs::exists(dir_.Cluster("c")));
  EXPECT_TRUE(fs::exists(target + "/real/server.addr"));
  // As a path, ".." would mean the parent of the clusters directory, so it has to be refused by
  // name.
  EXPECT_FALSE(removeProfileDir(dir_.Path(), ".."));
}

// Mixes valid, zero, negative and malformed settings. "0" is kept for the fallback, and "-1"
// becomes 0 for the pulse. The probe count given as "0" and the retry time given as "-4" end up at
// 2 and 60, while the malformed window gets 15. The loss count is not set and reads 3.
TEST_F(LoadTest, TuningFromTheEnvironment) {
  dir_.Complete("c");
  setenv("DROVANTIS_P2P_FALLBACK_S", "0", 1);
  setenv("DROVANTIS_P2P_RX_WINDOW_S", "abc", 1);
  setenv("DROVANTIS_P2P_PROBE_K", "0", 1);
  setenv("DROVANTIS_P2P_RETRY_S", "-4", 1);
  setenv("DROVANTIS_P2P_PULSE_S", "-1", 1);
  setenv("DROVANTIS_BFD_ENABLED", "2", 1);
  setenv("DROVANTIS_BFD_INTERVAL_MS", "250", 1);
  auto p = Load("c");
  ASSERT_TRUE(p) << p.error().Message();
  const SpokeProfile& s = **p;
  EXPECT_EQ(s.p2pFallbackS, 0);
  EXPECT_EQ(s.p2pRxWindowS, 15);
  EXPECT_EQ(s.p2pProbeK, 2);
  EXPECT_EQ(s.p2pRetryS, 60);
  EXPECT_EQ(s.p2pPulseS, 0);
  // The switch was set to "2", so a value other than 1 can also turn it on.
  EXPECT_TRUE(s.bfdEnabled);
  EXPECT_EQ(s.bfdIntervalMS, 250);
  EXPECT_EQ(s.bfdLoss, 3);
  // Exactly one line per bad value: a single load must not repeat its warnings.
  EXPECT_EQ(log_->Count("env: DROVANTIS_P2P_RX_WINDOW_S=\"abc\" некорректен, считаем дефолтом 15"), 1u);
  EXPECT_EQ(log_->Count("env: DROVANTIS_P2P_PROBE_K=\"0\" некорректен, считаем выключенным"), 1u);
  EXPECT_EQ(log_->Count("env: DROVANTIS_P2P_RETRY_S=\"-4\" некорректен, считаем выключенным"), 1u);
  EXPECT_EQ(log_->Count("bfd=true/250ms/loss3"), 1u);

  supParams got = params(s);
  // After a load the current parameters are the ones derived from the profile's own fields.
  EXPECT_EQ(got, paramsFromLoad(s));
  EXPECT_EQ(got.p2pFallbackS, 0);
  EXPECT_TRUE(got.bfdEnabled);
  // Before any record is published, params builds one from the load.
  {
    // curParams is changed under the exclusive lock. The inner block releases it before params is
    // called again.
    std::unique_lock<std::shared_mutex> lk(s.paramMu);
    const_cast<SpokeProfile&>(s).curParams.reset();
  }
  EXPECT_EQ(params(s), got);
}

// A usable port replaces the computed one. Anything else is logged and stored as 0, which means
// the computed port: 70000 is above the highest port, 65535, and "x1" is not a number.
TEST_F(LoadTest, PortOverride) {
  dir_.Complete("c");
  struct Case {
    const char* env;
    int64_t want;
    const char* line;
  } cases[] = {
      {"0", 0, "agent[c]: DROVANTIS_P2P_PORT=\"0\" некорректен, формульный порт"},
      {"70000", 0, "agent[c]: DROVANTIS_P2P_PORT=\"70000\" некорректен, формульный порт"},
      {"x1", 0, "agent[c]: DROVANTIS_P2P_PORT=\"x1\" некорректен, формульный порт"},
      {"51820", 51820, "agent[c]: DROVANTIS_P2P_PORT=51820 (оверрайд, формульный порт игнорируется)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    setenv("DROVANTIS_P2P_PORT", c.env, 1);
    auto p = Load("c");
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)->p2pPort, c.want);
    // At least one and not exactly one, because the capture is shared by the rows and the first
    // three all log port=0.
    EXPECT_GE(log_->Count(c.line), 1u);
    EXPECT_GE(log_->Count(fmt::format("agent[c]: p2p port={} iface=drovantis0 (0 = формульный SpokeListenPort)",
                                      c.want)),
              1u);
  }
}

}  // namespace
}  // namespace drovantis::agent
