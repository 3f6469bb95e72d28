// Building the exit state record and its map form.
#include "internal/agent/exit/exit_state.h"

#include <algorithm>
#include <mutex>

#include "internal/agent/exit/exit_env.h"
#include "internal/agent/exit/exit_intent.h"
#include "internal/agent/exit/exit_pool.h"
#include "internal/agent/profile/profile.h"
#include "internal/agent/profile/tuning.h"
#include "internal/base/gofmt.h"

namespace drovantis::agent {

namespace {

using base::Json;

bool toggleOnLocked(const SpokeProfile& p) REQUIRES(ProfilesMu) {
  return !exitToggleOffFor(p.clusterExitUse, p.dataDir, p.dir);
}

// Appends a row for each candidate of p that no earlier profile has offered; seen is shared
// between the calls for that. s.Active must be filled in before, since it decides which row is the
// owner's.
void addCandidates(exitState& s, SpokeProfile& p, std::set<std::string>& seen) REQUIRES(ProfilesMu) {
  // Loaded once, so all rows of this profile read the same maps. Either may be null, and a name
  // may be missing from them; such a row keeps Dead false and RttMs 0.
  const auto rtts = p.hubRttCache.load();
  const auto alive = p.hubAliveCache.load();
  for (const auto& name : p.exitCandidates) {
    const std::string key = poolKey(p.cluster, name);
    if (!seen.insert(key).second) continue;
    exitCand row{p.cluster, name, key == s.Active, false, 0};
    if (alive) {
      if (auto it = alive->find(name); it != alive->end()) row.Dead = !it->second;
    }
    if (rtts) {
      if (auto it = rtts->find(name); it != rtts->end()) row.RttMs = it->second;
    }
    // The owner's row prefers the profile's own lastExitRtt to the cached hub value: with 30 in
    // the cache and 45 here, the row shows 45. A value of 0 or less leaves the cached one.
    if (const double own = p.lastExitRtt.load(); row.Owner && own > 0) row.RttMs = own;
    s.Candidates.push_back(std::move(row));
  }
}

void addInternet(exitState& s, SpokeProfile& p) {
  s.InternetAddr = params(p).ep.ProbeAddr;
  // One hold of probeMu covers the three reads, so the result and its times belong together.
  base::MutexLock lk(p.probeMu);
  s.InternetOK = p.probeOK;
  s.InternetAt = p.probeAt;
  s.InternetOKAt = p.probeOkAt;
}

// carriesDefault: the applied tunnel routes 0.0.0.0/0; owner gets what
// that apply elected.
bool carriesDefault(const SpokeProfile& p, std::string& owner) {
  // The spec is searched and appliedOwner copied under one hold of liveMu, so the owner returned
  // goes with the routes just examined. owner is left untouched when the result is false.
  base::MutexLock lk(p.liveMu);
  if (!p.lastSpec) return false;
  for (const auto& peer : p.lastSpec->Peers) {
    if (std::find(peer.AllowedIPs.begin(), peer.AllowedIPs.end(), "0.0.0.0/0") != peer.AllowedIPs.end()) {
      owner = p.appliedOwner;
      return true;
    }
  }
  return false;
}

}  // namespace

// The order of the tests matters: the two formatted texts name s.Active, which the earlier tests
// have shown to be non-empty.
std::string exitReason(const exitState& s) {
  if (!s.On) return "exit выключен";
  if (s.Candidates.empty()) return "нет exit-кандидатов";
  if (s.Active.empty()) return "все exit-кандидаты недоступны";
  if (s.Tunneled) return "";
  if (!s.Preferred.empty() && s.Preferred != s.Active) {
    return fmt::format("preferred {} недоступен, владелец пула {}", s.Preferred, s.Active);
  }
  return fmt::format("владелец пула {} вне моего кластера — 0.0.0.0/0 не кладу", s.Active);
}

std::string exitHint(const exitState& s) {
  // Once the pool has fallen back to another owner, or no preference is set, going automatic would
  // change nothing worth advising.
  if (s.Preferred.empty() || s.Preferred != s.Active) return "";
  double ownerRtt = 0;
  const exitCand* best = nullptr;
  for (const auto& row : s.Candidates) {
    // A dead or unmeasured owner is skipped too, which leaves ownerRtt at 0 and ends in no hint.
    if (row.Dead || row.RttMs <= 0) continue;
    if (row.Owner) {
      ownerRtt = row.RttMs;
    } else if (!best || row.RttMs < best->RttMs) {
      best = &row;
    }
  }
  if (ownerRtt <= 0 || !best) return "";
  // An owner at 120 ms against a best of 70 is 50 slower and gives the hint; at 100 the gap is 30,
  // below exitHintMs, and the text stays empty.
  const double diff = ownerRtt - best->RttMs;
  if (diff < exitHintMs) return "";
  return fmt::format("preferred {} дороже {} на {:.0f} мс — для авто-выбора: drovantis exit preferred auto", s.Active,
                     poolKey(best->Cluster, best->Name), diff);
}

Json exitStateMap(const exitState& s) {
  Json rows = Json::array();
  for (const auto& c : s.Candidates) {
    Json row{{"cluster", c.Cluster}, {"name", c.Name}, {"owner", c.Owner}, {"dead", c.Dead}};
    if (c.RttMs > 0) row["rtt_ms"] = c.RttMs;
    rows.push_back(std::move(row));
  }
  return Json{{"on", s.On},
              {"preferred", s.Preferred},
              {"active", s.Active},
              {"applied", s.Applied},
              {"tunneled", s.Tunneled},
              {"reason", s.Reason},
              {"hint", s.Hint},
              {"candidates", std::move(rows)},
              {"ts", s.TS != 0 ? s.TS : exitNowUnix()},
              {"internet_addr", s.InternetAddr},
              {"internet_ok", s.InternetOK},
              {"internet_at", s.InternetAt},
              {"internet_ok_at", s.InternetOKAt}};
}

exitState exitStateNow() {
  exitState s;
  // Held until the return, as the helpers called below require. probeMu and liveMu are taken while
  // it is held, so code that holds either of those must not ask for ProfilesMu.
  base::MutexLock lk(ProfilesMu);
  const auto profiles = profilesByNameLocked();
  for (auto* p : profiles) s.On = s.On || (!p->removed && toggleOnLocked(*p));
  s.Preferred = poolPrefLocked();
  // Must come before addCandidates, which compares each key with it to mark the owner.
  s.Active = poolActiveKeyLocked();
  s.TS = exitNowUnix();
  std::set<std::string> seen;
  for (auto* p : profiles) addCandidates(s, *p, seen);
  // The internet probe is reported from the first profile only; with no profiles the fields keep
  // their defaults.
  if (!profiles.empty()) addInternet(s, *profiles.front());
  for (auto* p : profiles) {
    // A disabled profile is passed over even if its last spec still lists the default route. The
    // first enabled one that carries it supplies Applied.
    if (p->appliedDisabled.load()) continue;
    if (std::string owner; carriesDefault(*p, owner)) {
      s.Applied = owner;
      s.Tunneled = true;
      break;
    }
  }
  // Both texts are derived from the finished record, so they come after the candidates and
  // Tunneled are filled in.
  s.Hint = exitHint(s);
  s.Reason = exitReason(s);
  return s;
}

std::set<std::string> exitKnownKeys() {
  std::set<std::string> out;
  base::MutexLock lk(ProfilesMu);
  for (const auto& [cluster, p] : agentProfiles) {
    for (const auto& name : p->exitCandidates) out.insert(poolKey(cluster, name));
  }
  return out;
}

}  // namespace drovantis::agent
