// The speed-test protocol between two agents over UDP: the datagrams, the
// client that runs one test against a responder, and the responder every
// agent serves on UDP port 51999.
//
// A test: the client sends HELLO, the responder answers ACK (or REJECT),
// then in the send phase the client streams DATA and ends with STOP, the
// responder answering REPORT with what arrived; in the receive phase the
// responder streams DATA and ends with STOPBACK.  Direction "both" runs
// the send phase, then the receive phase.  Every datagram carries the
// test's identifier; all integers are big-endian.
//
// Lost control datagrams do not lose a result: the client repeats STOP
// every 300 ms until the REPORT comes; the responder keeps its last REPORT
// for a few seconds to answer such a repeat, and sends STOPBACK three
// times, 50 ms apart.
//
// Thread safety: the codec keeps no state.  Run uses one socket of its
// own and may run on any number of threads at once.  A Server runs its
// tests on the one task that calls Server::Run.
#pragma once

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace drovantis::speedtest {

namespace detail {
class UdpSock;
}

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------

inline constexpr std::array<uint8_t, 4> Magic = {'D', 'V', 'S', 'P'};
inline constexpr uint8_t Version = 1;
inline constexpr int Port = 51999;
inline constexpr size_t headerLen = 8;
inline constexpr size_t dataHdrLen = 32;
inline constexpr size_t reportLen = 64;
inline constexpr int MinSize = 64;
inline constexpr int MaxSize = 1400;
inline constexpr int MaxDuration = 15;  // seconds, one phase
inline constexpr uint64_t MaxRateBps = 1000000000;
inline constexpr int Cooldown = 30;  // seconds after a source's last test ended

// MinRateBps is the lowest rate either end paces at: one datagram of size
// bytes a second.  A lower rate would leave a phase with nothing to measure.
constexpr uint32_t MinRateBps(uint32_t size) { return 8 * size; }

inline constexpr uint8_t msgHello = 1;
inline constexpr uint8_t msgAck = 2;
inline constexpr uint8_t msgReject = 3;
inline constexpr uint8_t msgData = 4;
inline constexpr uint8_t msgStop = 5;
inline constexpr uint8_t msgReport = 6;
inline constexpr uint8_t msgStopBack = 7;

inline constexpr uint8_t DirTX = 1;    // the client sends, the responder reports
inline constexpr uint8_t DirRX = 2;    // the responder sends
inline constexpr uint8_t DirBoth = 3;  // tx, then rx

inline constexpr uint8_t RejectBusy = 1;
inline constexpr uint8_t RejectCooldown = 2;
inline constexpr std::string_view BusyReason = "busy: уже идёт замер";

// Message is one decoded datagram; fields its type does not carry are 0 or
// empty.  Times are signed Unix nanoseconds carried unsigned.
struct Message {
  uint8_t Type = 0;
  uint64_t TestID = 0;
  uint8_t Direction = 0;
  uint32_t DurationMs = 0;
  uint16_t Size = 0;
  uint32_t RateBps = 0;
  uint64_t Seq = 0;
  uint64_t Ts = 0;
  uint64_t Sent = 0;
  uint64_t Received = 0;
  uint64_t Packets = 0;
  uint64_t MaxSeq = 0;
  uint64_t Bytes = 0;
  uint64_t StartNs = 0;
  uint64_t EndNs = 0;
  uint8_t Code = 0;
  std::string Reason{};

  bool operator==(const Message&) const = default;
};

// putHeader writes magic, version, type and two zero bytes into out[0, 8).
void putHeader(std::span<uint8_t> out, uint8_t type);

// Each encoder gives a new datagram of the type's exact length.
Bytes encodeHello(uint64_t id, uint8_t direction, uint32_t durationMs, uint16_t size, uint32_t rateBps);
Bytes encodeAck(uint64_t id);
Bytes encodeReject(uint64_t id, uint8_t code, std::string_view reason);
// encodeData: max(size, 32) bytes, zero after byte 32.
Bytes encodeData(uint64_t id, uint64_t seq, uint64_t ts, size_t size);
// encodeDataInto rewrites the header, Seq and Ts of a DATA datagram that
// encodeData built, so a sender can reuse one buffer.
void encodeDataInto(std::span<uint8_t> datagram, uint64_t id, uint64_t seq, uint64_t ts);
Bytes encodeStop(uint64_t id, uint64_t sent);
Bytes encodeReport(uint64_t id, uint64_t received, uint64_t packets, uint64_t maxSeq, uint64_t bytes, uint64_t startNs,
                   uint64_t endNs);
Bytes encodeStopBack(uint64_t id, uint64_t sent);

// checkHeader gives the type byte of a datagram with the magic and version.
base::Result<uint8_t> checkHeader(ByteView datagram);
// parse decodes any datagram; bytes beyond the type's fields are ignored,
// and the HELLO fields are not range-checked (the responder clamps them).
base::Result<Message> parse(ByteView datagram);

// Both ends read into a buffer of this size; a longer datagram is cut.
inline constexpr size_t readBufLen = 2048;

// ---------------------------------------------------------------------------
// Client
// ---------------------------------------------------------------------------

// WireFunc reads the tunnel's byte counters of the peer under test:
// (received bytes, sent bytes), or none when they cannot be read.
struct WireCounts {
  uint64_t Rx = 0;
  uint64_t Tx = 0;
};
using WireFunc = std::function<std::optional<WireCounts>()>;

struct Options {
  std::string Addr{};                // the responder's IPv4 address, a literal
  base::Clock::duration Duration{};  // each phase; 0 or less = 5 s, then within [100 ms, 15 s]
  int Size = 0;                      // DATA size; 0 or less = 1300, then within [64, 1400]
  std::string Direction{};           // "tx", "rx", "both"; empty = "both"
  uint64_t RateBps = 0;              // 0 = unlimited, at most 10^9
  WireFunc Wire{};                   // optional
  int Port = 0;                      // 0 = 51999
};

// FlowResult is one phase as its receiving side counted it.
struct FlowResult {
  double Mbps = 0;      // payload rate, 10^6 bit/s
  double WireMbps = 0;  // from the tunnel's counters; 0 when not measured
  uint64_t Packets = 0;
  double LossPct = 0;
  double PktPerSec = 0;
  double DurationS = 0;
};

// Result: Run fills Addr, Direction, Size, DurationS, Tx, Rx and
// CapacityBps; the caller fills the rest.
struct Result {
  std::string Target, Addr, Iface, Via, Path, Kind, Direction;
  int Size = 0;
  double DurationS = 0;
  std::optional<FlowResult> Tx;  // the client's send phase
  std::optional<FlowResult> Rx;  // the client's receive phase
  double RTTBeforeMs = 0;
  double RTTAfterMs = 0;
  double CapacityBps = 0;
  std::string Error;
};

// Run runs one test on a socket of its own, closed on every way out.  An
// error ends the test without figures; a cancelled ctx gives ctx's error.
base::Result<Result> Run(const base::ContextPtr& ctx, Options opts);

// normalize applies the option defaults and bounds.
Options normalize(Options o);
struct DirSpec {
  uint8_t code;
  std::string name;
};
// dirCode: "" and "both" → 3, "tx" → 1, "rx" → 2, else an error.
base::Result<DirSpec> dirCode(std::string_view dir);
// randomID: 8 bytes of the system's random source, big-endian; the Unix
// time in nanoseconds when that source fails.
uint64_t randomID();

// ToMap is the answer of the local method speedtest: 13 keys always, tx and
// rx only for the phases that ran.
base::Json ToMap(const Result& r);
base::Json toMap(const FlowResult& f);

// ---------------------------------------------------------------------------
// Responder
// ---------------------------------------------------------------------------

// Arrival tells where a HELLO came in: the interface it arrived on and its
// IPv4 source.
struct Arrival {
  unsigned IfIndex = 0;
  std::string IfName{};  // empty when the index has no name (any more)
  in_addr Src{};
  uint16_t SrcPort = 0;
};
// AcceptFunc decides whether a HELLO is served.  A source address alone
// proves nothing (it can be forged on a LAN to aim a stream at anyone); the
// arrival interface can: a tunnel's allowed IPs vouch for its senders.
using AcceptFunc = std::function<bool(const Arrival&)>;
// DefaultAccept: loopback sources on the loopback interface, and anything
// that arrived on a tunnel interface drovantisN.
bool DefaultAccept(const Arrival& a);
// IsTunnelName: "drovantis" followed by one or more digits.
bool IsTunnelName(std::string_view ifname);

// Admission answers a HELLO: Code 0 starts the test, else the REJECT.
struct Admission {
  uint8_t Code = 0;
  std::string Reason;
};

class Server {
 public:
  using MonoTime = base::Clock::time_point;

  explicit Server(int port = Port, AcceptFunc accept = DefaultAccept);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listen binds UDP on every IPv4 address at the port.
  base::Status Listen();
  // The bound port (useful with port 0), 0 before Listen.
  int BoundPort() const;
  // Run reads the socket and runs each accepted test itself, one at a time,
  // until ctx is cancelled (noticed within a second).  Nothing happens
  // without a socket.
  void Run(const base::ContextPtr& ctx);

  // The admission rule, on the monotonic clock: busy while a test runs,
  // cooldown for Cooldown seconds after a source's last test ended;
  // tryStart marks the test active, finish ends it and starts the
  // source's cooldown.  Entries older than the cooldown are dropped.
  Admission tryStart(const std::string& srcIP, MonoTime now);
  void finish(const std::string& srcIP, MonoTime now);
  size_t cooldownEntries() const;

 private:
  struct Peer;
  struct RecvStats;
  struct KeptReport;
  struct Pending;

  void handleHello(const base::ContextPtr& ctx, const Peer& src, const Message& hello);
  bool admit(const Peer& from, unsigned ifindex, int64_t rxUnixNs) const;
  RecvStats recvPhase(const base::ContextPtr& ctx, const Peer& src, uint64_t id, base::Clock::duration dur);
  uint64_t streamPhase(const base::ContextPtr& ctx, const Peer& dst, uint64_t id, base::Clock::duration dur,
                       size_t size, uint64_t rate);
  // answerRepeatedStop resends the kept REPORT when msg is a STOP of it.
  bool answerRepeatedStop(const Peer& from, const Message& msg);
  void drainDuringStream();
  bool sendTo(const Peer& dst, ByteView datagram) const;
  void pruneLocked(MonoTime now);

  int port_;
  AcceptFunc accept_;
  // Touched only by the task in Run (and Listen before it).
  std::unique_ptr<detail::UdpSock> sock_;
  std::unique_ptr<KeptReport> kept_;
  std::vector<Pending> pending_;  // HELLOs read while a test streamed
  mutable std::mutex mu_;
  bool active_ = false;
  std::map<std::string, MonoTime> lastEnd_;
};

}  // namespace drovantis::speedtest
