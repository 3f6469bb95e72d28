// The local exit command and the exit engine: one task for the whole
// agent that pushes a pending intent and publishes exit.state whenever the
// state's text changes.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/exit/exit_intent.h"
#include "internal/agent/exit/exit_pool.h"
#include "internal/agent/exit/exit_state.h"
#include "internal/agent/profile/profile.h"
#include "internal/agent/sync/apply.h"
#include "internal/base/gofmt.h"
#include "internal/logx/logx.h"

namespace drovantis::agent {

namespace {

using base::Json;

constexpr auto kEnginePeriod = std::chrono::seconds(5);
// Below the local request's 25 s, so a stuck system tool still lets the
// command answer.
constexpr auto kReapplyLimit = std::chrono::seconds(20);

// exitPubMu: held with no other lock.
std::mutex g_pubMu;
std::string g_lastPub;
// Whether the engine was asked for and whether its task runs; guarded by
// g_engineMu (held with no other lock).
std::mutex g_engineMu;
bool g_engineWanted = false;
bool g_engineStarted = false;

void exitEngineMarkPublished(const Json& m) {
  auto text = base::EncodeJSON(m);
  if (!text) return;
  std::lock_guard lk(g_pubMu);
  g_lastPub = *text;
}

void exitPublishIfChanged() {
  const Json m = exitStateMap(exitStateNow());
  auto text = base::EncodeJSON(m);
  if (!text) return;
  {
    std::lock_guard lk(g_pubMu);
    if (*text == g_lastPub) return;
    g_lastPub = *text;
  }
  Publish("exit.state", m);
}

base::Result<exitIntent> readIntent(const Json& params) {
  exitIntent in;
  if (params.is_object()) {
    if (auto it = params.find("on"); it != params.end() && it->is_boolean()) in.on = it->get<bool>();
    if (auto it = params.find("preferred"); it != params.end() && it->is_string()) {
      in.preferred = std::string(base::TrimSpace(it->get<std::string>()));
    }
  }
  if (in.empty()) return base::Failf("exit_control: нужен on или preferred");
  if (!in.preferred || in.preferred->empty()) return in;
  const auto [cluster, name] = splitPoolKey(*in.preferred);
  if (cluster.empty() || name.empty()) return base::Failf("exit: preferred нужен в формате cluster/name");
  if (!exitKnownKeys().contains(*in.preferred)) {
    return base::Failf("exit: узел {} не в списке выходов", base::Quote(*in.preferred));
  }
  return in;
}

// takeIntent gives every running profile the choice; it answers the
// profiles whose tunnel must be applied again.
std::vector<SpokeProfilePtr> takeIntent(const exitIntent& in) {
  std::vector<SpokeProfilePtr> reapply;
  std::lock_guard lk(ProfilesMu);
  for (const auto& [_, p] : agentProfiles) {
    if (in.on) p->clusterExitUse = *in.on ? "on" : "off";
    if (in.preferred) p->clusterExitPreferred = *in.preferred;
    if (!p->removed && !p->appliedDisabled && lastSpecOf(*p)) reapply.push_back(p);
  }
  return reapply;
}

}  // namespace

base::Json ExitStateNow() { return exitStateMap(exitStateNow()); }

base::Result<base::Json> ExitControl(const base::Json& params) {
  auto in = readIntent(params);
  if (!in) return base::Fail(in.error());
  auto reapply = takeIntent(*in);
  exitEngineStart();
  exitPersist(*in);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kReapplyLimit);
  for (const auto& p : reapply) {
    if (auto st = applySpecOpt(*p, ctx, true); !st) logx::Warnf("exit: apply[{}]: {}", p->cluster, st.error());
  }
  cancel();
  Json m = ExitStateNow();
  Publish("exit.state", m);
  exitEngineMarkPublished(m);
  pokeSpokeLoops();
  return m;
}

namespace {

void startEngineLocked() {
  g_engineStarted = static_cast<bool>(base::GoDetached("exit-engine", [] {
    for (;;) {
      std::this_thread::sleep_for(kEnginePeriod);
      if (!exitPersistAttempt()) pokeSpokeLoops();
      exitPublishIfChanged();
    }
  }));
}

}  // namespace

void exitEngineStart() {
  std::lock_guard lk(g_engineMu);
  g_engineWanted = true;
  if (!g_engineStarted) startEngineLocked();
}

void exitEngineRetryStart() {
  std::lock_guard lk(g_engineMu);
  if (g_engineWanted && !g_engineStarted) startEngineLocked();
}

}  // namespace drovantis::agent
