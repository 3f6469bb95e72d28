// A hub-mode session whose TUN device is one end of a datagram socket pair,
// and a bare initiator that speaks to it over loopback with the engine's
// own handshake and data functions, so the tests can craft every message.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/dataplane/userspace/hub/session.h"
#include "internal/dataplane/userspace/net/udp.h"
#include "internal/metricsx/metricsx.h"
#include "tests/dataplane/userspace/spoke/session_fixture.h"

namespace drovantis::dataplane::servertest {

using testing::Metric;
using testing::NewKeys;
using testing::TestObfuscation;
using testing::WaitFor;

inline PeerSpec Peer(const WGKeypair& k, std::vector<std::string> allowed, bool trustSrc = false,
                     std::string endpoint = "") {
  PeerSpec p;
  p.PublicKey = k.PubBase64();
  p.AllowedIPs = std::move(allowed);
  p.TrustSrc = trustSrc;
  p.Endpoint = std::move(endpoint);
  return p;
}

// A minimal IPv4/UDP packet from src to dst (checksums left 0: only the
// tunnel looks at it).
inline std::vector<uint8_t> Ipv4(const std::string& src, const std::string& dst, size_t payload = 20) {
  std::vector<uint8_t> p(28 + payload, 0);
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8), p[3] = uint8_t(p.size());
  p[8] = 64, p[9] = 17;
  std::memcpy(&p[12], ParseIp(src)->b.data(), 4);
  std::memcpy(&p[16], ParseIp(dst)->b.data(), 4);
  for (size_t i = 0; i < payload; ++i) p[28 + i] = uint8_t(i + 1);
  return p;
}

// Hub is a running hub-mode session on 127.0.0.1 with a fake device.
class Hub {
 public:
  explicit Hub(InterfaceSpec spec, std::function<int64_t()> nowNs = {}, std::optional<size_t> workers = {}) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    tunPeer_ = sv[1];
    // Room for a burst both ways, so that a test sending many packets loses
    // none to the pair's own buffers.
    for (int fd : sv) {
      int size = 4 << 20;
      (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    }
    ServerOptions opts;
    opts.tun = std::make_unique<Tun>(sv[0], "hub-fake", false);
    opts.nowNs = std::move(nowNs);
    opts.workers = workers;
    auto s = OpenServerSession(spec, std::move(opts));
    if (!s) {
      ADD_FAILURE() << s.error().Message();
      return;
    }
    s_ = *s;
    ctx_ = base::Context::Background();
    s_->PacketLoop(ctx_);
  }
  ~Hub() {
    if (s_) (void)s_->Close();
    ::close(tunPeer_);
  }
  HubSession& s() { return *s_; }
  std::string Ep() const { return "127.0.0.1:" + std::to_string(s_->ListenPort()); }
  void Inject(const std::vector<uint8_t>& pkt) { ASSERT_EQ(::send(tunPeer_, pkt.data(), pkt.size(), 0), ssize_t(pkt.size())); }
  // InjectWaiting waits (up to a second) for room to write, for bursts.
  void InjectWaiting(const std::vector<uint8_t>& pkt) {
    pollfd p{tunPeer_, POLLOUT, 0};
    ASSERT_GT(::poll(&p, 1, 1000), 0);
    Inject(pkt);
  }
  std::optional<std::vector<uint8_t>> Delivered(std::chrono::milliseconds wait = std::chrono::milliseconds(1000)) {
    pollfd p{tunPeer_, POLLIN, 0};
    if (::poll(&p, 1, int(wait.count())) <= 0) return std::nullopt;
    std::vector<uint8_t> buf(2048);
    ssize_t n = ::recv(tunPeer_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(size_t(n));
    return buf;
  }

 private:
  std::shared_ptr<HubSession> s_;
  base::ContextPtr ctx_;
  int tunPeer_ = -1;
};

inline InterfaceSpec HubSpec(const WGKeypair& k, std::vector<PeerSpec> peers) {
  InterfaceSpec s;
  s.Name = "hub-fake";
  s.Server = true;
  s.PrivateKey.assign(k.Priv.begin(), k.Priv.end());
  s.Peers = std::move(peers);
  return s;
}

// Raw is a spoke reduced to a UDP socket and the engine's functions.
class Raw {
 public:
  Raw(WGKeypair me, wg::Key hubPub, std::optional<wg::ObfuscationParams> obfs = std::nullopt)
      : me_(me), hubPub_(hubPub), obfs_(std::move(obfs)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Raw() { ::close(fd_); }

  std::string Ep() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    return FormatSockaddr(ss);
  }
  uint32_t InitType() const { return obfs_ ? obfs_->H1 : wg::kTypeInitiation; }
  uint32_t RespType() const { return obfs_ ? obfs_->H2 : wg::kTypeResponse; }

  // Init builds a fresh initiation (kept for Finish).
  std::vector<uint8_t> Init() {
    auto ss = wg::X25519(me_.Priv, hubPub_);
    hs_ = wg::NewHandshake(me_.Priv, me_.Pub, hubPub_, hubPub_, *ss, InitType(), RespType());
    auto init = hs_.CreateInitiation();
    EXPECT_TRUE(init);
    auto buf = wg::EncodeInit(*init);
    EXPECT_TRUE(wg::SetInitMacs(buf, hubPub_));
    return {buf.begin(), buf.end()};
  }
  void Send(const std::string& ep, std::span<const uint8_t> msg, uint32_t kind) {
    std::vector<uint8_t> out(msg.begin(), msg.end());
    if (obfs_) out = wg::ObfuscatePacket(*obfs_, msg, kind);
    auto e = ParseNumericEndpoint(ep, AF_INET);
    ASSERT_TRUE(e);
    ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&e->addr), e->len);
  }
  // Recv gives the next message, deobfuscated.
  std::optional<std::vector<uint8_t>> Recv(std::chrono::milliseconds wait = std::chrono::milliseconds(1000)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(wait.count())) <= 0) return std::nullopt;
    std::vector<uint8_t> buf(4096);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(size_t(n));
    if (!obfs_) return buf;
    auto d = wg::DeobfuscatePacket(*obfs_, buf);
    if (!d) return std::nullopt;
    return std::vector<uint8_t>(d->Message.begin(), d->Message.end());
  }
  // Skips keepalives and other data until a response arrives.
  std::optional<std::vector<uint8_t>> RecvResponse() {
    for (int i = 0; i < 10; ++i) {
      auto m = Recv();
      if (!m) return std::nullopt;
      if (m->size() == wg::kResponseSize) return m;
    }
    return std::nullopt;
  }
  // Finish turns the response to the last Init into transport keys.
  std::shared_ptr<wg::TransportKeys> Finish(const std::vector<uint8_t>& respBuf) {
    auto resp = wg::ParseResponse(respBuf);
    EXPECT_TRUE(resp);
    if (!resp || !hs_.ConsumeResponse(*resp)) return nullptr;
    auto k = wg::DeriveTransportKeys(hs_.ChainingKey(), true, hs_.SenderIndex, resp->SenderIndex);
    wg::SetDataType(*k, obfs_ ? obfs_->H4 : wg::kTypeData);
    return k;
  }
  std::shared_ptr<wg::TransportKeys> Handshake(const std::string& hubEp) {
    Send(hubEp, Init(), wg::kTypeInitiation);
    auto r = RecvResponse();
    if (!r) return nullptr;
    return Finish(*r);
  }
  void SendData(const std::string& hubEp, wg::TransportKeys& k, std::span<const uint8_t> payload) {
    auto m = wg::EncodeDataCopy(k, payload);
    ASSERT_TRUE(m);
    Send(hubEp, *m, wg::kTypeData);
  }
  // RecvData decodes data messages until one with a non-empty payload.
  std::optional<std::vector<uint8_t>> RecvData(wg::TransportKeys& k,
                                               std::chrono::milliseconds wait = std::chrono::milliseconds(1000)) {
    auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
      auto m = Recv(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!m) return std::nullopt;
      auto d = wg::DecodeDataCopy(k, *m);
      if (d && !d->empty()) return *d;
    }
    return std::nullopt;
  }
  const WGKeypair& keys() const { return me_; }

 private:
  WGKeypair me_;
  wg::Key hubPub_;
  std::optional<wg::ObfuscationParams> obfs_;
  wg::NoiseHandshake hs_;
  int fd_ = -1;
};

}  // namespace drovantis::dataplane::servertest
