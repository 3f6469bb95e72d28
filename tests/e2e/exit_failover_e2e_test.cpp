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
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/world.h"
#include "tests/support/internet/internet.h"

namespace drovantis::e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::Internet;
using testsupport::TcpLine;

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
    ASSERT_NO_FATAL_FAILURE(world_.Build());
    internet_ = std::make_unique<Internet>();
    for (int i = kClient + 1; i < kNodes; ++i) uplink_[i] = internet_->AddUplink(world_.Ns(i));
    ASSERT_NO_FATAL_FAILURE(world_.Start({"DROVANTIS_EXIT_PROBE_ADDR=" + internet_->ServerHostPort(),
                                          "DROVANTIS_EXIT_PROBE_INTERVAL_S=" + std::to_string(kProbeIntervalS),
                                          "DROVANTIS_EXIT_PROBE_K=" + std::to_string(kProbeK),
                                          "DROVANTIS_EXIT_LIVE_K=" + std::to_string(kLiveK),
                                          "DROVANTIS_EXIT_PROBATION_S=" + std::to_string(kProbationS)}));
  }
  void TearDown() override { world_.TearDown(); }

  std::string Key(int i) { return world_.Cluster() + "/" + world_.node(i).id; }

  void JoinAll() {
    ASSERT_NO_FATAL_FAILURE(world_.Join());
    for (int i = kClient + 1; i < kNodes; ++i) {
      ASSERT_TRUE(world_.Pings(kClient, world_.TunnelAddr(i), 30s)) << world_.Diagnose(kClient);
    }
  }

  bool Masquerades(int i) {
    return RunIn(world_.Ns(i), {"nft", "list", "ruleset"}).out.find("masquerade") != std::string::npos;
  }
  // Echoes dials the internet server from the client and echoes line;
  // true when it came back, through whichever exit.
  bool Echoes(TcpLine& c, const std::string& line) {
    return c.Dial(world_.Ns(kClient), internet_->ServerAddr(), internet_->Port(), 2s) && c.Echo(line, 2s);
  }

  // ElectOwner makes nodes 2 and 3 exits and turns the client's exit use
  // on, then waits until the client's internet traffic goes through the
  // exit its pool elected (owner_; the other one is other_).
  void ElectOwner() {
    JoinAll();
    // Before any exit the internet is out of the client's reach.
    EXPECT_NE(RunIn(world_.Ns(kClient), {"ping", "-n", "-c", "1", "-W", "1", internet_->ServerAddr()}).exit_code, 0);

    // The administrator makes nodes 2 and 3 exits; their agents NAT the
    // tunnel to their uplinks.
    for (int i = kClient + 1; i < kNodes; ++i) {
      auto r = world_.Client(kClient, {"set", "--node", world_.node(i).id, "--exit-node", "on"});
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err << world_.Diagnose(kClient);
    }
    for (int i = kClient + 1; i < kNodes; ++i) {
      ASSERT_TRUE(WaitFor([&] { return Masquerades(i); }, 30s)) << world_.Diagnose(i);
    }

    ASSERT_TRUE(events_.Subscribe(world_.Sock(kClient)));
    const auto subscribed = Clock::now();
    auto on = world_.Client(kClient, {"--json", "set", "--exit", "on"});
    ASSERT_EQ(on.exit_code, 0) << on.out << on.err << world_.Diagnose(kClient);

    // The pool elects one of the two; the client's internet traffic goes
    // through it, and the agent says so on its socket.
    auto elected = events_.Next(
        "exit.state", subscribed, [&](const json& d) { return Owns(d, Key(1)) || Owns(d, Key(2)); }, 60s);
    ASSERT_TRUE(elected) << world_.Diagnose(kClient);
    owner_ = Owns(elected->data, Key(1)) ? 1 : 2;
    other_ = 3 - owner_;
    EXPECT_EQ(elected->data.value("reason", "?"), "") << elected->data.dump();
    ASSERT_EQ(elected->data["candidates"].size(), 2u) << elected->data.dump();
    for (const auto& row : elected->data["candidates"]) {
      EXPECT_EQ(row.value("owner", false), row.value("name", "") == world_.node(owner_).id) << row.dump();
    }
    ASSERT_TRUE(world_.Pings(kClient, internet_->ServerAddr(), 30s)) << world_.Diagnose(kClient);
    TcpLine before;
    ASSERT_TRUE(WaitFor([&] { return Echoes(before, "before"); }, 30s)) << world_.Diagnose(kClient);
    EXPECT_EQ(internet_->SourceOf("before"), uplink_[owner_]) << "the server sees the owner's NAT address";
    // The hub took the client's choice at the first push.
    EXPECT_EQ(ReadAll(world_.node(kClient).log).find("персист намерения"), std::string::npos)
        << world_.Diagnose(kClient);
  }

  // HandOver does what fails the owner while the client pings the
  // internet, and checks that the other exit takes the traffic over.
  void HandOver(const std::string& what, const std::function<void()>& fault) {
    Pinger pinger(world_.Ns(kClient), internet_->ServerAddr(), world_.Dir() / "ping.out");
    ASSERT_TRUE(world_.Pings(kClient, internet_->ServerAddr(), 10s));
    fault();
    const auto failed = Clock::now();

    // A connection through the exit is made again, now through the other;
    // the client retries as an application would, and the agent tells of
    // the move on its socket by its next publication at the latest.
    TcpLine after;
    int attempt = 0;
    ASSERT_TRUE(WaitFor([&] { return Echoes(after, "after-" + std::to_string(++attempt)); }, kHandOverLimit))
        << "no connection through an exit within " << Seconds(kHandOverLimit) << " s" << world_.Diagnose(kClient);
    Figure("TCP through the exit again after " + what, std::to_string(Seconds(Clock::now() - failed)) + " s");
    EXPECT_EQ(internet_->SourceOf("after-" + std::to_string(attempt)), uplink_[other_]);
    auto moved = events_.Next(
        "exit.state", failed, [&](const json& d) { return Owns(d, Key(other_)); }, 15s);
    ASSERT_TRUE(moved) << world_.Diagnose(kClient);
    Figure("exit.state names the other exit after " + what, std::to_string(Seconds(moved->at - failed)) + " s");

    ASSERT_TRUE(world_.Pings(kClient, internet_->ServerAddr(), 10s));
    auto counted = pinger.Stop();
    ASSERT_TRUE(counted) << ReadAll(world_.Dir() / "ping.out") << ReadAll(world_.Dir() / "ping.out.err");
    Figure("pings lost when " + what, std::to_string(counted->first - counted->second) + " of " +
                                          std::to_string(counted->first) + " (every 0.2 s)");
  }

  World world_{{.prefix = "x2e",
                .cluster = "e2x",
                .underlay = "192.168.215",
                .tunnel = "10.215.0",
                .nodes = kNodes,
                .tokens = kNodes}};
  std::unique_ptr<Internet> internet_;  // before the exits' namespaces go
  std::string uplink_[kNodes];          // each exit's address on the internet
  Events events_;                       // the client's
  int owner_ = -1, other_ = -1;
};

TEST_F(ExitFailover, OwnerAgentDiesAndTheOtherExitCarriesTheTraffic) {
  ASSERT_NO_FATAL_FAILURE(ElectOwner());
  HandOver("the owner's agent died", [&] {
    kill(world_.node(owner_).pid, SIGKILL);
    waitpid(world_.node(owner_).pid, nullptr, 0);
    world_.node(owner_).pid = -1;
  });
}

}  // namespace
}  // namespace drovantis::e2e
