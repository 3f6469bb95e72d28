// Exit failover across real agents: the fake hub program in one namespace
// and three agents with the userspace data plane in three more, all on
// one bridge.  Nodes 2 and 3 are exits, each with an uplink to a stand-in
// internet; node 1 is their client.  Its internet traffic goes through
// the exit its pool elects, and when that exit's agent dies the pool hands
// the traffic to the other one.  The run prints how many pings were lost
// and how long the hand-over took.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/cmd/drovantis-agent/process.h"
#include "tests/support/internet/internet.h"
#include "tests/support/netns/netns.h"

namespace drovantis::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agentcmd::testing::BaseEnv;
using agentcmd::testing::Call;
using agentcmd::testing::EtcOverlay;
using agentcmd::testing::ReadAll;
using agentcmd::testing::Spawn;
using agentcmd::testing::SpawnSpec;
using agentcmd::testing::TempDir;
using agentcmd::testing::WaitExit;
using agentcmd::testing::WaitFor;
using agentcmd::testing::WithoutGroup;
using nlohmann::json;
using testsupport::Bridge;
using testsupport::Internet;
using testsupport::NetNs;
using testsupport::RunIn;
using testsupport::TcpLine;
using Clock = std::chrono::steady_clock;

constexpr const char* kPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* kCluster = "e2x";
constexpr const char* kHubIp = "192.168.215.1";
constexpr const char* kSubnet = "10.215.0.0/24";
constexpr int kNodes = 3;
constexpr int kClient = 0;

// The exit tuning every agent runs with: an internet probe each second,
// an owner dead after two probe intervals without an answer and handed
// over after two such passes, and a short probation after each change.
// A pass takes the one-second poll plus, while the owner is dead but not
// yet judged so, up to two 3-second pings of it (the owner's RTT sample
// and, now and then, the one for the status report), so the hand-over is due within the
// probation and kLiveK + 1 such passes; the limit adds the engine's
// 5-second publishing period and as much again for a loaded machine.
constexpr int kProbeIntervalS = 1;
constexpr int kProbeK = 2;
constexpr int kLiveK = 2;
constexpr int kProbationS = 2;
constexpr int kPassS = 1 + 2 * 3;
constexpr auto kHandOverLimit =
    2 * std::chrono::seconds(kProbationS + kProbeK * kProbeIntervalS + (kLiveK + 1) * kPassS + 5);

std::string Underlay(int i) { return "192.168.215.1" + std::to_string(i + 1); }
std::string TunnelAddr(int i) { return "10.215.0." + std::to_string(i + 2); }

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Figure(const std::string& what, const std::string& value) {
  std::printf("[ exit ] %s: %s\n", what.c_str(), value.c_str());
  std::fflush(stdout);
}

// Events is a subscription to an agent's local socket as a client makes
// one: a "subscribe" request, its answer, then event lines until the
// connection ends.  A thread of its own reads them, so every event keeps
// the time it arrived.
class Events {
 public:
  struct Event {
    std::string name;
    json data;
    Clock::time_point at;
  };

  ~Events() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }

  bool Subscribe(const std::string& socketPath) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", socketPath.c_str());
    if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
    const std::string req = R"({"id":1,"method":"subscribe","params":{}})"
                            "\n";
    if (send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
    reader_ = std::thread([this] { read(); });
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return answered_ || ended_; }) && answered_;
  }

  // Next waits for the first event named name that arrived at or after
  // since and whose data satisfies want.
  std::optional<Event> Next(const std::string& name, Clock::time_point since,
                            const std::function<bool(const json&)>& want, Clock::duration limit) {
    std::unique_lock lk(mu_);
    std::optional<Event> found;
    cv_.wait_for(lk, limit, [&] {
      for (const auto& e : events_) {
        if (e.name == name && e.at >= since && want(e.data)) {
          found = e;
          return true;
        }
      }
      return ended_;
    });
    return found;
  }

 private:
  void read() {
    std::string buf;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd_, chunk, sizeof chunk)) > 0;) {
      buf.append(chunk, static_cast<size_t>(n));
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
        auto line = json::parse(buf.substr(0, nl), nullptr, false);
        std::lock_guard lk(mu_);
        if (line.is_object() && line.contains("event")) {
          events_.push_back({line.value("event", ""), line.value("data", json::object()), Clock::now()});
        } else if (line.is_object() && line.value("id", 0) == 1) {
          answered_ = line.value("error", "").empty();
        }
        cv_.notify_all();
      }
    }
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  bool answered_ = false, ended_ = false;
};

// Pinger is ping run from a namespace until stopped, for the count of the
// echo requests that went unanswered meanwhile.
class Pinger {
 public:
  Pinger(const NetNs& ns, const std::string& addr, const std::string& out) : out_(out) {
    SpawnSpec s;
    s.program = "/usr/sbin/ip";
    s.args = {"netns", "exec", ns.Name(), "ping", "-n", "-i", "0.2", "-W", "1", addr};
    s.env = {std::string("PATH=") + kPath};
    s.out = out;
    s.err = out + ".err";
    pid_ = Spawn(s);
  }
  ~Pinger() { (void)Stop(); }
  // Stop ends ping and gives (sent, answered) from its summary.
  std::optional<std::pair<int, int>> Stop() {
    if (pid_ <= 0) return std::nullopt;
    kill(pid_, SIGINT);
    (void)WaitExit(pid_, 10s);
    pid_ = -1;
    std::smatch m;
    const std::string text = ReadAll(out_);
    if (!std::regex_search(text, m, std::regex(R"((\d+) packets transmitted, (\d+) received)"))) return std::nullopt;
    return std::make_pair(std::stoi(m[1]), std::stoi(m[2]));
  }

 private:
  std::string out_;
  pid_t pid_ = -1;
};

// Owns: the exit state shows the client tunnelled through key.
bool Owns(const json& state, const std::string& key) {
  return state.value("active", "") == key && state.value("tunneled", false) && state.value("on", false);
}

class ExitFailover : public ::testing::Test {
 protected:
  void SetUp() override {
    RequireRoot();
    hubNs_ = std::make_unique<NetNs>("x2ehub");
    br_ = std::make_unique<Bridge>();
    br_->Attach(*hubNs_, std::string(kHubIp) + "/24");
    ASSERT_EQ(RunIn(*hubNs_, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}).exit_code, 0);
    for (int i = 0; i < kNodes; ++i) {
      nodes_[i].ns = std::make_unique<NetNs>("x2en" + std::to_string(i + 1));
      br_->Attach(*nodes_[i].ns, Underlay(i) + "/24");
    }
    internet_ = std::make_unique<Internet>();
    for (int i = kClient + 1; i < kNodes; ++i) nodes_[i].uplink = internet_->AddUplink(*nodes_[i].ns);
    StartHub();
    for (int i = 0; i < kNodes; ++i) StartAgent(i);
  }

  void TearDown() override {
    for (auto& n : nodes_) {
      if (n.pid > 0) kill(n.pid, SIGKILL);
    }
    for (auto& n : nodes_) {
      if (n.pid > 0) waitpid(n.pid, nullptr, 0);
    }
    if (hubPid_ > 0) {
      kill(hubPid_, SIGTERM);
      EXPECT_TRUE(WaitExit(hubPid_, 10s)) << ReadAll(dir_ / "hub.err");
    }
  }

  void StartHub() {
    SpawnSpec s;
    s.program = "/usr/sbin/ip";
    s.args = {"netns",         "exec",   hubNs_->Name(),   DROVANTIS_FAKEHUB_BINARY,
              "--host",        kHubIp,   "--port",         "7443",
              "--cluster",     kCluster, "--subnet",       kSubnet,
              "--name",        "hub",    "--tokens",       std::to_string(kNodes),
              "--tunnel-port", "51820",  "--tunnel-iface", "x2ehub0"};
    s.env = {std::string("PATH=") + kPath};
    s.out = dir_ / "hub.out";
    s.err = dir_ / "hub.err";
    hubPid_ = Spawn(s);
    ASSERT_TRUE(WaitFor([&] { return Tokens().size() == size_t(kNodes); }, 15s)) << ReadAll(dir_ / "hub.err");
  }
  std::vector<std::string> Tokens() {
    std::vector<std::string> out;
    std::istringstream in(ReadAll(dir_ / "hub.out"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("token ", 0) == 0) out.push_back(line.substr(6));
    }
    return out;
  }

  void StartAgent(int i) {
    auto& n = nodes_[i];
    const std::string base = dir_ / ("n" + std::to_string(i + 1));
    fs::create_directories(base + "/etc");
    EtcOverlay etc{base + "/etc", {}, {}, {}};
    for (const char* f : {"/etc/group", "/etc/gshadow"}) {
      if (fs::exists(f)) etc.replace.emplace_back(f, WithoutGroup(f, "drovantis"));
    }
    n.log = base + "/agent.log";
    SpawnSpec s;
    s.program = "/usr/sbin/ip";
    s.args = {"netns",      "exec",         n.ns->Name(),  agentcmd::testing::AgentBinary(),
              "--data-dir", base + "/data", "--socket",    Sock(i),
              "--poll",     "1s",           "--dataplane", "userspace",
              "--log-file", n.log};
    s.env = BaseEnv(dir_, kPath);
    for (auto kv :
         {"DROVANTIS_EXIT_PROBE_ADDR=" + internet_->ServerHostPort(),
          "DROVANTIS_EXIT_PROBE_INTERVAL_S=" + std::to_string(kProbeIntervalS),
          "DROVANTIS_EXIT_PROBE_K=" + std::to_string(kProbeK), "DROVANTIS_EXIT_LIVE_K=" + std::to_string(kLiveK),
          "DROVANTIS_EXIT_PROBATION_S=" + std::to_string(kProbationS)}) {
      s.env.push_back(kv);
    }
    s.out = n.log + ".out";
    s.err = n.log + ".err";
    s.etc = etc;
    n.pid = Spawn(s);
    ASSERT_TRUE(WaitFor(
        [&] {
          return Call(Sock(i), json{{"id", 1}, {"method", "status"}, {"params", json::object()}}, 2s).has_value();
        },
        20s))
        << Diagnose(i);
  }

  std::string Sock(int i) { return dir_ / ("n" + std::to_string(i + 1)) + "/agent.sock"; }
  std::string Key(int i) { return std::string(kCluster) + "/" + nodes_[i].id; }

  // Client runs the command-line client against node i's agent.
  base::CommandResult Client(int i, std::vector<std::string> args) {
    args.insert(args.begin(), {DROVANTIS_CLIENT_BINARY, "--socket", Sock(i)});
    return RunIn(*nodes_[i].ns, args, 60s);
  }

  void JoinAll() {
    auto tokens = Tokens();
    for (int i = 0; i < kNodes; ++i) {
      auto r = Call(Sock(i), json{{"id", 1}, {"method", "peer_join"}, {"params", {{"token", tokens[i]}}}}, 30s);
      ASSERT_TRUE(r && r->value("error", "").empty()) << (r ? r->dump() : "no answer") << Diagnose(i);
      nodes_[i].id = (*r)["result"].value("node_id", "");
      ASSERT_FALSE(nodes_[i].id.empty()) << r->dump();
    }
    for (int i = kClient + 1; i < kNodes; ++i) ASSERT_TRUE(Pings(kClient, TunnelAddr(i), 30s)) << Diagnose(kClient);
  }

  bool Pings(int i, const std::string& addr, Clock::duration limit) {
    return WaitFor(
        [&] {
          return RunIn(*nodes_[i].ns, {"ping", "-n", "-c", "1", "-W", "1", addr}, 5s).exit_code == 0;
        },
        limit);
  }
  bool Masquerades(int i) {
    return RunIn(*nodes_[i].ns, {"nft", "list", "ruleset"}).out.find("masquerade") != std::string::npos;
  }
  // Echoes dials the internet server from the client and echoes line;
  // true when it came back, through whichever exit.
  bool Echoes(TcpLine& c, const std::string& line) {
    return c.Dial(*nodes_[kClient].ns, internet_->ServerAddr(), internet_->Port(), 2s) && c.Echo(line, 2s);
  }

  // ElectOwner makes nodes 2 and 3 exits and turns the client's exit use
  // on, then waits until the client's internet traffic goes through the
  // exit its pool elected (owner_; the other one is other_).
  void ElectOwner() {
    JoinAll();
    // Before any exit the internet is out of the client's reach.
    EXPECT_NE(RunIn(*nodes_[kClient].ns, {"ping", "-n", "-c", "1", "-W", "1", internet_->ServerAddr()}).exit_code, 0);

    // The administrator makes nodes 2 and 3 exits; their agents NAT the
    // tunnel to their uplinks.
    for (int i = kClient + 1; i < kNodes; ++i) {
      auto r = Client(kClient, {"set", "--node", nodes_[i].id, "--exit-node", "on"});
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err << Diagnose(kClient);
    }
    for (int i = kClient + 1; i < kNodes; ++i) {
      ASSERT_TRUE(WaitFor([&] { return Masquerades(i); }, 30s)) << Diagnose(i);
    }

    ASSERT_TRUE(events_.Subscribe(Sock(kClient)));
    const auto subscribed = Clock::now();
    auto on = Client(kClient, {"--json", "set", "--exit", "on"});
    ASSERT_EQ(on.exit_code, 0) << on.out << on.err << Diagnose(kClient);

    // The pool elects one of the two; the client's internet traffic goes
    // through it, and the agent says so on its socket.
    auto elected = events_.Next(
        "exit.state", subscribed, [&](const json& d) { return Owns(d, Key(1)) || Owns(d, Key(2)); }, 60s);
    ASSERT_TRUE(elected) << Diagnose(kClient);
    owner_ = Owns(elected->data, Key(1)) ? 1 : 2;
    other_ = 3 - owner_;
    EXPECT_EQ(elected->data.value("reason", "?"), "") << elected->data.dump();
    ASSERT_EQ(elected->data["candidates"].size(), 2u) << elected->data.dump();
    for (const auto& row : elected->data["candidates"]) {
      EXPECT_EQ(row.value("owner", false), row.value("name", "") == nodes_[owner_].id) << row.dump();
    }
    ASSERT_TRUE(Pings(kClient, internet_->ServerAddr(), 30s)) << Diagnose(kClient);
    TcpLine before;
    ASSERT_TRUE(WaitFor([&] { return Echoes(before, "before"); }, 30s)) << Diagnose(kClient);
    EXPECT_EQ(internet_->SourceOf("before"), nodes_[owner_].uplink) << "the server sees the owner's NAT address";
    // The hub took the client's choice at the first push.
    EXPECT_EQ(ReadAll(nodes_[kClient].log).find("персист намерения"), std::string::npos) << Diagnose(kClient);
  }

  // HandOver does what fails the owner while the client pings the
  // internet, and checks that the other exit takes the traffic over.
  void HandOver(const std::string& what, const std::function<void()>& fault) {
    Pinger pinger(*nodes_[kClient].ns, internet_->ServerAddr(), dir_ / "ping.out");
    ASSERT_TRUE(Pings(kClient, internet_->ServerAddr(), 10s));
    fault();
    const auto failed = Clock::now();

    // A connection through the exit is made again, now through the other;
    // the client retries as an application would, and the agent tells of
    // the move on its socket by its next publication at the latest.
    TcpLine after;
    int attempt = 0;
    ASSERT_TRUE(WaitFor([&] { return Echoes(after, "after-" + std::to_string(++attempt)); }, kHandOverLimit))
        << "no connection through an exit within " << Seconds(kHandOverLimit) << " s" << Diagnose(kClient);
    Figure("TCP through the exit again after " + what, std::to_string(Seconds(Clock::now() - failed)) + " s");
    EXPECT_EQ(internet_->SourceOf("after-" + std::to_string(attempt)), nodes_[other_].uplink);
    auto moved = events_.Next(
        "exit.state", failed, [&](const json& d) { return Owns(d, Key(other_)); }, 15s);
    ASSERT_TRUE(moved) << Diagnose(kClient);
    Figure("exit.state names the other exit after " + what, std::to_string(Seconds(moved->at - failed)) + " s");

    ASSERT_TRUE(Pings(kClient, internet_->ServerAddr(), 10s));
    auto counted = pinger.Stop();
    ASSERT_TRUE(counted) << ReadAll(dir_ / "ping.out") << ReadAll(dir_ / "ping.out.err");
    Figure("pings lost when " + what, std::to_string(counted->first - counted->second) + " of " +
                                          std::to_string(counted->first) + " (every 0.2 s)");
  }

  std::string Diagnose(int i) {
    return "\n--- agent " + std::to_string(i + 1) + " log ---\n" + ReadAll(nodes_[i].log) +
           ReadAll(nodes_[i].log + ".err") + "\n--- hub ---\n" + ReadAll(dir_ / "hub.err");
  }

  struct Node {
    std::unique_ptr<NetNs> ns;
    pid_t pid = -1;
    std::string id, log, uplink;
  };

  TempDir dir_;
  std::unique_ptr<NetNs> hubNs_;
  std::unique_ptr<Bridge> br_;
  Node nodes_[kNodes];
  std::unique_ptr<Internet> internet_;  // before the exits' namespaces go
  pid_t hubPid_ = -1;
  Events events_;  // the client's
  int owner_ = -1, other_ = -1;
};

TEST_F(ExitFailover, OwnerAgentDiesAndTheOtherExitCarriesTheTraffic) {
  ASSERT_NO_FATAL_FAILURE(ElectOwner());
  HandOver("the owner's agent died", [&] {
    kill(nodes_[owner_].pid, SIGKILL);
    waitpid(nodes_[owner_].pid, nullptr, 0);
    nodes_[owner_].pid = -1;
  });
}

}  // namespace
}  // namespace drovantis::e2e
