// The internet probe and the owner's liveness on a real tunnel, in
// namespaces: a spoke whose physical uplink reaches the "internet" address
// directly, and an exit node behind a userspace tunnel that answers on the
// same address.  The probe must judge the tunnel, never the uplink: once
// the exit side of the tunnel is gone the owner turns dead although the
// address still answers over the uplink.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agent/exit/exit_owner.h"
#include "internal/agent/exit/exit_pool.h"
#include "internal/agent/profile/tuning.h"
#include "internal/uplink/uplink.h"
#include "tests/support/agent/userspace_tunnel.h"
#include "tests/support/netns/netns.h"

namespace drovantis::agent {
namespace {

using namespace std::chrono_literals;
using testsupport::NetNs;
using testsupport::RunIn;
using testsupport::RunInNs;

// Joins two network namespaces by a veth pair, runs an encrypted tunnel over it and checks when
// the tunnel's exit owner counts as live. The single test builds the listener and both tunnel ends
// first, then a profile that it registers globally, then a probe loop on a thread of its own. The
// loop writes its results into the profile and the test polls them under the profile's probe
// mutex. Direct probes before and after the cut show that the address itself stayed reachable.
constexpr const char* kSpokeIp = "192.168.93.1";
constexpr const char* kExitIp = "192.168.93.2";
constexpr uint16_t kExitPort = 42620;
constexpr uint16_t kSpokePort = 42621;
constexpr const char* kInternet = "203.0.113.10:443";

// Checks cond once more after the deadline, so a condition that turned true during the last 100 ms
// sleep still counts. The time spent inside cond comes on top of the limit.
bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

// listenIn opens a TCP listener in ns that the kernel answers for.
int listenIn(const NetNs& ns, const char* ip, uint16_t port) {
  int fd = -1;
  (void)RunInNs(ns, [&] {
    // A socket belongs to the namespace its thread is in when it is created, so it must be opened
    // inside the callback; the descriptor then stays usable from outside.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    // Nobody calls accept, so finished handshakes stay queued; the long backlog leaves room for a
    // probe every second.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 512) != 0) {
      ::close(fd);
      fd = -1;
    }
  });
  return fd;
}

bool probeOverUplink(const NetNs& ns) {
  // Stays false when the callback does not run, so a failure to enter the namespace reads as no
  // answer.
  bool ok = false;
  (void)RunInNs(ns, [&] { ok = uplink::Probe("", kInternet, 1s).Ok; });
  return ok;
}

TEST(ExitProbeNetns, OwnerDiesWithItsTunnelWhileTheUplinkStillAnswers) {
  RequireRoot();
  NetNs spoke("exps"), exitNs("expe");
  testsupport::VethPair link(spoke, std::string(kSpokeIp) + "/24", exitNs, std::string(kExitIp) + "/24");
  ASSERT_EQ(RunIn(spoke, {"ip", "route", "add", "default", "via", kExitIp}).exit_code, 0);
  // With the address on its loopback device, the exit's kernel takes packets for it from the veth
  // link and from the tunnel alike.
  ASSERT_EQ(RunIn(exitNs, {"ip", "addr", "add", "203.0.113.10/32", "dev", "lo"}).exit_code, 0);
  // Comes after the address is added, since bind refuses an address the namespace does not have.
  const int listener = listenIn(exitNs, "203.0.113.10", 443);
  ASSERT_GE(listener, 0);
  ASSERT_TRUE(probeOverUplink(spoke)) << "the uplink alone reaches the address";

  const auto ek = *dataplane::GenerateWGKeypair();
  const auto sk = *dataplane::GenerateWGKeypair();
  auto exitDp = testing::StartUserspaceTunnel(exitNs, "expe0", ek, "10.93.0.1/24", kExitPort, true,
                                              {testing::TunnelPeer(sk, "spoke", {"10.93.0.2/32"}, "")});
  const std::vector<dataplane::PeerSpec> peers = {testing::TunnelPeer(
      ek, "e1", {"10.93.0.0/24", "0.0.0.0/0"}, std::string(kExitIp) + ":" + std::to_string(kExitPort))};
  auto spokeDp = testing::StartUserspaceTunnel(spoke, "exps0", sk, "10.93.0.2/24", kSpokePort, false, peers);
  ASSERT_TRUE(exitDp && spokeDp);

  auto p = std::make_shared<SpokeProfile>();
  p->cluster = "c1";
  p->iface = "exps0";
  p->dp = spokeDp;
  p->clusterExitUse = "on";
  p->exitCandidates = {"e1"};
  supParams t = paramsFromLoad(*p);
  t.ep.ProbeAddr = kInternet;
  t.ep.ProbeIntervalS = 1;
  t.ep.ProbeK = 2;
  t.ep.ProbationS = 1;
  // Published as a const object only after all the probe settings are in place.
  p->curParams = std::make_shared<const supParams>(t);
  dataplane::InterfaceSpec spec;
  spec.Name = "exps0";
  spec.Peers = peers;
  p->lastSpec = spec;
  {
    base::MutexLock lk(ProfilesMu);
    agentProfiles[p->cluster] = p;
  }
  ASSERT_EQ(poolOwnerFast(*p), "c1/e1");

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // ctx is a structured binding, so the init capture gives the lambda a copy of its own. The other
  // locals are captured by reference and must outlive the thread.
  std::thread prober([&, ctx = ctx] {
    if (testsupport::EnterNetNs(spoke)) probeLoop(p, ctx);
  });
  // Reads the result and its time under one lock, so both belong to the same probe.
  auto probe = [&] {
    base::MutexLock lk(p->probeMu);
    return std::make_pair(p->probeOK, p->probeAt);
  };
  const auto bg = base::Context::Background();
  EXPECT_TRUE(waitFor([&] { return probe().first; }, 15s)) << "the internet answers through the tunnel";
  EXPECT_TRUE(exitLivenessLocal(*p, bg, "e1"));

  (void)exitDp->Close();
  const int64_t cut =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_TRUE(waitFor(
      [&] {
        // Whole seconds are compared strictly: with a cut at 1000.4 the value is 1000, a failure
        // stamped 1000 is ignored and one stamped 1001 counts.
        auto [ok, at] = probe();
        return !ok && at > cut;
      },
      15s));
  EXPECT_TRUE(waitFor([&] { return !exitLivenessLocal(*p, bg, "e1"); }, 15s));
  EXPECT_TRUE(probeOverUplink(spoke)) << "the address still answers over the uplink";

  // Cancel must come before join, which would otherwise wait for a loop nobody has told to stop.
  cancel();
  prober.join();
  (void)spokeDp->Close();
  ::close(listener);
  {
    base::MutexLock lk(ProfilesMu);
    // The profile map is global and would carry this profile into later tests of the same process.
    agentProfiles.clear();
  }
  poolResetForTest();
}

}  // namespace
}  // namespace drovantis::agent
