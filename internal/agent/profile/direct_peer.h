// The supervision record of one direct peer, which a profile keeps for the
// direct-path supervision (direct/supervision.h) to read and write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace drovantis::agent {

// The supervision state of one direct peer.  A supervised peer always has
// at least one candidate.  The traffic and probe figures at the end are
// never set by supervision (the Monitor holds the live ones); they are
// shown for peers the Monitor does not know.
struct directSupPeer {
  std::string pub;
  std::string wgAddr;  // the peer's /32 allowed IP
  std::vector<std::string> cands;
  int idx = 0;          // candidate in use or to be tried next
  bool direct = true;   // the data plane holds wgAddr for the peer
  int64_t retryAt = 0;  // while relayed: earliest next retry
  bool probing = false;
  int64_t probeUntil = 0;  // end of the trial
  int backoffN = 1;        // multiplier of the retry delay, at least 1
  uint64_t prevRx = 0;
  uint64_t prevTx = 0;
  int64_t lastData = 0;
  int64_t lastProbeOk = 0;
  int64_t probeDeadUntil = 0;
  int probeFails = 0;
};

}  // namespace drovantis::agent
