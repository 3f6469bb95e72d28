// The get exchange against a datagram server that answers the daemon's
// text, and the reading of replies.
#include "internal/uapi/uapi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace drovantis::uapi {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// DaemonStub binds <dir>/<iface>.sock and answers each request with the
// given reply, remembering the last request it saw.
class DaemonStub {
 public:
  // The socket is bound and the pipe open before the thread starts, so a client can send as soon
  // as the constructor returns. With answer false requests are recorded but never answered.
  DaemonStub(const std::string& path, std::string reply, bool answer = true) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Copying one byte less than the field into a zeroed struct keeps the path NUL-terminated.
    std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0) << std::strerror(errno);
    EXPECT_EQ(::pipe(stop_), 0);
    thread_ = std::thread([this, answer] { Serve(answer); });
  }
  ~DaemonStub() {
    (void)::write(stop_[1], "x", 1);
    // The byte written to the pipe wakes poll, which has no timeout. The descriptors are closed
    // only after the join, as Serve uses them until it returns.
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::string LastRequest() {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  // Runs on thread_ until the stop pipe is readable or a call fails. The pipe is checked first, so
  // a stop wins over a waiting datagram.
  void Serve(bool answer) {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 || (p[1].revents & POLLIN)) return;
      char buf[4096];
      sockaddr_un from{};
      socklen_t len = sizeof(from);
      // Takes the sender's address as well, because the socket is not connected and sendto needs
      // it for the reply.
      ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return;
      {
        // The request is stored before the reply goes out, so once Get() has its answer
        // LastRequest() already returns that request. The inner scope releases the lock before
        // sending.
        std::lock_guard lock(mu_);
        request_.assign(buf, static_cast<size_t>(n));
      }
      if (answer) (void)::sendto(fd_, reply_.data(), reply_.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  // Not changed after construction, so Serve reads it without the lock; mu_ guards request_ alone.
  std::string reply_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::mutex mu_;
  std::string request_;
  std::thread thread_;
};

class UapiClient : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/uapi-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Also removes the socket files, which DaemonStub leaves behind when it closes.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// The first public_key in the reply belongs to the interface and the second opens a peer, so one
// peer is expected. The stub volunteers a private_key line, which must not upset the parsing.
TEST_F(UapiClient, GetAsksForTheKeysAndReadsTheReply) {
  DaemonStub daemon(dir_ + "/drovantis0.sock",
                    "errno=0\n"
                    "prvnksm_hmv=p3ZadnW0JJWhU1WhnM5fTNQpGYBof7LqqpR6OEKdB8Q=\n"
                    "public_key=A\nlisten_port=51820\nfwmark=102\nprotocol_version=1\n"
                    "public_key=B\nendpoint=192.0.2.1:51820\nallowed_ip=10.0.0.2/32\nallowed_ip=10.0.0.3/32\n"
                    "last_handshake_time_sec=1700000000\nlast_handshake_time_nsec=5\n"
                    "tx_bytes=18446744073709551615\nrx_bytes=7\npersistent_keepalive_interval=25\n\n");
  auto st = Client("drovantis0", dir_).Get();
  ASSERT_TRUE(st) << st.error().Message();

  EXPECT_EQ(daemon.LastRequest(),
            "get=1\npublic_key\nlisten_port\nfwmark\nprotocol_version\n"
            "public_key\npreshared_key\nendpoint\nallowed_ip\nprotocol_version\n"
            "last_handshake_time_sec\nlast_handshake_time_nsec\ntx_bytes\nrx_bytes\n"
            "persistent_keepalive_interval\n\n");
  // The private key must not even be asked for.
  EXPECT_THAT(daemon.LastRequest(), ::testing::Not(HasSubstr("private_key")));

  EXPECT_EQ(st->PublicKey, "A");
  EXPECT_EQ(st->ListenPort, 51820);
  EXPECT_EQ(st->Fwmark, 102u);
  EXPECT_EQ(st->Protocol, 1);
  ASSERT_EQ(st->Peers.size(), 1u);
  const auto& p = st->Peers[0];
  EXPECT_EQ(p.PublicKey, "B");
  EXPECT_EQ(p.Endpoint, "192.0.2.1:51820");
  EXPECT_THAT(p.AllowedIPs, ElementsAre("10.0.0.2/32", "10.0.0.3/32"));
  EXPECT_EQ(p.LastHandshake.time_since_epoch().count(), 1700000000);
  // The largest unsigned 64-bit value, which a signed counter could not hold.
  EXPECT_EQ(p.TxBytes, 18446744073709551615ull);
  EXPECT_EQ(p.RxBytes, 7u);
  EXPECT_EQ(p.Keepalive, 25);
}

// Covers three stages: no socket to connect to, no answer in time, and an answer that reports an
// error. Each has its own message prefix.
TEST_F(UapiClient, FailuresOfTheExchange) {
  auto missing = Client("nothere", dir_).Get();
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("uapi dial " + dir_ + "/nothere.sock: "));

  DaemonStub silent(dir_ + "/silent.sock", "", false);
  // The short limit keeps the test from waiting out the client's default one.
  auto quiet = Client("silent", dir_, std::chrono::milliseconds(200)).Get();
  ASSERT_FALSE(quiet);
  EXPECT_THAT(quiet.error().Message(), ::testing::StartsWith("uapi read: "));

  DaemonStub refusing(dir_ + "/busy.sock", "errno=16\n");
  auto busy = Client("busy", dir_).Get();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "uapi errno=16");
  EXPECT_EQ(ErrnoCode(busy.error()), 16);
  // Only a failure reported by the daemon carries a code; a timeout has none.
  EXPECT_EQ(ErrnoCode(quiet.error()), std::nullopt);
}

TEST(UapiParse, RepliesThatFail) {
  struct Case {
    std::string reply;
    std::string err;
  };
  // The first line must be the errno line, so a key or a blank line ahead of it fails even when
  // errno=0 follows. A nonzero code fails whatever comes after it.
  const std::vector<Case> cases = {
      {"", "uapi: пустой ответ"},         {"private_key=abc\nerrno=0\n", "uapi: нет errno"},
      {"\nerrno=0\n", "uapi: нет errno"}, {"errno=2\npublic_key=A\n", "uapi errno=2"},
      {"errno=-1\n", "uapi errno=-1"},
  };
  for (const auto& c : cases) {
    auto st = ParseDump(c.reply);
    ASSERT_FALSE(st) << c.reply;
    EXPECT_EQ(st.error().Message(), c.err) << c.reply;
  }
  EXPECT_EQ(ErrnoCode(ParseDump("errno=2\n").error()), 2);
}

// The blank line closes peer B, so protocol_version=3 goes to the interface while B keeps 1. The
// next public_key opens peer C, since the interface already has its key. Lines may end in CRLF,
// and the last needs no line end.
TEST(UapiParse, LinesAfterAnEmptyLineBelongToTheInterface) {
  auto st = ParseDump(
      "errno=x\r\n"  // not a number: read as 0
      "public_key=A\r\n"
      "public_key=B\nendpoint=1.1.1.1:1\nprotocol_version=1\n"
      "\n"
      "listen_port=70000\n"   // beyond the field: its largest value
      "endpoint=2.2.2.2:2\n"  // no current peer: ignored
      "fwmark=abc\n"
      "private_key=secret\n"
      "protocol_version=3\n"
      "public_key=C\nlast_handshake_time_sec=0\nrx_bytes=-4\npersistent_keepalive_interval\nallowed_ip=::/0");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->PublicKey, "A");
  EXPECT_EQ(st->ListenPort, 65535);
  EXPECT_EQ(st->Fwmark, 0u);
  EXPECT_EQ(st->Protocol, 3);
  ASSERT_EQ(st->Peers.size(), 2u);
  EXPECT_EQ(st->Peers[0].Endpoint, "1.1.1.1:1");
  EXPECT_EQ(st->Peers[0].Protocol, 1);
  EXPECT_EQ(st->Peers[1].PublicKey, "C");
  EXPECT_EQ(st->Peers[1].Endpoint, "");
  EXPECT_EQ(st->Peers[1].LastHandshake, std::chrono::sys_seconds{});
  // Unusable input leaves zeros: -4 does not fit an unsigned counter, and the keepalive line has
  // no value at all.
  EXPECT_EQ(st->Peers[1].RxBytes, 0u);
  EXPECT_EQ(st->Peers[1].Keepalive, 0);
  EXPECT_THAT(st->Peers[1].AllowedIPs, ElementsAre("::/0"));
}

TEST(UapiParse, OverlongLineEndsTheReply) {
  // The middle line is 71680 characters long. Parsing stops there without an error, keeping what
  // came before, so listen_port=2 is never reached.
  std::string reply = "errno=0\npublic_key=A\nlisten_port=1\n" + std::string(70 * 1024, 'x') + "\nlisten_port=2\n";
  auto st = ParseDump(reply);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->ListenPort, 1);
}

TEST(UapiSocket, PathUnderTheDaemonsDirectory) {
  // New takes only the interface name and uses the standard directory, where the tests above pass
  // their own.
  EXPECT_EQ(Client::New("drovantis3").SockPath(), "/var/run/wireguard/drovantis3.sock");
}

}  // namespace
}  // namespace drovantis::uapi
