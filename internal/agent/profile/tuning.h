// A profile's supervision tuning: the record in force and its reader.
//
// Lifetime: a published record is immutable.  Every change builds a new
// record and swaps the profile's pointer under the write side of paramMu;
// a reader may keep the record it got for as long as it likes.
#pragma once

#include <cstdint>
#include <memory>

#include "internal/agent/profile/exit_params.h"

namespace drovantis::agent {

struct SpokeProfile;

struct supParams {
  int64_t p2pFallbackS = 30;
  int64_t p2pRxWindowS = 15;
  int64_t p2pRxStaleS = 5;
  int64_t p2pProbeS = 5;
  int64_t p2pProbeK = 2;
  int64_t p2pRetryS = 60;
  int64_t p2pHSFreshS = 300;
  int64_t p2pPulseS = 3;
  int64_t p2pBackoffMaxS = 1800;
  int64_t p2pIdleTtlS = 60;
  bool bfdEnabled = false;
  int64_t bfdIntervalMS = 500;
  int64_t bfdLoss = 3;
  ExitParams ep;

  bool operator==(const supParams&) const = default;
};

using supParamsPtr = std::shared_ptr<const supParams>;

// params is the record in force (read lock of paramMu).  Before one is
// published it is built from the tuning the profile read at load and its
// ep, and not stored.
supParams params(const SpokeProfile& p);

// paramsFromLoad builds a record from the thirteen tuning fields read at
// load and the profile's ep.
supParams paramsFromLoad(const SpokeProfile& p);

}  // namespace drovantis::agent
