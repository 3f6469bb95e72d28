// Cost of applying a hub configuration: one applySpecOpt of a desired
// tunnel with 10, 100, 1000 and 5000 peers to the userspace back-end in a
// network namespace of its own, spoke routes included; then the same
// configuration applied again.
//   bench_apply            (root; makes and removes its namespaces)
// Goals: cost grows at most linearly (5000 peers within 6x the time of
// 1000), and an unchanged configuration re-applied takes under 1 ms for
// 1000 peers with no system tool run.  Each figure is printed beside the
// reference it is judged against, measured in the same run.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "internal/agent/profile/profile.h"
#include "internal/agent/profile/tuning.h"
#include "internal/agent/sync/apply.h"
#include "internal/base/command.h"
#include "internal/dataplane/userspace/userspace.h"
#include "internal/logx/logx.h"

namespace agent = drovantis::agent;
namespace base = drovantis::base;
namespace dataplane = drovantis::dataplane;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kAgain = 21;

// CountingRunner runs tools for real and counts them.
class CountingRunner : public base::Runner {
 public:
  using base::Runner::Run;
  base::Result<base::CommandResult> Run(const base::CommandSpec& spec) override {
    ++count;
    return real_.Run(spec);
  }
  std::atomic<int> count{0};

 private:
  base::ExecRunner real_;
};

int Ip(const std::vector<std::string>& args) {
  base::ExecRunner r;
  auto res = r.Run("ip", args);
  return res ? res->exit_code : -1;
}

// Netns is a namespace of this run, removed at the end; In runs fn on a
// thread inside it, so sockets, the TUN device and the tools it starts
// belong to it.
class Netns {
 public:
  explicit Netns(std::string name) : name_(std::move(name)) {
    ok_ = Ip({"netns", "add", name_}) == 0 && Ip({"-n", name_, "link", "set", "lo", "up"}) == 0;
  }
  ~Netns() { Ip({"netns", "del", name_}); }
  bool ok() const { return ok_; }
  void In(const std::function<void()>& fn) const {
    std::thread t([&] {
      int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
      ::close(fd);
      fn();
    });
    t.join();
  }

 private:
  std::string name_;
  bool ok_ = false;
};

dataplane::InterfaceSpec DesiredTunnel(int peers) {
  auto self = dataplane::GenerateWGKeypair();
  dataplane::InterfaceSpec s;
  s.Name = "drovantis0";
  s.Mode = "PLAIN";
  s.ListenPort = 20002;
  s.PrivateKey.assign(self->Priv.begin(), self->Priv.end());
  s.Address = "10.80.0.2/16";
  for (int i = 0; i < peers; i++) {
    auto k = dataplane::GenerateWGKeypair();
    dataplane::PeerSpec p;
    p.Name = i == 0 ? "hub" : fmt::format("peer-{}", i);
    p.PublicKey = k->PubBase64();
    if (i == 0) {
      p.AllowedIPs = {"10.80.0.0/16"};
      p.Endpoint = "127.0.0.1:9";
      p.Keepalive = 25;
    } else {
      p.AllowedIPs = {fmt::format("10.80.{}.{}/32", (i + 2) / 250, (i + 2) % 250 + 1)};
      p.Direct = true;
    }
    s.Peers.push_back(std::move(p));
  }
  return s;
}

struct Run {
  int peers = 0;
  double firstMs = 0, againMs = 0;
  int toolsFirst = 0, toolsAgain = 0;
};

Run Measure(int peers, const std::string& dataDir, CountingRunner& runner) {
  Run r{peers};
  Netns ns(fmt::format("bap-{}-{}", ::getpid(), peers));
  if (!ns.ok()) {
    std::fprintf(stderr, "cannot make a network namespace (root needed)\n");
    std::exit(1);
  }
  auto p = std::make_shared<agent::SpokeProfile>();
  p->cluster = "bench";
  p->dataDir = dataDir;
  p->dir = dataDir + "/clusters/bench";
  p->iface = "drovantis0";
  p->dp = std::shared_ptr<dataplane::Datapath>(dataplane::NewUserspaceDP("drovantis0"));
  p->curParams = std::make_shared<const agent::supParams>(agent::paramsFromLoad(*p));
  p->lastRawSpec = DesiredTunnel(peers);
  auto ctx = base::Context::Background();
  ns.In([&] {
    int before = runner.count;
    auto t0 = Clock::now();
    auto st = agent::applySpecOpt(*p, ctx, false);
    auto t1 = Clock::now();
    r.toolsFirst = runner.count - before;
    if (!st) {
      std::fprintf(stderr, "apply: %s\n", st.error().Message().c_str());
      std::exit(1);
    }
    r.firstMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
    // The steady state: the median of repeated unchanged applies.
    std::vector<double> again;
    before = runner.count;
    for (int i = 0; i < kAgain; i++) {
      auto t2 = Clock::now();
      (void)agent::applySpecOpt(*p, ctx, false);
      again.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t2).count());
    }
    r.toolsAgain = runner.count - before;
    std::sort(again.begin(), again.end());
    r.againMs = again[again.size() / 2];
    (void)p->dp->Close();
  });
  return r;
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_apply needs root (network namespaces)\n");
    return 1;
  }
  drovantis::logx::SetLevel("warn");
  auto runner = std::make_shared<CountingRunner>();
  base::SetDefaultRunner(runner);
  char tmpl[] = "/tmp/bench-apply-XXXXXX";
  std::string dataDir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dataDir + "/clusters/bench");

  std::vector<Run> runs;
  for (int n : {10, 100, 1000, 5000}) runs.push_back(Measure(n, dataDir, *runner));
  std::filesystem::remove_all(dataDir);
  base::SetDefaultRunner(nullptr);

  std::printf("%-7s %12s %12s %14s %8s %14s %8s\n", "peers", "apply ms", "us/peer", "x prev (peers)", "tools",
              "again ms*", "tools");
  for (size_t i = 0; i < runs.size(); i++) {
    const Run& r = runs[i];
    std::string growth = i == 0 ? "-" : fmt::format("{:.2f} ({}x)", r.firstMs / runs[i - 1].firstMs,
                                                    r.peers / runs[i - 1].peers);
    std::printf("%-7d %12.3f %12.2f %14s %8d %14.3f %8d\n", r.peers, r.firstMs, r.firstMs * 1000 / r.peers,
                growth.c_str(), r.toolsFirst, r.againMs, r.toolsAgain);
  }
  const Run& k1 = runs[2];
  const Run& k5 = runs[3];
  double factor = k5.firstMs / k1.firstMs;
  std::printf("* median of %d unchanged re-applies\n", kAgain);
  std::printf("\n5000 peers vs 1000 peers: %.2fx (goal <= 6x; linear would be 5x)\n", factor);
  std::printf("unchanged re-apply, 1000 peers: %.3f ms (median) beside its first apply %.3f ms; tools run %d "
              "(goal < 1 ms, 0 tools)\n",
              k1.againMs, k1.firstMs, k1.toolsAgain);
  return 0;
}
