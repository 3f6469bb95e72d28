// A peer's key pairs and the per-peer record both session roles keep
// (the hub uses its keys, endpoint and handshake fields; the rest serve the
// spoke's scheduler), with the bookkeeping rules over them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/dataplane/datapath.h"
#include "internal/dataplane/userspace/net/packet.h"
#include "internal/dataplane/userspace/wg/wg.h"

namespace drovantis::dataplane {

inline constexpr int64_t kRekeyAfterS = 120;
inline constexpr int64_t kRejectAfterS = 180;
inline constexpr int64_t kKeypairIdleS = 180;
inline constexpr int64_t kRetransmitWindowS = 180;
// Warnings that can repeat per packet or per round are written at most
// this often per peer.
inline constexpr int64_t kWarnEveryS = 30;


// A key as log lines show it: its first 12 characters.
inline std::string ShortKey(const std::string& pub) { return pub.substr(0, 12); }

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

struct PeerKeys {
  std::string pub;
  KeypairListPtr keypairs = std::make_shared<const KeypairList>();
  // Bytes counted on key pairs that have left keypairs, so that the peer's
  // counters keep growing across rekeys for the life of the session, as a
  // standard peer's do.  Changed with keypairs, under the same lock.
  uint64_t retiredRx = 0;
  uint64_t retiredTx = 0;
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
  // Counted: the bytes of every key pair the peer has had.
  dataplane::Counters Counted() const;
  void SetAllowed(const std::vector<std::string>& list) {
    allowed = list;
    allowedNets = ParsePrefixes(list);
  }
};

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

}  // namespace drovantis::dataplane
