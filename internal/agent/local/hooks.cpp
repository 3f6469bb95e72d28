// The local handler of the agent and its hooks.  Every hook looks its
// profile up again on each call and holds ProfilesMu for the lookup only,
// so a cluster that has just been joined, left or removed is seen as such
// at once.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "internal/agent/agent.h"
#include "internal/agent/control/enrol.h"
#include "internal/agent/exit/exit_pool.h"
#include "internal/agent/local/diag_views.h"
#include "internal/agent/local/ping_path.h"
#include "internal/agent/local/speedtest_tunnel.h"
#include "internal/agent/profile/profile.h"
#include "internal/agent/profile/profile_settings.h"
#include "internal/agent/sync/teardown.h"
#include "internal/base/files.h"
#include "internal/base/gofmt.h"
#include "internal/logx/logx.h"

namespace drovantis::agent {

void setAgentHandlerRef(std::shared_ptr<api::LocalHandlerImpl> h);

namespace {

using base::Json;

// LeaveRunningProfile spends this limit and kLeaveWait one after the other: 5 + 18 = 23 seconds,
// inside the 25 of the local request. Raising either one means checking the sum again.
constexpr auto kRemoveNodeLimit = std::chrono::seconds(5);
// Below the local request's 25-second limit, so the answer still arrives.
constexpr auto kLeaveWait = std::chrono::seconds(18);

// A cluster name becomes a directory name under clusters/.
bool SafeClusterName(const std::string& name) { return ValidClusterName(name); }

// IsHubServerDir: a hub server program keeps its own cluster directories
// (a regular state.db without the spoke files) in the same data directory.
bool IsHubServerDir(const std::string& dir) {
  // Without a regular state.db the directory is not a hub server's. With one, a single absent
  // spoke file is enough: state.db with iface but no node.name counts as a hub server, while
  // state.db beside the three spoke files counts as a spoke profile.
  if (!base::IsRegular(base::JoinPath(dir, "state.db"))) return false;
  for (const char* f : {"server.addr", "node.name", "iface"}) {
    if (!base::FileExists(base::JoinPath(dir, f))) return true;
  }
  return false;
}

Json ReachRowToJSON(const ReachRow& r) {
  return Json{{"name", r.Name},
              {"role", r.Role},
              {"enabled", r.Enabled},
              {"control_ep", r.ControlEp},
              {"dataplane_ep", r.DataplaneEp},
              {"tcp", r.TCP},
              {"udp", r.UDP},
              {"blocked", r.Blocked},
              {"active", r.Active},
              {"tunnel_rtt_ms", r.TunnelRTTMs}};
}

base::Status LeaveWithoutProfile(const std::shared_ptr<api::LocalHandlerImpl>& h, const std::string& dataDir,
                                 const std::string& cluster) {
  // The name is checked before it becomes part of a path, because that directory may be deleted
  // further down.
  if (!SafeClusterName(cluster))
    return base::Failf("cluster_leave: недопустимое имя кластера {}", base::Quote(cluster));
  std::string dir = base::JoinPath(base::JoinPath(dataDir, "clusters"), cluster);
  // The handler drops the cluster before the directory is examined, so it is forgotten even when
  // the directory turns out to be a hub server's and stays on disk.
  h->RemoveCluster(cluster);
  if (IsHubServerDir(dir)) {
    logx::Debugf("agent: leave {}: профиль не найден, каталог хаб-сервера не тронут", logx::Clip(cluster));
    return base::Ok();
  }
  (void)removeProfileDir(dataDir, cluster);
  logx::Infof("agent: leave {}: профиль не найден, удалён каталог", logx::Clip(cluster));
  return base::Ok();
}

// The switch is the presence of exit.toggle in the cluster's directory: on writes it atomically,
// off removes it. Switching off when the file is already absent succeeds.
base::Status ToggleFile(const std::string& dataDir, const std::string& cluster, bool on) {
  if (!SafeClusterName(cluster)) return base::Failf("exit: недопустимое имя кластера {}", base::Quote(cluster));
  std::string path = base::JoinPath(base::JoinPath(base::JoinPath(dataDir, "clusters"), cluster), "exit.toggle");
  if (on) return base::WriteFileAtomic(path, "on", 0600);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return base::Ok();
}

// The hub forgets the node first; a hub that cannot be reached does not
// keep the node here.  The profile's own loop takes it off the node.
base::Status LeaveRunningProfile(SpokeProfile& p) {
  // Without a current client the hub is not told and the leave goes straight to the local part. An
  // RPC failure is logged and leads to the same place.
  if (auto cl = currentClient(p)) {
    v1::RemoveNodeRequest req;
    req.set_name(nodeNameOf(p));
    v1::RemoveNodeResponse resp;
    api::CallContext call(base::Context::Background(), kRemoveNodeLimit);
    grpc::Status st = cl->Admin().RemoveNode(call, req, &resp);
    if (!st.ok()) {
      logx::Warnf("agent: leave {}: remove node на лидере: {} (продолжаю)", p.cluster, api::StatusError(st));
    }
  }
  // Waits up to kLeaveWait for the leave to be carried out; a failure or timeout is logged, and
  // the caller still gets Ok.
  if (auto st = requestLeave(p.cluster, kLeaveWait); !st) logx::Warnf("agent: leave {}: {}", p.cluster, st.error());
  return base::Ok();
}

// rotationNodeName: the name the hub knows this node by in the cluster
// whose client carries the rotation (its running profile, else that
// profile's node.name), then the data directory's node.name.  A
// certificate cannot be made for an empty name, so neither is an error
// that names both files.
base::Result<std::string> rotationNodeName(const std::string& dataDir, const std::string& cluster) {
  std::string profileFile;
  if (!cluster.empty() && SafeClusterName(cluster)) {
    if (SpokeProfilePtr p = profileFor(cluster)) {
      // A running profile with an empty name does not end the search; its node.name file is tried
      // next.
      if (std::string n = nodeNameOf(*p); !n.empty()) return n;
    }
    profileFile = base::JoinPath(base::JoinPath(base::JoinPath(dataDir, "clusters"), cluster), "node.name");
    // A file holding only white space counts as absent, so the search goes on to the data
    // directory.
    if (auto v = base::ReadFile(profileFile); v && !base::TrimSpace(*v).empty()) {
      return std::string(base::TrimSpace(*v));
    }
  } else {
    // The placeholder path serves the error text only and is not opened.
    profileFile = base::JoinPath(base::JoinPath(base::JoinPath(dataDir, "clusters"), "<cluster>"), "node.name");
  }
  if (std::string n = LoadNodeName(dataDir); !n.empty()) return n;
  return base::Failf("identity_rotate: имя узла не найдено ни в {}, ни в {}", profileFile,
                     base::JoinPath(dataDir, "node.name"));
}

// The node-level identity (the one in the data directory, not a
// profile's) is rotated with the handler's most recent hub client.
base::Result<std::string> RotateNodeIdentity(const base::ContextPtr& ctx, api::LocalHandlerImpl* h,
                                             const std::string& dataDir) {
  // The hook passes the result of a weak pointer, so h is null once the handler is gone; that case
  // and a handler without a client give the same error.
  api::ClientPtr cl = h ? h->GetClient() : nullptr;
  if (!cl) return base::Failf("identity_rotate: нет соединения с лидером");
  auto name = rotationNodeName(dataDir, h->GetClientCluster());
  if (!name) return base::Fail(name.error());
  v1::FetchRequest req;
  req.set_node_id(*name);
  v1::FetchResponse resp;
  // The version stays 0 when the fetch fails, and the rotation goes ahead with that value; the
  // fetch is not a precondition.
  uint32_t version = 0;
  {
    // The block ends this call's context before the rotation starts its own work.
    api::CallContext call(ctx);
    if (cl->Node().FetchConfig(call, req, &resp).ok()) version = resp.identity_version();
  }
  if (auto st = agentRotateIdentity(ctx, cl, *name, dataDir, version, nullptr); !st) {
    return base::Fail(st.error());
  }
  return std::string("ротация выполнена");
}

base::Result<Json> HubSettings(const std::string& cluster) {
  SpokeProfilePtr p = profileFor(cluster);
  if (!p) return base::Failf("get_settings: кластер {} не подключён", base::Quote(cluster));
  std::string use, preferred;
  {
    // The two strings can be changed by another thread, so they are copied under the lock; the
    // three flags below are read through load() and need none.
    base::MutexLock lk(ProfilesMu);
    use = p->clusterExitUse;
    preferred = p->clusterExitPreferred;
  }
  return Json{{"enabled", p->clusterProfileEnabled.load()},
              {"dns", p->clusterProfileDns.load()},
              {"lan", p->clusterProfileLan.load()},
              {"exit_use", use},
              {"exit_preferred", preferred}};
}

// Reads the stored settings, overlays the fields present in the patch and saves the whole set. A
// patch carrying only Dns = false leaves Enabled and Lan as stored, because an absent field is not
// the same as false.
base::Status PatchProfileSettings(const std::string& cluster, const api::ProfileSettingsPatch& patch) {
  SpokeProfilePtr p = profileFor(cluster);
  if (!p) return base::Failf("set_profile_settings: кластер {} не подключён", base::Quote(cluster));
  api::ProfileSettings s = loadProfileSettings(p->dir);
  if (patch.Enabled) s.Enabled = *patch.Enabled;
  if (patch.Dns) s.Dns = *patch.Dns;
  if (patch.Lan) s.Lan = *patch.Lan;
  return saveProfileSettings(p->dir, s);
}

void FillHooks(const std::shared_ptr<api::LocalHandlerImpl>& h, const std::string& dataDir, const agentJoinCtx& jc,
               const pki::Identity& id) {
  // The handler holds these hooks, so a shared pointer captured in them would make it own itself
  // and never be freed. Each hook that needs the handler locks the weak pointer, which also keeps
  // it alive for that call. The other captures are copies, since the hooks outlive FillHooks and
  // its reference parameters.
  std::weak_ptr<api::LocalHandlerImpl> weak = h;
  h->JoinPeer = [weak, jc, id](const base::ContextPtr& ctx, const api::Token& tok) -> base::Result<std::string> {
    auto self = weak.lock();
    return joinPeer(ctx, jc, id, self.get(), tok);
  };
  h->RotateID = [weak, dataDir](const base::ContextPtr& ctx) -> base::Result<std::string> {
    auto self = weak.lock();
    return RotateNodeIdentity(ctx, self.get(), dataDir);
  };
  h->LeaveSpoke = [weak, dataDir](const std::string& cluster) -> base::Status {
    auto self = weak.lock();
    // With the handler gone there is nothing to leave, so the answer is Ok.
    if (!self) return base::Ok();
    // A running profile is taken down by its own loop; only a cluster without one goes the way
    // that deletes the directory directly.
    if (auto p = profileFor(cluster)) return LeaveRunningProfile(*p);
    return LeaveWithoutProfile(self, dataDir, cluster);
  };
  h->Reach = [](const std::string& cluster) -> base::Result<std::vector<Json>> {
    auto rows = ReachReportFor(base::Context::Background(), cluster);
    if (!rows) return base::Fail(rows.error());
    std::vector<Json> out;
    for (const auto& r : *rows) out.push_back(ReachRowToJSON(r));
    return out;
  };
  h->ExitControl = [](const Json& params) { return ExitControl(params); };
  h->ExitToggle = [dataDir](const std::string& cluster, bool on) -> base::Status {
    // An empty cluster name means the node-wide switch, which goes through ExitControl and touches
    // no toggle file here.
    if (cluster.empty()) {
      auto r = ExitControl(Json{{"on", on}});
      if (!r) return base::Fail(r.error());
      return base::Ok();
    }
    // The file is changed before the event is published and the loops are woken, so a loop that
    // wakes finds the new state; in the opposite order it could read the old one.
    if (auto st = ToggleFile(dataDir, cluster, on); !st) return st;
    Publish("exit.toggle", Json{{"on", on}});
    pokeSpokeLoops();
    return base::Ok();
  };
  // A cluster with no running profile counts as enabled, whereas ClusterConnected below answers
  // false for it.
  h->ProfileEnabled = [](const std::string& cluster) {
    auto p = profileFor(cluster);
    return !p || p->clusterProfileEnabled.load();
  };
  // Connected needs more than a profile: a spec must have been applied, and the profile must be
  // neither disabled as applied nor removed.
  h->ClusterConnected = [](const std::string& cluster) {
    auto p = profileFor(cluster);
    return p && hasAppliedSpec(*p) && !p->appliedDisabled && !p->removed;
  };
  h->ClusterGet = HubSettings;
  // Reads the settings kept in the profile's directory, while ClusterGet above answers from the
  // values held in the running profile's memory.
  h->ProfileSettingsGet = [](const std::string& cluster) -> base::Result<api::ProfileSettings> {
    SpokeProfilePtr p = profileFor(cluster);
    if (!p) return base::Failf("get_profile_settings: кластер {} не подключён", base::Quote(cluster));
    return loadProfileSettings(p->dir);
  };
  h->ProfileSettingsSet = PatchProfileSettings;
  h->PreferredExit = [](const std::string& text) -> base::Status {
    // The text is trimmed first, so a string of spaces reaches ExitControl as an empty string.
    auto r = ExitControl(Json{{"preferred", std::string(base::TrimSpace(text))}});
    if (!r) return base::Fail(r.error());
    return base::Ok();
  };
  h->PreferredExitGet = GetPreferredExit;
  h->Ping = pingHook;
  h->Speedtest = speedtestHook;
  // The third argument of the hook is dropped; a view depends on the cluster and the kind alone.
  h->Diag = [](const std::string& cluster, const std::string& kind, const Json&) { return diagHook(cluster, kind); };
}

}  // namespace

std::shared_ptr<api::LocalHandlerImpl> NewAgentHandler(const std::string& dataDir, const std::string& socketPath,
                                                       base::Duration poll, const std::string& dataplane,
                                                       const pki::Identity& id, const ExitParams& /*exit*/) {
  auto h = api::NewLocalHandlerDefault({}, nullptr, base::JoinPath(dataDir, "default.cluster"));
  setAgentHandlerRef(h);
  FillHooks(h, dataDir, agentJoinCtx{dataDir, socketPath, poll, dataplane}, id);
  // Started last, once the handler is registered and its hooks are filled.
  exitEngineStart();
  return h;
}

}  // namespace drovantis::agent
