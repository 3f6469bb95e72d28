// Bringing a profile's network down: disabled by the hub, taken off the
// node, and the whole agent stopping.
#include <filesystem>

#include "internal/agent/agent.h"
#include "internal/agent/seams.h"
#include "internal/agent/spoke_loop.h"
#include "internal/base/files.h"
#include "internal/logx/logx.h"

namespace drovantis::agent {

namespace {

std::mutex g_forgetMu;
std::vector<std::string> g_forgotten;  // g_forgetMu

}  // namespace

void forgetProfileName(const std::string& cluster) {
  std::lock_guard<std::mutex> lk(g_forgetMu);
  g_forgotten.push_back(cluster);
}

std::vector<std::string> takeForgottenNames() {
  std::lock_guard<std::mutex> lk(g_forgetMu);
  // The list is swapped for an empty one under the lock, so each recorded name is handed out once,
  // and a name added meanwhile waits for the next take.
  return std::exchange(g_forgotten, {});
}

// An explicit "on" or "off" decides alone. With any other value the toggle is off only when
// neither directory holds an exit.toggle file; one file in either is enough to turn it on.
bool exitToggleOffFor(const std::string& exitUse, const std::string& dataDir, const std::string& dir) {
  if (exitUse == "on") return false;
  if (exitUse == "off") return true;
  return !base::FileExists(base::JoinPath(dataDir, "exit.toggle")) &&
         !base::FileExists(base::JoinPath(dir, "exit.toggle"));
}

// ProfilesMu is held just for the copy, so the file checks run without it. The caller must not
// hold ProfilesMu already, as std::mutex is not recursive.
bool exitToggleOff(const SpokeProfile& p) {
  std::string use;
  {
    std::lock_guard<std::mutex> lk(ProfilesMu);
    use = p.clusterExitUse;
  }
  return exitToggleOffFor(use, p.dataDir, p.dir);
}

void teardownNet(SpokeProfile& p) {
  if (p.iface.empty()) return;
  (void)natMgr().Disable(p.iface);
  dataplane::RouteOps& ops = spokeRouteOps();
  ops.TeardownSpokeNet(p.iface);
  for (const auto& r : p.routes.HostRoutes) ops.DelHostRoute(r, ops.DefaultIface());
  // Cleared so that a repeated teardown does not delete the same routes again.
  p.routes.HostRoutes.clear();
  if (!p.dnsZone.empty()) {
    if (auto st = agentSplitDNS().Remove(p.iface, p.dnsZone); !st) {
      logx::Warnf("split-dns[{}]: teardown {}: {}", p.cluster, p.dnsZone, st.error());
    }
  }
  if (p.dp) (void)p.dp->Close();
}

void ShutdownSpokeNet() {
  for (const auto& p : SpokeProfilesSnap()) teardownNet(*p);
}

}  // namespace drovantis::agent
