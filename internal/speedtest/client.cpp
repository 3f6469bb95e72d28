// The client end of a test: HELLO, the phases the direction asks for, and
// the figures of each phase as its receiving side counted them.
#include <arpa/inet.h>
#include <sys/random.h>

#include "internal/base/gofmt.h"
#include "internal/logx/logx.h"
#include "internal/speedtest/speedtest.h"
#include "internal/speedtest/udp.h"

namespace drovantis::speedtest {
namespace {

using namespace std::chrono_literals;
using base::Clock;
using detail::UdpSock;

// Runs one test as the client: Run settles the options, opens a socket, sends HELLO and waits for
// the ACK, then calls runTx, runRx or both. One Test object is handed by reference to each step
// and owns the socket and read buffer. In a "both" test the send phase has to come first, because
// waitReport may already read DATA or STOPBACK of the receive phase and leaves them in the Test
// for runRx to pick up. Send figures come from the responder's REPORT, receive figures from the
// local RxCount.
constexpr int kRcvBuf = 8 << 20;
constexpr auto kAckWait = 3s;
constexpr auto kStopEvery = 300ms;
constexpr auto kReportGrace = 8s;
constexpr auto kRxGrace = 5s;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int64_t unixNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// RxCount is what the client's receive phase counted so far; DATA that
// arrives while the client still waits for its REPORT counts too.
struct RxCount {
  // Zero packets also marks first as unset, so add must test it before counting.
  uint64_t packets = 0;
  uint64_t bytes = 0;
  uint64_t maxSeq = 0;
  Clock::time_point first{}, last{};

  void add(const Message& m, size_t len, Clock::time_point at) {
    if (packets == 0) first = at;
    last = at;
    ++packets;
    bytes += len;
    maxSeq = std::max(maxSeq, m.Seq);
  }
};

// Test is one running test: its socket, identifier and options.
struct Test {
  // Held by reference, so a Test must not outlive the context pointer given to Run.
  const base::ContextPtr& ctx;
  UdpSock sock;
  uint64_t id;
  Options opts;
  RxCount early;                         // DATA of the receive phase seen before it began
  std::optional<Message> earlyStopBack;  // its end, when that came first too
  // Reused by every read; parse copies the fields out, so a returned Message stays valid after the
  // next read.
  std::array<uint8_t, readBufLen> buf{};

  // next reads one datagram of this test until deadline; datagrams that do
  // not parse or belong to another test are skipped.
  base::Result<std::pair<Message, size_t>> next(Clock::time_point deadline) {
    // The deadline is a fixed point in time and is passed on unchanged, so skipped datagrams do
    // not lengthen the wait.
    while (true) {
      auto d = sock.Recv(*ctx, buf, deadline);
      if (!d) return base::Fail(d.error());
      auto m = parse(ByteView(buf.data(), d->n));
      if (m && m->TestID == id) return std::make_pair(std::move(*m), d->n);
    }
  }
};

// HELLO is sent once, so a lost HELLO or ACK shows up here as a timeout after kAckWait. Types
// other than ACK and REJECT are read and ignored.
base::Status waitAck(Test& t, int port) {
  auto deadline = Clock::now() + kAckWait;
  while (true) {
    auto got = t.next(deadline);
    if (!got) {
      // A cancelled context passes its error on unwrapped, so the hint about a closed port appears
      // only for real network failures.
      if (t.ctx->Done()) return base::Fail(got.error());
      return base::Fail(base::Wrapf(got.error(), "speedtest: нет ответа (порт {} открыт на цели?): ", port));
    }
    const Message& m = got->first;
    if (m.Type == msgAck) return base::Ok();
    if (m.Type == msgReject) return base::Failf("speedtest: отклонён: {}", m.Reason);
  }
}

base::Result<Message> waitReport(Test& t, uint64_t sent) {
  // The limit counts from the end of sending and outlasts the responder's own wait. With a 5 s
  // phase the responder gives up about 10 s after its ACK and reports anyway, while the client,
  // done sending at about 5 s, listens for another 13 s.
  auto end = Clock::now() + t.opts.Duration + kReportGrace;
  Bytes stop = encodeStop(t.id, sent);
  while (true) {
    if (auto err = t.ctx->Err()) return base::Fail(*err);
    if (Clock::now() >= end) return base::Failf("speedtest: нет REPORT (STOP потерян?)");
    if (auto st = t.sock.Send(stop); !st) return base::Fail(base::Wrapf(st.error(), "speedtest: stop: "));
    // One STOP per round however many other datagrams arrive meanwhile.
    auto round = Clock::now() + kStopEvery;
    while (true) {
      auto got = t.next(round);
      if (!got) {
        // A timeout only ends this round; the outer loop then checks the context and the overall
        // limit before it repeats STOP.
        if (got.error().Is(base::ErrorKind::kTimeout)) break;
        if (t.ctx->Done()) return base::Fail(got.error());
        return base::Fail(base::Wrapf(got.error(), "speedtest: нет REPORT: "));
      }
      if (got->first.Type == msgReport) return got->first;
      if (got->first.Type == msgData) t.early.add(got->first, got->second, Clock::now());
      // The responder sends several copies of STOPBACK; the first one is kept.
      if (got->first.Type == msgStopBack && !t.earlyStopBack) t.earlyStopBack = got->first;
    }
  }
}

// Gives no value both when the option is unset and when the counters cannot be read, so setWire
// needs a single check.
std::optional<uint64_t> wireCount(const Options& o, bool sent) {
  if (!o.Wire) return std::nullopt;
  auto c = o.Wire();
  if (!c) return std::nullopt;
  return sent ? c->Tx : c->Rx;
}

void setWire(FlowResult& f, const Options& o, bool sent, std::optional<uint64_t> before, double dur) {
  if (!before || dur <= 0) return;
  auto now = wireCount(o, sent);
  // A counter lower than before, as after a reset, would wrap in the unsigned subtraction;
  // WireMbps then stays 0.
  if (!now || *now < *before) return;
  // For example, 62,500,000 bytes over 5 s give 100 Mbit/s.
  f.WireMbps = double(*now - *before) * 8 / dur / 1e6;
}

base::Result<FlowResult> runTx(Test& t) {
  auto wire0 = wireCount(t.opts, true);
  auto start = Clock::now();
  auto end = start + t.opts.Duration;
  uint64_t sent = 0, sentBytes = 0;
  Bytes data = encodeData(t.id, 0, 0, size_t(t.opts.Size));
  // Nanoseconds one byte may take: 100 Mbit/s gives 80, so a 1300-byte datagram takes 104 µs. 0
  // means no pacing.
  double nsPerByte = t.opts.RateBps > 0 ? 8e9 / double(t.opts.RateBps) : 0;
  while (true) {
    auto now = Clock::now();
    if (now >= end) break;
    if (auto err = t.ctx->Err()) return base::Fail(*err);
    // Numbering starts at 1, so sent is at once the last Seq and the count that STOP carries.
    ++sent;
    encodeDataInto(data, t.id, sent, uint64_t(unixNs()));
    if (auto st = t.sock.Send(data); !st) return base::Fail(base::Wrapf(st.error(), "speedtest: отправка: "));
    sentBytes += data.size();
    if (nsPerByte > 0) {
      // The due time is computed from the phase start and all bytes so far, not from the previous
      // datagram, so a late wake-up is caught up instead of lowering the average rate.
      auto due = start + std::chrono::nanoseconds(int64_t(double(sentBytes) * nsPerByte));
      if (due > Clock::now() && !detail::PaceUntil(*t.ctx, due, end)) return base::Fail(*t.ctx->Err());
    }
  }
  auto rep = waitReport(t, sent);
  if (!rep) return base::Fail(rep.error());
  // The times travel unsigned but are signed, hence the casts before subtracting. One packet, or
  // none, gives equal times; the next line then takes the client's own elapsed time to avoid
  // dividing by zero.
  double dur = double(int64_t(rep->EndNs) - int64_t(rep->StartNs)) / 1e9;
  if (dur <= 0) dur = seconds(Clock::now() - start);
  FlowResult f;
  f.Packets = rep->Packets;
  f.DurationS = dur;
  if (dur > 0) {
    f.Mbps = double(rep->Bytes) * 8 / dur / 1e6;
    f.PktPerSec = double(rep->Packets) / dur;
  }
  // With 1000 sent and 990 reported the loss is 1 %. If duplicates push the report above sent, the
  // guard keeps the unsigned difference from wrapping and the loss stays 0.
  if (sent > rep->Packets) f.LossPct = double(sent - rep->Packets) * 100 / double(sent);
  setWire(f, t.opts, true, wire0, dur);
  return f;
}

double rxLoss(uint64_t count, uint64_t stopBackSent, uint64_t maxSeq) {
  // 990 counted of 1000 sent gives 1 %. With 1003 counted, 1000 sent and a highest Seq of 1000,
  // both tests fail and the loss is 0.
  if (stopBackSent > 0 && stopBackSent >= count) return double(stopBackSent - count) * 100 / double(stopBackSent);
  // More DATA than the responder says it sent (duplicates): fall back to
  // the highest sequence number.
  if (maxSeq > 0 && maxSeq >= count) return double(maxSeq - count) * 100 / double(maxSeq);
  return 0;
}

FlowResult rxFigures(const Test& t, const RxCount& rx, const Message& stopBack, std::optional<uint64_t> wire0) {
  double dur = seconds(rx.last - rx.first);
  // With fewer than two packets first and last are equal, so the configured duration is the
  // divisor. An empty phase thus yields rate 0, and loss 100 % if the responder sent anything.
  if (dur <= 0) dur = seconds(t.opts.Duration);
  FlowResult f;
  f.Packets = rx.packets;
  f.DurationS = dur;
  f.Mbps = 8 * double(rx.bytes) / dur / 1e6;
  f.PktPerSec = double(rx.packets) / dur;
  f.LossPct = rxLoss(rx.packets, stopBack.Sent, rx.maxSeq);
  setWire(f, t.opts, false, wire0, dur);
  return f;
}

base::Result<FlowResult> runRx(Test& t) {
  auto wire0 = wireCount(t.opts, false);
  // Starts from what waitReport already counted; starting at zero would show those datagrams as
  // lost.
  RxCount rx = t.early;
  // A STOPBACK read while the REPORT was still awaited ends the phase.
  if (t.earlyStopBack) return rxFigures(t, rx, *t.earlyStopBack, wire0);
  // One deadline for the whole phase, not renewed per datagram. Only a STOPBACK yields figures;
  // running into the deadline is an error even when DATA came in.
  auto deadline = Clock::now() + t.opts.Duration + kRxGrace;
  while (true) {
    auto got = t.next(deadline);
    if (!got) {
      if (t.ctx->Done()) return base::Fail(got.error());
      return base::Fail(base::Wrapf(got.error(), "speedtest: приём: "));
    }
    const Message& m = got->first;
    if (m.Type == msgData) {
      rx.add(m, got->second, Clock::now());
    } else if (m.Type == msgStopBack) {
      return rxFigures(t, rx, m, wire0);
    }
  }
}

}  // namespace

Options normalize(Options o) {
  // The default must be set before the lower bound, or 0 would become 100 ms instead of 5 s. Size
  // follows the same order.
  if (o.Duration <= Clock::duration::zero()) o.Duration = 5s;
  if (o.Duration > std::chrono::seconds(MaxDuration)) o.Duration = std::chrono::seconds(MaxDuration);
  if (o.Duration < 100ms) o.Duration = 100ms;
  if (o.Size <= 0) o.Size = 1300;
  o.Size = std::clamp(o.Size, MinSize, MaxSize);
  if (o.RateBps > MaxRateBps) o.RateBps = MaxRateBps;
  // Needs the final Size: 1300 bytes give a floor of 10400 bit/s. A rate of 0 skips this and stays
  // unlimited.
  if (o.RateBps > 0) o.RateBps = std::max<uint64_t>(o.RateBps, MinRateBps(o.Size));
  if (o.Direction.empty()) o.Direction = "both";
  return o;
}

base::Result<DirSpec> dirCode(std::string_view dir) {
  if (dir.empty() || dir == "both") return DirSpec{DirBoth, "both"};
  if (dir == "tx") return DirSpec{DirTX, "tx"};
  if (dir == "rx") return DirSpec{DirRX, "rx"};
  return base::Failf("speedtest: направление {} (tx|rx|both)", base::Quote(dir));
}

uint64_t randomID() {
  uint8_t b[8];
  // A short read counts as failure too, so a partly filled buffer is not used.
  if (::getrandom(b, sizeof b, 0) != ssize_t(sizeof b)) return uint64_t(unixNs());
  uint64_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

base::Result<Result> Run(const base::ContextPtr& ctx, Options opts) {
  opts = normalize(std::move(opts));
  auto dir = dirCode(opts.Direction);
  if (!dir) return base::Fail(dir.error());
  in_addr addr{};
  in6_addr addr6{};
  bool v4 = ::inet_pton(AF_INET, opts.Addr.c_str(), &addr) == 1;
  // A valid IPv6 literal passes here and is refused further down with a different error; host
  // names fail at this point.
  if (!v4 && ::inet_pton(AF_INET6, opts.Addr.c_str(), &addr6) != 1) {
    return base::Failf("speedtest: неверный адрес {}", base::Quote(opts.Addr));
  }
  uint64_t id = randomID();
  Result r;
  r.Addr = opts.Addr;
  r.Direction = dir->name;
  r.Size = opts.Size;
  r.DurationS = seconds(opts.Duration);
  int port = opts.Port == 0 ? Port : opts.Port;
  if (!v4) return base::Failf("speedtest: dial {}: address {}: no suitable address found", opts.Addr, opts.Addr);
  auto sock = UdpSock::Dial(addr, port);
  if (!sock) return base::Fail(base::Wrapf(sock.error(), "speedtest: dial {}: ", opts.Addr));
  // A smaller receive buffer does not stop the test, so this failure is only logged.
  if (auto st = sock->SetRcvBuf(kRcvBuf); !st) logx::Warnf("speedtest: rcvbuf: {}", st.error());
  // Scaled to cover two phases plus a margin: 25 s for phases of 5 s.
  sock->SetSendTimeout(2 * opts.Duration + 15s);
  // The socket moves into the Test, so from here on only t.sock may be used.
  Test t{ctx, std::move(*sock), id, opts, {}, {}, {}};

  // The narrowing casts lose nothing after normalize: at most 15000 ms, 1400 bytes and 10^9 bit/s.
  auto hello =
      encodeHello(id, dir->code, uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(opts.Duration).count()),
                  uint16_t(opts.Size), uint32_t(opts.RateBps));
  if (auto st = t.sock.Send(hello); !st) return base::Fail(base::Wrapf(st.error(), "speedtest: hello: "));
  if (auto st = waitAck(t, port); !st) return base::Fail(st.error());
  // The order of the two phases must match handleHello, which also receives before it streams.
  if (dir->code == DirTX || dir->code == DirBoth) {
    auto f = runTx(t);
    if (!f) return base::Fail(f.error());
    r.Tx = *f;
  }
  if (dir->code == DirRX || dir->code == DirBoth) {
    auto f = runRx(t);
    if (!f) return base::Fail(f.error());
    r.Rx = *f;
  }
  // A phase that did not run counts as 0, so the capacity is the better of those that did.
  double best = std::max(r.Tx ? r.Tx->Mbps : 0.0, r.Rx ? r.Rx->Mbps : 0.0);
  r.CapacityBps = best * 1e6;
  return r;
}

base::Json toMap(const FlowResult& f) {
  return base::Json{{"mbps", f.Mbps},        {"wire_mbps", f.WireMbps},    {"packets", f.Packets},
                    {"loss_pct", f.LossPct}, {"pkt_per_sec", f.PktPerSec}, {"duration_s", f.DurationS}};
}

base::Json ToMap(const Result& r) {
  base::Json m = {{"target", r.Target},
                  {"addr", r.Addr},
                  {"iface", r.Iface},
                  {"via", r.Via},
                  {"path", r.Path},
                  {"kind", r.Kind},
                  {"direction", r.Direction},
                  {"size", r.Size},
                  {"duration_s", r.DurationS},
                  {"capacity_bps", r.CapacityBps},
                  {"rtt_before_ms", r.RTTBeforeMs},
                  {"rtt_after_ms", r.RTTAfterMs},
                  {"error", r.Error}};
  // A missing key, not a zeroed entry, tells the reader that the phase did not run.
  if (r.Tx) m["tx"] = toMap(*r.Tx);
  if (r.Rx) m["rx"] = toMap(*r.Rx);
  return m;
}

}  // namespace drovantis::speedtest
