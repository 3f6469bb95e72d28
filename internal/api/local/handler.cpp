/*
 * Keeps the cluster list, the default cluster and the hub clients under one mutex, and reads
 * request parameters leniently. Methods ending in Locked expect mu to be held, while the other
 * members that touch shared state take it themselves and so do not call one another. Changes to
 * the clusters or the known hubs advance the version counter through shownChangedLocked, so that
 * kept answers made from older state are not reused.
 */
#include "internal/api/local/handler.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "internal/base/files.h"
#include "internal/base/gofmt.h"
#include "internal/logx/logx.h"

namespace drovantis::api {

base::Json ToJSON(const ProfileSettings& s) {
  return base::Json{{"enabled", s.Enabled}, {"dns", s.Dns}, {"lan", s.Lan}};
}

base::Json ToJSON(const ProfileSettingsPatch& p) {
  // Starting from an object makes an empty patch {} rather than null. A switch set to false is
  // written out, unlike an absent one.
  base::Json out = base::Json::object();
  if (p.Enabled) out["enabled"] = *p.Enabled;
  if (p.Dns) out["dns"] = *p.Dns;
  if (p.Lan) out["lan"] = *p.Lan;
  return out;
}

LocalHandlerImpl::LocalHandlerImpl(std::vector<ClusterRef> clusters_in, ClientPtr cl_in, std::string defaultPath_in)
    : clusters(std::move(clusters_in)), defaultPath(std::move(defaultPath_in)), cl(std::move(cl_in)) {
  // Held to meet the REQUIRES(mu) of refreshDefaultLocked. clCluster stays empty here, so
  // hubClientFor will not hand out the initial client.
  base::MutexLock lk(mu);
  refreshDefaultLocked();
}

std::shared_ptr<LocalHandlerImpl> NewLocalHandlerDefault(std::vector<ClusterRef> clusters, ClientPtr cl,
                                                         std::string defaultPath) {
  return std::make_shared<LocalHandlerImpl>(std::move(clusters), std::move(cl), std::move(defaultPath));
}

// Text stored at defaultPath wins, without a check against the list. Failing that, a sole cluster
// is the default, and with none or several there is no default. A missing file is normal and
// passes silently; other read errors are logged and fall through.
void LocalHandlerImpl::refreshDefaultLocked() {
  shownChangedLocked();
  if (!defaultPath.empty()) {
    auto text = base::ReadStateFile(defaultPath);
    if (text && !text->empty()) {
      defName = *text;
      return;
    }
    if (!text && !text.error().Is(base::ErrorKind::kNotFound)) logx::Warnf("local: {}", text.error().Message());
  }
  defName = clusters.size() == 1 ? clusters.front().Name : std::string();
}

std::vector<std::string> LocalHandlerImpl::clusterNamesLocked() const {
  std::vector<std::string> names;
  names.reserve(clusters.size());
  for (const auto& c : clusters) names.push_back(c.Name);
  return names;
}

void LocalHandlerImpl::SetClient(ClientPtr c) {
  base::MutexLock lk(mu);
  cl = std::move(c);
  // With its cluster unknown, hubClientFor will not pick this client to carry a token. The clients
  // registered per cluster stay.
  clCluster.clear();
}

void LocalHandlerImpl::SetClientFor(const std::string& cluster, ClientPtr c) {
  base::MutexLock lk(mu);
  // Copied here and moved on the next line; the other way round the map would receive a null
  // pointer.
  clients[cluster] = c;
  cl = std::move(c);
  clCluster = cluster;
}

ClientPtr LocalHandlerImpl::ClientFor(const std::string& cluster) {
  base::MutexLock lk(mu);
  if (!cluster.empty()) {
    if (auto it = clients.find(cluster); it != clients.end() && it->second) return it->second;
  }
  // The fallback may belong to another cluster, so code that sends a user's token goes through
  // hubClientFor instead.
  return cl;
}

ClientPtr LocalHandlerImpl::hubClientFor(const std::string& cluster) {
  base::MutexLock lk(mu);
  // An empty name must stop here, or it would equal an empty clCluster below and match a client
  // whose cluster is unknown.
  if (cluster.empty()) return nullptr;
  if (auto it = clients.find(cluster); it != clients.end() && it->second) return it->second;
  if (cl && clCluster == cluster) return cl;
  return nullptr;
}

ClientPtr LocalHandlerImpl::GetClient() {
  base::MutexLock lk(mu);
  return cl;
}

std::string LocalHandlerImpl::GetClientCluster() {
  base::MutexLock lk(mu);
  return clCluster;
}

void LocalHandlerImpl::AddCluster(const ClusterRef& c) {
  base::MutexLock lk(mu);
  for (const auto& have : clusters) {
    // A name already listed keeps its first entry, role included, and the version does not move.
    if (have.Name == c.Name) return;
  }
  clusters.push_back(c);
  refreshDefaultLocked();  // which counts the change
}

bool LocalHandlerImpl::HasCluster(const std::string& name) {
  base::MutexLock lk(mu);
  return std::any_of(clusters.begin(), clusters.end(), [&](const ClusterRef& c) { return c.Name == name; });
}

void LocalHandlerImpl::RemoveCluster(const std::string& name) {
  base::MutexLock lk(mu);
  std::erase_if(clusters, [&](const ClusterRef& c) { return c.Name == name; });
  // Chooses the default anew: with no stored default, going from two clusters to one makes the
  // remaining one the default.
  refreshDefaultLocked();
}

void LocalHandlerImpl::SetKnownHubs(const std::string& cluster, std::vector<HubInfo> hubs, const std::string& master) {
  base::MutexLock lk(mu);
  // Hubs and master change under one lock, so a reader holding mu sees them as a matching pair.
  hubsByCluster[cluster] = std::move(hubs);
  masterByCluster[cluster] = master;
  shownChangedLocked();
}

void LocalHandlerImpl::SetPatHome(const std::string& home) {
  base::MutexLock lk(mu);
  patHome = home;
}

// A name found in the request is returned as it stands, without checking that it is connected. The
// lock is needed just for the fallbacks.
base::Result<std::string> LocalHandlerImpl::resolveCluster(const base::Json& params) {
  if (auto name = getString(params, "__cluster"); !name.empty()) return name;
  if (params.is_object()) {
    if (auto it = params.find("args"); it != params.end() && it->is_object()) {
      if (auto name = getString(*it, "__cluster"); !name.empty()) return name;
    }
  }
  base::MutexLock lk(mu);
  // A sole cluster comes before defName, even when the stored default names another.
  if (clusters.size() == 1) return clusters.front().Name;
  if (!defName.empty()) return defName;
  return base::Failf("нужен --cluster <name> (подключено {} кластеров: {})", clusters.size(),
                     base::JoinV(clusterNamesLocked()));
}

// ---- parameter readers ----

namespace {
// The pointer leads into params and is valid only as long as params is alive and unchanged.
const base::Json* member(const base::Json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}
}  // namespace

std::string getString(const base::Json& params, std::string_view key) {
  const base::Json* v = member(params, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

int64_t getInt(const base::Json& params, std::string_view key) {
  const base::Json* v = member(params, key);
  if (!v) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
  if (!v->is_number_float()) return 0;
  // Drops the fraction toward zero: 2.7 gives 2 and -2.7 gives -2.
  double d = std::trunc(v->get<double>());
  // Out of range and NaN have no integer value; saturate rather than let
  // the conversion be undefined.
  if (std::isnan(d)) return 0;
  // As a double this literal is 2^63, the first value too large for int64_t, hence >= and not >.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

bool getBool(const base::Json& params, std::string_view key) {
  const base::Json* v = member(params, key);
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace drovantis::api
