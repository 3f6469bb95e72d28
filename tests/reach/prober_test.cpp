// The reachability prober: keys, the three probe kinds on loopback and in a
// namespace that drops what it is sent, cancellation, and the cache served
// and expired on a clock the test moves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "internal/reach/reach.h"
#include "tests/support/child/child.h"
#include "tests/support/netns/netns.h"

namespace drovantis::reach {
namespace {

using namespace std::chrono_literals;
using testsupport::NetNs;

// Port is a loopback socket on a free port: a TCP listener, a silent UDP
// socket, or (after Close) a port nothing serves.
class Port {
 public:
  // sin_port stays 0, so bind lets the kernel pick a free port. A listener never calls accept: the
  // kernel completes handshakes up to the backlog, which is enough for a connect to succeed.
  explicit Port(int type) {
    fd_ = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd_, 16), 0);
    }
    // The port picked by the kernel is known only after bind, so it is read back from the socket.
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~Port() { Close(); }
  int port() const { return port_; }
  // May be called more than once: fd_ becomes -1, so the destructor does not close a descriptor
  // number that may since belong to something else. port_ is kept, so a test can still dial the
  // port after closing it.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Name is always "h1" and Transport stays at its default; both are part of Key(), so tests that
// need another key change them afterwards.
Target target(Kind kind, std::string addr, int port) {
  Target t;
  t.Name = "h1";
  t.Address = std::move(addr);
  t.Port = port;
  t.Kind = kind;
  return t;
}

// Returns void because a fatal gtest assertion needs that; a failing nft command ends this helper,
// not its caller.
void Nft(const NetNs& ns, std::vector<std::string> words) {
  words.insert(words.begin(), "nft");
  auto r = testsupport::RunIn(ns, words);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// DropInput makes ns drop what it receives that matches the rule.
void DropInput(const NetNs& ns, std::vector<std::string> match) {
  // May be called again for the same namespace: nft's "add" accepts a table and a chain that
  // already exist, so a second call just appends its rule.
  Nft(ns, {"add", "table", "inet", "t"});
  Nft(ns, {"add", "chain", "inet", "t", "in", "{", "type", "filter", "hook", "input", "priority", "0", ";", "}"});
  match.insert(match.begin(), {"add", "rule", "inet", "t", "in"});
  match.push_back("drop");
  Nft(ns, match);
}

TEST(ReachTarget, KeysAndAddresses) {
  EXPECT_EQ(String(KindTCP), "tcp");
  EXPECT_EQ(String(KindUDP), "udp");
  EXPECT_EQ(String(KindICMP), "icmp");
  // A value outside the enum falls back to "tcp".
  EXPECT_EQ(String(static_cast<Kind>(7)), "tcp");

  // HostPort is the address to dial: IPv6 gets brackets, and the port is left out for ICMP and
  // when it is 0. Key is name|address:port|transport|kind, with the raw address and the port kept
  // in each case, so fd00::1 over TCP and over ICMP differ by the kind alone.
  struct Case {
    Target t;
    std::string hostPort, key;
  };
  Target tagged = target(KindTCP, "hub.example", 8443);
  tagged.Transport = "tls";
  const std::vector<Case> cases = {
      {target(KindUDP, "192.0.2.1", 443), "192.0.2.1:443", "h1|192.0.2.1:443||udp"},
      {target(KindTCP, "fd00::1", 443), "[fd00::1]:443", "h1|fd00::1:443||tcp"},
      {target(KindICMP, "fd00::1", 443), "fd00::1", "h1|fd00::1:443||icmp"},
      {target(KindTCP, "192.0.2.1", 0), "192.0.2.1", "h1|192.0.2.1:0||tcp"},
      {tagged, "hub.example:8443", "h1|hub.example:8443|tls|tcp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.HostPort(), c.hostPort) << c.key;
    EXPECT_EQ(c.t.Key(), c.key);
  }
}

TEST(ReachProbe, KindsOnLoopback) {
  Port listening(SOCK_STREAM), closed(SOCK_STREAM), silentUdp(SOCK_DGRAM), closedUdp(SOCK_DGRAM);
  // The sockets are closed only after the four are open, so a closed port cannot be handed out
  // again to its live counterpart.
  closed.Close();
  closedUdp.Close();
  struct Case {
    const char* name;
    Target t;
    bool alive;
    std::string errPrefix;
  };
  // A silent UDP port counts as alive, since no answer is no refusal; the closed one fails on the
  // read. The targets have different keys, so no case is answered from the cache of another.
  const std::vector<Case> cases = {
      {"tcp listener", target(KindTCP, "127.0.0.1", listening.port()), true, ""},
      {"tcp by name", target(KindTCP, "localhost", listening.port()), true, ""},
      {"tcp refused", target(KindTCP, "127.0.0.1", closed.port()), false,
       fmt::format("dial tcp 127.0.0.1:{}: connect: Connection refused", closed.port())},
      {"tcp without port", target(KindTCP, "127.0.0.1", 0), false, "tcp: нет порта для 127.0.0.1"},
      {"udp silent", target(KindUDP, "127.0.0.1", silentUdp.port()), true, ""},
      {"udp refused", target(KindUDP, "127.0.0.1", closedUdp.port()), false, "udp: read udp 127.0.0.1:"},
      {"udp without port", target(KindUDP, "127.0.0.1", -1), false, "udp: нет порта для 127.0.0.1"},
      {"icmp", target(KindICMP, "127.0.0.1", 0), true, ""},
      {"icmp without address", target(KindICMP, "", 0), false, "icmp: пустой адрес"},
  };
  auto p = New();
  p->Timeout = 300ms;
  auto ctx = base::Context::Background();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = std::chrono::system_clock::now();
    auto r = p->Probe(ctx, c.t);
    EXPECT_EQ(r.Alive, c.alive);
    EXPECT_EQ(r.Target.Key(), c.t.Key());
    // A prefix is enough because the UDP refusal goes on with text that varies between runs. An
    // empty prefix matches anything, hence the separate check for live targets below.
    EXPECT_TRUE(r.Err.starts_with(c.errPrefix)) << r.Err;
    if (c.alive) {
      EXPECT_EQ(r.Err, "");
      EXPECT_GT(r.RTT.count(), 0);
    }
    EXPECT_GE(r.Checked, before);
  }
}

TEST(ReachProbe, AllInTheOrderGiven) {
  Port listening(SOCK_STREAM), closed(SOCK_STREAM);
  closed.Close();
  // A refused target comes first and live ones follow, so results placed in the wrong slot would
  // fail the checks on Alive as well as on the keys.
  std::vector<Target> ts = {target(KindTCP, "127.0.0.1", closed.port()), target(KindICMP, "127.0.0.1", 0),
                            target(KindTCP, "127.0.0.1", listening.port())};
  ts[2].Name = "h3";
  Prober p;
  auto rs = p.ProbeAll(base::Context::Background(), ts);
  ASSERT_EQ(rs.size(), 3u);
  for (size_t i = 0; i < ts.size(); ++i) EXPECT_EQ(rs[i].Target.Key(), ts[i].Key());
  EXPECT_FALSE(rs[0].Alive);
  EXPECT_TRUE(rs[1].Alive) << rs[1].Err;
  EXPECT_TRUE(rs[2].Alive) << rs[2].Err;
}

TEST(ReachProbe, CacheServedUntilItsTimeToLive) {
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  Prober p;
  // Captures now by reference, so changing the variable moves the prober's clock without sleeping.
  p.Now = [&] { return now; };
  auto ctx = base::Context::Background();
  auto listening = std::make_unique<Port>(SOCK_STREAM);
  Target t = target(KindTCP, "127.0.0.1", listening->port());

  auto first = p.Probe(ctx, t);
  ASSERT_TRUE(first.Alive) << first.Err;
  EXPECT_EQ(first.Checked, now);
  listening.reset();  // from now on a real probe is refused

  // 14.9 s is just inside the 15 s lifetime. The listener is gone, so a live answer can only come
  // from the cache, and Checked keeps the time of the real probe.
  now += 14900ms;
  auto cached = p.Probe(ctx, t);
  EXPECT_TRUE(cached.Alive);
  EXPECT_EQ(cached.Checked, first.Checked);

  Target other = t;
  other.Transport = "quic";  // another key: probed, not served
  EXPECT_FALSE(p.Probe(ctx, other).Alive);

  // The boundary itself counts as expired: at an age of exactly 15 s the target is probed again.
  now = first.Checked + 15s;
  auto expired = p.Probe(ctx, t);
  EXPECT_FALSE(expired.Alive);
  EXPECT_EQ(expired.Checked, now);

  // A fresh success is served again, and Flush forgets it.
  Port again(SOCK_STREAM);
  t.Port = again.port();
  ASSERT_TRUE(p.Probe(ctx, t).Alive);
  again.Close();
  // The clock has not moved since the success above, so the entry is still fresh although the port
  // is closed.
  EXPECT_TRUE(p.Probe(ctx, t).Alive);
  p.Flush();
  EXPECT_FALSE(p.Probe(ctx, t).Alive);
}

TEST(ReachProbe, TimeoutAndCancellation) {
  RequireRoot();
  NetNs ns("reach");
  // A listener whose connection requests never reach it.
  std::unique_ptr<Port> listener;
  // A socket belongs to the network namespace it was created in, so the listener has to be opened
  // inside ns.
  ASSERT_TRUE(testsupport::RunInNs(ns, [&] { listener = std::make_unique<Port>(SOCK_STREAM); }));
  int port = listener->port();
  // Dropped requests get no refusal, so the dial has to run into its timeout.
  DropInput(ns, {"tcp", "dport", std::to_string(port)});
  DropInput(ns, {"icmp", "type", "echo-request"});
  Target tcp = target(KindTCP, "127.0.0.1", port);
  Target icmp = target(KindICMP, "127.0.0.1", 0);
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  Prober p;
  p.Now = [&] { return now; };

  ASSERT_TRUE(testsupport::RunInNs(ns, [&] {
    p.Timeout = 300ms;
    auto start = std::chrono::steady_clock::now();
    auto r = p.Probe(base::Context::Background(), tcp);
    // Measured on the steady clock, because the prober's own clock stands still here while the
    // timeout runs in real time.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_FALSE(r.Alive);
    EXPECT_EQ(r.Err, fmt::format("dial tcp 127.0.0.1:{}: i/o timeout", port));

    p.Timeout = 1s;
    auto lost = p.Probe(base::Context::Background(), icmp);
    EXPECT_FALSE(lost.Alive);
    EXPECT_EQ(lost.Err, "icmp: нет ответа от 127.0.0.1");

    // Cut short by its context: the context's error, and nothing cached.
    now += p.TTL;
    // Far above the 5 s bound below, so a probe that returns in time was ended by the cancel and
    // not by its timeout.
    p.Timeout = 30s;
    for (const auto& t : {tcp, icmp}) {
      SCOPED_TRACE(String(t.Kind));
      auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
      std::thread canceller([&, c = cancel] {
        std::this_thread::sleep_for(100ms);
        c();
      });
      auto cutStart = std::chrono::steady_clock::now();
      auto cut = p.Probe(ctx, t);
      // Joined before the checks and before the thread object goes out of scope; destroying a
      // joinable std::thread ends the process.
      canceller.join();
      EXPECT_LT(std::chrono::steady_clock::now() - cutStart, 5s);
      EXPECT_FALSE(cut.Alive);
      EXPECT_EQ(cut.Err, "context canceled");
    }
    auto [ended, cancelNow] = base::Context::WithCancel(base::Context::Background());
    cancelNow();
    EXPECT_EQ(p.Probe(ended, tcp).Err, "context canceled");
  }));

  // With the rules gone both targets answer. The prober's clock has not moved since the cancelled
  // probes, so a cached failure from them would still be served and fail the checks below.
  Nft(ns, {"delete", "table", "inet", "t"});
  ASSERT_TRUE(testsupport::RunInNs(ns, [&] {
    p.Timeout = 2s;
    EXPECT_TRUE(p.Probe(base::Context::Background(), tcp).Alive);
    EXPECT_TRUE(p.Probe(base::Context::Background(), icmp).Alive);
  }));
}

// A resolver that never answers costs a dial its timeout, no more, and a
// cancel ends the wait at once.
TEST(ReachDial, NameLookupKeepsToTheTimeout) {
  // The function's return value comes back as run.exitCode, so each failed check has a number of
  // its own and 0 means success.
  auto run = testsupport::RunWithSilentResolver([] {
    auto start = std::chrono::steady_clock::now();
    auto st = DialTCP(base::Context::Background(), "silent.example", 443, 1s);
    auto took = std::chrono::steady_clock::now() - start;
    if (st || !st.error().Is(base::ErrorKind::kTimeout)) return 1;
    if (st.error().Message() != "dial tcp silent.example:443: i/o timeout") return 2;
    // The lower bound leaves 100 ms of slack under the 1 s timeout; the upper one fails if the
    // lookup waits on well past it.
    if (took < 900ms || took > 3s) return 3;

    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    std::thread canceller([c = cancel] {
      std::this_thread::sleep_for(200ms);
      c();
    });
    start = std::chrono::steady_clock::now();
    // Cancelled after 200 ms against a 30 s timeout, so the 3 s bound below holds only if the
    // cancel interrupts the lookup.
    auto cut = DialTCP(ctx, "silent.example", 443, 30s);
    took = std::chrono::steady_clock::now() - start;
    canceller.join();
    if (cut || cut.error().Message() != "context canceled") return 4;
    if (took > 3s) return 5;
    return 0;
  });
  if (run.skipped) GTEST_SKIP() << "needs root for namespaces";
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0);
}

// With the system out of tasks ProbeAll still answers for every target:
// those it could not start count as failed with the start's error.
TEST(ReachProbe, AllWithoutTasksCountAsFailed) {
  auto run = testsupport::RunUnderTaskLimit("reach", [](const testsupport::LimitFunc& limit) {
    Port listening(SOCK_STREAM);
    std::vector<Target> ts = {target(KindTCP, "127.0.0.1", listening.port()), target(KindICMP, "127.0.0.1", 0)};
    Prober p;
    // The limit comes after the listener is open and right before ProbeAll, so what fails is the
    // start of the probe threads and not the setup.
    if (!limit(0)) return 10;
    auto rs = p.ProbeAll(base::Context::Background(), ts);
    if (rs.size() != 2) return 11;
    for (size_t i = 0; i < rs.size(); ++i) {
      // Targets that never started still keep their slot and their key.
      if (rs[i].Alive || rs[i].Target.Key() != ts[i].Key()) return 12;
      if (!rs[i].Err.starts_with("start thread reach-probe: ")) return 13;
    }
    // Probed on the caller's own task, the ICMP kind still needs one.
    auto icmp = p.Probe(base::Context::Background(), ts[1]);
    // Here the ICMP probe's own thread fails to start, so the error names reach-icmp and carries
    // the "icmp: " prefix, unlike the one from ProbeAll.
    if (icmp.Alive || !icmp.Err.starts_with("icmp: start thread reach-icmp: ")) return 14;
    return 0;
  });
  if (run.skipped) GTEST_SKIP() << "needs root and a pids cgroup";
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0);
}

}  // namespace
}  // namespace drovantis::reach
