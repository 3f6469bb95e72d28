// A kernel-kind tunnel between two namespaces, each with its own stand-in
// daemon: the kernel back-end creates and configures the link exactly as
// against the modules, and ping and TCP cross the obfuscated tunnel.
#include <cstdlib>

// Cases name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include "internal/dataplane/backend.h"
#include "internal/dataplane/datapath.h"
#include "tests/support/kmodsim/tests/netns_local.h"

namespace drovantis::dataplane {
namespace {

using kmodtest::Ip;
using kmodtest::Netns;

const base::ContextPtr kCtx = base::Context::Background();
// Both sides can use the same name because each link lies in its own namespace.
const std::string kIface = "dvt0";

struct Side {
  // Each Side gets a fresh key pair on construction, so a case need only name the two addresses.
  WGKeypair keys = *GenerateWGKeypair();
  std::string under;   // veth address
  std::string tunnel;  // tunnel address
};

// Builds one side's configuration from its own private key and the other side's public key and
// addresses. Calling it twice with self and peer swapped gives two matching ends.
InterfaceSpec specFor(const Side& self, const Side& peer, const ObfuscationParams& obfs) {
  InterfaceSpec s;
  s.Name = kIface;
  s.ListenPort = 51820;
  s.PrivateKey.assign(self.keys.Priv.begin(), self.keys.Priv.end());
  s.Obfusc = obfs;
  s.Peers = {{.Name = "other",
              .PublicKey = peer.keys.PubBase64(),
              .AllowedIPs = {peer.tunnel + "/32"},
              .Endpoint = peer.under + ":51820",
              .Keepalive = 5}};
  return s;
}

// Sends n bytes from the caller's namespace to addr:port and gives the
// count the other end reported back.
uint64_t tcpSend(const std::string& addr, uint16_t port, size_t n) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  // Ten seconds on each blocking send and receive, so a tunnel that drops everything makes the
  // test fail and not hang.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return 0;
  }
  std::vector<uint8_t> buf(16384, 0x5a);
  size_t sent = 0;
  while (sent < n) {
    // The last chunk is cut to what is left. MSG_NOSIGNAL turns a closed connection into an error
    // return where SIGPIPE would end the test program.
    ssize_t w = ::send(fd, buf.data(), std::min(buf.size(), n - sent), MSG_NOSIGNAL);
    if (w <= 0) break;
    sent += size_t(w);
  }
  ::shutdown(fd, SHUT_WR);
  // The shutdown before this gives the server its end of file, and only then does it send its
  // total. Without it both ends would wait for each other until a timeout.
  uint64_t got = 0;
  // The count travels as eight raw bytes in host order, which works because both ends run on the
  // same machine. A short or failed read gives 0, which cannot match the amount sent.
  ssize_t r = ::recv(fd, &got, sizeof got, MSG_WAITALL);
  ::close(fd);
  return r == sizeof got ? got : 0;
}

// Builds the veth underlay first, then starts a daemon per namespace, brings up both tunnel ends,
// and checks ping, TCP, device state and a probe before closing. Each stage needs the one before
// it, hence the ASSERTs between them.
TEST(StandinTunnel, KernelKindCarriesPingAndTcp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  int pid = ::getpid();
  Netns a(fmt::format("dvkma{}", pid)), b(fmt::format("dvkmb{}", pid));
  ASSERT_TRUE(a.ok() && b.ok());
  // Interface names are limited to 15 characters, so the pid is cut to its last five digits:
  // 1234567 gives dvva34567, nine characters.
  std::string va = fmt::format("dvva{}", pid % 100000), vb = fmt::format("dvvb{}", pid % 100000);
  ASSERT_EQ(Ip({"link", "add", va, "netns", a.name(), "type", "veth", "peer", "name", vb, "netns", b.name()}), 0);
  Ip({"-n", a.name(), "addr", "add", "192.0.2.1/24", "dev", va});
  Ip({"-n", b.name(), "addr", "add", "192.0.2.2/24", "dev", vb});
  Ip({"-n", a.name(), "link", "set", va, "up"});
  Ip({"-n", b.name(), "link", "set", vb, "up"});

  // Abstract sockets belong to their namespace, so one setting reaches
  // each side's own daemon.
  std::string sock = fmt::format("@dv-kmodsim-{}", pid);
  std::string bin = std::string(DROVANTIS_BINARY_DIR) + "/tests/support/kmodsim/cmd/drovantis-kmodsim";
  kmodtest::Daemon da(a.name(), {bin, sock}, "kmodsim: ready");
  kmodtest::Daemon db(b.name(), {bin, sock}, "kmodsim: ready");
  // The daemons get the socket name as an argument; the variable set next is for the back-end in
  // this process, and must be there before New is called below.
  ASSERT_TRUE(da.ready() && db.ready());
  ::setenv("DROVANTIS_KMOD_STANDIN", sock.c_str(), 1);

  Side sa{.under = "192.0.2.1", .tunnel = "10.201.0.1"};
  Side sb{.under = "192.0.2.2", .tunnel = "10.201.0.2"};
  // One set of parameters goes to both sides, since each end must undo what the other applied.
  auto obfs = *GenerateObfuscation();
  // Runs on a thread inside the namespace, so the link is created there. A failure is recorded
  // with ADD_FAILURE, as ASSERT cannot be used in a lambda that returns a value, and the null
  // result stops the test at the ASSERT after both calls.
  auto up = [&](Netns& ns, const Side& self, const Side& peer) {
    return ns.Run([&]() -> std::shared_ptr<Datapath> {
      auto dp = *New("amneziadv", kIface);
      if (auto st = dp->EnsureInterface(kCtx); !st) {
        ADD_FAILURE() << st.error().Message();
        return nullptr;
      }
      if (auto st = dp->ApplyConfig(kCtx, specFor(self, peer, obfs)); !st) {
        ADD_FAILURE() << st.error().Message();
        return nullptr;
      }
      return dp;
    });
  };
  auto dpa = up(a, sa, sb);
  auto dpb = up(b, sb, sa);
  ASSERT_TRUE(dpa && dpb);
  // The /24 also puts a connected route to the peer's tunnel address on the interface, so no route
  // has to be added.
  Ip({"-n", a.name(), "addr", "add", sa.tunnel + "/24", "dev", kIface});
  Ip({"-n", b.name(), "addr", "add", sb.tunnel + "/24", "dev", kIface});

  // Single probes are repeated for up to ten seconds, so the first ones may be lost while the
  // tunnel is still being set up.
  EXPECT_TRUE(a.Run([&] { return kmodtest::PingUntil(sb.tunnel, std::chrono::seconds(10)); }));

  // A socket stays in the namespace where it was opened, so the server thread below can accept on
  // it without entering b. Listening starts before the client runs, so the connect cannot come too
  // early.
  int lfd = b.Run([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(5001);
    ::inet_pton(AF_INET, sb.tunnel.c_str(), &s.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0 || ::listen(fd, 1) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
  ASSERT_GE(lfd, 0);
  std::thread server([lfd] {
    pollfd p{lfd, POLLIN, 0};
    // The wait is bounded so that join() returns even when no client ever connects.
    if (::poll(&p, 1, 15000) <= 0) return;
    int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    timeval tv{10, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint64_t total = 0;
    std::vector<uint8_t> buf(65536);
    while (true) {
      ssize_t r = ::recv(c, buf.data(), buf.size(), 0);
      if (r <= 0) break;
      total += uint64_t(r);
    }
    ::send(c, &total, sizeof total, MSG_NOSIGNAL);
    ::close(c);
  });
  // 2 << 20 is 2097152 bytes, which tcpSend passes on in chunks of at most 16384.
  const size_t n = 2 << 20;
  EXPECT_EQ(a.Run([&] { return tcpSend(sb.tunnel, 5001, n); }), n);
  server.join();
  ::close(lfd);

  // The device read reports the live tunnel; a BFD probe is answered.
  a.Run([&] {
    auto st = dpa->CurrentState(kCtx);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(st->PublicKey, sa.keys.PubBase64());
    EXPECT_EQ(st->ListenPort, 51820);
    ASSERT_EQ(st->Peers.size(), 1u);
    EXPECT_GT(st->Peers[0].LastHandshake, 0);
    EXPECT_GT(st->Peers[0].Rx, 0u);
    // Strictly more than n, because packet headers, the handshake and the pings count on top of
    // the payload.
    EXPECT_GT(st->Peers[0].Tx, uint64_t(n));
    // An ASSERT here leaves only the lambda, so the closing steps below still run.
    ASSERT_TRUE(dpa->SendProbe(kCtx, sb.keys.PubBase64()));
    BFDPeerStats got;
    // Up to 100 looks 50 ms apart, about five seconds, since the answer comes some time after the
    // probe is sent. at() throws if the peer has no entry, and Run passes that exception on to the
    // test.
    for (int i = 0; i < 100; ++i) {
      got = dpa->BFDStats(kCtx)->at(sb.keys.PubBase64());
      if (got.RTTNs > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(got.Seq, 1u);
    EXPECT_GT(got.RTTNs, 0);
    EXPECT_GT(got.LastOKTs, 0);
  });

  EXPECT_TRUE(a.Run([&] { return dpa->Close(); }));
  EXPECT_TRUE(b.Run([&] { return dpb->Close(); }));
  // A non-zero exit from ip means the link no longer exists, so Close has removed it.
  EXPECT_NE(Ip({"-n", a.name(), "link", "show", kIface}), 0);
  ::unsetenv("DROVANTIS_KMOD_STANDIN");
}

}  // namespace
}  // namespace drovantis::dataplane
