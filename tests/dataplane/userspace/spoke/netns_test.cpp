// Two spoke sessions in two network namespaces joined by a veth pair, with
// real TUN devices: ping and TCP through the tunnel, roaming, restarts,
// hostile datagrams and the scheduler's candidate rotation.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>

#include <gtest/gtest.h>

#include "tests/support/netns/ns_thread.h"
#include "session_fixture.h"

namespace drovantis::dataplane {
namespace {

using namespace std::chrono_literals;
using testing::Metric;
using testing::NewKeys;
using testing::Peer;
using testing::WaitFor;
using testns::Netns;

// A session running inside a namespace: opened there, and its tasks
// started there, so every socket it opens later belongs there too.
class NsNode {
 public:
  NsNode(Netns& ns) : ns_(ns) {}
  ~NsNode() { Stop(); }

  bool Start(const InterfaceSpec& spec, const std::string& cidr) {
    spec_ = spec;
    cidr_ = cidr;
    return ns_.Run([&] {
      auto s = OpenSession(spec);
      if (!s) {
        ADD_FAILURE() << s.error().Message();
        return false;
      }
      // s_ is set only once the open has succeeded, so after a failed Start it stays empty and
      // Stop, which the destructor also runs, does nothing.
      s_ = *s;
      (void)s_->SetUp(cidr, "");
      auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
      cancel_ = cancel;
      s_->PacketLoop(ctx);
      // The thread holds its own shared_ptr copy, so the session lives until the scheduler
      // returns. PacketLoop has to return for this line to be reached, whereas the scheduler gets
      // a thread of its own.
      sched_ = std::thread([s = s_, ctx = ctx] { s->HandshakeAndKeepalive(ctx); });
      return true;
    });
  }
  // The saved spec brings the new session up with the same keys, port and peers, but without the
  // transport keys the old one had negotiated.
  bool Restart() {
    Stop();
    return Start(spec_, cidr_);
  }
  void Stop() {
    if (!s_) return;
    // Cancelling comes before the join, which waits for the scheduler to return. s_ is cleared
    // last, so a second Stop is a no-op.
    cancel_();
    (void)s_->Close();
    sched_.join();
    s_.reset();
  }
  DPSession& s() { return *s_; }

 private:
  // Held by reference, so the namespace must outlive the node.
  Netns& ns_;
  InterfaceSpec spec_;
  std::string cidr_;
  std::shared_ptr<DPSession> s_;
  base::CancelFunc cancel_;
  std::thread sched_;
};

InterfaceSpec Spec(const WGKeypair& k, uint16_t port, std::vector<PeerSpec> peers) {
  InterfaceSpec s;
  s.Name = "dtun0";
  s.ListenPort = port;
  s.PrivateKey.assign(k.Priv.begin(), k.Priv.end());
  s.Peers = std::move(peers);
  s.RxStaleS = 2;
  return s;
}

class NsTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once. The test body is not run, but TearDown still is, with
    // all four pointers null.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // The process id keeps concurrent runs apart. Linux limits an interface name to 15 characters,
    // hence the short prefixes: "vsa" plus a seven-digit id takes 10.
    pid_ = std::to_string(::getpid());
    nsA_ = std::make_unique<Netns>("drvsA" + pid_);
    nsB_ = std::make_unique<Netns>("drvsB" + pid_);
    ASSERT_TRUE(nsA_->ok() && nsB_->ok());
    ASSERT_TRUE(testns::Veth(*nsA_, "vsa" + pid_, "192.168.77.1/24", *nsB_, "vsb" + pid_, "192.168.77.2/24"));
  }
  void TearDown() override {
    // The nodes go before the namespaces they refer to, since their destructors stop sessions
    // still running there.
    b_.reset();
    a_.reset();
    nsB_.reset();
    nsA_.reset();
  }

  // A answers only; B sees A as its hub and initiates.
  void StartPair(bool obfuscated) {
    // A's spec has no endpoint for B, so A can send to B only once B's packets have shown it an
    // address; that is why the tests ping from B first.
    auto sa = Spec(ka_, kPortA, {Peer(kb_, {"10.77.0.2/32"})});
    auto sb = Spec(kb_, kPortB, {Peer(ka_, {"10.77.0.0/24"}, "192.168.77.1:" + std::to_string(kPortA), false)});
    if (obfuscated) sa.Obfusc = sb.Obfusc = testing::TestObfuscation();
    a_ = std::make_unique<NsNode>(*nsA_);
    b_ = std::make_unique<NsNode>(*nsB_);
    // A starts first so that its port is open when B's scheduler begins to initiate.
    ASSERT_TRUE(a_->Start(sa, "10.77.0.1/24"));
    ASSERT_TRUE(b_->Start(sb, "10.77.0.2/24"));
  }
  bool PingFromB(std::chrono::milliseconds limit = 5000ms) {
    return nsB_->Run([&] { return testns::PingUntil("10.77.0.1", limit); });
  }
  bool PingFromA(std::chrono::milliseconds limit = 5000ms) {
    return nsA_->Run([&] { return testns::PingUntil("10.77.0.2", limit); });
  }

  static constexpr uint16_t kPortA = 40111;
  static constexpr uint16_t kPortB = 40222;
  std::string pid_;
  std::unique_ptr<Netns> nsA_, nsB_;
  WGKeypair ka_ = NewKeys(), kb_ = NewKeys();
  std::unique_ptr<NsNode> a_, b_;
};

// Sends n bytes from nsB to a listener in nsA over TCP through the tunnel
// and gives the byte sum the server saw.
uint64_t TcpTransfer(Netns& server, Netns& client, const std::string& addr, size_t n) {
  // A socket stays in the namespace it was created in, so only its creation has to run there; the
  // accept below can use an ordinary thread.
  int lfd = server.Run([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5001);
    ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) return -1;
    return fd;
  });
  if (lfd < 0) return 0;
  std::atomic<uint64_t> sum{0};
  std::thread srv([&] {
    // The time limits here and in the read loop let this thread end even if the tunnel carries
    // nothing; without them the join below could hang.
    pollfd p{lfd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return;
    int c = ::accept(lfd, nullptr, nullptr);
    std::vector<uint8_t> buf(65536);
    uint64_t s = 0;
    while (true) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 10000) <= 0) break;
      ssize_t r = ::recv(c, buf.data(), buf.size(), 0);
      if (r <= 0) break;
      for (ssize_t i = 0; i < r; ++i) s += buf[size_t(i)];
    }
    sum = s;
    ::close(c);
  });
  int cfd = client.Run([] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5001);
  ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  if (::connect(cfd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = uint8_t(i * 7 + 3);
    size_t off = 0;
    while (off < n) {
      // send may take part of the data, hence the offset. MSG_NOSIGNAL turns a broken connection
      // into an error return instead of a SIGPIPE that would end the test process.
      ssize_t w = ::send(cfd, data.data() + off, n - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += size_t(w);
    }
  }
  ::close(cfd);
  // The client's close gives the server's recv a 0, which ends its loop. sum is stored after that
  // loop, so it is read after the join.
  srv.join();
  ::close(lfd);
  return sum;
}

// Must use the same byte formula as TcpTransfer. As 7 is odd, each run of 256 bytes holds every
// byte value once and adds 32,640; 4 MiB is 16,384 such runs, giving 534,773,760.
uint64_t ExpectedSum(size_t n) {
  uint64_t s = 0;
  for (size_t i = 0; i < n; ++i) s += uint8_t(i * 7 + 3);
  return s;
}

TEST_F(NsTunnel, PingAndTcpCrossTheTunnelPlainAndObfuscated) {
  for (bool obfuscated : {false, true}) {
    SCOPED_TRACE(obfuscated ? "obfuscated" : "plain");
    StartPair(obfuscated);
    ASSERT_TRUE(PingFromB());
    EXPECT_TRUE(PingFromA());
    constexpr size_t kBytes = 4 << 20;
    EXPECT_EQ(TcpTransfer(*nsA_, *nsB_, "10.77.0.1", kBytes), ExpectedSum(kBytes));
    b_.reset();
    a_.reset();
  }
}

TEST_F(NsTunnel, FollowsAPeerBehindAChangedAddress) {
  StartPair(false);
  ASSERT_TRUE(PingFromB());
  std::string vb = "vsb" + pid_;
  // The old address goes first, so the new one is the only source address left on the link. B's
  // session is not restarted and keeps its keys.
  testns::Ip({"-n", nsB_->name(), "addr", "del", "192.168.77.2/24", "dev", vb});
  testns::Ip({"-n", nsB_->name(), "addr", "add", "192.168.77.3/24", "dev", vb});
  // B's next packets come from the new address; A's answers must follow.
  EXPECT_TRUE(PingFromB());
  EXPECT_TRUE(PingFromA());
}

TEST_F(NsTunnel, RestartedSideRecoversByHandshake) {
  StartPair(true);
  ASSERT_TRUE(PingFromB());
  {
    SCOPED_TRACE("initiator restarted");
    ASSERT_TRUE(b_->Restart());
    EXPECT_TRUE(PingFromB());
  }
  {
    SCOPED_TRACE("responder restarted");
    // A has no configured endpoint for B and cannot start the recovery itself. The 45-second limit
    // below leaves 20 seconds beyond the grace for B to notice the silence and finish a handshake.
    ASSERT_TRUE(a_->Restart());
    // B still holds keys A forgot; it renews them once its data goes
    // unanswered and its last handshake is past the 25-second grace.
    EXPECT_TRUE(PingFromB(45000ms));
    EXPECT_TRUE(PingFromA());
  }
}

// Captures the UDP payloads that arrive at port on a namespace's veth.
class Capture {
 public:
  Capture(Netns& ns, const std::string& ifname, uint16_t port) : port_(port) {
    fd_ = ns.Run([&] {
      // A packet socket receives copies, so the session still gets its datagrams. SOCK_DGRAM
      // strips the link header, which makes buf[0] the first byte of the IP header.
      int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
      sockaddr_ll ll{};
      ll.sll_family = AF_PACKET;
      ll.sll_protocol = htons(ETH_P_IP);
      ll.sll_ifindex = static_cast<int>(::if_nametoindex(ifname.c_str()));
      ::bind(fd, reinterpret_cast<sockaddr*>(&ll), sizeof ll);
      return fd;
    });
  }
  ~Capture() { ::close(fd_); }
  std::vector<std::vector<uint8_t>> Take(size_t max, std::chrono::milliseconds wait) {
    std::vector<std::vector<uint8_t>> out;
    auto end = std::chrono::steady_clock::now() + wait;
    while (out.size() < max && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      // Short 50 ms polls bring the loop back to its deadline check, so a quiet link ends in a
      // list shorter than max, possibly empty.
      if (::poll(&p, 1, 50) <= 0) continue;
      uint8_t buf[2048];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // 28 bytes are the smallest IPv4 header, 20, plus the UDP header, 8. Byte 9 is the IP
      // protocol.
      if (n < 28 || buf[9] != IPPROTO_UDP) continue;
      // The low four bits count the header in 32-bit words: 0x45 gives 5 * 4 = 20. The destination
      // port follows at offset 2 of the UDP header in network order, so 0x9C 0xAF reads as 40111.
      size_t h = size_t(buf[0] & 0x0F) * 4;
      uint16_t dport = uint16_t(buf[h + 2] << 8 | buf[h + 3]);
      if (dport != port_) continue;
      out.emplace_back(buf + h + 8, buf + n);
    }
    return out;
  }

 private:
  int fd_;
  uint16_t port_;
};

TEST_F(NsTunnel, HostileDatagramsAreDroppedAndCountedWithoutHarm) {
  StartPair(false);
  // Opened before the pings, so that the socket queues their datagrams until Take reads them.
  Capture cap(*nsA_, "vsa" + pid_, kPortA);
  ASSERT_TRUE(PingFromB());
  std::thread pinger([&] { nsB_->Run([&] { return testns::Ping("10.77.0.1", 5, 200ms); }); });
  auto seen = cap.Take(6, 3000ms);
  pinger.join();
  ASSERT_GE(seen.size(), 3u);
  // Baseline for the last check: replays and malformed datagrams must not register as a new
  // handshake.
  int64_t hsBefore = a_->s().Handshakes()[kb_.PubBase64()].LastHandshake;

  // Left unbound, so the kernel picks the source port: the datagrams reach A from B's address but
  // not from the session's port.
  int attacker = nsB_->Run([] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPortA);
  ::inet_pton(AF_INET, "192.168.77.1", &to.sin_addr);
  auto send = [&](const std::vector<uint8_t>& d) {
    ::sendto(attacker, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  uint64_t dropped0 = Metric("drovantis_packets_dropped_total");
  std::mt19937 rng(42);
  for (int i = 0; i < 200; ++i) {
    std::vector<uint8_t> junk(1 + rng() % 300);
    for (auto& b : junk) b = uint8_t(rng());
    send(junk);
  }
  // Counts just the replayed data messages and their truncated copies. The comparison below uses
  // >= because the random datagrams can raise the metric too.
  int undecodable = 0;
  for (const auto& d : seen) {
    send(d);
    // A replayed data message carries a counter already accepted.  A
    // replayed initiation (caught when both ends initiated at once) is the
    // peer's latest, so it is answered as a retransmission, not dropped.
    if (wg::MessageType(d) != wg::kTypeData) continue;
    ++undecodable;
    // A WireGuard data message has a 16-byte header and a 16-byte tag, so 40 bytes are still long
    // enough to be tried for decryption. A 32-byte keepalive does not pass this condition.
    if (d.size() > 48) {
      send(std::vector<uint8_t>(d.begin(), d.begin() + 40));  // truncated: the tag fails
      ++undecodable;
    }
  }
  // Type 1 marks a handshake initiation, which is 148 bytes long in WireGuard; this one stops at
  // 100.
  std::vector<uint8_t> shortInit(100, 0);
  shortInit[0] = 1;
  send(shortInit);
  ::close(attacker);

  std::string types;
  for (const auto& d : seen) types += fmt::format("{}/{} ", wg::MessageType(d), d.size());
  EXPECT_TRUE(WaitFor([&] { return Metric("drovantis_packets_dropped_total") >= dropped0 + undecodable; }))
      << "dropped " << Metric("drovantis_packets_dropped_total") - dropped0 << " of " << undecodable
      << "; replayed " << types;
  EXPECT_TRUE(PingFromB());
  EXPECT_TRUE(PingFromA());
  EXPECT_EQ(a_->s().Handshakes()[kb_.PubBase64()].LastHandshake, hsBefore);
}

TEST_F(NsTunnel, KeylessPeerGetsInitiationsRoundRobinWithJunkToTheFirstCandidate) {
  const auto obfs = testing::TestObfuscation();
  std::string va = "vsa" + pid_;
  testns::Ip({"-n", nsA_->name(), "addr", "add", "192.168.77.11/24", "dev", va});
  testns::Ip({"-n", nsA_->name(), "addr", "add", "192.168.77.12/24", "dev", va});
  std::vector<std::string> addrs = {"192.168.77.1", "192.168.77.11", "192.168.77.12"};
  std::vector<int> socks;
  // Plain sockets take A's place and never answer, so B stays without keys and keeps initiating.
  // Binding each to one address shows which candidate a datagram was sent to.
  for (const auto& a : addrs) {
    socks.push_back(nsA_->Run([&] {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(kPortA);
      ::inet_pton(AF_INET, a.c_str(), &sa.sin_addr);
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      return fd;
    }));
  }
  // The port in these strings must equal kPortA, to which the sockets are bound.
  auto px = Peer(ka_, {"10.77.0.1/32"}, addrs[0] + ":40111");
  px.EndpointCandidates = {addrs[1] + ":40111", addrs[2] + ":40111"};
  auto sb = Spec(kb_, kPortB, {px});
  sb.Obfusc = obfs;
  b_ = std::make_unique<NsNode>(*nsB_);
  ASSERT_TRUE(b_->Start(sb, "10.77.0.2/24"));

  auto engine = EngineObfuscation(obfs);
  std::vector<int> inits;  // candidate index of every initiation, in order
  std::vector<int> junk(3, 0);
  auto end = std::chrono::steady_clock::now() + 10s;
  while (inits.size() < 4 && std::chrono::steady_clock::now() < end) {
    std::vector<pollfd> p;
    for (int fd : socks) p.push_back({fd, POLLIN, 0});
    if (::poll(p.data(), p.size(), 100) <= 0) {
      // Kicked only after 100 ms of silence, so one round's datagrams are read before another is
      // asked for. The sockets are scanned by index, which would not show the arrival order of two
      // rounds read together.
      b_->s().KickHandshakes();
      continue;
    }
    for (size_t i = 0; i < socks.size(); ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      std::vector<uint8_t> buf(2048);
      ssize_t n = ::recv(socks[i], buf.data(), buf.size(), 0);
      buf.resize(size_t(n));
      auto d = wg::DeobfuscatePacket(*engine, buf);
      // Whatever fails to decode, or decodes to another type, is counted as junk.
      if (d && d->TypeValue == obfs.H1) {
        inits.push_back(int(i));
      } else {
        ++junk[i];
      }
    }
  }
  for (int fd : socks) ::close(fd);
  ASSERT_EQ(inits.size(), 4u);
  // The fourth initiation is back at candidate 0, which shows that the rotation wraps.
  EXPECT_EQ(inits, (std::vector<int>{0, 1, 2, 0}));
  EXPECT_GE(junk[0], 3 * 3);  // Jc junk datagrams before each initiation
  EXPECT_EQ(junk[1], 0);
  EXPECT_EQ(junk[2], 0);
}

}  // namespace
}  // namespace drovantis::dataplane
