// Scale of one agent: resident memory and idle CPU with 1, 8 and 24
// joined clusters (each with its own fake hub, hub data plane and one peer,
// userspace back-end), and the time from a join request to the first
// packet through the new tunnel.
//   bench_agent_scale      (root; makes and removes its namespaces)
//   BENCH_IDLE_S=60        length of the idle window (default 60 s)
//   BENCH_AGENT=<path>     the agent binary to measure (default: this build's)
//   BENCH_THREADS=1        CPU ticks per thread name over the idle window
//   BENCH_PROFILE=24       only join that many clusters and print the agent's
//                          pid as the idle window starts (to attach perf)
// Goals: <= 22 MB resident with one cluster and <= 1 MB for each further
// one; <= 4 threads per further cluster (the first one also starts what all
// share: the gRPC runtime, the side-task threads); idle CPU of the agent
// and the tools it starts <= 0.5% of one core in all with the most
// clusters; join to first packet no slower than before (median 2.0 s,
// worst 2.5 s).  Each figure is printed beside the reference it is judged
// against, measured in the same run: the agent with no cluster for the
// first cluster, the agent with one for each further one; threads are
// also given by kind (engine, spoke loops, side tasks, gRPC, other).  A node
// has 49 interface names and each profile also reserves the one after its
// own, so 25 clusters is the most one node can join; 24 stands in for the
// goal's 48.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/dataplane/backend.h"
#include "internal/logx/logx.h"
#include "internal/topo/topo.h"
#include "tests/cmd/drovantis-agent/process.h"
#include "tests/support/fakehub/fakehub.h"
#include "tests/support/netns/netns.h"

namespace fs = std::filesystem;
namespace base = drovantis::base;
namespace dataplane = drovantis::dataplane;
namespace ts = drovantis::testsupport;
namespace at = drovantis::agentcmd::testing;
namespace v1 = drovantis::v1;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kHubIp = "192.168.72.1";
constexpr const char* kPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr uint16_t kAppPort = 7200;

std::string Addr(int i, int host) { return fmt::format("10.80.{}.{}", i, host); }
uint16_t HubPort(int i) { return static_cast<uint16_t>(43000 + i); }

int UdpIn(const ts::NetNs& ns, const std::string& addr, uint16_t port) {
  int fd = -1;
  (void)ts::RunInNs(ns, [&] {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  });
  return fd;
}

// One cluster on the hub side: its control server and its data plane.
struct HubSide {
  std::shared_ptr<ts::FakeCluster> cluster;
  std::unique_ptr<ts::FakeHub> control;
  dataplane::DatapathPtr dp;
  dataplane::WGKeypair key;
  int index = 0;

  void ApplyPeers(const ts::NetNs& ns, const std::string& spokePub) {
    dataplane::InterfaceSpec s;
    s.Name = fmt::format("bh{}", index);
    s.Server = true;
    s.ListenPort = HubPort(index);
    s.Address = Addr(index, 1) + "/24";
    s.PrivateKey.assign(key.Priv.begin(), key.Priv.end());
    if (!spokePub.empty()) {
      dataplane::PeerSpec p;
      p.PublicKey = spokePub;
      p.AllowedIPs = {Addr(index, 2) + "/32"};
      s.Peers.push_back(p);
    }
    (void)ts::RunInNs(ns, [&] { (void)dp->ApplyConfig(base::Context::Background(), s); });
  }
};

std::unique_ptr<HubSide> StartHubSide(const ts::NetNs& ns, int i) {
  auto h = std::make_unique<HubSide>();
  h->index = i;
  h->key = *dataplane::GenerateWGKeypair();
  h->cluster = std::make_shared<ts::FakeCluster>(fmt::format("c{}", i), fmt::format("10.80.{}.0/24", i));
  ts::FakeHub::Options o;
  o.host = kHubIp;
  o.cluster = h->cluster;
  o.name = fmt::format("hub{}", i);
  (void)ts::RunInNs(ns, [&] {
    auto c = ts::FakeHub::Start(o);
    if (c) h->control = std::move(*c);
  });
  if (!h->control) return nullptr;
  HubSide* self = h.get();
  h->control->Handle("FetchConfig", [self](const ts::HubRequest& r) {
    auto resp = std::make_shared<v1::FetchResponse>();
    grpc::Status st = self->cluster->Serve(r, self->control->Name(), resp.get());
    if (!st.ok()) return ts::Reply{st, nullptr, {}};
    auto node = self->cluster->NodeByID(resp->node_id());
    const std::string addr = Addr(self->index, 2);
    resp->set_address(addr + "/24");
    resp->set_listen_port(static_cast<uint32_t>(drovantis::topo::SpokeListenPort(addr, node ? node->iface : "")));
    const std::string ep = fmt::format("{}:{}", kHubIp, HubPort(self->index));
    resp->set_hub_endpoint(ep);
    // As a hub does: a node that holds the current etag gets no delta.
    if (r.As<v1::FetchRequest>().etag() == resp->etag()) return ts::Reply{grpc::Status::OK, resp, {}};
    auto* hp = resp->mutable_delta()->add_add();
    hp->set_name(self->control->Name());
    hp->set_pubkey(self->key.PubBase64());
    hp->set_allowed_ips(fmt::format("10.80.{}.0/24", self->index));
    hp->set_endpoint(ep);
    hp->set_keepalive(25);
    return ts::Reply{grpc::Status::OK, resp, {}};
  });
  h->dp = *dataplane::New("userspace", fmt::format("bh{}", i));
  h->ApplyPeers(ns, "");
  return h;
}

struct Usage {
  double rssMB = 0;
  double cpuPct = 0;
  double toolsPct = 0;  // the tools the agent ran
  int threads = 0;
  std::map<std::string, int> kinds;  // threads by kind (ThreadKind)
};

// ThreadKind sorts a thread by its name: the userspace engine's (dp-*;
// its keepalive thread is unnamed and carries its spoke loop's name), the
// spoke loops, the shared side-task threads, gRPC's own, the rest.
std::string ThreadKind(const std::string& name) {
  if (name.rfind("dp-", 0) == 0) return "engine";
  if (name.rfind("spoke-", 0) == 0) return "spoke";
  if (name == "side-tasks") return "side-tasks";
  for (const char* g : {"event_engine", "grpc_global_tim", "timer_manager", "default-executo", "resolver-execut"}) {
    if (name == g) return "grpc";
  }
  return "other";
}

std::map<std::string, int> ThreadKinds(pid_t pid) {
  std::map<std::string, int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out[ThreadKind(name)]++;
  }
  return out;
}

// KindsPer: what each kind adds from one usage to the next, per cluster.
std::string KindsPer(const Usage& from, const Usage& to, int clusters) {
  std::string out;
  for (const char* k : {"engine", "spoke", "side-tasks", "grpc", "other"}) {
    const auto a = from.kinds.count(k) ? from.kinds.at(k) : 0;
    const auto b = to.kinds.count(k) ? to.kinds.at(k) : 0;
    out += fmt::format("{}{} {:.1f}", out.empty() ? "" : ", ", k, static_cast<double>(b - a) / clusters);
  }
  return out;
}

// CpuTicks: the agent's own CPU ticks and those of the tools it ran and
// reaped (ip, nft, ...).
std::pair<uint64_t, uint64_t> CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto close = text.rfind(')');
  if (close == std::string::npos) return {0, 0};
  std::istringstream rest(text.substr(close + 2));
  std::string f;
  uint64_t own = 0, children = 0;
  for (int field = 3; rest >> f && field <= 17; ++field) {
    if (field == 14 || field == 15) own += std::stoull(f);
    if (field == 16 || field == 17) children += std::stoull(f);
  }
  return {own, children};
}

// StatusField: a number of /proc/<pid>/status ("VmRSS:", "Threads:").
double StatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + field.size());
  }
  return 0;
}

double RssMB(pid_t pid) { return StatusField(pid, "VmRSS:") / 1024.0; }

// ThreadTicks: CPU ticks per thread name, for BENCH_THREADS=1.
std::map<std::string, uint64_t> ThreadTicks(pid_t pid) {
  std::map<std::string, uint64_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream in(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string f;
    uint64_t t = 0;
    for (int field = 3; rest >> f && field <= 15; ++field) {
      if (field == 14 || field == 15) t += std::stoull(f);
    }
    out[name] += t;
  }
  return out;
}

Usage Idle(pid_t pid, std::chrono::seconds window) {
  std::this_thread::sleep_for(5s);  // let the last joins settle
  if (std::getenv("BENCH_PROFILE")) std::fprintf(stderr, "idle window of agent %d starts\n", static_cast<int>(pid));
  const bool perThread = std::getenv("BENCH_THREADS") != nullptr;
  auto th0 = perThread ? ThreadTicks(pid) : std::map<std::string, uint64_t>{};
  auto t0 = CpuTicks(pid);
  std::this_thread::sleep_for(window);
  auto t1 = CpuTicks(pid);
  if (perThread) {
    for (const auto& [name, t] : ThreadTicks(pid)) {
      if (t > th0[name])
        std::fprintf(stderr, "  thread %-16s %llu ticks\n", name.c_str(), (unsigned long long)(t - th0[name]));
    }
  }
  Usage u;
  u.rssMB = RssMB(pid);
  u.threads = static_cast<int>(StatusField(pid, "Threads:"));
  u.kinds = ThreadKinds(pid);
  auto pct = [&](uint64_t ticks) {
    return 100.0 * static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
           static_cast<double>(window.count());
  };
  u.cpuPct = pct(t1.first - t0.first);
  u.toolsPct = pct(t1.second - t0.second);
  return u;
}

class Run {
 public:
  Run(int clusters, std::chrono::seconds window) : n_(clusters), window_(window) {}

  bool Go() {
    ts::NetNs hubNs("bsh"), agentNs("bsa");
    ts::VethPair link(hubNs, std::string(kHubIp) + "/24", agentNs, "192.168.72.2/24");
    if (ts::RunIn(hubNs, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}).exit_code != 0) return false;
    std::vector<std::unique_ptr<HubSide>> hubs;
    for (int i = 0; i < n_; ++i) {
      hubs.push_back(StartHubSide(hubNs, i));
      if (!hubs.back()) return false;
    }
    at::TempDir dir;
    pid_t agent = StartAgent(dir, agentNs);
    if (agent <= 0) return false;
    const std::string sock = dir / "agent.sock";
    for (auto& h : hubs) {
      auto took = JoinAndFirstPacket(*h, sock, hubNs, agentNs);
      if (!took) {
        std::fprintf(stderr, "cluster c%d: no packet through the tunnel\n%s", h->index,
                     at::ReadAll(dir / "agent.log").c_str());
        kill(agent, SIGKILL);
        waitpid(agent, nullptr, 0);
        return false;
      }
      joins_.push_back(*took);
    }
    usage_ = Idle(agent, window_);
    kill(agent, SIGTERM);
    at::WaitExit(agent, 30s);
    for (auto& h : hubs) (void)h->dp->Close();
    return true;
  }

  Usage usage() const { return usage_; }
  double WorstJoinS() const {
    double w = 0;
    for (auto d : joins_) w = std::max(w, std::chrono::duration<double>(d).count());
    return w;
  }
  double MedianJoinS() const {
    if (joins_.empty()) return 0;
    auto v = joins_;
    std::sort(v.begin(), v.end());
    return std::chrono::duration<double>(v[v.size() / 2]).count();
  }

 private:
  pid_t StartAgent(const at::TempDir& dir, const ts::NetNs& ns) {
    std::string ovl = dir / "etc";
    fs::create_directories(ovl);
    at::EtcOverlay etc{ovl, {}, {}, {}};
    for (const char* f : {"/etc/group", "/etc/gshadow"}) {
      if (fs::exists(f)) etc.replace.emplace_back(f, at::WithoutGroup(f, "drovantis"));
    }
    at::SpawnSpec s;
    s.program = "/usr/sbin/ip";
    const char* bin = std::getenv("BENCH_AGENT");
    s.args = {"netns",       "exec",       ns.Name(),    bin && *bin ? std::string(bin) : at::AgentBinary(),
              "--data-dir",  dir / "data", "--socket",   dir / "agent.sock",
              "--dataplane", "userspace",  "--log-file", dir / "agent.log"};
    s.env = at::BaseEnv(dir, kPath);
    s.out = dir / "agent.out";
    s.err = dir / "agent.err";
    s.etc = etc;
    pid_t pid = at::Spawn(s);
    if (!at::WaitFor([&] { return at::Call(dir / "agent.sock", {{"id", 0}, {"method", "status"}}, 2s).has_value(); })) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return -1;
    }
    return pid;
  }

  // JoinAndFirstPacket: from the join request until a datagram sent from
  // the hub side to the node's tunnel address arrives there.
  std::optional<Clock::duration> JoinAndFirstPacket(HubSide& h, const std::string& sock, const ts::NetNs& hubNs,
                                                    const ts::NetNs& agentNs) {
    auto t0 = Clock::now();
    auto r = at::Call(
        sock, {{"id", 1}, {"method", "peer_join"}, {"params", {{"token", h.cluster->InviteToken(h.control->Addr())}}}},
        30s);
    if (!r || !(*r)["error"].get<std::string>().empty()) return std::nullopt;
    auto node = h.cluster->NodeByID((*r)["result"].value("node_id", ""));
    if (!node) return std::nullopt;
    h.ApplyPeers(hubNs, node->wg_pub);
    const std::string addr = Addr(h.index, 2);
    int from = UdpIn(hubNs, Addr(h.index, 1), 0);
    int to = -1;
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(kAppPort);
    ::inet_pton(AF_INET, addr.c_str(), &dst.sin_addr);
    std::optional<Clock::duration> took;
    const char msg[] = "first packet";
    while (Clock::now() - t0 < 30s) {
      if (to < 0) to = UdpIn(agentNs, addr, kAppPort);
      if (to < 0 || from < 0) {
        std::this_thread::sleep_for(10ms);
        if (from < 0) from = UdpIn(hubNs, Addr(h.index, 1), 0);
        continue;
      }
      ::sendto(from, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
      pollfd p{to, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        took = Clock::now() - t0;
        break;
      }
    }
    if (from >= 0) ::close(from);
    if (to >= 0) ::close(to);
    return took;
  }

  int n_;
  std::chrono::seconds window_;
  std::vector<Clock::duration> joins_;
  Usage usage_;
};

}  // namespace

int main() {
  if (geteuid() != 0) {
    std::fprintf(stderr, "bench_agent_scale: needs root (network namespaces)\n");
    return 1;
  }
  // The hub side runs in this process; its lines would drown the figures.
  drovantis::logx::Init(drovantis::logx::Options{"error", false, nullptr});
  std::chrono::seconds window(60);
  if (const char* v = std::getenv("BENCH_IDLE_S"); v && std::atoi(v) > 0) window = std::chrono::seconds(std::atoi(v));

  if (const char* v = std::getenv("BENCH_PROFILE"); v && std::atoi(v) > 0) {
    Run r(std::atoi(v), window);
    if (!r.Go()) return 1;
    const Usage u = r.usage();
    std::printf("%s clusters: rss %.1f MB, %d threads (%s), idle cpu %.2f%% + %.2f%% in tools\n", v, u.rssMB, u.threads,
                KindsPer(Usage{}, u, 1).c_str(), u.cpuPct, u.toolsPct);
    return 0;
  }
  Run none(0, window);
  if (!none.Go()) return 1;
  const Usage ref = none.usage();
  std::printf(
      "agent, no cluster (reference): rss %.1f MB, %d threads, idle cpu %.2f%% of a core (+%.2f%% in tools) "
      "over %llds\n",
      ref.rssMB, ref.threads, ref.cpuPct, ref.toolsPct, static_cast<long long>(window.count()));
  Usage one;
  for (int n : {1, 8, 24}) {
    Run r(n, window);
    if (!r.Go()) return 1;
    const Usage u = r.usage();
    if (n == 1) {
      one = u;
      // The first cluster also starts what all share (the gRPC runtime,
      // the side-task threads, the pools that grow with use).
      std::printf(
          " 1 cluster: rss %.1f MB (goal <= 22 MB; no cluster %.1f MB), %d threads: the first cluster adds %d "
          "(%s), idle cpu %.2f%% of a core + %.2f%% in the tools it ran (no cluster %.2f%%), join to first packet "
          "%.2f s (goal: unchanged or better; was median 2.0 s, worst 2.5 s)\n",
          u.rssMB, ref.rssMB, u.threads, u.threads - ref.threads, KindsPer(ref, u, 1).c_str(), u.cpuPct, u.toolsPct,
          ref.cpuPct + ref.toolsPct, r.MedianJoinS());
      std::fflush(stdout);
      continue;
    }
    // A further cluster is judged by what it adds to the run with one,
    // which holds what all clusters share.
    std::printf(
        "%2d clusters: rss %.1f MB, %.2f MB per further cluster (goal <= 1.0; one cluster %.1f MB), %d threads, "
        "%.1f per further cluster (goal <= 4; %s; one cluster %d), idle cpu %.2f%% of a core + %.2f%% in the tools "
        "it ran = %.2f%% (goal <= 0.5%% in all; no cluster %.2f%%, one %.2f%%), join to first packet median "
        "%.2f s, worst %.2f s (goal: unchanged or better; was median 2.0 s, worst 2.5 s)\n",
        n, u.rssMB, (u.rssMB - one.rssMB) / (n - 1), one.rssMB, u.threads,
        static_cast<double>(u.threads - one.threads) / (n - 1), KindsPer(one, u, n - 1).c_str(), one.threads, u.cpuPct,
        u.toolsPct, u.cpuPct + u.toolsPct, ref.cpuPct + ref.toolsPct, one.cpuPct + one.toolsPct, r.MedianJoinS(),
        r.WorstJoinS());
    std::fflush(stdout);
  }
  return 0;
}
