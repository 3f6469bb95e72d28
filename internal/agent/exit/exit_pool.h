// The exit pool: the exit candidates of every joined cluster form one pool
// for the whole agent, and one of them, the owner, carries the node's
// internet traffic.  The owner is named by a pool key "cluster/name".
//
// Elections run in spoke passes and applies; they have no timer of their
// own.  The full election measures candidate RTTs (cached 30 s) and keeps
// the owner unless a candidate beats it by the switch margin after the
// cooldown; the fast election, for local exit commands, measures nothing.
// An owner that fails or degrades is dropped and blacklisted for the
// cooldown.
//
// Locking: the pool state lives under ProfilesMu (profile.h), which the
// full election releases while it pings.  Functions whose name ends in
// Locked expect ProfilesMu held; the others take it themselves and must be
// called without it.  An owner change bumps poolGeneration(); each profile
// resets its own exit measurements when it next sees a new generation
// (exit_owner.h), so no election writes another profile's fields.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drovantis/v1/drovantis.pb.h"
#include "internal/agent/profile/profile.h"
#include "internal/base/context.h"

namespace drovantis::agent {

// ---- pool keys ----

// splitPoolKey splits at the first slash; a key without one, or that
// starts with it, gives the whole key as the cluster and an empty name.
std::pair<std::string, std::string> splitPoolKey(std::string_view key);
std::string poolKey(const std::string& cluster, const std::string& name);

// ---- election rules (pure) ----

// PoolCand is one candidate during an election.  Nothing marks a
// candidate dead yet; the order and the elections honour the mark.
struct PoolCand {
  std::string key;
  int order = 0;   // position in its cluster's candidate list
  double rtt = 0;  // ms; 0 = not measured
  bool dead = false;

  bool operator==(const PoolCand&) const = default;
};

// lessPoolCand: alive before dead; a measured RTT before none, the lower
// first; then cluster name, then list position.
bool lessPoolCand(const PoolCand& a, const PoolCand& b);

// poolPickFast: the preferred key when it is a candidate, else the owner
// when it still is one, else the first in order; "" without candidates.
std::string poolPickFast(std::vector<PoolCand> cands, const std::string& preferred, const std::string& owner);

// poolPick decides among the kept candidates (RTTs filled in): the owner
// stays when it is kept and the best is the owner, the best has no RTT,
// the owner is younger than cooldownS, or the best beats the owner's RTT
// by less than marginMs; otherwise the best wins.  "" without candidates.
struct poolTenure {
  std::string owner;
  int64_t ownerAt = 0;  // Unix s; 0 = none
  int64_t now = 0;
  int64_t cooldownS = 60;
  double marginMs = 40;
};
std::string poolPick(std::vector<PoolCand> kept, const poolTenure& t);

// ---- pool state ----

// The owner's key, "" for none.
std::string poolActiveKey();
std::string poolActiveKeyLocked() REQUIRES(ProfilesMu);
// PoolActiveLocalOf: the owner's name when the owner lies in cluster.
std::string PoolActiveLocalOf(const std::string& cluster);
// PoolInProbation: an owner was set less than seconds ago.
bool PoolInProbation(int64_t seconds);
// A copy of the blacklist: pool key -> Unix s until which it is passed over.
std::map<std::string, int64_t> poolBlacklistLocked() REQUIRES(ProfilesMu);
// poolGeneration grows by one with every owner change.
uint64_t poolGeneration();

// The running profiles in ascending cluster-name order, where the pool's
// settings and the exit state look first.
std::vector<SpokeProfile*> profilesByNameLocked() REQUIRES(ProfilesMu);

// The preferred key: the first hub-side preference of the running profiles
// in cluster-name order, "" for none.
std::string GetPreferredExit();
std::string poolPrefLocked() REQUIRES(ProfilesMu);

// ---- elections ----

// poolOwner is the full election; "" when no candidate is left (the owner
// then stays recorded).  Takes ProfilesMu, releases it while pinging.
std::string poolOwner(SpokeProfile& p, const base::ContextPtr& ctx);
// poolOwnerFast elects without measuring and without the blacklist.
std::string poolOwnerFast(SpokeProfile& p);

// poolDrop blacklists the owner for cooldownS and clears it.
void poolDrop(int64_t cooldownS);
void poolDropLocked(int64_t cooldownS) REQUIRES(ProfilesMu);

// applyClusterExitSettings takes the hub's exit_use and exit_preferred
// into the profile unless a local exit intent still waits for this hub;
// true when a setting changed.
bool applyClusterExitSettings(SpokeProfile& p, const v1::FetchResponse& resp) REQUIRES(ProfilesMu);

// poolResetForTest forgets owner, blacklist and RTT cache.
void poolResetForTest();

}  // namespace drovantis::agent
