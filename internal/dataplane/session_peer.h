// Per-peer state of a spoke session and the pure rules over it: liveness
// terms, the handshake decision, the initiation target, key-pair pruning,
// endpoint candidates and prefix matching.  Kept apart from DPSession so
// the rules can be checked against tables with any clock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/dataplane/datapath.h"
#include "internal/dataplane/userspace/wg/wg.h"

namespace drovantis::dataplane {

inline constexpr int64_t kIdleRekeyS = 120;
inline constexpr int64_t kRekeyAfterS = 120;
inline constexpr int64_t kRejectAfterS = 180;
inline constexpr int64_t kHandshakeFreshS = 25;
inline constexpr int64_t kKeypairIdleS = 180;
inline constexpr int64_t kRetransmitWindowS = 180;
inline constexpr int64_t kWaitAnswerFastS = 2;
inline constexpr int64_t kWaitAnswerSlowS = 25;
inline constexpr int kDefaultCandPort = 51831;
// Initiation timestamps count in steps of 2^24 ns, and a responder refuses
// one not newer than the last it took: initiations to one peer closer than
// one step (back-to-back wake-ups of the scheduler) would only be refused
// and would replace the one still waiting for its answer.
inline constexpr int64_t kInitSpacingNs = 20'000'000;
inline constexpr int64_t kDefaultRxStaleS = 5;
// Warnings that can repeat per packet or per round are written at most
// this often per peer.
inline constexpr int64_t kWarnEveryS = 30;

// A key as log lines show it: its first 12 characters.
inline std::string ShortKey(const std::string& pub) { return pub.substr(0, 12); }

inline int64_t StaleOf(int64_t rxStaleS) { return rxStaleS <= 0 ? kDefaultRxStaleS : rxStaleS; }

// Raises cell to v; times only move forward.
inline void AdvanceTo(std::atomic<int64_t>& cell, int64_t v) {
  int64_t cur = cell.load(std::memory_order_relaxed);
  while (cur < v && !cell.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

// RateLimited tells whether a warning may be written now, and notes it.
inline bool RateLimited(std::atomic<int64_t>& last, int64_t now) {
  int64_t prev = last.load(std::memory_order_relaxed);
  if (prev != 0 && now - prev < kWarnEveryS) return true;
  return !last.compare_exchange_strong(prev, now, std::memory_order_relaxed);
}

struct PeerKeypair {
  PeerKeypair(std::shared_ptr<wg::TransportKeys> k, int64_t now, bool ours = false)
      : keys(std::move(k)), senderIndex(keys->SenderIndex()), created(now), ours(ours), lastUsed(now) {}

  std::shared_ptr<wg::TransportKeys> keys;
  uint32_t senderIndex;
  int64_t created;
  bool ours;  // made by a handshake this side initiated
  std::atomic<int64_t> lastUsed;
  std::atomic<uint64_t> rx{0};
  std::atomic<uint64_t> tx{0};
};

// The age limits of key pairs this side initiated (the peer's own timers
// govern the others): data sent on keys older than rekeyAfterS starts a new
// handshake, and keys older than rejectAfterS are neither sent on nor
// accepted, as a standard peer drops them then.  Tests shorten them.
struct KeyTimers {
  int64_t rekeyAfterS = kRekeyAfterS;
  int64_t rejectAfterS = kRejectAfterS;
};
// KeysExpired: kp is ours and past rejectAfterS.
bool KeysExpired(const PeerKeypair& kp, int64_t now, const KeyTimers& t);

using KeypairList = std::vector<std::shared_ptr<PeerKeypair>>;
// A peer's key pairs, newest first.  The list is replaced as a whole, so a
// packet task holding a copy of the pointer keeps every key pair alive.
using KeypairListPtr = std::shared_ptr<const KeypairList>;

// IpAddr is an IPv4 (4 bytes used) or IPv6 address.
struct IpAddr {
  int family = 0;  // 4 or 6
  std::array<uint8_t, 16> b{};
  std::string String() const;
  bool operator==(const IpAddr&) const = default;
};

struct IpPrefix {
  IpAddr addr;
  int bits = 0;
  bool Contains(const IpAddr& a) const;
};

std::optional<IpAddr> ParseIp(std::string_view text);
std::optional<IpPrefix> ParsePrefix(std::string_view cidr);
// The parsable entries of a list of CIDR texts; the others are skipped.
std::vector<IpPrefix> ParsePrefixes(const std::vector<std::string>& cidrs);
// Destination and source of an IP packet; nullopt when it is neither a
// long enough IPv4 nor IPv6 packet.
std::optional<IpAddr> PacketDst(std::span<const uint8_t> pkt);
std::optional<IpAddr> PacketSrc(std::span<const uint8_t> pkt);
// The longest prefix in nets that contains a, or -1.
int LongestMatch(const std::vector<IpPrefix>& nets, const IpAddr& a);

struct PeerKeys {
  std::string pub;
  KeypairListPtr keypairs = std::make_shared<const KeypairList>();
  std::optional<wg::NoiseHandshake> hs;
  int64_t hsAtNs = 0;  // when hs was made (session clock, Unix ns)
  std::string ep;
  std::vector<std::string> cands;
  std::vector<std::string> allowed;
  std::vector<IpPrefix> allowedNets;  // allowed, parsed when it is set
  bool direct = false;
  bool supDown = false;
  std::string forcedEp;
  int64_t ts = 0;
  std::atomic<int64_t> active{0};
  std::atomic<int64_t> lastRx{0};
  std::atomic<int64_t> lastTx{0};  // data sent (not keepalives or probes)
  int64_t kickedAt = 0;            // the packet path last woke the scheduler for it
  std::atomic<int64_t> bfdRTTNs{0};
  std::atomic<int64_t> bfdLastOKTs{0};
  std::atomic<int64_t> bfdLoss{0};
  std::atomic<int64_t> bfdSeq{0};
  int64_t initiated = 0;
  size_t candIdx = 0;
  int64_t keylessSince = 0;
  std::vector<uint8_t> lastResp;
  // The sender index of the initiation lastResp answered, for spotting a
  // resent initiation; kept apart from hs, which holds our own initiation.
  std::optional<uint32_t> lastInitIndex;
  std::atomic<int64_t> lastDecodeWarn{0};
  std::atomic<int64_t> lastWaitWarn{0};

  bool HasKeys() const { return !keypairs->empty(); }
  void SetAllowed(const std::vector<std::string>& list) {
    allowed = list;
    allowedNets = ParsePrefixes(list);
  }
};

// TunnelMTU is the device MTU of a session with these obfuscation
// settings (null: none): a data message's padding prefix comes out of it,
// so an obfuscated datagram is never larger than a plain full-size one.
int TunnelMTU(const wg::ObfuscationParams* obfs);

// ---- Routing among the peer entries.

using PeerMap = std::unordered_map<std::string, std::shared_ptr<PeerKeys>>;

// DirectPathAlive: data within stale seconds, a handshake within 25 s, or
// a BFD reply within stale seconds.
bool DirectPathAlive(const PeerKeys& e, int64_t now, int64_t stale);
// PeerForDst: the entry whose allowed networks hold the longest prefix
// containing dst, keyed or not.
std::shared_ptr<PeerKeys> PeerForDst(const PeerMap& sess, const IpAddr& dst);
// PeerForDstRelay: PeerForDst, except that a direct peer whose path is
// dead (or that stayed keyless for fallbackS seconds) gives way to the
// keyed entry with the longest covering prefix among the others.
std::shared_ptr<PeerKeys> PeerForDstRelay(const PeerMap& sess, std::span<const uint8_t> pkt, int64_t now,
                                          int64_t fallbackS, int64_t stale);

// ---- Liveness terms, all at time now with the staleness window stale.

// The fields of an entry that the terms read (nullopt entry: no entry).
struct PeerTimes {
  bool hasKeys = false;
  int64_t lastRx = 0;
  int64_t ts = 0;
  int64_t active = 0;
};
PeerTimes TimesOf(const PeerKeys& e);

bool RxStale(const PeerTimes& t, int64_t now, int64_t stale);
bool RxStarved(const PeerTimes& t, int64_t now, int64_t stale);
bool Fresh(const PeerTimes& t, int64_t now, int64_t stale);
bool AliveForInitiation(const PeerTimes& t, int64_t now, int64_t stale);
// NeedsFastRetry: no entry, no keys, starved or rx stale.
bool NeedsFastRetry(const std::optional<PeerTimes>& t, int64_t now, int64_t stale);

// ---- The per-peer handshake decision.

struct HandshakeView {
  PeerTimes times;
  bool supDown = false;
  bool hsPresent = false;
  int64_t initiated = 0;
  int64_t keylessSince = 0;
  bool forced = false;
  // The newest key pair: whether we initiated it and when it was made, the
  // last data sent, and the age at which our own keys are renewed.
  bool ownKeys = false;
  int64_t ownKeysAt = 0;
  int64_t lastTx = 0;
  int64_t rekeyAfterS = kRekeyAfterS;
};

// RekeyByAge: the newest keys are ours, older than rekeyAfterS, and data
// went out on them since they reached that age.
bool RekeyByAge(const HandshakeView& v, int64_t now);

struct HandshakeDecision {
  enum Kind {
    kHeldDown,    // supervision holds the peer: nothing
    kFresh,       // keys are fine: nothing (or fine but old: kRekey)
    kAwaitAnswer, // an initiation waits for its answer
    kGrace,       // a handshake younger than 25 s is given time
    kRekey,       // keyed but in need: start a rekey, keep the old keys
    kInitiate,    // keyless (or no entry): initiate
  } kind = kInitiate;
  int64_t keylessTime = 0;  // for kRekey and kInitiate
  int64_t waitLeft = 0;     // for kAwaitAnswer
  int64_t waited = 0;       // for kAwaitAnswer
};

HandshakeDecision DecideHandshake(const std::optional<HandshakeView>& v, int64_t now, int64_t stale);

// ChooseTarget picks the initiation's destination; candIdx advances when
// the round robin is used.  entryExists false: the entry vanished meanwhile.
std::string ChooseTarget(bool entryExists, const std::string& forcedEp, bool alive, const std::string& ep,
                         const std::vector<std::string>& cands, size_t* candIdx);

// ---- Key pairs.

// AddKeypair puts keys first (or in place of a key pair with the same
// sender index), points byIndex at the peer, clears keylessSince and
// prunes; ours marks keys from a handshake we initiated.  Callers hold the
// session lock.
void AddKeypair(PeerKeys& e, std::shared_ptr<wg::TransportKeys> keys, int64_t now,
                std::unordered_map<uint32_t, std::string>& byIndex, bool ours = false);
// PruneKeypairs keeps the newest and every key pair used within 180 s.
void PruneKeypairs(PeerKeys& e, int64_t now, std::unordered_map<uint32_t, std::string>& byIndex);
// DropKeypairs removes every key pair and its index entries.
void DropKeypairs(PeerKeys& e, std::unordered_map<uint32_t, std::string>& byIndex);

// ---- Endpoint candidates.

// Atoi2 reads the leading decimal integer of s.
std::optional<int> Atoi2(std::string_view s);
std::string WithPortFor(const std::string& host, const PeerSpec& spec);
using LocalSubnetTest = std::function<bool(const IpAddr&)>;
std::vector<std::string> OrderCandsClassify(const LocalSubnetTest& inLocal, const PeerSpec& spec);
// InLocalSubnet: some interface other than lo and the tunnels has a subnet
// holding a.
bool InLocalSubnet(const IpAddr& a);

}  // namespace drovantis::dataplane
