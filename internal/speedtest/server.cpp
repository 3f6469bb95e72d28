// The responder: one task reads the socket and runs each accepted test
// itself, so the agent serves one speed test at a time.
#include <net/if.h>

#include "internal/base/gofmt.h"
#include "internal/logx/logx.h"
#include "internal/speedtest/speedtest.h"
#include "internal/speedtest/udp.h"

namespace drovantis::speedtest {

using namespace std::chrono_literals;
using base::Clock;
using detail::UdpSock;

namespace {

// Serves tests on the single task that calls Run, after Listen has set the socket. Each HELLO
// passes admit, which judges its age and arrival interface, and then tryStart, which enforces the
// busy and cooldown rules; handleHello sends the ACK and runs recvPhase, streamPhase or both.
// While streaming, drainDuringStream keeps reading the socket, queues new HELLOs in pending_ for
// Run and answers a repeated STOP from kept_. The mutex guards only the admission state; the
// socket, kept_ and pending_ belong to the running task.
constexpr int kRcvBuf = 8 << 20;
constexpr auto kPollEvery = 1s;
constexpr auto kRecvGrace = 5s;
// A HELLO that waited longer than this (behind a running test) is stale:
// its client has given up on the ACK already.
constexpr int64_t kHelloMaxAgeNs = 2'000'000'000;
// How long after its test a REPORT is kept to answer a repeated STOP.
constexpr auto kKeepReport = 5s;
// STOPBACK is not acknowledged, so copies stand in for a repeat on request.
constexpr int kStopBackCopies = 3;
constexpr auto kStopBackGap = 50ms;
constexpr size_t kMaxPending = 16;
// Datagrams sent between two looks at the socket and the pacing clock.
constexpr int kBurst = 32;

int64_t unixNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool isLoopback(const in_addr& a) { return (ntohl(a.s_addr) >> 24) == 127; }

// clampHello applies the responder's limits to what a client asked for.
Message clampHello(Message m) {
  m.DurationMs = std::clamp<uint32_t>(m.DurationMs, 100, uint32_t(MaxDuration) * 1000);
  m.Size = std::clamp<uint16_t>(m.Size, MinSize, MaxSize);
  // 0 means unlimited to the client but must not reach streamPhase, which divides by the rate.
  if (m.RateBps == 0 || m.RateBps > MaxRateBps) m.RateBps = uint32_t(MaxRateBps);
  // Relies on Size being clamped already: at 1400 bytes the floor is 11200 bit/s.
  m.RateBps = std::max(m.RateBps, MinRateBps(m.Size));
  if (m.Direction == 0 || m.Direction > DirBoth) m.Direction = DirTX;
  return m;
}

}  // namespace

struct Server::Peer {
  sockaddr_in addr{};
  // Compares address and port only; the other bytes of sockaddr_in play no part.
  bool operator==(const Peer& o) const {
    return addr.sin_addr.s_addr == o.addr.sin_addr.s_addr && addr.sin_port == o.addr.sin_port;
  }
};

struct Server::RecvStats {
  uint64_t packets = 0;
  uint64_t bytes = 0;
  uint64_t maxSeq = 0;
  int64_t first = 0;  // Unix ns
  int64_t last = 0;
};

struct Server::KeptReport {
  Peer to;
  uint64_t id = 0;
  Bytes report;
  MonoTime until{};
};

// Keeps the interface and arrival time of the HELLO, so admit can judge it later by when and where
// it came in.
struct Server::Pending {
  Peer from;
  Message hello;
  unsigned ifindex = 0;
  int64_t rxUnixNs = 0;
};

bool IsTunnelName(std::string_view n) {
  constexpr std::string_view kStem = "drovantis";
  // Refuses the bare stem too: "drovantis0" passes, "drovantis" and "drovantis1a" do not.
  if (n.size() <= kStem.size() || n.substr(0, kStem.size()) != kStem) return false;
  for (char c : n.substr(kStem.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool DefaultAccept(const Arrival& a) { return (a.IfName == "lo" && isLoopback(a.Src)) || IsTunnelName(a.IfName); }

Server::Server(int port, AcceptFunc accept) : port_(port), accept_(std::move(accept)) {}

Server::~Server() = default;

base::Status Server::Listen() {
  auto s = UdpSock::Bind(port_);
  if (!s) return base::Fail(base::Wrapf(s.error(), "speedtest: listen udp {}: ", port_));
  (void)s->SetRcvBuf(kRcvBuf);
  sock_ = std::make_unique<UdpSock>(std::move(*s));
  return base::Ok();
}

int Server::BoundPort() const { return sock_ ? sock_->LocalPort() : 0; }

bool Server::admit(const Peer& from, unsigned ifindex, int64_t rxUnixNs) const {
  // An arrival time of 0 means none is known, and the age check is skipped. A stale HELLO gets no
  // REJECT, just silence.
  if (rxUnixNs != 0 && unixNs() - rxUnixNs > kHelloMaxAgeNs) return false;
  Arrival a;
  a.IfIndex = ifindex;
  char name[IF_NAMESIZE] = {};
  // If the interface has gone, IfName stays empty, which DefaultAccept refuses.
  if (ifindex != 0 && ::if_indextoname(ifindex, name) != nullptr) a.IfName = name;
  a.Src = from.addr.sin_addr;
  a.SrcPort = ntohs(from.addr.sin_port);
  // An empty accept function refuses every HELLO.
  return accept_ && accept_(a);
}

void Server::Run(const base::ContextPtr& ctx) {
  if (!sock_) return;
  std::array<uint8_t, readBufLen> buf{};
  while (!ctx->Done()) {
    // Queued HELLOs go before the socket, one per pass, so the context is checked between two
    // tests.
    if (!pending_.empty()) {
      // Taken out of the queue before the test runs, because drainDuringStream may append to
      // pending_ and would invalidate a reference into it.
      Pending p = std::move(pending_.front());
      pending_.erase(pending_.begin());
      if (admit(p.from, p.ifindex, p.rxUnixNs)) handleHello(ctx, p.from, p.hello);
      continue;
    }
    auto d = sock_->Recv(*ctx, buf, Clock::now() + kPollEvery);
    // A poll timeout lands here as well; looping back is what lets a cancelled context be noticed.
    if (!d) continue;
    auto m = parse(ByteView(buf.data(), d->n));
    if (!m) continue;
    Peer from{d->src};
    if (answerRepeatedStop(from, *m)) continue;
    if (m->Type != msgHello || !admit(from, d->ifindex, d->rxUnixNs)) continue;
    handleHello(ctx, from, *m);
  }
}

bool Server::sendTo(const Peer& dst, ByteView datagram) const {
  return static_cast<bool>(sock_->SendTo(datagram, dst.addr));
}

bool Server::answerRepeatedStop(const Peer& from, const Message& m) {
  if (m.Type != msgStop || !kept_ || Clock::now() > kept_->until) return false;
  // Both the peer and the TestID must match, so another host cannot fetch the report by its
  // identifier alone.
  if (!(kept_->to == from) || kept_->id != m.TestID) return false;
  sendTo(from, kept_->report);
  return true;
}

Admission Server::tryStart(const std::string& srcIP, MonoTime now) {
  std::lock_guard<std::mutex> lk(mu_);
  // Pruning first means any entry still found lies within the cooldown, so the wait reported below
  // is at least 1 s.
  pruneLocked(now);
  if (active_) return {RejectBusy, std::string(BusyReason)};
  if (auto it = lastEnd_.find(srcIP); it != lastEnd_.end()) {
    // Truncated to whole seconds: after 10.7 s elapsed is 10 and the client is told 20.
    auto elapsed = int64_t(std::chrono::duration<double>(now - it->second).count());
    return {RejectCooldown, fmt::format("cooldown: повторите через {}с", Cooldown - elapsed)};
  }
  active_ = true;
  return {};
}

void Server::finish(const std::string& srcIP, MonoTime now) {
  std::lock_guard<std::mutex> lk(mu_);
  active_ = false;
  lastEnd_[srcIP] = now;
  pruneLocked(now);
}

size_t Server::cooldownEntries() const {
  std::lock_guard<std::mutex> lk(mu_);
  return lastEnd_.size();
}

// The caller must hold mu_. An entry exactly Cooldown seconds old is already dropped.
void Server::pruneLocked(MonoTime now) {
  std::erase_if(lastEnd_, [&](const auto& e) { return now - e.second >= std::chrono::seconds(Cooldown); });
}

void Server::handleHello(const base::ContextPtr& ctx, const Peer& src, const Message& hello) {
  std::string ip = detail::IpText(src.addr.sin_addr);
  Admission adm = tryStart(ip, Clock::now());
  // A refused HELLO returns before the guard below exists; otherwise finish would clear active_
  // and restart the cooldown of a source that ran nothing.
  if (adm.Code != 0) {
    sendTo(src, encodeReject(hello.TestID, adm.Code, adm.Reason));
    return;
  }
  // Calls finish on every way out, including a failed ACK, so active_ cannot stay set. It refers
  // to ip, which is declared earlier and therefore outlives it.
  struct Finish {
    Server* s;
    const std::string& ip;
    ~Finish() { s->finish(ip, Clock::now()); }
  } finishOnExit{this, ip};

  Message h = clampHello(hello);
  auto dur = std::chrono::milliseconds(h.DurationMs);
  logx::Debugf("speedtest: start src={} dir={} size={} dur={} rate={}", detail::AddrText(src.addr), h.Direction, h.Size,
               base::FormatDuration(dur), h.RateBps);
  if (!sendTo(src, encodeAck(h.TestID))) return;
  // From here a repeated STOP of the previous test is no longer answered.
  kept_.reset();
  // Directions are named from the client's side, so DirTX means that the responder receives.
  if (h.Direction == DirTX || h.Direction == DirBoth) {
    RecvStats st = recvPhase(ctx, src, h.TestID, dur);
    Bytes rep =
        encodeReport(h.TestID, st.packets, st.packets, st.maxSeq, st.bytes, uint64_t(st.first), uint64_t(st.last));
    sendTo(src, rep);
    // No expiry while the test still streams, as the client may repeat STOP at any point; the real
    // limit is set once the test ends.
    kept_ = std::make_unique<KeptReport>(KeptReport{src, h.TestID, std::move(rep), Clock::time_point::max()});
  }
  if (h.Direction == DirRX || h.Direction == DirBoth) {
    uint64_t sent = streamPhase(ctx, src, h.TestID, dur, h.Size, h.RateBps);
    Bytes back = encodeStopBack(h.TestID, sent);
    for (int i = 0; i < kStopBackCopies; ++i) {
      if (i > 0 && !ctx->Sleep(kStopBackGap)) break;
      sendTo(src, back);
    }
  }
  if (kept_) kept_->until = Clock::now() + kKeepReport;
  logx::Debugf("speedtest: done src={} dir={}", detail::AddrText(src.addr), h.Direction);
}

Server::RecvStats Server::recvPhase(const base::ContextPtr& ctx, const Peer& src, uint64_t id, Clock::duration dur) {
  RecvStats st;
  // Lets the phase end without a STOP: with 5 s of DATA it closes after 10 s and the REPORT is
  // sent all the same.
  auto deadline = Clock::now() + dur + kRecvGrace;
  std::array<uint8_t, readBufLen> buf{};
  while (!ctx->Done()) {
    auto d = sock_->Recv(*ctx, buf, deadline);
    if (!d) break;
    auto m = parse(ByteView(buf.data(), d->n));
    // Only the HELLO's own source and port speak for the test.
    if (!m || m->TestID != id || !(Peer{d->src} == src)) continue;
    // Only a repeat of this test's own HELLO gets here; those with another identifier or source
    // were skipped above.
    if (m->Type == msgHello) {
      sendTo(src, encodeReject(id, RejectBusy, BusyReason));
    } else if (m->Type == msgData) {
      // The arrival stamp is preferred, since the time of reading would include the wait in the
      // socket buffer.
      int64_t at = d->rxUnixNs != 0 ? d->rxUnixNs : unixNs();
      if (st.packets == 0) st.first = at;
      st.last = at;
      ++st.packets;
      st.bytes += d->n;
      st.maxSeq = std::max(st.maxSeq, m->Seq);
    } else if (m->Type == msgStop) {
      break;
    }
  }
  // Equal times with no packets make the client fall back to its own elapsed time.
  if (st.packets == 0) st.first = st.last = unixNs();
  return st;
}

// drainDuringStream reads what queued up while this task was sending: a
// repeated STOP is answered with the kept REPORT, HELLOs wait for the
// test's end, anything else is dropped.
void Server::drainDuringStream() {
  std::array<uint8_t, readBufLen> buf{};
  while (auto d = sock_->TryRecv(buf)) {
    auto m = parse(ByteView(buf.data(), d->n));
    if (!m) continue;
    Peer from{d->src};
    if (answerRepeatedStop(from, *m)) continue;
    // Once the queue is full, further HELLOs are dropped without a REJECT.
    if (m->Type == msgHello && pending_.size() < kMaxPending) {
      pending_.push_back(Pending{from, std::move(*m), d->ifindex, d->rxUnixNs});
    }
  }
}

uint64_t Server::streamPhase(const base::ContextPtr& ctx, const Peer& dst, uint64_t id, Clock::duration dur,
                             size_t size, uint64_t rate) {
  auto start = Clock::now();
  auto end = start + dur;
  uint64_t sent = 0, sentBytes = 0;
  Bytes data = encodeData(id, 0, 0, size);
  // 10^9 bit/s gives 8 ns per byte. clampHello has made sure that rate is not 0.
  double nsPerByte = 8e9 / double(rate);
  while (!ctx->Done() && Clock::now() < end) {
    // Stamped with sent + 1 because sent grows only after a successful send; the last Seq sent
    // thus equals the count in STOPBACK.
    encodeDataInto(data, id, sent + 1, uint64_t(unixNs()));
    // STOPBACK counts what went out, so a failed send is not counted.
    if (!sendTo(dst, data)) break;
    ++sent;
    sentBytes += data.size();
    if (sent % kBurst != 0) continue;
    drainDuringStream();
    auto due = start + std::chrono::nanoseconds(int64_t(double(sentBytes) * nsPerByte));
    // Leads of up to 1 ms are left to build up rather than slept off. At 10^9 bit/s a burst of 32
    // datagrams of 1300 bytes is worth 332.8 µs, so if sending took no time the first pause would
    // follow the fourth burst.
    if (due - Clock::now() > 1ms && !detail::PaceUntil(*ctx, due, end)) break;
  }
  return sent;
}

}  // namespace drovantis::speedtest
