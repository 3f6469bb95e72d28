// Sessions whose TUN device is one end of a datagram socket pair: the test
// writes IP packets into the other end and reads what the session delivers.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/dataplane/userspace/spoke/session.h"
#include "internal/metricsx/metricsx.h"

namespace drovantis::dataplane::testing {

inline WGKeypair NewKeys() {
  auto k = GenerateWGKeypair();
  EXPECT_TRUE(k);
  return *k;
}

inline PeerSpec Peer(const WGKeypair& k, std::vector<std::string> allowed, std::string endpoint = "", bool direct = true) {
  PeerSpec p;
  p.PublicKey = k.PubBase64();
  p.AllowedIPs = std::move(allowed);
  p.Endpoint = std::move(endpoint);
  p.Direct = direct;
  return p;
}

inline ObfuscationParams TestObfuscation() {
  ObfuscationParams o;
  o.Jc = 3, o.Jmin = 10, o.Jmax = 40;
  o.S1 = 15, o.S2 = 20, o.S3 = 0, o.S4 = 13;
  o.H1 = 1111111, o.H2 = 2222222, o.H3 = 3333333, o.H4 = 4444444;
  o.HeaderProtectionKey.assign(32, 0x5a);
  return o;
}

// An IPv4 ICMP echo request with valid checksums.
inline std::vector<uint8_t> EchoRequest(const std::string& src, const std::string& dst, uint16_t seq,
                                        size_t payload = 32) {
  std::vector<uint8_t> p(28 + payload, 0);
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8), p[3] = uint8_t(p.size());
  p[8] = 64, p[9] = 1;
  auto s = ParseIp(src), d = ParseIp(dst);
  std::memcpy(&p[12], s->b.data(), 4);
  std::memcpy(&p[16], d->b.data(), 4);
  uint16_t hc = IpChecksum(std::span<const uint8_t>(p.data(), 20));
  p[10] = uint8_t(hc >> 8), p[11] = uint8_t(hc);
  p[20] = 8;
  p[24] = 0x12, p[25] = 0x34, p[26] = uint8_t(seq >> 8), p[27] = uint8_t(seq);
  for (size_t i = 0; i < payload; ++i) p[28 + i] = uint8_t(i);
  uint16_t ic = IpChecksum(std::span<const uint8_t>(p.data() + 20, p.size() - 20));
  p[22] = uint8_t(ic >> 8), p[23] = uint8_t(ic);
  return p;
}

inline uint64_t Metric(const char* name) { return metricsx::Entry(name, metricsx::Kind::kCounter)->load(); }

template <class F>
bool WaitFor(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// Node is one session with its scheduler running.
class Node {
 public:
  Node() = default;
  ~Node() { Stop(); }

  bool Open(InterfaceSpec spec, SessionOptions opts = {}) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return false;
    tunPeer_ = sv[1];
    // Room for a burst both ways, so that a test sending many packets loses
    // none to the pair's own buffers.
    for (int fd : sv) {
      int size = 4 << 20;
      (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    }
    opts.tun = std::make_unique<Tun>(sv[0], spec.Name.empty() ? "tun-fake" : spec.Name, false);
    auto s = OpenSession(spec, std::move(opts));
    if (!s) {
      ADD_FAILURE() << s.error().Message();
      return false;
    }
    s_ = *s;
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    s_->PacketLoop(ctx_);
    sched_ = std::thread([s = s_, ctx = ctx_] { s->HandshakeAndKeepalive(ctx); });
    return true;
  }

  void Stop() {
    if (!s_) return;
    cancel_();
    (void)s_->Close();
    if (sched_.joinable()) sched_.join();
    s_.reset();
    if (tunPeer_ >= 0) ::close(tunPeer_);
    tunPeer_ = -1;
  }

  DPSession& s() { return *s_; }
  std::string Ep() const { return "127.0.0.1:" + std::to_string(s_->ListenPort()); }

  // Inject writes a packet as if the host had routed it into the tunnel.
  void Inject(const std::vector<uint8_t>& pkt) { ASSERT_EQ(::send(tunPeer_, pkt.data(), pkt.size(), 0), ssize_t(pkt.size())); }

  // InjectWaiting waits (up to a second) for room to write, for bursts.
  void InjectWaiting(const std::vector<uint8_t>& pkt) {
    pollfd p{tunPeer_, POLLOUT, 0};
    ASSERT_GT(::poll(&p, 1, 1000), 0);
    Inject(pkt);
  }

  // Delivered gives the next packet the session wrote to its device.
  std::optional<std::vector<uint8_t>> Delivered(std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) {
    pollfd p{tunPeer_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    std::vector<uint8_t> buf(2048);
    ssize_t n = ::recv(tunPeer_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(size_t(n));
    return buf;
  }

  // Exchange keeps injecting until a packet comes out of the other node:
  // the first packets are dropped while the keys are still being made.
  bool SendUntilDelivered(Node& to, const std::vector<uint8_t>& pkt, std::vector<uint8_t>* got = nullptr) {
    for (int i = 0; i < 100; ++i) {
      Inject(pkt);
      if (auto d = to.Delivered(std::chrono::milliseconds(100))) {
        if (got) *got = *d;
        return true;
      }
      if (i % 10 == 9) s_->KickHandshakes();
    }
    return false;
  }

 private:
  std::shared_ptr<DPSession> s_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::thread sched_;
  int tunPeer_ = -1;
};

}  // namespace drovantis::dataplane::testing
