/*
 * Answers local API requests with JSON. Handle picks the code by method name; that code checks its
 * parameters, then reads the state guarded by mu or calls a hook member such as Ping or Diag,
 * which may be unset and is tested before use. HandleInline and HandleInlineEncoded serve a few of
 * the same methods by a shorter route, and the latter can return text kept from an earlier request
 * while the version in shown has not moved. Code here that changes the cluster list or the default
 * name therefore calls shownChangedLocked under the same lock.
 */
#include <fcntl.h>
#include <unistd.h>

#include "internal/api/local/handler.h"
#include "internal/base/files.h"
#include "internal/base/gofmt.h"
#include "internal/diag/logsource.h"
#include "internal/logx/logx.h"
#include "internal/timers/timers.h"

namespace drovantis::api {

namespace {

using base::Json;

Json HubsToJSON(const std::vector<HubInfo>& hubs) {
  // Starting from array() makes an empty input come out as [], where a default-constructed Json
  // would be written as null.
  Json list = Json::array();
  for (const auto& h : hubs) {
    list.push_back(Json{{"name", h.Name},
                        {"role", h.Role},
                        {"control_ep", h.ControlEp},
                        {"dataplane_ep", h.DataplaneEp},
                        {"master", h.Master}});
  }
  return list;
}

Json timersToJSON(const std::vector<timers::Item>& items) {
  Json list = Json::array();
  for (const auto& i : items) {
    list.push_back(
        Json{{"group", i.Group}, {"name", i.Name}, {"value", i.Value}, {"unit", i.Unit}, {"source", i.Source}});
  }
  return list;
}

Json timersChecksToJSON(const std::vector<timers::Check>& checks) {
  Json list = Json::array();
  for (const auto& c : checks) list.push_back(Json{{"name", c.Name}, {"ok", c.OK}, {"detail", c.Detail}});
  return list;
}

// The answer when the hook a method depends on is not set; the text names the method so the client
// can tell which one.
base::Result<Json> Unsupported(const char* text) { return base::Fail(base::Error(text)); }

// Tests presence only: a key holding null counts as present.
bool Has(const Json& params, const char* key) { return params.is_object() && params.contains(key); }

// The keys whose presence makes set_settings a call to the hub.
bool HasSelfSetKey(const Json& params) {
  // Presence is enough here, whatever the type of the value; methodSetSettings checks the types
  // when it fills the request.
  for (const char* k : {"exit_use", "exit_preferred", "profile_enabled", "profile_dns", "profile_lan"}) {
    if (Has(params, k)) return true;
  }
  return false;
}

// Has goes first because at() throws on a missing key. A null value gives false, so it is treated
// like an absent one.
bool IsString(const Json& params, const char* key) { return Has(params, key) && params.at(key).is_string(); }
bool IsBool(const Json& params, const char* key) { return Has(params, key) && params.at(key).is_boolean(); }

// Every key is written each time: a protobuf getter gives "" or false for a field the hub left
// unset, so the reply cannot show the difference.
Json setSettingsToJSON(const v1::SetSettingsResponse& r) {
  return Json{{"ok", r.ok()},
              {"message", r.message()},
              {"exit_use", r.exit_use()},
              {"exit_preferred", r.exit_preferred()},
              {"profile_enabled", r.profile_enabled()},
              {"profile_dns", r.profile_dns()},
              {"profile_lan", r.profile_lan()},
              {"hard", r.hard()}};
}

// WriteDefaultFile writes the bare name: truncating an existing file,
// creating a new one with 0600; a link or anything but a regular file at
// the path is refused.
base::Status WriteDefaultFile(const std::string& path, const std::string& name) {
  return base::WriteStateFile(path, name, 0600);
}

}  // namespace

// Methods are matched by exact name. Short ones are handled in place, and a name that matches
// nothing ends in the error at the bottom.
base::Result<Json> LocalHandlerImpl::Handle(const RequestContext& rc, const std::string& method, const Json& params) {
  if (method == "status") return methodStatus();
  if (method == "list_clusters") return methodListClusters();
  if (method == "set_default_cluster") return methodSetDefault(params);
  if (method == "show_diag") return methodShowDiag(params);
  if (method == "log_info") return methodLogInfo();
  if (method == "timers_info") return methodTimersInfo();
  if (method == "cluster_join") return base::Failf("cluster_join: реализуется в M4 (raft)");
  if (method == "ping") return methodPing(params);
  if (method == "speedtest") return methodSpeedtest(params);
  if (method == "reach_info") return methodReach(params);
  if (method == "exit_control") {
    if (!ExitControl) return Unsupported("exit_control: демон не поддерживает");
    return ExitControl(params);
  }
  if (method == "get_settings") return methodGetSettings(params);
  if (method == "set_settings") return methodSetSettings(rc, params);
  if (method == "peer_join") return methodPeerJoin(rc, params);
  if (method == "cluster_leave") return methodLeave(params);
  // The hook returns a message for the user on success, which is passed on in msg.
  if (method == "identity_rotate") {
    if (!RotateID) return Unsupported("identity_rotate: демон не поддерживает ротацию identity");
    auto msg = RotateID(rc.Ctx);
    if (!msg) return base::Fail(msg.error());
    return Json{{"ok", true}, {"msg", *msg}};
  }
  if (method == "set_exit_toggle") {
    std::string cluster = getString(params, "__cluster");
    if (!ExitToggle) return Unsupported("set_exit_toggle: демон не поддерживает");
    if (auto st = ExitToggle(cluster, getBool(params, "on")); !st) return base::Fail(st.error());
    // global is true exactly when the cluster name read from __cluster is empty, so the client
    // sees which scope the toggle was sent with.
    return Json{{"ok", true}, {"global", cluster.empty()}};
  }
  if (method == "get_exit_preferred") {
    if (!PreferredExitGet) return Unsupported("get_exit_preferred: демон не поддерживает");
    return Json{{"preferred", PreferredExitGet()}};
  }
  if (method == "set_exit_preferred") {
    if (!PreferredExit) return Unsupported("set_exit_preferred: демон не поддерживает");
    if (auto st = PreferredExit(getString(params, "preferred")); !st) return base::Fail(st.error());
    return Json{{"ok", true}};
  }
  if (method == "get_profile_settings") return methodGetProfileSettings(params);
  if (method == "set_profile_settings") return methodSetProfileSettings(params);
  if (method == "forward_admin") return forwardAdmin(rc, params);
  if (method == "auth_set") return authSet(rc, params);
  return base::Failf("local: неизвестный метод {}", base::Quote(method));
}

// nullopt means the method is not served here and is different from a Result holding an error,
// which is a finished answer.
std::optional<base::Result<Json>> LocalHandlerImpl::HandleInline(const std::string& method, const Json& params) {
  if (method == "list_clusters") return methodListClusters();
  if (method == "log_info") return methodLogInfo();
  if (method == "timers_info") return methodTimersInfo();
  if (method == "status") return methodStatus();
  // Only hubs qualifies, being the one kind that methodShowDiag answers from memory; the others go
  // to the Diag hook.
  if (method == "show_diag" && getString(params, "kind") == "hubs") return methodShowDiag(params);
  return std::nullopt;
}

// A change between reading the version and made() leaves the new text
// under the old version, and the next request makes it once more.
template <class Make>
base::Result<std::shared_ptr<const std::string>> LocalHandlerImpl::keptAnswer(KeptAnswer LocalHandlerImpl::*slot,
                                                                              uint64_t version,
                                                                              const std::vector<bool>& says,
                                                                              Make made) {
  {
    // The kept text is reused only if the caller's version, the slot's version and the current
    // shown all agree and the flags in says are equal. With all three at 7 the text is shared; if
    // shown has moved to 8 since the caller read 7, the answer is made again. The flags are
    // compared separately because they come from hooks, not from the state read under mu.
    base::MutexLock lk(mu);
    const KeptAnswer& kept = this->*slot;
    if (kept.text && kept.version == shown && kept.version == version && kept.says == says) return kept.text;
  }
  // Runs with mu released, since made() may take it itself, as methodListClusters does. Two
  // requests may thus build the same answer at once, which costs time but not correctness. An
  // error is returned without touching the slot.
  base::Result<Json> answer = made();
  if (!answer) return base::Fail(answer.error());
  auto text = base::EncodeJSON(*answer);
  if (!text) return base::Fail(base::Wrapf(text.error(), "local: marshal: "));
  auto kept = std::make_shared<const std::string>(std::move(*text));
  base::MutexLock lk(mu);
  // Keeps a slow request from replacing a newer entry: if the slot already holds version 8, text
  // made for version 7 goes to its own caller but is not stored. Equal versions do overwrite,
  // which is how an entry with changed flags gets renewed.
  if ((this->*slot).version <= version) this->*slot = KeptAnswer{version, says, kept};
  return kept;
}

std::optional<base::Result<std::shared_ptr<const std::string>>> LocalHandlerImpl::HandleInlineEncoded(
    const std::string& method, const Json& params) {
  if (method == "status") {
    // The inputs are collected on every request, even when the text is reused, because the hook
    // flags must be fresh for the comparison. The lambda may capture in by reference, as
    // keptAnswer calls it before returning.
    StatusInputs in = statusInputs();
    return keptAnswer(&LocalHandlerImpl::keptStatus, in.version, in.says, [&] { return statusJSON(in); });
  }
  if (method == "list_clusters")
    return keptAnswer(&LocalHandlerImpl::keptClusters, shownVersion(), {}, [this] { return methodListClusters(); });
  return LocalHandler::HandleInlineEncoded(method, params);
}

// Locks only for the read, so mu is free again before keptAnswer takes it.
uint64_t LocalHandlerImpl::shownVersion() {
  base::MutexLock lk(mu);
  return shown;
}

base::Result<Json> LocalHandlerImpl::methodLogInfo() {
  auto s = diag::CurrentLogSource();
  return Json{{"mode", s.Mode}, {"file", s.File}, {"level", s.Level}, {"rotate_mb", s.RotateMB}, {"keep", s.Keep}};
}

base::Result<Json> LocalHandlerImpl::methodTimersInfo() {
  // The list is fetched once and handed to Checks, so that items and checks in one reply describe
  // the same readings.
  auto items = timers::Items();
  return Json{{"items", timersToJSON(items)}, {"checks", timersChecksToJSON(timers::Checks(items))}};
}

// Takes everything the status answer needs, in two steps: a copy of the shared state with its
// version under one lock, then the flags from the hooks.
LocalHandlerImpl::StatusInputs LocalHandlerImpl::statusInputs() {
  StatusInputs in;
  {
    base::MutexLock lk(mu);
    in.version = shown;
    in.list = clusters;
    in.def = defName;
    for (const auto& c : in.list) {
      // Clusters with no entry are left out of the copy; statusJSON turns the gap into an empty
      // hub list or an empty master name.
      if (auto it = hubsByCluster.find(c.Name); it != hubsByCluster.end()) in.hubs[c.Name] = it->second;
      if (auto it = masterByCluster.find(c.Name); it != masterByCluster.end()) in.masters[c.Name] = it->second;
    }
  }
  in.says.reserve(2 * in.list.size());
  // The hooks are called after mu is released, so they cannot stall or deadlock on it. Each
  // cluster adds two flags, enabled then connected, in list order: two clusters give four flags,
  // and the second cluster owns indexes 2 and 3. statusJSON relies on this layout. Without a hook
  // a cluster counts as enabled but not connected.
  for (const auto& c : in.list) {
    in.says.push_back(ProfileEnabled ? ProfileEnabled(c.Name) : true);
    in.says.push_back(ClusterConnected ? ClusterConnected(c.Name) : false);
  }
  return in;
}

// Works from the snapshot alone and takes no lock, so the text always matches the version stored
// in the same StatusInputs.
Json LocalHandlerImpl::statusJSON(const StatusInputs& in) {
  Json out = Json::array();
  for (size_t i = 0; i < in.list.size(); i++) {
    const auto& c = in.list[i];
    auto hubs = in.hubs.find(c.Name);
    auto master = in.masters.find(c.Name);
    out.push_back(Json{{"name", c.Name},
                       {"role", c.Role},
                       {"default", c.Name == in.def},
                       {"master", master == in.masters.end() ? std::string() : master->second},
                       {"hubs", HubsToJSON(hubs == in.hubs.end() ? std::vector<HubInfo>{} : hubs->second)},
                       {"enabled", bool(in.says[2 * i])},
                       {"connected", bool(in.says[2 * i + 1])}});
  }
  return Json{{"clusters", out}, {"default", in.def}};
}

base::Result<Json> LocalHandlerImpl::methodStatus() { return statusJSON(statusInputs()); }

base::Result<Json> LocalHandlerImpl::methodListClusters() {
  // Held for the whole build so that the names and the default come from the same moment.
  base::MutexLock lk(mu);
  Json names = Json::array();
  for (const auto& c : clusters) names.push_back(c.Name);
  return Json{{"clusters", names}, {"default", defName}};
}

base::Result<Json> LocalHandlerImpl::methodSetDefault(const Json& params) {
  std::string name = getString(params, "name");
  if (name.empty()) return base::Failf("set_default_cluster: нужен name");
  if (!HasCluster(name)) return base::Failf("set_default_cluster: кластер {} не подключён", base::Quote(name));
  if (!defaultPath.empty()) {
    // The file is written before the name changes in memory: if the write fails, the old default
    // stays in force and the client gets the error. With an empty defaultPath the choice lives in
    // memory only.
    if (auto st = WriteDefaultFile(defaultPath, name); !st) return base::Fail(st.error());
  }
  base::MutexLock lk(mu);
  defName = name;
  // Must stay in the same locked block as the assignment, because both kept answers contain the
  // default name.
  shownChangedLocked();
  return Json{{"ok", true}};
}

base::Result<Json> LocalHandlerImpl::methodShowDiag(const Json& params) {
  std::string kind = getString(params, "kind");
  if (kind.empty())
    return base::Failf("show_diag: нужен kind (config|hubs|counters|supervision|exit|diag|dumps|probe)");
  auto cluster = resolveCluster(params);
  if (!cluster) return base::Fail(cluster.error());
  if (kind == "hubs") {
    std::vector<HubInfo> hubs;
    std::string master;
    {
      // Copies under the lock and builds the JSON after it. A cluster with no entries yet gives an
      // empty list and an empty master, not an error.
      base::MutexLock lk(mu);
      if (auto it = hubsByCluster.find(*cluster); it != hubsByCluster.end()) hubs = it->second;
      if (auto it = masterByCluster.find(*cluster); it != masterByCluster.end()) master = it->second;
    }
    return Json{{"cluster", *cluster}, {"master", master}, {"hubs", HubsToJSON(hubs)}};
  }
  if (!Diag) return base::Failf("show_diag: демон не поддерживает show {}", kind);
  return Diag(*cluster, kind, params);
}

base::Result<Json> LocalHandlerImpl::methodPing(const Json& params) {
  auto cluster = resolveCluster(params);
  // The cluster is settled before the hook is tested, so a bad cluster is reported even by a
  // daemon without ping support.
  if (!cluster) return base::Fail(cluster.error());
  if (!Ping) return Unsupported("ping: демон не поддерживает");
  return Ping(*cluster, getString(params, "name"), getInt(params, "count"), getInt(params, "wait"));
}

base::Result<Json> LocalHandlerImpl::methodSpeedtest(const Json& params) {
  auto cluster = resolveCluster(params);
  if (!cluster) return base::Fail(cluster.error());
  if (!Speedtest) return Unsupported("speedtest: демон не поддерживает");
  return Speedtest(*cluster, getString(params, "name"), params);
}

base::Result<Json> LocalHandlerImpl::methodReach(const Json& params) {
  if (!Reach) return Unsupported("reach_info: демон не поддерживает");
  // The name from __cluster goes to the hook as it is, without resolveCluster, so an empty name is
  // the hook's to interpret.
  auto rows = Reach(getString(params, "__cluster"));
  if (!rows) return base::Fail(rows.error());
  Json hubs = Json::array();
  for (auto& r : *rows) hubs.push_back(std::move(r));
  return Json{{"hubs", hubs}};
}

base::Result<Json> LocalHandlerImpl::methodGetSettings(const Json& params) {
  auto cluster = resolveCluster(params);
  if (!cluster) return base::Fail(cluster.error());
  if (!ClusterGet) return Unsupported("get_settings: демон не поддерживает");
  auto got = ClusterGet(*cluster);
  if (!got) return base::Fail(got.error());
  // Anything but an object is replaced by an empty one, since indexing an array or a number by key
  // would throw. The two keys set below override keys of the same name from the hook.
  Json out = got->is_object() ? *got : Json::object();
  out["cluster"] = *cluster;
  out["log_level"] = logx::GetLevel();
  return out;
}

// Covers two targets: the log level of this process, set directly, and the user's own settings,
// sent to a hub. Either may come alone.
base::Result<Json> LocalHandlerImpl::methodSetSettings(const RequestContext& rc, const Json& params) {
  std::optional<std::string> level;
  if (IsString(params, "log_level")) {
    level = params.at("log_level").get<std::string>();
    // Takes effect before the hub part, so the new level stays even if the hub call then fails.
    logx::SetLevel(*level);
  }
  // A request for the log level alone ends here and needs neither a cluster nor a connection. The
  // reply holds "" if no string level was given.
  if (!HasSelfSetKey(params)) return Json{{"log_level", level.value_or("")}};
  auto cluster = resolveCluster(params);
  if (!cluster) return base::Fail(cluster.error());
  // A user's settings go only to a hub of the same cluster.
  ClientPtr c = hubClientFor(*cluster);
  if (!c) return base::Failf("set: нет соединения с лидером");
  v1::SetSelfSettingsRequest req;
  req.set_node_id(*cluster);
  // Only fields that were sent with the right type are set, so the hub can be told about one
  // setting without the others being mentioned.
  if (IsString(params, "exit_use")) req.set_exit_use(params.at("exit_use").get<std::string>());
  if (IsString(params, "exit_preferred")) req.set_exit_preferred(params.at("exit_preferred").get<std::string>());
  if (IsBool(params, "profile_enabled")) req.set_profile_enabled(params.at("profile_enabled").get<bool>());
  if (IsBool(params, "profile_dns")) req.set_profile_dns(params.at("profile_dns").get<bool>());
  if (IsBool(params, "profile_lan")) req.set_profile_lan(params.at("profile_lan").get<bool>());
  v1::SetSettingsResponse resp;
  CallContext call(rc.Ctx, std::chrono::seconds(30));
  grpc::Status st = c->Node().SetSelfSettings(call, req, &resp);
  if (!st.ok()) return base::Fail(StatusError(st));
  Json out = setSettingsToJSON(resp);
  // Added only when this request changed the level.
  if (level) out["log_level"] = *level;
  return out;
}

base::Result<Json> LocalHandlerImpl::methodPeerJoin(const RequestContext& rc, const Json& params) {
  std::string text = getString(params, "token");
  if (text.empty()) return base::Failf("peer_join: нужен token");
  auto tok = ParseToken(text);
  if (!tok) return base::Fail(tok.error());
  if (tok->Kind != "peer") return base::Failf("peer_join: токен не peer-инвайт (kind={})", base::Quote(tok->Kind));
  if (!JoinPeer) return Unsupported("peer_join: демон не поддерживает join");
  // Checked before JoinPeer so that a token for a cluster already present is not spent on a join.
  if (HasCluster(tok->Cluster)) return base::Failf("peer_join: кластер {} уже подключён", base::Quote(tok->Cluster));
  auto node_id = JoinPeer(rc.Ctx, *tok);
  if (!node_id) return base::Fail(node_id.error());
  {
    base::MutexLock lk(mu);
    bool listed = false;
    // Looked up again because mu was not held during JoinPeer, and the cluster may have been added
    // meanwhile; without this it could be listed twice.
    for (const auto& c : clusters) listed = listed || c.Name == tok->Cluster;
    if (!listed) clusters.push_back(ClusterRef{tok->Cluster, "spoke"});
    // The first cluster joined becomes the default; an existing default is kept.
    if (defName.empty()) defName = tok->Cluster;
    shownChangedLocked();
  }
  return Json{{"node_id", *node_id}, {"cluster", tok->Cluster}};
}

base::Result<Json> LocalHandlerImpl::methodLeave(const Json& params) {
  std::string name = getString(params, "name");
  // The name has to be given explicitly: no default is put in its place, as leaving the wrong
  // cluster would be costly.
  if (name.empty()) return base::Failf("cluster_leave: нужен name");
  if (!LeaveSpoke) return Unsupported("cluster_leave: демон не поддерживает");
  if (auto st = LeaveSpoke(name); !st) return base::Fail(st.error());
  return Json{{"ok", true}, {"cluster", name}};
}

base::Result<Json> LocalHandlerImpl::methodGetProfileSettings(const Json& params) {
  auto cluster = resolveCluster(params);
  if (!cluster) return base::Fail(cluster.error());
  if (!ProfileSettingsGet) return Unsupported("get_profile_settings: демон не поддерживает");
  auto s = ProfileSettingsGet(*cluster);
  if (!s) return base::Fail(s.error());
  return Json{{"cluster", *cluster}, {"enabled", s->Enabled}, {"dns", s->Dns}, {"lan", s->Lan}};
}

base::Result<Json> LocalHandlerImpl::methodSetProfileSettings(const Json& params) {
  auto cluster = resolveCluster(params);
  if (!cluster) return base::Fail(cluster.error());
  if (!ProfileSettingsSet) return Unsupported("set_profile_settings: демон не поддерживает");
  // The slots are optional so that an absent key differs from false: {"lan":false} fills only Lan,
  // and the other two stay empty.
  ProfileSettingsPatch patch;
  struct Field {
    const char* key;
    std::optional<bool>* slot;
  } fields[] = {{"enabled", &patch.Enabled}, {"dns", &patch.Dns}, {"lan", &patch.Lan}};
  // Nothing is applied until every key has passed. With {"enabled":true,"dns":"x"} Enabled is
  // filled, then dns is refused and the hook is never called. A null is refused too, as it is not
  // a boolean.
  for (const auto& f : fields) {
    if (!Has(params, f.key)) continue;
    if (!params.at(f.key).is_boolean()) return base::Failf("set_profile_settings: {} — ожидается bool", f.key);
    *f.slot = params.at(f.key).get<bool>();
  }
  // Tests whether the slots are filled, not their values, so a patch made only of false values
  // passes. Keys not in the table are ignored, and a request with nothing else ends here.
  if (!patch.Enabled && !patch.Dns && !patch.Lan) {
    return base::Failf("set_profile_settings: передайте хотя бы один ключ (enabled|dns|lan)");
  }
  if (auto st = ProfileSettingsSet(*cluster, patch); !st) return base::Fail(st.error());
  return Json{{"ok", true}, {"cluster", *cluster}};
}

}  // namespace drovantis::api
