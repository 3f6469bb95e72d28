/*
 * Gives callers their own copy of a profile's supervision tuning, taken from the published record
 * or else from the loaded fields.
 */
#include "internal/agent/profile/tuning.h"

#include <mutex>
#include <shared_mutex>

#include "internal/agent/profile/profile.h"

namespace drovantis::agent {

supParams paramsFromLoad(const SpokeProfile& p) {
  supParams s;
  s.p2pFallbackS = p.p2pFallbackS;
  s.p2pRxWindowS = p.p2pRxWindowS;
  s.p2pRxStaleS = p.p2pRxStaleS;
  s.p2pProbeS = p.p2pProbeS;
  s.p2pProbeK = p.p2pProbeK;
  s.p2pRetryS = p.p2pRetryS;
  s.p2pHSFreshS = p.p2pHSFreshS;
  s.p2pPulseS = p.p2pPulseS;
  s.p2pBackoffMaxS = p.p2pBackoffMaxS;
  s.p2pIdleTtlS = p.p2pIdleTtlS;
  s.bfdEnabled = p.bfdEnabled;
  s.bfdIntervalMS = p.bfdIntervalMS;
  s.bfdLoss = p.bfdLoss;
  s.ep = p.ep;
  return s;
}

supParams params(const SpokeProfile& p) {
  {
    base::ReaderLock lk(p.paramMu);
    // The copy is finished before the read lock is released, so a writer swapping curParams cannot
    // free the record halfway through.
    if (p.curParams) return *p.curParams;
  }
  return paramsFromLoad(p);
}

}  // namespace drovantis::agent
