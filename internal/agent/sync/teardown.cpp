// Bringing a profile's network down: disabled by the hub, taken off the
// node, and the whole agent stopping.
#include <atomic>
#include <filesystem>
#include <memory>

#include "internal/agent/exit/exit_intent.h"
#include "internal/agent/exit/exit_pool.h"
#include "internal/agent/profile/globals.h"
#include "internal/agent/profile/seams.h"
#include "internal/agent/sync/apply.h"
#include "internal/agent/sync/teardown.h"
#include "internal/base/files.h"
#include "internal/base/gofmt.h"
#include "internal/base/mutex.h"
#include "internal/base/work_queue.h"
#include "internal/logx/logx.h"

namespace drovantis::agent {

namespace {

base::Mutex g_forgetMu;
std::vector<std::string> g_forgotten GUARDED_BY(g_forgetMu);

}  // namespace

void forgetProfileName(const std::string& cluster) {
  base::MutexLock lk(g_forgetMu);
  g_forgotten.push_back(cluster);
}

std::vector<std::string> takeForgottenNames() {
  base::MutexLock lk(g_forgetMu);
  return std::exchange(g_forgotten, {});
}

void teardownNet(SpokeProfile& p) {
  if (p.iface.empty()) return;
  (void)natMgr().Disable(p.iface);
  dataplane::RouteOps& ops = spokeRouteOps();
  ops.TeardownSpokeNet(p.iface);
  for (const auto& r : p.routes.HostRoutes) ops.DelHostRoute(r, ops.DefaultIface());
  p.routes.HostRoutes.clear();
  if (!p.dnsZone.empty()) {
    if (auto st = agentSplitDNS().Remove(p.iface, p.dnsZone); !st) {
      logx::Warnf("split-dns[{}]: teardown {}: {}", p.cluster, p.dnsZone, st.error());
    }
  }
  if (p.dp) (void)p.dp->Close();
}

void ensureEnabledState(SpokeProfile& p, const base::ContextPtr& ctx) {
  const bool enabled = p.clusterProfileEnabled.load();
  if (!enabled && !p.appliedDisabled) {
    logx::Infof("agent[{}]: profile enabled=false — снимаю data-plane (профиль остаётся enrolled)", p.cluster);
    teardownNet(p);
    p.dnsZone.clear();
    p.dnsServer.clear();
    {
      base::MutexLock lk(p.liveMu);
      p.lastSpec.reset();
    }
    p.routes = dataplane::SpokeRoutesState{};
    const bool toggleOff = exitToggleOff(p);
    {
      base::TimedLock lk(p.applyMu);
      p.appliedToggleOff = toggleOff;
      base::MutexLock live(p.liveMu);
      p.appliedOwner.clear();
    }
    p.appliedDisabled = true;
    Publish("profile.disabled", base::Json{{"cluster", p.cluster}, {"enabled", false}});
    return;
  }
  if (enabled && p.appliedDisabled) {
    logx::Infof("agent[{}]: profile enabled=true — восстанавливаю data-plane", p.cluster);
    p.appliedDisabled = false;
    bool haveSpec = false;
    {
      base::MutexLock lk(p.liveMu);
      haveSpec = p.lastRawSpec.has_value();
    }
    if (haveSpec) {
      if (auto st = applySpecOpt(p, ctx, false); !st) {
        logx::Warnf("agent[{}]: восстановление после включения: {}", p.cluster, st.error());
      }
    }
    Publish("profile.enabled", base::Json{{"cluster", p.cluster}, {"enabled", true}});
  }
}

void shutdown(SpokeProfile& p, api::LocalHandlerImpl* h) {
  fwRelease(p);
  teardownNet(p);
  if (h) h->RemoveCluster(p.cluster);
  bool registered = false;
  {
    base::MutexLock lk(ProfilesMu);
    auto it = agentProfiles.find(p.cluster);
    // A profile of the same name loaded after this one stays.
    if (it != agentProfiles.end() && it->second.get() == &p) {
      agentProfiles.erase(it);
      registered = true;
      if (poolActiveKeyLocked().starts_with(p.cluster + "/")) {
        poolDropLocked(params(p).ep.CooldownS);
      }
    }
  }
  if (registered) {
    if (auto st = removeProfileDir(p.dataDir, p.cluster); !st) {
      logx::Warnf("agent[{}]: удаление профиля: {}", p.cluster, st.error());
    }
    forgetProfileName(p.cluster);
    Publish("cluster.down", base::Json{{"cluster", p.cluster}});
    logx::Infof("agent[{}]: профиль снят (cluster leave)", p.cluster);
  }
  if (p.sideCancel) p.sideCancel();
  {
    base::MutexLock lk(p.offMu);
    p.offDone = true;
  }
  p.offCv.notify_all();
}

base::Status requestLeave(const std::string& cluster, base::Duration limit) {
  SpokeProfilePtr p = profileFor(cluster);
  if (!p) return base::Failf("leave: профиль {} не запущен", base::Quote(cluster));
  p->leaveRequested = true;
  p->poke.Poke();
  base::MutexLock lk(p->offMu);
  // The predicate runs with offMu held.
  if (!lk.WaitFor(p->offCv, limit, [&]() NO_THREAD_SAFETY_ANALYSIS { return p->offDone; })) {
    return base::Failf("leave: профиль {} не снят за {}", base::Quote(cluster), base::FormatDuration(limit));
  }
  return base::Ok();
}

namespace {

// A teardown handed to a profile's loop; ran tells whether the loop ran it
// or dropped it on its way out.
struct LoopTeardown {
  SpokeProfilePtr p;
  std::shared_ptr<std::atomic<bool>> ran = std::make_shared<std::atomic<bool>>(false);
  base::WorkQueue::ItemPtr item;
};

LoopTeardown postTeardown(const SpokeProfilePtr& p) {
  LoopTeardown t;
  t.p = p;
  t.item = p->work.Post([p, ran = t.ran] {
    teardownNet(*p);
    ran->store(true);
  });
  p->poke.Poke();
  return t;
}

}  // namespace

void ShutdownSpokeNet(base::Clock::time_point deadline) {
  // The routes are the loop's: a loop that has ended runs nothing more, so
  // its teardown runs here at once; a running one tears down between its
  // passes.
  std::vector<LoopTeardown> posted;
  for (const auto& p : SpokeProfilesSnap()) posted.push_back(postTeardown(p));
  for (auto& t : posted) {
    // A loop still busy at the deadline keeps the item: it tears down when
    // it next serves its queue (a pending poke is taken even after the
    // agent's context ended), or drops it if it ends first.
    if (!t.item->WaitUntil(deadline)) continue;
    // Dropped by a loop that ended after the post: nothing touches the
    // profile any more.
    if (!t.ran->load()) teardownNet(*t.p);
  }
}

}  // namespace drovantis::agent
