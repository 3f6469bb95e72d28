// The monitor's own tasks: the BFD sender probes every entry while BFD is
// on, the ICMP prober pings direct entries with a usable address and counts
// failed rounds, and both end with their context.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/agent/direct/monitor.h"
#include "tests/agent/direct/fake_datapath.h"

namespace drovantis::monitor {
namespace {

using namespace std::chrono_literals;
using testing::FakeDatapath;

// Seconds, as Tick takes them; the injected wall clock counts nanoseconds, hence the product with
// kSec.
constexpr int64_t kNow = 1'700'000'000;
constexpr int64_t kSec = 1'000'000'000;

// WaitFor polls cond until it holds or 10 s pass.
template <class F>
bool WaitFor(F cond) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, in case the condition came true during the final sleep.
  return cond();
}

TEST(MonitorLoops, BFDSenderProbesEveryEntryWhileOn) {
  auto dp = std::make_shared<FakeDatapath>();
  Monitor mon(dp, "drovantis0", "c1");
  mon.SeedHub("hub");
  mon.SyncPeer("peer", "10.66.0.2/32");
  dp->Fail("probe");  // failures are only logged
  Params p;
  p.BFDIntervalMS = 10;
  mon.SetParams(p);

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The context is copied into the closure, so the thread keeps its own reference to it.
  std::thread sender([&, c = ctx] { mon.RunBFD(c); });
  // Off: a number of intervals pass without a probe.
  std::this_thread::sleep_for(100ms);
  // The 100 ms wait spans about ten intervals of 10 ms, enough for a sender that ignored the
  // switch to show itself.
  EXPECT_TRUE(dp->Probes().empty());

  // Changed while the sender is running, so the loop has to pick up new parameters without a
  // restart. Asking for two probes per entry shows that it repeats.
  p.BFDEnabled = true;
  mon.SetParams(p);
  EXPECT_TRUE(WaitFor([&] {
    auto probes = dp->Probes();
    return std::count(probes.begin(), probes.end(), "hub") >= 2 && std::count(probes.begin(), probes.end(), "peer") >= 2;
  }));
  // Cancel has to come before the join, because RunBFD returns only when its context ends.
  cancel();
  sender.join();
}

TEST(MonitorLoops, ICMPProberCountsRounds) {
  std::atomic<int64_t> wallNs{kNow * kSec};
  std::mutex mu;
  std::vector<std::string> pinged;
  auto pinger = [&](const std::string& iface, const std::string& addr, int count,
                    int wait) -> base::Result<ping::Result> {
    {
      std::lock_guard lock(mu);
      pinged.push_back(fmt::format("{} {} {} {}", iface, addr, count, wait));
    }
    if (addr == "10.66.0.9") return base::Fail(base::Errorf("ping {}: raw icmp: denied", addr));
    ping::Result r;
    r.Sent = count;
    r.Received = addr == "10.66.0.2" ? 1 : 0;
    return r;
  };
  auto dp = std::make_shared<FakeDatapath>();
  Monitor mon(dp, "drovantis0", "c1", Deps{[&] { return wallNs.load(); }, pinger});
  Params p;
  p.HSFreshS = 300;
  p.ProbeS = 1;
  p.ProbeK = 2;
  mon.SetParams(p);
  mon.SyncPeer("ok", "10.66.0.2/32");
  mon.SyncPeer("silent", "10.66.0.3");
  mon.SyncPeer("broken", "10.66.0.9/32");
  // This entry, the relayed one and the hub, seeded without an address, must not be pinged at all;
  // the list of pinged addresses checks that.
  mon.SyncPeer("noaddr", "not-an-ip/32");
  mon.SyncPeer("relayed", "10.66.0.4/32");
  mon.SetDirect("relayed", false);
  mon.SeedHub("hub");

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread prober([&, c = ctx] { mon.RunICMP(c); });
  // Two failures match ProbeK, which the Tick below needs, and waiting for the count avoids
  // relying on the length of a round.
  ASSERT_TRUE(WaitFor([&] {
    auto s = mon.Snapshot();
    return s["silent"].ProbeFails >= 2 && s["broken"].ProbeFails >= 2;
  }));
  cancel();
  prober.join();

  auto s = mon.Snapshot();
  // One reply out of two is enough for a round to count as good.
  EXPECT_EQ(s["ok"].ProbeFails, 0);
  EXPECT_EQ(s["ok"].LastProbeOK, kNow) << "the round's start time";
  EXPECT_EQ(s["noaddr"].ProbeFails, 0);
  EXPECT_EQ(s["relayed"].ProbeFails, 0);
  {
    std::lock_guard lock(mu);
    // The number of rounds depends on timing, so repeats are removed before comparing. What
    // remains also shows that the "/32" was stripped from the addresses.
    std::sort(pinged.begin(), pinged.end());
    pinged.erase(std::unique(pinged.begin(), pinged.end()), pinged.end());
    EXPECT_EQ(pinged, (std::vector<std::string>{"drovantis0 10.66.0.2 2 1", "drovantis0 10.66.0.3 2 1",
                                                "drovantis0 10.66.0.9 2 1"}));
  }

  // Tick draws the consequence: ProbeK failed rounds without a fresh
  // handshake make the direct peer dead for the verify window.
  auto out = mon.Tick(base::Context::Background(), kNow, {{"silent", {true, false, "10.66.0.3"}}, {"ok", {true, false, "10.66.0.2/32"}}}, {});
  EXPECT_FALSE(out["silent"].Alive);
  // The verify window starts at the time given to Tick, so it runs until kNow + 15.
  EXPECT_EQ(out["silent"].ProbeDeadUntil, kNow + 15);
  EXPECT_TRUE(out["ok"].Alive);
  EXPECT_EQ(out["ok"].Source, "probe");
}

TEST(MonitorLoops, EndWithTheirContext) {
  auto dp = std::make_shared<FakeDatapath>();
  Monitor mon(dp, "drovantis0", "c1");
  Params p;
  // Intervals of a minute mean the tasks can end promptly only if cancelling interrupts their
  // wait, not by reaching the next round.
  p.BFDIntervalMS = 60'000;
  p.ProbeS = 60;
  mon.SetParams(p);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::atomic<int> ended{0};
  std::thread a([&, c = ctx] { mon.RunBFD(c); ++ended; });
  std::thread b([&, c = ctx] { mon.RunICMP(c); ++ended; });
  cancel();
  a.join();
  b.join();
  // Each task adds one after its loop returns, and both joins come first, so the count is final
  // here.
  EXPECT_EQ(ended, 2);
}

}  // namespace
}  // namespace drovantis::monitor
