// The exit intent: recording, pushing to the hubs, and holding the hubs'
// older values back until they confirm.
#include "internal/agent/exit/exit_intent.h"

#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "internal/agent/exit/exit_env.h"
#include "internal/agent/profile/globals.h"
#include "internal/api/hub/client.h"
#include "internal/base/files.h"
#include "internal/base/mutex.h"
#include "internal/logx/logx.h"

namespace drovantis::agent {

namespace {

constexpr auto kPushLimit = std::chrono::seconds(10);
constexpr int64_t kWarnEveryS = 30;

// The intent and its confirmations, all under mu.  Never destroyed: a
// detached push may still run while the process exits.
struct IntentState {
  base::Mutex mu;
  exitIntent want GUARDED_BY(mu);
  std::set<std::string> done GUARDED_BY(mu);
  int64_t at GUARDED_BY(mu) = 0;
  // Each new intent gets a new number, so that a push of an older one
  // confirms or clears nothing of the newer.
  uint64_t seq GUARDED_BY(mu) = 0;
  std::map<std::string, int64_t> lastWarn GUARDED_BY(mu);
};
IntentState& g_state = *new IntentState();

// The push tasks exitPersist started and that still run.  Never
// destroyed: a detached push may still end after the process began to
// exit.
base::WaitGroup& pushTasks() {
  static auto* const tasks = new base::WaitGroup();
  return *tasks;
}

struct intentSnap {
  exitIntent want;
  std::set<std::string> done;
  uint64_t seq = 0;
};

std::optional<intentSnap> snapshot() {
  base::MutexLock lk(g_state.mu);
  if (g_state.want.empty()) return std::nullopt;
  return intentSnap{g_state.want, g_state.done, g_state.seq};
}

void confirmIf(const std::string& cluster, uint64_t seq) {
  base::MutexLock lk(g_state.mu);
  if (seq == g_state.seq && !g_state.want.empty()) g_state.done.insert(cluster);
}

// A hub that stays out of reach would repeat the warning every 5 s.
bool warnDue(const std::string& cluster, int64_t now) {
  base::MutexLock lk(g_state.mu);
  auto [it, fresh] = g_state.lastWarn.try_emplace(cluster, now);
  if (!fresh && now - it->second < kWarnEveryS) return false;
  it->second = now;
  return true;
}

// pushTo sends the intent to the cluster's own hub.  The most recent
// client of another cluster is never used: that hub would store nothing
// for this cluster, yet its answer would confirm the intent.
bool pushTo(const std::string& cluster, const exitIntent& in) {
  SpokeProfilePtr p = profileFor(cluster);
  api::ClientPtr cl = p ? currentClient(*p) : nullptr;
  if (!cl) return false;
  v1::SetSelfSettingsRequest req;
  req.set_node_id(cluster);
  if (in.on) req.set_exit_use(*in.on ? "on" : "off");
  if (in.preferred) req.set_exit_preferred(*in.preferred);
  v1::SetSettingsResponse resp;
  api::CallContext call(base::Context::Background(), kPushLimit);
  grpc::Status st = cl->Node().SetSelfSettings(call, req, &resp);
  if (st.ok()) return true;
  if (warnDue(cluster, exitNowUnix())) {
    logx::Warnf("exit: персист намерения в кластере {} не подтверждён: {}", cluster, api::StatusError(st));
  }
  return false;
}

}  // namespace

bool intentPending(bool confirmed, int64_t madeAt, int64_t now) {
  return !confirmed && now - madeAt <= exitReconcileWindow;
}

bool intentMatches(const exitIntent& in, const v1::FetchResponse& resp) {
  if (in.empty()) return false;
  if (in.on && !(resp.has_exit_use() && resp.exit_use() == (*in.on ? "on" : "off"))) return false;
  if (in.preferred && !(resp.has_exit_preferred() && resp.exit_preferred() == *in.preferred)) return false;
  return true;
}

void exitPersist(const exitIntent& in) {
  {
    base::MutexLock lk(g_state.mu);
    g_state.want = in;
    g_state.done.clear();
    g_state.at = exitNowUnix();
    ++g_state.seq;
  }
  pushTasks().Add();
  // Without a task of its own the push waits for the engine's next round.
  if (!base::GoDetached("exit-persist", [] {
        (void)exitPersistAttempt();
        pushTasks().Done();
      })) {
    pushTasks().Done();
  }
}

bool exitPersistAttempt() {
  auto snap = snapshot();
  if (!snap) return true;
  if (!AgentHandlerRef()) return false;
  bool all = true;
  for (const auto& cluster : SpokeClusterNames()) {
    if (snap->done.contains(cluster)) continue;
    if (pushTo(cluster, snap->want)) {
      confirmIf(cluster, snap->seq);
      snap->done.insert(cluster);
    } else {
      all = false;
    }
  }
  if (!all) return false;
  base::MutexLock lk(g_state.mu);
  if (g_state.seq == snap->seq) {
    g_state.want = exitIntent{};
    g_state.done.clear();
    g_state.at = 0;
  }
  return true;
}

bool exitReconcileAllow(const SpokeProfile& p, const v1::FetchResponse& resp) {
  base::MutexLock lk(g_state.mu);
  if (g_state.want.empty() || !intentPending(g_state.done.contains(p.cluster), g_state.at, exitNowUnix())) return true;
  if (!intentMatches(g_state.want, resp)) return false;
  g_state.done.insert(p.cluster);
  return true;
}

void exitIntentResetForTest() {
  (void)pushTasks().WaitFor(std::chrono::seconds(30));
  base::MutexLock lk(g_state.mu);
  g_state.want = exitIntent{};
  g_state.done.clear();
  g_state.at = 0;
  g_state.lastWarn.clear();
}

bool exitToggleOffFor(const std::string& exitUse, const std::string& dataDir, const std::string& dir) {
  if (exitUse == "on") return false;
  if (exitUse == "off") return true;
  return !base::FileExists(base::JoinPath(dataDir, "exit.toggle")) &&
         !base::FileExists(base::JoinPath(dir, "exit.toggle"));
}

bool exitToggleOff(const SpokeProfile& p) {
  std::string use;
  {
    base::MutexLock lk(ProfilesMu);
    use = p.clusterExitUse;
  }
  return exitToggleOffFor(use, p.dataDir, p.dir);
}

}  // namespace drovantis::agent
