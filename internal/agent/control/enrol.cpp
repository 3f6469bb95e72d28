#include "internal/agent/control/enrol.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "internal/agent/profile/identity_files.h"
#include "internal/api/hub/tls.h"
#include "internal/base/base64.h"
#include "internal/base/files.h"
#include "internal/base/mutex.h"
#include "internal/ipnet/ipnet.h"
#include "internal/logx/logx.h"

namespace drovantis::agent {
namespace v1 = ::drovantis::v1;

namespace {

base::Mutex g_limitsMu;
JoinLimits g_limits GUARDED_BY(g_limitsMu);
// Joins run one at a time: an interface name is only taken once the new
// profile's iface file is written, at the very end of a join.
base::Mutex g_joinMu;

// Anything at the path, a dangling link included, counts as present.
bool PathPresent(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string IdentityPub(const pki::Identity& id) {
  pki::Fingerprint fp = pki::SPKIFingerprintFromCert(id.Cert.get());
  return std::string(reinterpret_cast<const char*>(fp.data()), fp.size());
}

void closeClient(const api::ClientPtr& c) {
  if (c) (void)c->Close();
}

// The steps after the directory exists; the caller removes it on failure.
base::Result<std::string> joinInto(const std::string& dir, const api::Token& tok, const std::string& iface) {
  auto id = LoadOrCreateIdentity(base::JoinPath(dir, "identity"));
  if (!id) return base::Fail(id.error());
  auto nodeID = doJoinEnroll(tok.Addr, tok.Secret, dir, *id, iface);
  if (!nodeID) return base::Fail(nodeID.error());
  std::string subnet = joinFetchSubnet(tok.Addr, dir, *id, *nodeID);
  if (!subnet.empty() && subnetConflicts(subnet, "")) {
    return base::Failf("FR-AGENT-10: подсеть {} конфликтует с другим подключённым кластером (join отклонён)", subnet);
  }
  // iface last: the scan loop starts a directory only once it exists.
  for (const auto& [name, value] : {std::pair<const char*, const std::string&>{"server.addr", tok.Addr},
                                    {"node.name", *nodeID},
                                    {"iface", iface}}) {
    if (auto st = writeProfileFile(dir, name, value); !st) return base::Fail(st.error());
  }
  return nodeID;
}

}  // namespace

JoinLimits joinLimits() {
  base::MutexLock lk(g_limitsMu);
  return g_limits;
}

void setJoinLimitsForTest(JoinLimits l) {
  base::MutexLock lk(g_limitsMu);
  g_limits = l;
}

base::Result<std::string> agentJoin(const base::ContextPtr& /*ctx*/, const agentJoinCtx& jc, const api::Token& tok) {
  if (auto st = CheckClusterName("agentJoin", tok.Cluster); !st) return base::Fail(st.error());
  base::MutexLock serial(g_joinMu);
  const std::string dir = profileDir(jc.dataDir, tok.Cluster);
  if (PathPresent(dir)) return base::Failf("agentJoin: кластер {} уже подключён", base::Quote(tok.Cluster));
  auto iface = nextSpokeIface(jc.dataDir, tok.Cluster);
  if (!iface) return base::Fail(iface.error());
  if (auto st = base::MkdirAll(clustersDir(jc.dataDir), kProfileDirMode); !st) return base::Fail(st.error());
  // Made exclusively: of two joins of one cluster at once only one goes
  // on, so a failing one never removes the other's directory.
  if (::mkdir(dir.c_str(), kProfileDirMode) != 0) {
    if (errno == EEXIST) return base::Failf("agentJoin: кластер {} уже подключён", base::Quote(tok.Cluster));
    return base::Fail(base::ErrnoError("mkdir " + dir, errno));
  }
  if (::chmod(dir.c_str(), kProfileDirMode) != 0) {
    base::Error e = base::ErrnoError("chmod " + dir, errno);
    (void)removeProfileDir(jc.dataDir, tok.Cluster);
    return base::Fail(e);
  }
  auto nodeID = joinInto(dir, tok, *iface);
  if (!nodeID) {
    // The same token may be used again: nothing of the attempt stays.
    (void)removeProfileDir(jc.dataDir, tok.Cluster);
    return base::Fail(nodeID.error());
  }
  return nodeID;
}

base::Result<std::string> doJoinEnroll(const std::string& addr, const std::string& secret, const std::string& dir,
                                       const pki::Identity& id, const std::string& iface) {
  auto kp = CreateWGKeyFile(dir, "wg.key");
  if (!kp) return base::Fail(kp.error());
  logx::Infof("doJoinEnroll: dial {}", addr);
  auto cl = api::Dial(addr, base::JoinPath(dir, "server.pin"), id);
  if (!cl) return base::Fail(base::Error::Wrap("dial: ", cl.error()));

  v1::EnrollRequest req;
  req.set_token(secret);
  req.set_identity_pub(IdentityPub(id));
  req.set_wg_pub(base::EncodeBase64(kp->Pub));
  req.set_iface(iface);
  v1::EnrollResponse resp;
  grpc::Status st;
  {
    api::CallContext call(base::Context::Background(), joinLimits().enroll);
    st = (*cl)->Node().Enroll(call, req, &resp);
  }
  closeClient(*cl);
  if (!st.ok()) return base::Fail(base::Error::Wrap("enroll: ", api::StatusError(st)));
  // A profile without a node identifier could never fetch its configuration.
  if (resp.node_id().empty()) return base::Failf("enroll: хаб не выдал node_id");
  logx::Infof("joined as {} (node_id={})", resp.node_id(), resp.node_id());
  return resp.node_id();
}

std::string joinFetchSubnet(const std::string& addr, const std::string& dir, const pki::Identity& id,
                            const std::string& nodeID) {
  auto cl = api::Dial(addr, base::JoinPath(dir, "server.pin"), id);
  if (!cl) return {};
  v1::FetchRequest req;
  req.set_node_id(nodeID);
  v1::FetchResponse resp;
  grpc::Status st;
  {
    api::CallContext call(base::Context::Background(), joinLimits().fetch);
    st = (*cl)->Node().FetchConfig(call, req, &resp);
  }
  closeClient(*cl);
  return st.ok() ? resp.wg_subnet() : std::string();
}

bool subnetConflicts(const std::string& cidr, const std::string& skipCluster) {
  auto want = ipnet::Parse(cidr);
  if (!want) return false;
  base::MutexLock lk(ProfilesMu);
  for (const auto& [name, p] : agentProfiles) {
    if (!p || name == skipCluster || p->subnet.empty()) continue;
    auto have = ipnet::Parse(p->subnet);
    if (have && ipnet::Overlaps(*have, *want)) return true;
  }
  return false;
}

base::Result<std::string> joinPeer(const base::ContextPtr& ctx, const agentJoinCtx& jc, const pki::Identity& nodeID,
                                   api::LocalHandlerImpl* h, const api::Token& tok) {
  auto id = agentJoin(ctx, jc, tok);
  if (!id) return id;
  // Pinned to the hub the join has just met: a node-wide pin would hold
  // the first cluster's hub and refuse every later cluster's.
  auto pin = api::ReadPin(base::JoinPath(profileDir(jc.dataDir, tok.Cluster), "server.pin"));
  if (!pin || pin->empty()) return id;
  auto cl = api::DialPinned(tok.Addr, *pin, nodeID);
  // Registered for its cluster, so that requests for the new cluster that
  // carry a user's token find it before the profile adopts its own.
  if (cl && h) h->SetClientFor(tok.Cluster, *cl);
  return id;
}

}  // namespace drovantis::agent
