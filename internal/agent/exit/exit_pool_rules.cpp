// The pure rules of the exit pool: pool keys, the candidate order and the
// two election decisions.
#include <algorithm>

#include "internal/agent/exit/exit_pool.h"

namespace drovantis::agent {

namespace {

// An empty key matches nothing. The first row with the key decides: if it is dead the result is
// null, even if a later row repeats the key.
const PoolCand* findLive(const std::vector<PoolCand>& cands, const std::string& key) {
  if (key.empty()) return nullptr;
  for (const auto& c : cands) {
    if (c.key == key) return c.dead ? nullptr : &c;
  }
  return nullptr;
}

}  // namespace

std::pair<std::string, std::string> splitPoolKey(std::string_view key) {
  const auto slash = key.find('/');
  // A key with no slash, or with one in front, is kept whole as the cluster part. Otherwise the
  // first slash splits, so "c/a/b" gives "c" and "a/b".
  if (slash == std::string_view::npos || slash == 0) return {std::string(key), ""};
  return {std::string(key.substr(0, slash)), std::string(key.substr(slash + 1))};
}

std::string poolKey(const std::string& cluster, const std::string& name) { return cluster + "/" + name; }

bool lessPoolCand(const PoolCand& a, const PoolCand& b) {
  if (a.dead != b.dead) return !a.dead;
  if (a.rtt != b.rtt) {
    // 0 means not measured; a plain comparison would sort it ahead of every measured row.
    if (a.rtt == 0 || b.rtt == 0) return a.rtt != 0;
    return a.rtt < b.rtt;
  }
  const auto ca = splitPoolKey(a.key).first, cb = splitPoolKey(b.key).first;
  if (ca != cb) return ca < cb;
  return a.order < b.order;
}

std::string poolPickFast(std::vector<PoolCand> cands, const std::string& preferred, const std::string& owner) {
  if (cands.empty()) return "";
  if (findLive(cands, preferred)) return preferred;
  if (findLive(cands, owner)) return owner;
  std::sort(cands.begin(), cands.end(), lessPoolCand);
  return cands.front().key;
}

std::string poolPick(std::vector<PoolCand> kept, const poolTenure& t) {
  if (kept.empty()) return "";
  std::sort(kept.begin(), kept.end(), lessPoolCand);
  const PoolCand& best = kept.front();
  // Looked up after the sort, because the pointer refers to a place in kept and sorting moves the
  // rows.
  const PoolCand* owner = findLive(kept, t.owner);
  if (!owner) return best.key;
  const bool young = t.ownerAt > 0 && t.now - t.ownerAt < t.cooldownS;
  // With marginMs 20, an owner at 50 stays against a best of 35 (15 apart) but loses to one of 30
  // (20 apart), unless it is still young.
  const bool closeEnough = owner->rtt > 0 && owner->rtt - best.rtt < t.marginMs;
  if (best.key == owner->key || best.rtt == 0 || young || closeEnough) return owner->key;
  return best.key;
}

}  // namespace drovantis::agent
