// The views against the real agent (a node that has joined no cluster
// yet, in a mount namespace of its own so that its socket group stays
// there): what the client shows must agree with the agent's own answers.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/cmd/drovantis-agent/process.h"
#include "tests/cmd/drovantis/support.h"

namespace drovantis::client::testing {
namespace {

namespace at = agentcmd::testing;

constexpr const char* kPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

class RealAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the agent needs root";
    std::string ovl = dir_ / "etc";
    std::filesystem::create_directories(ovl);
    at::EtcOverlay etc{ovl, {}, {}, {}};
    for (const char* f : {"/etc/group", "/etc/gshadow"}) {
      if (std::filesystem::exists(f)) etc.replace.emplace_back(f, at::WithoutGroup(f, "drovantis"));
    }
    sock_ = dir_ / "agent.sock";
    log_ = dir_ / "agent.log";
    at::SpawnSpec spec =
        at::Spec({"--data-dir", dir_ / "data", "--socket", sock_, "--log-file", log_}, at::BaseEnv(dir_, kPath));
    spec.out = dir_ / "agent.out";
    spec.err = dir_ / "agent.err";
    spec.etc = etc;
    pid_ = at::Spawn(spec);
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(at::WaitFor([&] {
      return at::Call(sock_, Json{{"id", 1}, {"method", "status"}}, std::chrono::seconds(2)).has_value();
    })) << at::ReadAll(log_) << at::ReadAll(dir_ / "agent.out") << at::ReadAll(dir_ / "agent.err");
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      at::WaitExit(pid_, std::chrono::seconds(15));
    }
  }
  // Agent gives the agent's own answer line to one request.
  Json Agent(const std::string& method, Json params = Json::object()) {
    auto a = at::Call(sock_, Json{{"id", 7}, {"method", method}, {"params", params}});
    return a ? *a : Json();
  }
  Ran Client(std::vector<std::string> args) { return RunIn(sock_, std::move(args)); }

  at::TempDir dir_;
  std::string sock_;
  std::string log_;
  pid_t pid_ = -1;
};

TEST_F(RealAgentTest, ViewsAgreeWithTheAgentsAnswers) {
  // --json prints the agent's result as it is.
  for (auto [method, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"status", {"show", "brief", "--json"}}, {"timers_info", {"show", "timers", "--json"}}}) {
    auto r = Client(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Json::parse(r.out), Agent(method)["result"]) << method;
  }
  // The timers table has one row per catalogue item, with the checks below.
  Json timers = Agent("timers_info")["result"];
  auto table = Client({"show", "timers"});
  ASSERT_EQ(table.code, 0);
  size_t lines = static_cast<size_t>(std::count(table.out.begin(), table.out.end(), '\n'));
  EXPECT_EQ(lines, 1 + timers["items"].size() + 2 + timers["checks"].size());
  for (const auto& item : timers["items"]) {
    EXPECT_NE(table.out.find(item["name"].get<std::string>()), std::string::npos);
  }
  EXPECT_EQ(Client({"show", "brief"}).out, "(нет подключённых кластеров)\n");
}

// An agent that writes to a file says so, and the logs command reads that
// file rather than an empty journal.
TEST_F(RealAgentTest, LogsReadTheFileTheAgentWrites) {
  EXPECT_EQ(Agent("log_info")["result"]["mode"], "file");
  EXPECT_EQ(Agent("log_info")["result"]["file"], log_);
  EXPECT_EQ(Client({"logs", "--path"}).out, log_ + "\n");
  auto r = Client({"logs", "-n", "3"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  const std::string written = at::ReadAll(log_);
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) EXPECT_NE(written.find(line), std::string::npos) << line;
}

TEST_F(RealAgentTest, AgentErrorsReachTheUserUnchanged) {
  struct Case {
    std::vector<std::string> args;
    std::string method;  // whose error the client must show
    Json params;
    std::string prefix;  // the view's own prefix
  };
  std::vector<Case> cases = {
      {{"show", "config"}, "show_diag", Json{{"kind", "config"}}, ""},
      {{"--cluster", "ghost", "show", "exit"}, "show_diag", Json{{"kind", "exit"}, {"__cluster", "ghost"}}, ""},
      {{"show", "hubs"}, "show_diag", Json{{"kind", "hubs"}}, ""},
      {{"--cluster", "ghost", "show", "reach"}, "reach_info", Json{{"__cluster", "ghost"}}, "reach: "},
      {{"set", "--dns"}, "set_settings", Json{{"profile_dns", true}}, ""},
  };
  for (const auto& c : cases) {
    Json direct = Agent(c.method, c.params);
    auto r = Client(c.args);
    std::string agentError = direct["error"].get<std::string>();
    if (agentError.empty()) {
      EXPECT_EQ(r.code, 0) << c.method << ": " << r.err;
      continue;
    }
    EXPECT_EQ(r.code, 1) << c.method;
    EXPECT_EQ(r.err, c.prefix + agentError + "\n") << c.method;
  }
  auto nodes = Client({"show", "nodes"});
  EXPECT_EQ(nodes.code, 1);
  EXPECT_EQ(nodes.err, "нет подключённых кластеров\n");
  auto up = Client({"up"});
  EXPECT_EQ(up.err, "нет подключённых кластеров\n");
}

TEST_F(RealAgentTest, ExitControlThroughSet) {
  auto on = Client({"set", "--exit", "on", "--exit-preferred", "off"});
  ASSERT_EQ(on.code, 0) << on.err;
  // The exit lines render the state the agent answers to the same request.
  Json state = Agent("exit_control", Json{{"on", true}, {"preferred", ""}})["result"];
  ASSERT_TRUE(state.is_object());
  std::string first = !state["on"].get<bool>()     ? "exit: off\n"
                      : state["tunneled"].get<bool>() ? "exit: on, трафик через туннель\n"
                                                      : "exit: on, но трафик МИМО туннеля: ";
  EXPECT_TRUE(on.out.starts_with(first)) << on.out;
  EXPECT_NE(on.out.find("exit-preferred: auto\n"), std::string::npos);
  auto json = Client({"set", "--exit", "off", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  Json shown = Json::parse(json.out);
  Json direct = Agent("exit_control", Json{{"on", false}})["result"];
  shown.erase("ts");
  direct.erase("ts");
  EXPECT_EQ(shown, direct);
}

}  // namespace
}  // namespace drovantis::client::testing
