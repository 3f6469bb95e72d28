// The exit situation of the whole node as one record: the answer of a
// local exit command, the diagnostic view "exit" and the data of the
// exit.state event.  Consumers receive its map form (exitStateMap).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "internal/base/json.h"

namespace drovantis::agent {

// exitCand: one candidate row, in cluster-name order, then list order.
struct exitCand {
  std::string Cluster{};
  std::string Name{};
  bool Owner = false;
  bool Dead = false;   // the hub-alive cache says dead
  double RttMs = 0;    // 0 = unknown

  bool operator==(const exitCand&) const = default;
};

struct exitState {
  bool On = false;        // some running profile has its exit toggle on
  std::string Preferred{};  // the pool's preferred key
  std::string Active{};     // the pool owner's key
  std::string Applied{};    // the owner the tunnel carrying 0.0.0.0/0 applied
  bool Tunneled = false;  // some enabled profile routes 0.0.0.0/0
  std::string Reason{};     // why no internet traffic enters a tunnel
  std::string Hint{};       // the preferred owner is much slower than another
  std::vector<exitCand> Candidates{};
  std::string InternetAddr{};
  bool InternetOK = false;
  int64_t InternetAt = 0;
  int64_t InternetOKAt = 0;
  int64_t TS = 0;  // Unix s the record was built
};

// ---- rules (pure) ----

inline constexpr double exitHintMs = 40;
// exitReason: the first of exit off, no candidates, no owner, tunneled
// (empty), preferred unavailable, owner in another cluster.
std::string exitReason(const exitState& s);
// exitHint: advice to go automatic when the preferred owner is at least
// exitHintMs slower than the best live other candidate.
std::string exitHint(const exitState& s);
// exitStateMap: the 13-key map; rtt_ms only on rows with an RTT, ts the
// current second when TS is 0.
base::Json exitStateMap(const exitState& s);

// ---- from the running profiles ----

// exitStateNow builds the record under ProfilesMu.
exitState exitStateNow();
// exitKnownKeys: every pool key any running profile offers, whatever its
// toggle or switch.
std::set<std::string> exitKnownKeys();

}  // namespace drovantis::agent
