// Index debugging (DROVANTIS_DP_DEBUG_IDX, DROVANTIS_DP_DEBUG_DUMP_S): what
// the receive side resolves each data message to, and why decoding fails.
#include <fmt/format.h>

#include "internal/base/bytes.h"
#include "internal/base/gofmt.h"
#include "internal/dataplane/userspace/spoke/session.h"
#include "internal/logx/logx.h"

namespace drovantis::dataplane {

namespace {

// Logs how the receive side maps wire indexes to peers and key pairs, to trace messages that do
// not decode. With index debugging on, openData reports its final lookup and afterOpen a message
// that no key pair opened, while maintenance dumps the whole index at intervals. The Locked
// methods read byIndex_ and session state, so their callers hold mu_. Keys appear only as the
// first four bytes of a hash.
std::string keyFingerprint(const wg::Key& k, bool empty) {
  if (empty) return "-";
  wg::Key d = wg::Hash({wg::ByteView(k)});
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", d[0], d[1], d[2], d[3]);
}

// The counter fills bytes 8 to 15 of the data header. A message under 16 bytes gives 0, which in
// the log looks the same as a real counter of 0.
uint64_t counterOf(std::span<const uint8_t> msg) {
  if (msg.size() < 16) return 0;
  return base::LoadLE<uint64_t>(msg.data() + 8);
}

}  // namespace

void DPSession::debugDataRecvLocked(const std::string& src, size_t len, uint32_t idx, const std::string& pub,
                                    size_t keypairs) const {
  logx::Warnf("dp-dbg: data recv src={} len={} idx={} resolved={} sessions={} byIndexN={}", src, len, idx,
              ShortKey(pub), keypairs, byIndex_.size());
}

void DPSession::debugDecodeErrLocked(const PeerKeys& e, std::span<const uint8_t> msg) const {
  uint32_t wireIdx = 0;
  if (msg.size() > 7) wireIdx = base::LoadLE<uint32_t>(msg.data() + 4);
  const KeypairList& kps = *e.keypairs;
  // With no keys this is 0, as is wireIdx for a message under 8 bytes, so match=true with both at
  // 0 proves nothing.
  uint32_t cur = kps.empty() ? 0 : kps.front()->senderIndex;
  std::vector<uint32_t> live;
  for (const auto& kp : kps) live.push_back(kp->senderIndex);
  int64_t now = nowSec();
  logx::Warnf("dp-dbg: decode err peer={} wireIdx={} curSenderIdx={} match={} ep={} age={} liveIdx={}", ShortKey(e.pub),
              wireIdx, cur, wireIdx == cur, e.ep, now - e.ts, base::JoinV(live));
  for (const auto& kp : kps) {
    logx::Warnf("dp-dbg:   kp sIdx={} rIdx={} age={} recvKey={} sendKey={} highest={}", kp->senderIndex,
                kp->keys->ReceiverIndex(), now - kp->created, keyFingerprint(kp->keys->Receiving(), false),
                keyFingerprint(kp->keys->Sending(), false), kp->keys->Highest());
  }
  logx::Warnf("dp-dbg:   pkt ctr={} len={} direct={} pkts={}", counterOf(msg), msg.size(), e.direct, e.ts);
}

void DPSession::dumpByIndexLocked(int64_t now) const {
  // A negative lastDump_ means no dump yet, so the first call passes. With an interval of 30 and a
  // dump at 100, a call at 120 returns and one at 130 goes on.
  if (dpDebugDumpEvery_ <= 0 || (lastDump_ >= 0 && now - lastDump_ < dpDebugDumpEvery_)) return;
  lastDump_ = now;
  if (!dpDebugIdx_) return;
  for (const auto& [idx, pub] : byIndex_) {
    auto it = sess_.find(pub);
    if (it == sess_.end()) {
      logx::Warnf("dp-dbg: byIndex[{}]={} {} ep={} age={}s", idx, ShortKey(pub), "NO-PEER", "-", -1);
      continue;
    }
    const PeerKeys& e = *it->second;
    const KeypairList& kps = *e.keypairs;
    std::string mark;
    if (kps.empty()) {
      mark = "NO-KEYS";
    } else if (kps.front()->senderIndex == idx) {
      mark = "ok";
    } else {
      bool live = false;
      for (const auto& kp : kps) live = live || kp->senderIndex == idx;
      // The index is not the newest pair's. live=true means an older pair still in the list owns
      // it, which is normal after a rekey; live=false means that no pair of this peer has it.
      mark = fmt::format("STALE(cur={},n={},live={})", kps.front()->senderIndex, kps.size(), live);
    }
    logx::Warnf("dp-dbg: byIndex[{}]={} {} ep={} age={}s", idx, ShortKey(pub), mark, e.ep, e.ts == 0 ? -1 : now - e.ts);
  }
}

}  // namespace drovantis::dataplane
