// The agent's local request handler: the connected clusters, the default
// cluster, the hub clients and known hubs per cluster, and the hooks
// through which local methods reach the rest of the agent.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/hub/client.h"
#include "internal/api/hub/token.h"
#include "internal/api/local/local_server.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace drovantis::api {

struct ClusterRef {
  std::string Name;
  std::string Role;
};

struct HubInfo {
  std::string Name;
  std::string Role;
  std::string ControlEp;
  std::string DataplaneEp;
  bool Master = false;
};

// A profile's local switches; JSON keys enabled, dns, lan.
struct ProfileSettings {
  bool Enabled = false;
  bool Dns = false;
  bool Lan = false;
};

// A partial change of those switches; absent fields stay as they are.
struct ProfileSettingsPatch {
  std::optional<bool> Enabled;
  std::optional<bool> Dns;
  std::optional<bool> Lan;
};

base::Json ToJSON(const ProfileSettings& s);
base::Json ToJSON(const ProfileSettingsPatch& p);  // absent fields left out

// The Admin methods that only read and may therefore be tried again.
extern const std::set<std::string> AdminReadOnlyMethods;
// Published for the hub's own use; nothing here reads it.
extern const std::set<std::string> AdminServerOnlyMethods;

class LocalHandlerImpl : public LocalHandler {
 public:
  LocalHandlerImpl(std::vector<ClusterRef> clusters, ClientPtr cl, std::string defaultPath);

  // The method table.
  base::Result<base::Json> Handle(const RequestContext& rc, const std::string& method,
                                  const base::Json& params) override;
  // HandleInline answers what needs only the handler's own state: the
  // cluster list, the log source, the timers catalogue, the known hubs of
  // a cluster, and status (its profile hooks never wait).
  std::optional<base::Result<base::Json>> HandleInline(const std::string& method, const base::Json& params) override;
  // HandleInlineEncoded keeps the encoded status and cluster list until
  // what they show changes; the rest is encoded on every request.
  std::optional<base::Result<std::shared_ptr<const std::string>>> HandleInlineEncoded(
      const std::string& method, const base::Json& params) override;

  // ---- state operations (each under mu for its whole run) ----
  void SetClient(ClientPtr c);
  void SetClientFor(const std::string& cluster, ClientPtr c);
  ClientPtr ClientFor(const std::string& cluster);
  ClientPtr GetClient();
  // GetClientCluster: the cluster the most recent client was registered
  // for (SetClientFor); empty when it came from SetClient.
  std::string GetClientCluster();
  void AddCluster(const ClusterRef& c);
  bool HasCluster(const std::string& name);
  void RemoveCluster(const std::string& name);
  void SetKnownHubs(const std::string& cluster, std::vector<HubInfo> hubs, const std::string& master);
  void SetPatHome(const std::string& home);

  // ---- hooks, filled by the agent's local services (assigned directly,
  // all before serving starts, so they are read without a lock) ----
  std::function<base::Result<std::string>(const base::ContextPtr&, const Token&)> JoinPeer;  // node id
  std::function<base::Result<std::string>(const base::ContextPtr&)> RotateID;                // message
  std::function<base::Status(const std::string& cluster)> LeaveSpoke;
  std::function<base::Status(const std::string& cluster, bool on)> ExitToggle;
  std::function<base::Status(const std::string& preferred)> PreferredExit;
  std::function<std::string()> PreferredExitGet;
  std::function<base::Result<base::Json>(const base::Json& params)> ExitControl;
  std::function<base::Result<std::vector<base::Json>>(const std::string& cluster)> Reach;
  std::function<base::Result<base::Json>(const std::string& cluster, const std::string& node, int64_t count,
                                         int64_t wait)>
      Ping;
  std::function<base::Result<base::Json>(const std::string& cluster, const std::string& node, const base::Json& params)>
      Speedtest;
  std::function<base::Result<base::Json>(const std::string& cluster, const std::string& kind, const base::Json& params)>
      Diag;
  std::function<base::Result<ProfileSettings>(const std::string& cluster)> ProfileSettingsGet;
  std::function<base::Result<base::Json>(const std::string& cluster)> ClusterGet;
  std::function<base::Status(const std::string& cluster, const ProfileSettingsPatch& patch)> ProfileSettingsSet;
  // status is answered on the socket's loop thread, so these two must not
  // wait: they read what is in memory under short locks only.
  std::function<bool(const std::string& cluster)> ProfileEnabled;
  std::function<bool(const std::string& cluster)> ClusterConnected;
  std::function<void(const std::string& event, const base::Json& data)> Publish;

  // ---- cluster choice and the hub-facing methods ----
  // resolveCluster: "__cluster", then "args"."__cluster", then the only
  // listed cluster, then the default; otherwise the "нужен --cluster" error.
  base::Result<std::string> resolveCluster(const base::Json& params);
  // forwardAdmin serves "forward_admin".
  base::Result<base::Json> forwardAdmin(const RequestContext& rc, const base::Json& params);
  // authSet serves "auth_set".
  base::Result<base::Json> authSet(const RequestContext& rc, const base::Json& params);
  struct PATCheck {
    bool valid = false;
    std::string name;
  };
  // validatePAT asks the hub of cluster (the most recent hub when cluster
  // is empty) whether the token is valid.
  base::Result<PATCheck> validatePAT(const base::ContextPtr& ctx, const std::string& cluster, const std::string& token);

  // How long forwarding may take in all, and the pause between attempts;
  // settable for tests.
  base::Clock::duration forwardBudget = std::chrono::seconds(25);
  base::Clock::duration forwardRetryPause = std::chrono::milliseconds(150);

 private:
  // The methods of the table that need more than a line (handler_methods.cpp).
  base::Result<base::Json> methodStatus();
  base::Result<base::Json> methodListClusters();
  base::Result<base::Json> methodLogInfo();
  base::Result<base::Json> methodTimersInfo();
  base::Result<base::Json> methodSetDefault(const base::Json& params);
  base::Result<base::Json> methodShowDiag(const base::Json& params);
  base::Result<base::Json> methodPing(const base::Json& params);
  base::Result<base::Json> methodSpeedtest(const base::Json& params);
  base::Result<base::Json> methodReach(const base::Json& params);
  base::Result<base::Json> methodGetSettings(const base::Json& params);
  base::Result<base::Json> methodSetSettings(const RequestContext& rc, const base::Json& params);
  base::Result<base::Json> methodPeerJoin(const RequestContext& rc, const base::Json& params);
  base::Result<base::Json> methodLeave(const base::Json& params);
  base::Result<base::Json> methodGetProfileSettings(const base::Json& params);
  base::Result<base::Json> methodSetProfileSettings(const base::Json& params);

  void refreshDefaultLocked() REQUIRES(mu);
  // shownChangedLocked is called by every change to what status or
  // list_clusters show (clusters, defName, the known hubs and masters).
  void shownChangedLocked() REQUIRES(mu) { shown++; }
  // An encoded answer kept for the version of the shown state and what the
  // profile hooks said (status only) when it was made.
  struct KeptAnswer {
    uint64_t version = 0;
    std::vector<bool> says;
    std::shared_ptr<const std::string> text;
  };
  // keptAnswer gives the kept text while the version and what the hooks
  // say are the ones it was made from, else keeps the encoding of made().
  // version is the shown state's when made() read it, or earlier.
  template <class Make>
  base::Result<std::shared_ptr<const std::string>> keptAnswer(KeptAnswer LocalHandlerImpl::*slot, uint64_t version,
                                                              const std::vector<bool>& says, Make made);
  uint64_t shownVersion();
  // What a status answer is made from: the shown state at one version and
  // what the profile hooks said of each cluster just after.
  struct StatusInputs {
    uint64_t version = 0;
    std::vector<ClusterRef> list;
    std::string def;
    std::map<std::string, std::vector<HubInfo>> hubs;
    std::map<std::string, std::string> masters;
    std::vector<bool> says;  // enabled, connected for each cluster of list
  };
  StatusInputs statusInputs();
  static base::Json statusJSON(const StatusInputs& in);
  // hubClientFor is the client that may carry a user's token to cluster:
  // the cluster's own, or the most recent one when it was registered for
  // that very cluster.
  ClientPtr hubClientFor(const std::string& cluster);
  std::vector<std::string> clusterNamesLocked() const REQUIRES(mu);

  // mu guards what the agent's tasks and the request workers share.
  mutable base::Mutex mu;
  std::vector<ClusterRef> clusters GUARDED_BY(mu);
  std::string defName GUARDED_BY(mu);
  std::string defaultPath;  // set at construction
  ClientPtr cl GUARDED_BY(mu);
  std::string clCluster GUARDED_BY(mu);  // the cluster cl was registered for; empty: unknown
  std::map<std::string, ClientPtr> clients GUARDED_BY(mu);
  std::string patHome GUARDED_BY(mu);
  std::map<std::string, std::vector<HubInfo>> hubsByCluster GUARDED_BY(mu);
  std::map<std::string, std::string> masterByCluster GUARDED_BY(mu);
  uint64_t shown GUARDED_BY(mu) = 1;  // the version of what status and list_clusters show
  KeptAnswer keptStatus GUARDED_BY(mu);
  KeptAnswer keptClusters GUARDED_BY(mu);
};

std::shared_ptr<LocalHandlerImpl> NewLocalHandlerDefault(std::vector<ClusterRef> clusters, ClientPtr cl,
                                                         std::string defaultPath);

// Loose readers of request parameters: a text that is not a JSON string is
// empty, a boolean that is not a JSON boolean is false, an integer is any
// number truncated toward zero (0 otherwise).
std::string getString(const base::Json& params, std::string_view key);
int64_t getInt(const base::Json& params, std::string_view key);
bool getBool(const base::Json& params, std::string_view key);

}  // namespace drovantis::api
