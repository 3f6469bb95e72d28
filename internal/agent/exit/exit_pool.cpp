// The exit pool's state and its two elections.
#include "internal/agent/exit/exit_pool.h"
#include "internal/base/saturate.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "internal/agent/direct/tunnel_rtt.h"
#include "internal/agent/exit/exit_env.h"
#include "internal/agent/exit/exit_intent.h"
#include "internal/agent/exit/exit_intent.h"
#include "internal/agent/profile/tuning.h"
#include "internal/logx/logx.h"

namespace drovantis::agent {

namespace {

constexpr int64_t kRttFreshS = 30;
// Kept longer than a sample is reused: between 30 and 60 s an entry stays in the cache but the
// candidate is measured again.
constexpr int64_t kRttKeepS = 60;
constexpr double kDefaultMarginMs = 40;
constexpr int64_t kDefaultCooldownS = 60;

struct poolRttSample {
  double rtt = 0;
  int64_t at = 0;
};

// All under ProfilesMu.
std::string g_active;
int64_t g_activeAt = 0;
// Maps a pool key to the first second at which it may be elected again. Expired entries stay in
// the map and simply stop matching.
std::unordered_map<std::string, int64_t> g_blacklist;
std::unordered_map<std::string, poolRttSample> g_rttCache;
// Written under ProfilesMu, read by the profiles' loops without it.
std::atomic<uint64_t> g_generation{0};

bool offersExitLocked(const SpokeProfile& p) {
  // Uses the rule function with the fields passed in, because exitToggleOff would lock ProfilesMu
  // a second time.
  return p.clusterProfileEnabled.load() && !exitToggleOffFor(p.clusterExitUse, p.dataDir, p.dir);
}

std::vector<PoolCand> poolCandidatesLocked() {
  std::vector<PoolCand> out;
  for (const auto& [cluster, p] : agentProfiles) {
    if (!offersExitLocked(*p)) continue;
    for (size_t i = 0; i < p->exitCandidates.size(); ++i) {
      // The position counts within one cluster, so the first candidates of two clusters both have
      // 0.
      out.push_back(PoolCand{poolKey(cluster, p->exitCandidates[i]), static_cast<int>(i), 0, false});
    }
  }
  return out;
}

bool blacklistedLocked(const std::string& key, int64_t now) {
  auto it = g_blacklist.find(key);
  return it != g_blacklist.end() && now < it->second;
}

bool isCandidate(const std::vector<PoolCand>& cands, const std::string& key) {
  return !key.empty() && std::any_of(cands.begin(), cands.end(), [&](const PoolCand& c) { return c.key == key; });
}

// The first profile in cluster-name order with a positive margin decides for the whole pool, so
// the result does not depend on the order of agentProfiles.
double poolSwitchMarginMsLocked() {
  for (const auto* p : profilesByNameLocked()) {
    if (const double m = params(*p).ep.SwitchMarginMs; m > 0) return m;
  }
  return kDefaultMarginMs;
}

int64_t poolCooldownSLocked() {
  for (const auto* p : profilesByNameLocked()) {
    if (const int64_t c = params(*p).ep.CooldownS; c > 0) return c;
  }
  return kDefaultCooldownS;
}

void poolSetActiveLocked(const std::string& key) {
  // Electing the same owner again must change nothing: a new g_activeAt would restart its
  // probation and cooldown, and a new generation would make every profile throw its measurements
  // away.
  if (key == g_active) return;
  g_active = key;
  g_activeAt = exitNowUnix();
  g_generation.fetch_add(1);
  logx::Infof("exit: владелец пула → {}", key);
}

// One candidate to ping, and what came back.
struct rttJob {
  std::string key, iface, addr;
  double rtt = 0;
};

// measureTargetLocked: where a candidate can be pinged, if anywhere.
bool measureTargetLocked(const std::string& key, rttJob& job) {
  const auto [cluster, name] = splitPoolKey(key);
  auto it = agentProfiles.find(cluster);
  if (it == agentProfiles.end()) return false;
  const auto spec = lastSpecOf(*it->second);
  if (!spec || spec->Name.empty()) return false;
  // A candidate without an address gets no ping but stays in the election as unmeasured.
  job = rttJob{key, spec->Name, exitRttAddr(spec->Peers, name)};
  return !job.addr.empty();
}

// Pings all jobs side by side and waits for them, so the round lasts about as long as the slowest
// ping. The tasks refer to jobs and mu in this frame, which is why Join must come before the
// return.
void measureAll(std::vector<rttJob>& jobs) {
  if (jobs.empty()) return;
  std::mutex mu;
  base::ThreadGroup tasks;
  for (size_t i = 0; i < jobs.size(); ++i) {
    // A candidate the system had no task for keeps rtt 0, as if its ping
    // went unanswered.
    (void)tasks.Go("exit-rtt", [&, i] {
      const double rtt = exitPing(jobs[i].iface, jobs[i].addr);
      // Only the store is locked; holding mu around the ping would make the pings run one after
      // another.
      std::lock_guard lk(mu);
      jobs[i].rtt = rtt;
    });
  }
  tasks.Join();
}

}  // namespace

std::string poolActiveKey() {
  std::lock_guard lk(ProfilesMu);
  return g_active;
}

std::string poolActiveKeyLocked() { return g_active; }

std::string PoolActiveLocalOf(const std::string& cluster) {
  std::lock_guard lk(ProfilesMu);
  // The slash keeps cluster "eu" from matching an owner "eu2/a"; for "eu/a" the result is "a".
  const std::string prefix = cluster + "/";
  return g_active.starts_with(prefix) ? g_active.substr(prefix.size()) : std::string();
}

bool PoolInProbation(int64_t seconds) {
  std::lock_guard lk(ProfilesMu);
  // poolDropLocked zeroes g_activeAt, so an empty pool is never in probation.
  return g_activeAt > 0 && exitNowUnix() - g_activeAt < seconds;
}

std::map<std::string, int64_t> poolBlacklistLocked() { return {g_blacklist.begin(), g_blacklist.end()}; }

uint64_t poolGeneration() { return g_generation.load(); }

std::vector<SpokeProfile*> profilesByNameLocked() {
  std::vector<SpokeProfile*> out;
  out.reserve(agentProfiles.size());
  for (const auto& [_, p] : agentProfiles) out.push_back(p.get());
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->cluster < b->cluster; });
  return out;
}

std::string poolPrefLocked() {
  for (const auto* p : profilesByNameLocked()) {
    if (!p->clusterExitPreferred.empty()) return p->clusterExitPreferred;
  }
  return "";
}

std::string GetPreferredExit() {
  std::lock_guard lk(ProfilesMu);
  return poolPrefLocked();
}

std::string poolOwnerFast(SpokeProfile&) {
  std::lock_guard lk(ProfilesMu);
  const std::string key = poolPickFast(poolCandidatesLocked(), poolPrefLocked(), g_active);
  if (!key.empty()) poolSetActiveLocked(key);
  return key;
}

std::string poolOwner(SpokeProfile&, const base::ContextPtr&) {
  std::unordered_map<std::string, double> rtts;
  std::vector<rttJob> jobs;
  int64_t now = 0;
  {
    std::lock_guard lk(ProfilesMu);
    const auto cands = poolCandidatesLocked();
    if (cands.empty()) return "";
    // A preferred candidate wins before the blacklist, the cooldown, the margin and any ping are
    // looked at, so it can return straight after a drop.
    if (const std::string pref = poolPrefLocked(); isCandidate(cands, pref)) {
      poolSetActiveLocked(pref);
      return pref;
    }
    // One clock reading serves the whole election. Samples are stamped with it too, so their age
    // counts from before the pings.
    now = exitNowUnix();
    for (const auto& c : cands) {
      if (blacklistedLocked(c.key, now)) continue;
      if (auto it = g_rttCache.find(c.key);
          it != g_rttCache.end() && it->second.at > 0 && now - it->second.at < kRttFreshS) {
        // A cached 0 is reused like any other value, so a candidate that did not answer is not
        // pinged again for 30 s.
        rtts[c.key] = it->second.rtt;
        continue;
      }
      if (rttJob job; measureTargetLocked(c.key, job)) jobs.push_back(std::move(job));
    }
  }
  // A slow ping must not hold up local commands or other profiles.
  measureAll(jobs);

  // From here on ProfilesMu is held to the end, so the candidates, the owner and its age that
  // poolPick sees belong together.
  std::lock_guard lk(ProfilesMu);
  for (const auto& j : jobs) {
    g_rttCache[j.key] = poolRttSample{j.rtt, now};
    rtts[j.key] = j.rtt;
  }
  // This also clears out candidates that have left the pool, since nothing refreshes their
  // samples.
  std::erase_if(g_rttCache, [&](const auto& e) { return now - e.second.at > kRttKeepS; });
  // Profiles may have come, gone or changed their lists meanwhile.
  std::vector<PoolCand> kept;
  for (auto& c : poolCandidatesLocked()) {
    if (blacklistedLocked(c.key, now)) continue;
    // A candidate that appeared during the pings has no entry in rtts and takes part with RTT 0;
    // one that vanished is not in the new list, and its result stays only in the cache.
    if (auto it = rtts.find(c.key); it != rtts.end()) c.rtt = it->second;
    kept.push_back(std::move(c));
  }
  const std::string key = poolPick(
      std::move(kept), poolTenure{g_active, g_activeAt, now, poolCooldownSLocked(), poolSwitchMarginMsLocked()});
  if (!key.empty()) poolSetActiveLocked(key);
  return key;
}

void poolDropLocked(int64_t cooldownS) {
  if (!g_active.empty()) {
    // Dropped at second 1000 with a cooldown of 60, the owner is passed over through 1059 and
    // allowed again at 1060. The sum saturates, so a huge cooldown cannot wrap into the past.
    g_blacklist[g_active] = base::AddSat(exitNowUnix(), cooldownS);
    logx::Infof("exit: владелец пула {} выбыл (cooldown {}s)", g_active, cooldownS);
  }
  // With the owner empty, the next election of any key, even the one just dropped, counts as a
  // change: it bumps the generation and starts a new tenure.
  g_active.clear();
  g_activeAt = 0;
}

void poolDrop(int64_t cooldownS) {
  std::lock_guard lk(ProfilesMu);
  poolDropLocked(cooldownS);
}

bool applyClusterExitSettings(SpokeProfile& p, const v1::FetchResponse& resp) {
  // A refusal holds back both settings, even when the local intent names only one of them.
  if (!exitReconcileAllow(p, resp)) {
    logx::Infof("sync[{}]: exit-параметры из raft отложены — ждём подтверждения персиста намерения", p.cluster);
    return false;
  }
  bool changed = false;
  auto take = [&](bool has, const std::string& value, std::string& field, const char* what) {
    // A field absent from the answer keeps the profile's value, while one present but empty
    // overwrites it, which is how a preference gets cleared.
    if (!has || value == field) return;
    logx::Infof("sync[{}]: кластерный {}={}", p.cluster, what, value.empty() ? std::string("(сброс)") : value);
    field = value;
    changed = true;
  };
  take(resp.has_exit_use(), resp.exit_use(), p.clusterExitUse, "exit_use");
  take(resp.has_exit_preferred(), resp.exit_preferred(), p.clusterExitPreferred, "exit_preferred");
  return changed;
}

// g_generation keeps counting: exitCatchUp tests for equality, so if it restarted, a profile could
// meet its old number again and skip its reset.
void poolResetForTest() {
  std::lock_guard lk(ProfilesMu);
  g_active.clear();
  g_activeAt = 0;
  g_blacklist.clear();
  g_rttCache.clear();
}

}  // namespace drovantis::agent
