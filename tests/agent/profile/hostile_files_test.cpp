// Damaged state files: every file the agent reads from its data directory
// replaced by a FIFO, a link to another file, a directory, an empty,
// truncated, garbage or oversized file.  Whatever the damage, the readers
// return at once, the error or warning names the file, the linked file's
// content reaches neither the log nor what goes to the hub, and nothing
// outside the profile is written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "internal/agent/direct/epochs.h"
#include "internal/agent/profile/profile.h"
#include "internal/agent/profile/profile_settings.h"
#include "internal/agent/sync/apply.h"
#include "internal/api/hub/tls.h"
#include "tests/agent/profile/support.h"
#include "tests/support/tmpfs/tmpfs.h"

namespace drovantis::agent {
namespace {

namespace fs = std::filesystem;
using testing::DataDir;
using testing::FakeBackends;
using testing::LogCapture;
using testing::TuningEnv;

constexpr const char* kSecret = "root:x:0:0:SECRET-MARK-7f3a:/root:/bin/bash\n";

// What a damaged file must lead to.
enum class Want {
  kRefused,  // the profile does not load; the load error names the file
  kSaid,     // the profile loads; a warning or a reader's error names it
  kQuiet,    // the profile loads; the content is harmless
};

struct FileCase {
  std::string name;
  bool nodeLevel;     // in the data directory rather than the profile's
  std::string valid;  // a good content (empty: the one enrolment wrote)
  bool required;      // FIFO, link, directory and over-size refuse the load
  Want empty, truncated, garbage;
};

const std::vector<FileCase>& Files() {
  static const std::vector<FileCase> files = {
      {"server.addr", false, "", true, Want::kRefused, Want::kQuiet, Want::kRefused},
      {"node.name", false, "", true, Want::kRefused, Want::kQuiet, Want::kRefused},
      {"iface", false, "", true, Want::kQuiet, Want::kQuiet, Want::kRefused},
      {"identity.cert", false, "", true, Want::kRefused, Want::kRefused, Want::kRefused},
      {"identity.key", false, "", true, Want::kRefused, Want::kRefused, Want::kRefused},
      {"wg.key", false, "", false, Want::kSaid, Want::kSaid, Want::kSaid},
      {"server.pin", false, std::string(64, 'a'), false, Want::kQuiet, Want::kQuiet, Want::kQuiet},
      {"server.last", false, "127.0.0.1:7443", false, Want::kQuiet, Want::kQuiet, Want::kSaid},
      {"hubs.json", false, R"([{"Name":"h1","Role":"hub","ControlEp":"127.0.0.1:7443"}])", false, Want::kSaid,
       Want::kSaid, Want::kSaid},
      {"hubs.master", false, "h1", false, Want::kQuiet, Want::kQuiet, Want::kSaid},
      {"net.epoch", false, "12", false, Want::kSaid, Want::kQuiet, Want::kSaid},
      {"obfs.next", false, R"({"jc":3})", false, Want::kQuiet, Want::kQuiet, Want::kQuiet},
      {"profile.json", false, R"({"enabled":false,"dns":true,"lan":true})", false, Want::kQuiet, Want::kQuiet,
       Want::kQuiet},
      {"node.name", true, "node-1", false, Want::kQuiet, Want::kQuiet, Want::kSaid},
      {"identity.cert", true, "", true, Want::kRefused, Want::kRefused, Want::kRefused},
      {"identity.key", true, "", true, Want::kRefused, Want::kRefused, Want::kRefused},
  };
  return files;
}

struct Damage {
  std::string what;
  // Puts the damage at path; good is the file's good content, secret the
  // path of a file outside the data directory.
  std::function<void(const std::string& path, const std::string& good, const std::string& secret)> plant;
  Want Of(const FileCase& f) const {
    if (what == "empty") return f.empty;
    if (what == "truncated") return f.truncated;
    if (what == "garbage") return f.garbage;
    return f.required ? Want::kRefused : Want::kSaid;
  }
};

void Put(const std::string& path, const std::string& data) { ASSERT_TRUE(base::WriteFile(path, data, 0600)) << path; }

const std::vector<Damage>& Damages() {
  static const std::vector<Damage> damages = {
      {"FIFO",
       [](const std::string& p, const std::string&, const std::string&) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"link", [](const std::string& p, const std::string&,
                  const std::string& secret) { ASSERT_EQ(symlink(secret.c_str(), p.c_str()), 0); }},
      {"directory",
       [](const std::string& p, const std::string&, const std::string&) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }},
      {"empty", [](const std::string& p, const std::string&, const std::string&) { Put(p, ""); }},
      {"truncated", [](const std::string& p, const std::string& good,
                       const std::string&) { Put(p, good.substr(0, good.size() / 2)); }},
      // Neither 32 nor 64 bytes, no valid UTF-8, a terminal escape and a
      // line feed.
      {"garbage", [](const std::string& p, const std::string&,
                     const std::string&) { Put(p, std::string("\x00\xff\xfe\n\x1b]0;pwn\x07 root:x:0:0 ", 27)); }},
      {"over-size", [](const std::string& p, const std::string&,
                       const std::string&) { Put(p, std::string(base::kStateFileMax + 1, 'A')); }},
  };
  return damages;
}

// What one profile's files gave the agent's readers.
struct Used {
  base::Result<SpokeProfilePtr> load = base::Failf("not run");
  std::string said;  // the readers' own errors
  std::string nodeName;
};

class HostileFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<LogCapture>();
    logx::Init(logx::Options{"debug", false, log_});
    resetFileWarnsForTest();
    secret_ = dir_.Root() + "/passwd";
    Put(secret_, kSecret);
  }

  base::Result<SpokeProfilePtr> Load(const std::string& cluster) {
    return loadSpokeProfile(dir_.Path(), cluster, "userspace", ExitParams{});
  }

  // Use reads every file of profile c as the agent does in a pass, and
  // writes the caches it writes.
  Used Use() {
    Used u;
    const std::string dir = dir_.Cluster("c");
    u.load = Load("c");
    if (auto kp = LoadOrGenWGKeyFile(dir, "wg.key"); !kp) u.said += kp.error().Message() + "\n";
    if (auto pin = api::ReadPin(dir + "/server.pin"); !pin) u.said += pin.error().Message() + "\n";
    (void)stagedObfsMatch(dir, R"({"jc":3})");
    (void)stageObfs(dir, R"({"jc":4})");
    auto settings = loadProfileSettings(dir);
    if (auto st = saveProfileSettings(dir, settings); !st) u.said += st.error().Message() + "\n";
    SpokeProfile p;
    p.cluster = "c";
    p.dir = dir;
    (void)bumpNetEpoch(p);
    saveKnownHubs(dir, {KnownHub{"h1", "hub", "127.0.0.1:7443", "", "", true}}, "h1");
    u.nodeName = LoadNodeName(dir_.Path());
    return u;
  }

  TuningEnv env_;
  DataDir dir_;
  FakeBackends backends_;
  std::shared_ptr<LogCapture> log_;
  std::string secret_;
};

TEST_F(HostileFiles, EveryFileEveryDamage) {
  for (const auto& f : Files()) {
    for (const auto& d : Damages()) {
      SCOPED_TRACE((f.nodeLevel ? "data dir " : "profile ") + f.name + " × " + d.what);
      resetFileWarnsForTest();
      fs::remove_all(dir_.Path());
      fs::create_directories(dir_.Clusters());
      ASSERT_TRUE(LoadOrCreateIdentity(dir_.Path() + "/identity"));
      Put(dir_.Path() + "/node.name", "node-1");
      dir_.Complete("c");
      dir_.Complete("ok");
      // Every file the agent writes later is there too (hubs.master is
      // only read beside a good hubs.json).
      for (const auto& g : Files()) {
        if (!g.nodeLevel && !g.valid.empty()) dir_.Write("c", g.name, g.valid);
      }
      if (f.nodeLevel && f.name.starts_with("identity.")) {
        // The profile uses the node's identity.
        fs::remove(dir_.Cluster("c") + "/identity.cert");
        fs::remove(dir_.Cluster("c") + "/identity.key");
      }
      const std::string path = (f.nodeLevel ? dir_.Path() : dir_.Cluster("c")) + "/" + f.name;
      std::string good = f.valid;
      if (good.empty()) good = *base::ReadFile(path);
      fs::remove(path);
      d.plant(path, good, secret_);
      const size_t logBefore = log_->Text().size();

      // A reader that blocks fails the case instead of hanging the test:
      // opening the FIFO for writing lets it go on.
      auto running = std::async(std::launch::async, [this] { return Use(); });
      if (running.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "a reader blocked on " << path;
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
      Used u = running.get();
      const std::string logged = log_->Text().substr(logBefore);
      const std::string said = logged + u.said + (u.load ? "" : u.load.error().Message());

      switch (d.Of(f)) {
        case Want::kRefused:
          ASSERT_FALSE(u.load) << "loaded";
          EXPECT_NE(u.load.error().Message().find(path), std::string::npos) << u.load.error().Message();
          break;
        case Want::kSaid:
          ASSERT_TRUE(u.load) << u.load.error().Message();
          EXPECT_NE(said.find(path), std::string::npos) << said;
          break;
        case Want::kQuiet: ASSERT_TRUE(u.load) << u.load.error().Message(); break;
      }
      // Nothing of the linked file is used or repeated.
      EXPECT_EQ(said.find("SECRET-MARK"), std::string::npos) << said;
      EXPECT_EQ(said.find("\x1b]0;pwn"), std::string::npos) << said;
      EXPECT_EQ(u.nodeName.find("SECRET"), std::string::npos);
      if (u.load) {
        const SpokeProfile& p = **u.load;
        for (const std::string& v : {p.addr, p.nodeName, p.iface, p.masterHub, p.lastGoodAddr}) {
          EXPECT_EQ(v.find("SECRET"), std::string::npos) << v;
        }
      }
      EXPECT_EQ(*base::ReadFile(secret_), kSecret);
      // The other cluster is untouched by all of it.
      auto ok = Load("ok");
      EXPECT_TRUE(ok) << ok.error().Message();
    }
  }
}

// A damaged file is warned about at most once per 30 seconds, however
// often a pass meets it.
TEST_F(HostileFiles, AWarningPerFileNotPerPass) {
  dir_.Complete("c");
  const std::string path = dir_.Cluster("c") + "/server.last";
  ASSERT_EQ(symlink(secret_.c_str(), path.c_str()), 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(loadLastAddr(dir_.Cluster("c")), "");
  EXPECT_EQ(log_->Count("agent: open " + path + ": не обычный файл"), 1u);
}

// A full disk: the settings save fails without a temporary file left
// behind, and every cache write failure is said once.
TEST_F(HostileFiles, FullDisk) {
  testsupport::SmallTmpfs disk(256 << 10);
  ASSERT_TRUE(disk.Mounted());
  const std::string dir = disk.Path() + "/c";
  ASSERT_TRUE(base::MkdirAll(dir, 0750));
  ASSERT_TRUE(saveProfileSettings(dir, api::ProfileSettings{true, true, true}));
  ASSERT_TRUE(disk.Fill());

  auto st = saveProfileSettings(dir, api::ProfileSettings{false, true, true});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("no space left on device"), std::string::npos) << st.error().Message();
  SpokeProfile p;
  p.cluster = "c";
  p.dir = dir;
  for (int i = 0; i < 3; ++i) {
    saveKnownHubs(dir, {KnownHub{"h1", "hub", "127.0.0.1:7443", "", "", true}}, "h1");
    (void)bumpNetEpoch(p);
  }
  for (const char* f : {"hubs.json", "hubs.master", "net.epoch"}) {
    EXPECT_EQ(log_->Count(fmt::format("agent: кэш {}/{} не записан: ", dir, f)), 1u) << f;
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"profile.json"});
  EXPECT_EQ(*base::ReadFile(dir + "/profile.json"), R"({"enabled":true,"dns":true,"lan":true})");
}

}  // namespace
}  // namespace drovantis::agent
