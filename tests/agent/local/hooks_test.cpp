#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/profile/profile.h"
#include "internal/base/files.h"
#include "tests/agent/local/support.h"

namespace drovantis::agent {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::DataDir;

class HooksTest : public testing::ObservedTest {
 protected:
  void SetUp() override {
    ObservedTest::SetUp();
    h_ = NewAgentHandler(dir_.Path(), dir_.Root() + "/sock", std::chrono::seconds(10), "userspace", pki::Identity{},
                         ExitParams{});
  }

  std::string ErrorOf(const base::Status& st) { return st ? std::string("<ok>") : st.error().Message(); }
  template <class T>
  std::string ErrorOf(const base::Result<T>& r) {
    return r ? std::string("<ok>") : r.error().Message();
  }

  DataDir dir_;
  std::shared_ptr<api::LocalHandlerImpl> h_;
};

// Without a joined cluster every cluster-bound hook answers with its own
// "not connected" text, so the client can tell which command failed.
TEST_F(HooksTest, ClusterBoundHooksRefuseAnUnjoinedCluster) {
  ASSERT_EQ(AgentHandlerRef(), h_);
  api::ProfileSettingsPatch patch;
  patch.Dns = true;
  struct Case {
    const char* what;
    std::function<std::string()> call;
    std::string want;
  } cases[] = {
      {"ping", [&] { return ErrorOf(h_->Ping("c1", "n", 3, 1)); }, "ping: кластер \"c1\" не подключён"},
      {"speedtest", [&] { return ErrorOf(h_->Speedtest("c1", "n", Json::object())); },
       "speedtest: кластер \"c1\" не подключён"},
      {"get_settings", [&] { return ErrorOf(h_->ClusterGet("c1")); }, "get_settings: кластер \"c1\" не подключён"},
      {"get_profile_settings", [&] { return ErrorOf(h_->ProfileSettingsGet("c1")); },
       "get_profile_settings: кластер \"c1\" не подключён"},
      {"set_profile_settings", [&] { return ErrorOf(h_->ProfileSettingsSet("c1", patch)); },
       "set_profile_settings: кластер \"c1\" не подключён"},
      {"show config", [&] { return ErrorOf(h_->Diag("c1", "config", Json::object())); },
       "show config: кластер \"c1\" не подключён"},
      {"reach named", [&] { return ErrorOf(h_->Reach("c1")); }, "reach: кластер \"c1\" не найден"},
      {"reach any", [&] { return ErrorOf(h_->Reach("")); }, "reach: кластер \"\" не найден"},
      {"identity_rotate", [&] { return ErrorOf(h_->RotateID(base::Context::Background())); },
       "identity_rotate: нет соединения с лидером"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.want) << c.what;

  EXPECT_TRUE(h_->ProfileEnabled("c1"));
  EXPECT_FALSE(h_->ClusterConnected("c1"));
  EXPECT_EQ(h_->PreferredExitGet(), "");
  // The exit view is node-wide: it needs no cluster at all.
  auto exitView = h_->Diag("", "exit", Json::object());
  ASSERT_TRUE(exitView) << exitView.error().Message();
  EXPECT_EQ(exitView->at("on"), false);
  EXPECT_TRUE(exitView->at("candidates").is_array());
}

TEST_F(HooksTest, ExitControlReadsOnlyTypedIntents) {
  const std::string need = "exit_control: нужен on или preferred";
  const std::string format = "exit: preferred нужен в формате cluster/name";
  struct Case {
    Json params;
    std::string want;  // "<ok>" when the call succeeds
  } cases[] = {
      {Json::object(), need},
      {Json{{"on", "true"}}, need},  // a text is not a boolean
      {Json{{"preferred", 5}}, need},
      {Json{{"preferred", "nodes"}}, format},
      {Json{{"preferred", "/n1"}}, format},
      {Json{{"preferred", "c1/"}}, format},
      {Json{{"preferred", "  c1/n1 \t"}}, "exit: узел \"c1/n1\" не в списке выходов"},
      {Json{{"preferred", "   "}}, "<ok>"},  // blank clears the choice
      {Json{{"on", true}}, "<ok>"},
      {Json{{"on", false}, {"preferred", ""}}, "<ok>"},
  };
  for (const auto& c : cases) {
    auto r = h_->ExitControl(c.params);
    EXPECT_EQ(ErrorOf(r), c.want) << c.params.dump();
    auto published = events_.Take();
    if (r) {
      EXPECT_TRUE(r->contains("candidates")) << r->dump();
      ASSERT_EQ(published.size(), 1u) << c.params.dump();
      EXPECT_EQ(published[0].name, "exit.state");
    } else {
      EXPECT_TRUE(published.empty()) << "a refused intent publishes nothing: " << c.params.dump();
    }
  }
  // The preferred-exit hook trims before it checks.
  EXPECT_EQ(ErrorOf(h_->PreferredExit("  c1 ")), format);
  EXPECT_EQ(ErrorOf(h_->PreferredExit(" \t")), "<ok>");
}

// The node-wide preference is the first one the hubs set, in cluster
// order; a cluster whose hub set none is passed over.
TEST_F(HooksTest, PreferredExitIsTheFirstHubSidePreferenceByClusterName) {
  auto add = [](const std::string& cluster, const std::string& preferred) {
    auto p = std::make_shared<SpokeProfile>();
    p->cluster = cluster;
    p->clusterExitPreferred = preferred;
    std::lock_guard<std::mutex> lk(ProfilesMu);
    agentProfiles[cluster] = p;
  };
  add("m", "m/exit-2");
  add("b", "");
  add("z", "z/exit-9");
  EXPECT_EQ(h_->PreferredExitGet(), "m/exit-2");
  add("c", "c/exit-1");
  EXPECT_EQ(h_->PreferredExitGet(), "c/exit-1");
  std::lock_guard<std::mutex> lk(ProfilesMu);
  agentProfiles.clear();
}

TEST_F(HooksTest, ExitToggleWritesAndRemovesTheClusterFile) {
  dir_.MakeCluster("c1", {});
  const std::string file = dir_.Cluster("c1") + "/exit.toggle";

  ASSERT_TRUE(h_->ExitToggle("c1", true));
  EXPECT_EQ(*base::ReadFile(file), "on");
  EXPECT_EQ(testing::ModeOf(file), 0600u);
  auto ev = events_.Take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, "exit.toggle");
  EXPECT_EQ(ev[0].data, (Json{{"on", true}}));

  ASSERT_TRUE(h_->ExitToggle("c1", true)) << "switching on twice keeps the file";
  ASSERT_TRUE(h_->ExitToggle("c1", false));
  EXPECT_FALSE(base::FileExists(file));
  ev = events_.Take();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].data, (Json{{"on", false}}));
  ASSERT_TRUE(h_->ExitToggle("c1", false)) << "an absent file is already off";
  events_.Take();

  // A write that cannot happen is reported, not swallowed.
  EXPECT_FALSE(h_->ExitToggle("nodir", true));
  EXPECT_FALSE(base::FileExists(dir_.Cluster("nodir")));
  // The name never leads out of the clusters directory.
  fs::create_directories(dir_.Path() + "/outside");
  EXPECT_FALSE(h_->ExitToggle("../outside", true));
  EXPECT_FALSE(base::FileExists(dir_.Path() + "/outside/exit.toggle"));
  EXPECT_TRUE(events_.Take().empty());

  // Without a cluster the toggle is the node-wide exit switch.
  ASSERT_TRUE(h_->ExitToggle("", true));
  ev = events_.Take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, "exit.state");
}

TEST_F(HooksTest, LeaveWithoutProfileDeletesOnlySpokeDirectories) {
  // A spoke directory goes, with everything in it.
  dir_.MakeCluster("gone", {"server.addr", "node.name", "iface", "exit.toggle"});
  h_->AddCluster({"gone", "spoke"});
  ASSERT_TRUE(h_->LeaveSpoke("gone"));
  EXPECT_FALSE(fs::exists(dir_.Cluster("gone")));
  EXPECT_FALSE(h_->HasCluster("gone"));
  EXPECT_EQ(log_->Count("agent: leave gone: профиль не найден, удалён каталог"), 1u) << log_->Text();

  // A hub server's directory stays, yet the cluster leaves the list.
  dir_.MakeCluster("hub", {"state.db", "iface"});
  h_->AddCluster({"hub", "hub"});
  ASSERT_TRUE(h_->LeaveSpoke("hub"));
  EXPECT_TRUE(fs::exists(dir_.Cluster("hub") + "/state.db"));
  EXPECT_FALSE(h_->HasCluster("hub"));
  EXPECT_EQ(log_->Count("agent: leave hub: профиль не найден, удалён каталог"), 0u) << "nothing was deleted";

  // A directory named state.db is no hub database.
  dir_.MakeCluster("odd", {});
  fs::create_directories(dir_.Cluster("odd") + "/state.db");
  ASSERT_TRUE(h_->LeaveSpoke("odd"));
  EXPECT_FALSE(fs::exists(dir_.Cluster("odd")));

  ASSERT_TRUE(h_->LeaveSpoke("never-joined"));

  // A huge name sent by a client is refused before it can reach a file
  // or fill the log.
  const std::string huge(1 << 20, 'n');
  EXPECT_FALSE(h_->LeaveSpoke(huge));
  EXPECT_LT(log_->Text().size(), 4096u);
}

TEST_F(HooksTest, LeaveRefusesNamesThatLeaveTheClustersDirectory) {
  // Targets a bad name would reach: the data directory itself and a
  // sibling of it.
  fs::create_directories(dir_.Root() + "/victim");
  ASSERT_TRUE(base::WriteFile(dir_.Root() + "/victim/keep", "x", 0600));
  ASSERT_TRUE(base::WriteFile(dir_.Path() + "/identity.key", "x", 0600));
  for (const char* name : {"../x", "..", ".", "../../victim", "a/b", "/tmp"}) {
    h_->AddCluster({name, "spoke"});
    auto st = h_->LeaveSpoke(name);
    EXPECT_FALSE(st) << name;
    EXPECT_TRUE(h_->HasCluster(name)) << "a refused leave changes nothing: " << name;
    h_->RemoveCluster(name);
  }
  EXPECT_TRUE(fs::exists(dir_.Root() + "/victim/keep"));
  EXPECT_TRUE(fs::exists(dir_.Path() + "/identity.key"));
  EXPECT_TRUE(fs::exists(dir_.Clusters()));
}

TEST_F(HooksTest, ScanLoopSkipsHubServerDirectoriesAndStopsOnCancel) {
  dir_.MakeCluster("spoke", {"server.addr", "node.name", "iface"});
  dir_.MakeCluster("hubsrv", {"state.db", "iface", "node.name"});  // lacks server.addr
  dir_.MakeCluster("hubspoke", {"state.db", "server.addr", "node.name", "iface"});
  dir_.MakeCluster("noiface", {"server.addr", "node.name"});
  ASSERT_TRUE(base::WriteFile(dir_.Clusters() + "/plainfile", "x", 0600));

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  base::WaitGroup wg;
  wg.Add(1);
  std::thread loop([&, ctx = ctx] { SpokeScanLoop(ctx, wg, dir_.Path(), "userspace", std::chrono::seconds(10), h_, {}); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!(profileFor("spoke") && profileFor("hubspoke")) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  cancel();
  loop.join();
  // The scan loop and the spoke loops it started all end on the cancel.
  EXPECT_TRUE(wg.WaitFor(std::chrono::seconds(20))) << "every loop marks itself done";

  std::string text = log_->Text();
  EXPECT_NE(profileFor("spoke"), nullptr) << text;
  EXPECT_NE(profileFor("hubspoke"), nullptr) << text;
  for (const char* skipped : {"hubsrv", "noiface", "plainfile"}) {
    EXPECT_EQ(profileFor(skipped), nullptr) << skipped;
    EXPECT_EQ(text.find(skipped), std::string::npos) << text;
  }
  std::lock_guard<std::mutex> lk(ProfilesMu);
  agentProfiles.clear();
}

// Whoever holds the speed-test port (this test, or another program), the
// agent only warns and goes on; a second start is not attempted.
TEST_F(HooksTest, BusySpeedtestPortIsOnlyAWarning) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(51999);
  (void)bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  StartDefault(ctx);
  StartDefault(ctx);
  close(fd);
  cancel();
  EXPECT_EQ(log_->Count("speedtest: ответчик не запущен: "), 1u) << log_->Text();
  EXPECT_EQ(log_->Count("WRN speedtest"), 1u) << log_->Text();
}

}  // namespace
}  // namespace drovantis::agent
