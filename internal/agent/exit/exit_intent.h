// The local exit intent: what an operator last chose with a local exit
// command, kept in memory until the hub of every running cluster has
// confirmed it.  Until then the hubs' older copies of the cluster exit
// settings must not undo the choice: a pending intent holds them back for
// at most exitReconcileWindow seconds, while pushes go on every 5 s.
// Nothing is stored on disk; after a restart the hubs' values rule.
//
// Locking: exitPersistMu guards the intent and is taken after ProfilesMu
// (exitReconcileAllow runs with ProfilesMu held); no path takes ProfilesMu
// while holding it, and it is never held while a request is in flight.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "drovantis/v1/drovantis.pb.h"
#include "internal/agent/profile/profile.h"

namespace drovantis::agent {

inline constexpr int64_t exitReconcileWindow = 60;

// exitToggleOff: this node must not send internet traffic through the
// cluster.  Takes ProfilesMu for clusterExitUse: never call it with
// ProfilesMu held (use exitToggleOffFor there).
bool exitToggleOff(const SpokeProfile& p);
// exitToggleOffFor is the rule itself: the hub's intent "on" gives false,
// "off" true; otherwise true unless exit.toggle exists in the data
// directory or the profile directory.
bool exitToggleOffFor(const std::string& exitUse, const std::string& dataDir, const std::string& dir);


// exitIntent: which settings the command named, and their values.
struct exitIntent {
  std::optional<bool> on;
  std::optional<std::string> preferred;  // trimmed; "" clears the preference

  bool empty() const { return !on && !preferred; }
  bool operator==(const exitIntent&) const = default;
};

// ---- rules (pure) ----

// intentPending: an intent made at madeAt that the cluster has not
// confirmed still holds the hub's values back at now.
bool intentPending(bool confirmed, int64_t madeAt, int64_t now);
// intentMatches: the hub's answer already carries every setting the
// intent names.
bool intentMatches(const exitIntent& in, const v1::FetchResponse& resp);

// ---- the intent ----

// exitPersist replaces any earlier intent and pushes it once on a task of
// its own; the exit engine (started by ExitControl) pushes it again.
void exitPersist(const exitIntent& in);
// exitPersistAttempt pushes the intent to every running cluster that has
// not confirmed it (SetSelfSettings, 10 s each); true when no intent is
// left.
bool exitPersistAttempt();
// exitReconcileAllow: the hub's exit settings in resp may be taken; a
// matching answer confirms the cluster.  Called with ProfilesMu held.
bool exitReconcileAllow(const SpokeProfile& p, const v1::FetchResponse& resp);

// exitIntentResetForTest waits for the pushes in flight, then forgets the
// intent.
void exitIntentResetForTest();

}  // namespace drovantis::agent
