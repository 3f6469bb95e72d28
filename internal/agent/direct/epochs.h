// Network epochs and direct-path holds.  A profile's epoch grows by one
// with every change of this node's physical uplink and travels to the hub
// in each status report; the hub hands out the other nodes' epochs.  When
// a peer's epoch rises its direct endpoint is stale, so its direct path is
// withdrawn and held for a few seconds: traffic goes through the hub until
// a fresh handshake or the end of the hold gives the path back, and
// supervision then confirms or drops it.
//
// All of this runs in the profile's spoke loop.  The held keys are also
// read by the apply (directDisabled), so they are kept under supMu.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "internal/agent/profile/profile.h"
#include "internal/base/context.h"

namespace drovantis::agent {

// loadNetEpoch reads <dir>/net.epoch; 0 when absent or not a number (the
// latter, and a file that cannot be read, warned about).
uint64_t loadNetEpoch(const std::string& dir);
// bumpNetEpoch stores and gives the next epoch: the stored one + 1, or 2
// when none is stored.  A failed write is logged (saveCacheFile), not
// returned.
uint64_t bumpNetEpoch(SpokeProfile& p);
// peerHoldS: DROVANTIS_P2P_HOLD_S, default 15.
int64_t peerHoldS();

// applyPeerNetEpochs withdraws the direct path of every direct peer whose
// node's epoch rose since the last fetch and holds it until now + hold.
void applyPeerNetEpochs(SpokeProfile& p, const base::ContextPtr& ctx, const std::map<std::string, uint64_t>& epochs,
                        int64_t now);
// releaseHeldPeers gives the direct path back to every held peer whose hold
// ended or that shows a handshake at most 10 s old.  A peer that
// supervision meanwhile relays leaves the hold without it: supervision
// gives it back by its own rules.
void releaseHeldPeers(SpokeProfile& p, const base::ContextPtr& ctx, int64_t now);

}  // namespace drovantis::agent
