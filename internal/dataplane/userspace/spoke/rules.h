// The pure rules of a spoke session over its peer entries: liveness terms,
// the handshake decision, the initiation target, routing among the entries
// and endpoint candidates.  Kept apart from DPSession so the rules can be
// checked against tables with any clock.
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
#include "internal/dataplane/userspace/net/keys.h"
#include "internal/dataplane/userspace/net/packet.h"

namespace drovantis::dataplane {

inline constexpr int64_t kIdleRekeyS = 120;
inline constexpr int64_t kHandshakeFreshS = 25;
inline constexpr int64_t kWaitAnswerFastS = 2;
inline constexpr int64_t kWaitAnswerSlowS = 25;
inline constexpr int kDefaultCandPort = 51831;
// Initiation timestamps count in steps of 2^24 ns, and a responder refuses
// one not newer than the last it took: initiations to one peer closer than
// one step (back-to-back wake-ups of the scheduler) would only be refused
// and would replace the one still waiting for its answer.
inline constexpr int64_t kInitSpacingNs = 20'000'000;
inline constexpr int64_t kDefaultRxStaleS = 5;
inline int64_t StaleOf(int64_t rxStaleS) { return rxStaleS <= 0 ? kDefaultRxStaleS : rxStaleS; }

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

// ---- Endpoint candidates.

std::string WithPortFor(const std::string& host, const PeerSpec& spec);
using LocalSubnetTest = std::function<bool(const IpAddr&)>;
std::vector<std::string> OrderCandsClassify(const LocalSubnetTest& inLocal, const PeerSpec& spec);
// InLocalSubnet: some interface other than lo and the tunnels has a subnet
// holding a.
bool InLocalSubnet(const IpAddr& a);

}  // namespace drovantis::dataplane
