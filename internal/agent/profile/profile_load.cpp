// Building a SpokeProfile from its directory.
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "internal/agent/profile/identity_files.h"
#include "internal/agent/profile/profile.h"
#include "internal/agent/profile/profile_view.h"
#include "internal/agent/profile/seams.h"
#include "internal/base/files.h"
#include "internal/base/gofmt.h"
#include "internal/logx/logx.h"
#include "internal/topo/topo.h"

namespace drovantis::agent {

namespace {

base::Mutex g_kindMu;
std::string g_kind GUARDED_BY(g_kindMu);

void SetDataplaneString(const std::string& kind) {
  base::MutexLock lk(g_kindMu);
  g_kind = kind;
}

// P2PPortOverride: DROVANTIS_P2P_PORT from the environment alone; 0 keeps
// the formula port.
int64_t P2PPortOverride(const std::string& cluster) {
  const char* env = std::getenv("DROVANTIS_P2P_PORT");
  if (!env || !*env) return 0;
  std::string raw(env);
  auto v = atoiSafe(raw);
  if (!v || *v < 1 || *v > 65535) {
    logx::Infof("agent[{}]: DROVANTIS_P2P_PORT={} некорректен, формульный порт", cluster, base::Quote(raw));
    return 0;
  }
  logx::Infof("agent[{}]: DROVANTIS_P2P_PORT={} (оверрайд, формульный порт игнорируется)", cluster, *v);
  return *v;
}

int64_t AtLeastOne(int64_t v, int64_t def) { return v < 1 ? def : v; }

// ReadValue reads a required one-value file: present, regular, not empty
// and printable, since it goes to the hub and into the log.
base::Result<std::string> ReadValue(const std::string& dir, const std::string& name) {
  auto v = readProfileFile(dir, name);
  if (!v) return v;
  const std::string path = base::JoinPath(dir, name);
  if (v->empty()) return base::Failf("{}: файл пуст", path);
  if (!printableText(*v)) return base::Fail(notOneLine(path));
  return v;
}

// ReadIface: an empty or missing file means drovantis0; anything else
// must be an interface name.
base::Result<std::string> ReadIface(const std::string& dir) {
  auto v = readProfileFile(dir, "iface");
  if (!v) {
    if (v.error().Is(base::ErrorKind::kNotFound)) return std::string("drovantis0");
    return v;
  }
  if (v->empty()) return std::string("drovantis0");
  if (!topo::ValidIfaceName(*v)) return base::Failf("{}: недопустимое имя интерфейса", base::JoinPath(dir, "iface"));
  return v;
}

bool Present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void ReadTuning(SpokeProfile& p) {
  p.p2pFallbackS = envIntDefZero("DROVANTIS_P2P_FALLBACK_S", 30);
  p.p2pRxWindowS = envIntDefZero("DROVANTIS_P2P_RX_WINDOW_S", 15);
  p.p2pRxStaleS = envIntDefZero("DROVANTIS_P2P_RX_STALE_S", 5);
  p.p2pIdleTtlS = envIntDefZero("DROVANTIS_P2P_IDLE_TTL_S", 60);
  p.p2pProbeS = envIntDefZero("DROVANTIS_P2P_PROBE_S", 5);
  p.p2pProbeK = AtLeastOne(envInt("DROVANTIS_P2P_PROBE_K"), 2);
  p.p2pRetryS = AtLeastOne(envInt("DROVANTIS_P2P_RETRY_S"), 60);
  p.p2pHSFreshS = AtLeastOne(envInt("DROVANTIS_P2P_HS_FRESH_S"), 300);
  p.p2pPulseS = envIntDefZero("DROVANTIS_P2P_PULSE_S", 3);
  p.p2pBackoffMaxS = envIntDefZero("DROVANTIS_P2P_BACKOFF_MAX_S", 1800);
  p.bfdEnabled = envIntDefZero("DROVANTIS_BFD_ENABLED", 0) != 0;
  p.bfdIntervalMS = AtLeastOne(envInt("DROVANTIS_BFD_INTERVAL_MS"), 500);
  p.bfdLoss = AtLeastOne(envInt("DROVANTIS_BFD_LOSS"), 3);
}

}  // namespace

std::string dataplaneStringVal() {
  base::MutexLock lk(g_kindMu);
  return g_kind;
}

base::Result<pki::Identity> loadSpokeIdentityChecked(const std::string& dataDir, const std::string& dir) {
  // A link in place of the profile's certificate is refused there, not
  // passed over for the node's identity.
  if (Present(base::JoinPath(dir, "identity.cert"))) {
    return LoadOrCreateIdentity(base::JoinPath(dir, "identity"));
  }
  return LoadOrCreateIdentity(base::JoinPath(dataDir, "identity"));
}

pki::Identity loadSpokeIdentity(const std::string& dataDir, const std::string& dir) {
  auto id = loadSpokeIdentityChecked(dataDir, dir);
  if (!id) logx::Fatalf(id.error().Message());
  return std::move(*id);
}

base::Result<SpokeProfilePtr> loadSpokeProfile(const std::string& dataDir, const std::string& cluster,
                                               const std::string& dataplaneKind, const ExitParams& ep) {
  if (auto st = CheckClusterName(fmt::format("профиль {}", base::Quote(cluster)), cluster); !st) {
    return base::Fail(st.error());
  }
  const std::string dir = profileDir(dataDir, cluster);
  auto addr = ReadValue(dir, "server.addr");
  if (!addr) return base::Fail(base::Wrapf(addr.error(), "профиль {}: server.addr: ", cluster));
  auto node = ReadValue(dir, "node.name");
  if (!node) return base::Fail(base::Wrapf(node.error(), "профиль {}: node.name: ", cluster));
  auto ifaceRead = ReadIface(dir);
  if (!ifaceRead) return base::Fail(base::Wrapf(ifaceRead.error(), "профиль {}: iface: ", cluster));
  const std::string iface = *ifaceRead;

  const std::string kind = resolveKind(dataplaneKind);
  auto dp = newDatapath(kind, iface);
  if (!dp) return base::Fail(base::Wrapf(dp.error(), "профиль {}: dataplane {}: ", cluster, iface));
  SetDataplaneString(kind);

  const int64_t port = P2PPortOverride(cluster);
  logx::Infof("agent[{}]: p2p port={} iface={} (0 = формульный SpokeListenPort)", cluster, port, iface);

  // A damaged identity is an error of this profile, not of the process:
  // replacing it would lose the enrolment, ending the process would stop
  // every other cluster.
  auto id = loadSpokeIdentityChecked(dataDir, dir);
  if (!id) return base::Fail(base::Wrapf(id.error(), "профиль {}: ", cluster));

  auto p = std::make_shared<SpokeProfile>();
  p->cluster = cluster;
  p->dir = dir;
  p->dataDir = dataDir;
  p->iface = iface;
  p->addr = *addr;
  {
    base::MutexLock lk(p->liveMu);  // not shared yet; the lock satisfies the analysis
    p->nodeName = *node;
    p->id = std::move(*id);
  }
  p->dp = std::move(*dp);
  p->p2pPort = port;
  p->ep = ep;
  ReadTuning(*p);
  {
    base::WriterLock lk(p->paramMu);
    p->curParams = std::make_shared<const supParams>(paramsFromLoad(*p));
  }
  logx::Debugf(
      "agent[{}]: p2p failover fallback={}s rx={}s rxstale={}s idle_ttl={}s probe={}s/{} retry={}s hsfresh={}s "
      "pulse={}s backoff_max={}s bfd={}/{}ms/loss{}",
      cluster, p->p2pFallbackS, p->p2pRxWindowS, p->p2pRxStaleS, p->p2pIdleTtlS, p->p2pProbeS, p->p2pProbeK,
      p->p2pRetryS, p->p2pHSFreshS, p->p2pPulseS, p->p2pBackoffMaxS, p->bfdEnabled, p->bfdIntervalMS, p->bfdLoss);
  auto hubs = loadKnownHubs(dir);
  if (!hubs.hubs.empty()) p->savedHubs = savedHubsKey(hubs.hubs, hubs.master);
  p->knownHubs = std::move(hubs.hubs);
  p->masterHub = std::move(hubs.master);
  p->lastGoodAddr = loadLastAddr(dir);
  // The reach report and the exit checks read the view; after a restart
  // with the hubs unreachable it must not wait for the first sync.  No
  // other task has the profile yet.
  publishView(*p);
  return p;
}

}  // namespace drovantis::agent
