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
#include "internal/logx/logx.h"

namespace drovantis::agent {

namespace {

constexpr auto kPushLimit = std::chrono::seconds(10);
constexpr int64_t kWarnEveryS = 30;

// All under g_mu (exitPersistMu).
std::mutex g_mu;
exitIntent g_want;
std::set<std::string> g_done;
int64_t g_at = 0;
// Each new intent gets a new number, so that a push of an older one
// confirms or clears nothing of the newer.
uint64_t g_seq = 0;
std::map<std::string, int64_t> g_lastWarn;
// The push tasks exitPersist started and that still run.
base::WaitGroup g_pushTasks;

struct intentSnap {
  exitIntent want;
  std::set<std::string> done;
  uint64_t seq = 0;
};

std::optional<intentSnap> snapshot() {
  std::lock_guard lk(g_mu);
  if (g_want.empty()) return std::nullopt;
  return intentSnap{g_want, g_done, g_seq};
}

void confirmIf(const std::string& cluster, uint64_t seq) {
  std::lock_guard lk(g_mu);
  if (seq == g_seq && !g_want.empty()) g_done.insert(cluster);
}

// A hub that stays out of reach would repeat the warning every 5 s.
bool warnDue(const std::string& cluster, int64_t now) {
  std::lock_guard lk(g_mu);
  auto [it, fresh] = g_lastWarn.try_emplace(cluster, now);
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
    std::lock_guard lk(g_mu);
    g_want = in;
    g_done.clear();
    g_at = exitNowUnix();
    ++g_seq;
  }
  g_pushTasks.Add();
  // Without a task of its own the push waits for the engine's next round.
  if (!base::GoDetached("exit-persist", [] {
        (void)exitPersistAttempt();
        g_pushTasks.Done();
      })) {
    g_pushTasks.Done();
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
  std::lock_guard lk(g_mu);
  if (g_seq == snap->seq) {
    g_want = exitIntent{};
    g_done.clear();
    g_at = 0;
  }
  return true;
}

bool exitReconcileAllow(const SpokeProfile& p, const v1::FetchResponse& resp) {
  std::lock_guard lk(g_mu);
  if (g_want.empty() || !intentPending(g_done.contains(p.cluster), g_at, exitNowUnix())) return true;
  if (!intentMatches(g_want, resp)) return false;
  g_done.insert(p.cluster);
  return true;
}

void exitIntentResetForTest() {
  (void)g_pushTasks.WaitFor(std::chrono::seconds(30));
  std::lock_guard lk(g_mu);
  g_want = exitIntent{};
  g_done.clear();
  g_at = 0;
  g_lastWarn.clear();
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
    std::lock_guard<std::mutex> lk(ProfilesMu);
    use = p.clusterExitUse;
  }
  return exitToggleOffFor(use, p.dataDir, p.dir);
}

}  // namespace drovantis::agent
