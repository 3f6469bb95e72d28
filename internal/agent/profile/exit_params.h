// Tuning of exit-node and primary-hub selection, read once at start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/config/config.h"

namespace drovantis::agent {

// ExitParams: the hub may override every field but SwitchMarginMs per
// cluster.
struct ExitParams {
  int64_t Window = 10;           // RTT samples in the degradation window
  double Factor = 3;             // a median above baseline*Factor is bad...
  double FloorMs = 50;           // ...when it also exceeds this
  int64_t K = 5;                 // bad medians in a row that degrade the owner
  int64_t CooldownS = 60;        // blacklist time of a dropped owner; owner tenure before an RTT switch
  int64_t GraceS = 180;          // largest handshake age of a live owner
  int64_t GraceFastS = 15;       // the same once the owner's hub failed ProbeK UDP checks
  int64_t LiveK = 3;             // dead passes in a row before the hand-over
  std::string ProbeAddr;         // internet probe target; empty switches the probe off
  int64_t ProbeIntervalS = 15;   // seconds between internet probes
  int64_t ProbeK = 3;            // probe intervals without success that make the owner dead
  int64_t ProbationS = 45;       // after an owner change the owner counts as live this long
  double SwitchMarginMs = 40;    // the best candidate must beat the owner by this

  bool operator==(const ExitParams&) const = default;
};

// LoadExitParams reads each key with config::Get over m (the environment
// first); an empty, unreadable or non-positive value keeps the default.
// The probe address falls back to the cluster-level default.
ExitParams LoadExitParams(const config::Map& m);

// The lenient number readers the exit keys are read with.
// LeadingInt: blanks skipped, an optional sign and the digits at the start;
// anything after them ignored; no number or overflow gives 0.
int64_t LeadingInt(std::string_view s);
// SimpleFloat: digits with at most one point (no sign, no exponent), at most
// six fraction digits read; nullopt when the text is not of that form.
std::optional<double> SimpleFloat(std::string_view s);

}  // namespace drovantis::agent
