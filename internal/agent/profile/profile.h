// The spoke profile: one joined cluster.  On disk it is
// <data dir>/clusters/<cluster>/ with one small file per value; in memory
// one SpokeProfile, registered under its cluster name while its spoke loop
// runs.
//
// Ownership and lifetime: a profile is made by loadSpokeProfile (scan
// loop), held by shared pointer in the registry and by its spoke loop and
// side tasks; shutdown removes it from the registry.  The profile owns its
// Datapath (closed by teardownNet), its current hub Client and its Monitor.
//
// Locking: ProfilesMu (process-wide) is taken before a profile's paramMu,
// and supMu before the Monitor's own mutex.  Fields are written by the
// profile's own spoke loop unless a comment says otherwise.  Fields that
// local requests read while the loop writes them are either atomic or
// guarded by liveMu (see below).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/agent/profile/direct_peer.h"
#include "internal/agent/profile/exit_params.h"
#include "internal/agent/profile/tuning.h"
#include "internal/api/hub/client.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/tasks.h"
#include "internal/dataplane/backend.h"
#include "internal/dataplane/datapath.h"
#include "internal/dataplane/host/routes.h"
#include "internal/logx/logx.h"
#include "internal/pki/pki.h"

// The liveness monitor (direct/monitor.h); a profile holds it by pointer.
namespace drovantis::monitor {
class Monitor;
}  // namespace drovantis::monitor

namespace drovantis::agent {

// Made by later stages; a profile holds it by pointer.
class Prober;

// One hub of a cluster as the last fetch reported it.  hubs.json keeps a
// list of these as a compact array of objects with exactly these keys, in
// this order.
struct KnownHub {
  std::string Name;
  std::string Role;
  std::string ControlEp;
  std::string DataplaneEp;
  std::string Pin;
  bool Enabled = true;

  bool operator==(const KnownHub&) const = default;
};

using StrUnixMap = std::unordered_map<std::string, int64_t>;
using HubRttMap = std::unordered_map<std::string, double>;
using HubAliveMap = std::unordered_map<std::string, bool>;

struct SpokeProfile {
  std::string cluster;
  std::string dir;
  std::string dataDir;
  std::string iface;
  std::string addr;
  std::string nodeName;  // liveMu
  pki::Identity id;      // liveMu (rotation replaces it)
  api::ClientPtr client;  // liveMu; null until one is adopted
  dataplane::DatapathPtr dp;
  base::WakeQueue poke;
  std::string etag;
  std::string lastAddr;
  std::string lastGoodAddr;
  std::vector<KnownHub> knownHubs;
  std::string masterHub;
  std::string lastHubEndpoint;
  std::vector<std::string> hubEndpoints;
  std::string hubEndpointOverride;
  StrUnixMap hubEpDeadUntil;
  StrUnixMap hubBlockedUntil;  // supMu
  int64_t hubEpSwitchAt = 0;
  std::shared_ptr<Prober> reachProbe;
  std::string hubActive;
  double lastHubRtt = 0;
  int64_t lastHubRttAt = 0;
  std::vector<double> hubSamples;
  double hubBaseline = 0;
  int64_t hubBadRuns = 0;
  int64_t hubDeadRuns = 0;
  int64_t hubSwitchAt = 0;
  std::string hubSwitchReason;
  int64_t lastFailoverAt = 0;
  int64_t hubBfdSwitchAt = 0;
  StrUnixMap hubDeadUntil;
  int64_t lastOutageLog = 0;
  // The pass's repeated warnings (a fetch that keeps failing, a P2P port
  // that stays taken); touched by the spoke loop's task only.
  logx::RepeatGate passWarnings;
  uint64_t lastHubRx = 0;
  bool hubEvaluated = false;
  bool lastProbeOk = true;
  std::string lastEtag;
  std::string wgAddr;
  std::string subnet;
  std::string dnsZone;
  std::string dnsServer;
  std::vector<std::string> exitCandidates;  // swapped under ProfilesMu
  int64_t exitHoldUntil = 0;
  std::atomic<double> lastExitRtt{0};  // the exit state reads it
  int64_t lastExitRttAt = 0;
  uint64_t lastExitRx = 0;  // exitMu
  int64_t probeOkAt = 0;  // probeMu
  int64_t probeAt = 0;    // probeMu
  bool probeOK = false;   // probeMu
  std::mutex probeMu;
  std::string appliedOwner;  // written under applyMu and liveMu
  ExitParams ep;
  std::vector<double> exitSamples;  // exitMu
  double exitBaseline = 0;          // exitMu
  int64_t exitBadRuns = 0;          // exitMu
  int64_t poolLiveRuns = 0;
  int64_t probeDeadRuns = 0;  // exitMu
  std::optional<dataplane::InterfaceSpec> lastRawSpec;  // liveMu
  std::optional<dataplane::InterfaceSpec> lastSpec;     // liveMu
  bool appliedToggleOff = false;
  std::atomic<bool> appliedDisabled{false};
  std::string clusterExitUse;        // ProfilesMu
  std::string clusterExitPreferred;  // ProfilesMu
  std::atomic<bool> clusterProfileEnabled{true};
  std::atomic<bool> clusterProfileDns{true};
  std::atomic<bool> clusterProfileLan{true};
  int64_t lastDpEpoch = 0;
  dataplane::SpokeRoutesState routes;
  int64_t p2pPort = 0;
  std::atomic<bool> removed{false};
  std::string fwKey;
  std::string fwStKey;
  std::mutex supMu;
  std::unordered_map<std::string, directSupPeer> directSup;  // supMu
  std::unordered_map<std::string, std::string> hubSup;       // supMu
  uint64_t netEpoch = 0;
  std::unordered_map<std::string, uint64_t> peerNetEpoch;
  StrUnixMap peerHeldUntil;  // supMu (the apply reads it)
  std::unordered_map<std::string, bool> hubBFDSeen;  // supMu
  // Replaced whole on every pass, read without a lock.
  std::atomic<std::shared_ptr<const HubRttMap>> hubRttCache;
  std::atomic<std::shared_ptr<const HubAliveMap>> hubAliveCache;
  std::shared_ptr<monitor::Monitor> mon;  // created under supMu on first use

  // Tuning read from the environment at load, in this order.
  int64_t p2pFallbackS = 30;
  int64_t p2pRxWindowS = 15;
  int64_t p2pRxStaleS = 5;
  int64_t p2pIdleTtlS = 60;
  int64_t p2pProbeS = 5;
  int64_t p2pProbeK = 2;
  int64_t p2pRetryS = 60;
  int64_t p2pHSFreshS = 300;
  int64_t p2pPulseS = 3;
  int64_t p2pBackoffMaxS = 1800;
  bool bfdEnabled = false;
  int64_t bfdIntervalMS = 500;
  int64_t bfdLoss = 3;

  mutable std::shared_mutex paramMu;
  supParamsPtr curParams;  // paramMu
  std::optional<std::map<std::string, std::string>> ccApplied;
  uint64_t ccVersion = 0;
  std::string ccStagedKey;

  // ---- fields of this build beyond the stored record ----

  // liveMu guards the fields marked liveMu above: the loop writes them
  // under it, local requests read them under it.  Never held across a
  // network or data-plane call.
  mutable std::mutex liveMu;

  // A leave asks the profile's own loop to take it off the node, so that
  // no pass of the loop re-creates what the leave removes.  The loop sets
  // offDone (and wakes offCv) once shutdown has run.
  std::atomic<bool> leaveRequested{false};
  std::mutex offMu;
  std::condition_variable offCv;
  bool offDone = false;  // offMu

  // The profile's side tasks run under sideCtx, a child of the agent's
  // context, cancelled when the profile leaves the node.
  base::ContextPtr sideCtx;
  base::CancelFunc sideCancel;

  // ---- fields added by other parts of the agent ----
  // (append below, one clearly marked block per part)

  // -- sync and apply --
  // applyMu serialises applySpecOpt: the spoke loop and a local
  // exit-control request may apply the same profile at once.  Timed, so
  // that an apply with a deadline gives up waiting for one that is stuck.
  std::timed_mutex applyMu;

  // -- direct-path supervision --
  // The known hubs' data-plane endpoints and the master and active hub
  // names as the spoke loop last saw them, for the supervision tasks,
  // which must not read the loop's own fields.
  std::set<std::string> supHubEps;  // supMu
  std::string supMasterHub;         // supMu
  std::string supActiveHub;         // supMu

  // -- hub selection --
  // The known hubs, the primary and the cluster DNS server as the spoke
  // loop last published them, for the reach report, which runs on a local
  // request's task.  reachProbe is created under supMu.
  std::vector<KnownHub> viewHubs;  // liveMu
  std::string viewHubActive;       // liveMu
  std::string viewDnsServer;       // liveMu

  // -- exit pool --
  // exitMu guards the fields marked exitMu: the owner checks run on the
  // spoke loop and, for the exit hold, on a local exit request's apply.
  // exitGen is the pool generation those measurements belong to; a newer
  // one makes them start afresh (exit_owner.h).  Taken after ProfilesMu
  // and before probeMu.
  std::mutex exitMu;
  uint64_t exitGen = 0;  // exitMu
};

using SpokeProfilePtr = std::shared_ptr<SpokeProfile>;

// Accessors for the liveMu fields.
api::ClientPtr currentClient(const SpokeProfile& p);
std::optional<dataplane::InterfaceSpec> lastSpecOf(const SpokeProfile& p);
std::string nodeNameOf(const SpokeProfile& p);

// ---- registry ----

// ProfilesMu guards agentProfiles and the exit-pool globals.  Held only
// for short sections; no network or data-plane call under it.
extern std::mutex ProfilesMu;
extern std::unordered_map<std::string, SpokeProfilePtr> agentProfiles;

// A copy of the running profiles (order unspecified).
std::vector<SpokeProfilePtr> SpokeProfilesSnap();
// Their cluster names in ascending byte order.
std::vector<std::string> SpokeClusterNames();
// The running profile of a cluster, null when none.
SpokeProfilePtr profileFor(const std::string& cluster);

// pokeSpokeLoops offers one wake-up to every running profile; never blocks.
void pokeSpokeLoops();

// ---- loading ----

// loadSpokeProfile builds the record of <dataDir>/clusters/<cluster>.  The
// returned profile is not registered.
base::Result<SpokeProfilePtr> loadSpokeProfile(const std::string& dataDir, const std::string& cluster,
                                               const std::string& dataplaneKind, const ExitParams& ep);

// The data-plane kind the last loaded profile resolved (reported to hubs).
std::string dataplaneStringVal();

// loadSpokeIdentity: the profile's own identity when
// <profileDir>/identity.cert exists, otherwise the node identity.
// A damaged or unreadable identity ends the process; loadSpokeIdentityChecked
// gives it as an error instead (loadSpokeProfile uses that).
pki::Identity loadSpokeIdentity(const std::string& dataDir, const std::string& profileDir);
base::Result<pki::Identity> loadSpokeIdentityChecked(const std::string& dataDir, const std::string& profileDir);

// LoadOrGenWGKeyFile: the tunnel key pair in <dir>/<name>.  A missing file
// is an error (the key is made at enrolment by CreateWGKeyFile, so a hub
// never sees a key it was not told about); a file that exists but cannot
// be read is an error too, and so is one that is not exactly 32 bytes.
base::Result<dataplane::WGKeypair> LoadOrGenWGKeyFile(const std::string& dir, const std::string& name);
// CreateWGKeyFile makes a new pair and stores it in <dir>/<name> (0600),
// replacing nothing: an existing file is loaded instead.  For enrolment.
base::Result<dataplane::WGKeypair> CreateWGKeyFile(const std::string& dir, const std::string& name);

// LoadNodeName: <dataDir>/node.name trimmed, empty when unreadable.
std::string LoadNodeName(const std::string& dataDir);
// loadLastAddr: server.last trimmed, empty when unreadable.  Both warn
// (warnStateFile) about a file that is there but cannot be used.
std::string loadLastAddr(const std::string& dir);

// ---- known hubs ----

struct KnownHubsFile {
  std::vector<KnownHub> hubs;
  std::string master;
};
KnownHubsFile loadKnownHubs(const std::string& dir);
void saveKnownHubs(const std::string& dir, const std::vector<KnownHub>& hubs, const std::string& master);
// The exact bytes of hubs.json for a list.
std::string encodeKnownHubs(const std::vector<KnownHub>& hubs);
// Decodes hubs.json (keys matched without regard to case); nullopt when
// the text is not a JSON array of objects.
std::optional<std::vector<KnownHub>> decodeKnownHubs(std::string_view text);

// ---- profile files ----

inline constexpr mode_t kProfileFileMode = 0600;
inline constexpr mode_t kProfileDirMode = 0750;

// ValidClusterName: a name that may become a directory under clusters/:
// 1 to 64 bytes of letters, digits, '.', '_' and '-', not "." or "..".
bool ValidClusterName(std::string_view name);
// CheckClusterName gives "<what>: недопустимое имя кластера %q" for any other.
base::Status CheckClusterName(std::string_view what, std::string_view name);
// clustersDir: <dataDir>/clusters; profileDir: <dataDir>/clusters/<cluster>
// (the caller has checked the name).
std::string clustersDir(const std::string& dataDir);
std::string profileDir(const std::string& dataDir, const std::string& cluster);
// writeProfileFile writes one file of a profile atomically with mode 0600.
base::Status writeProfileFile(const std::string& dir, const std::string& name, std::string_view data);
// saveCacheFile is writeProfileFile for a cache the next fetch rebuilds:
// a failure is logged (at most every 30 seconds per file), not returned.
void saveCacheFile(const std::string& dir, const std::string& name, std::string_view data);

// Every file the agent reads from its data directory is read through
// readProfileFile: never through a link, never blocking on a FIFO, regular
// files only and at most maxBytes; anything else is an error naming the
// file.  kProfileValueMax is the cap of the one-value files.
inline constexpr size_t kProfileValueMax = 4096;
inline constexpr size_t kIdentityCertMax = size_t{64} << 10;
base::Result<std::string> readProfileFile(const std::string& dir, const std::string& name,
                                          size_t maxBytes = kProfileValueMax);
// readOptionalFile: the content, or nullopt when the file is missing (said
// nothing) or unusable (warned about with warnStateFile).
std::optional<std::string> readOptionalFile(const std::string& dir, const std::string& name,
                                            size_t maxBytes = kProfileValueMax);
// readOptionalLine is readOptionalFile for a one-line text (trimmed of
// surrounding white space with trim): a file holding anything but
// printable UTF-8 is warned about and reads as nullopt, so that no other
// file's content reaches the log or a hub.
std::optional<std::string> readOptionalLine(const std::string& dir, const std::string& name, bool trim);
// printableText: printable UTF-8 only (no line feed, no control byte);
// notOneLine is the error naming a file that holds anything else, without
// quoting it.
bool printableText(std::string_view s);
base::Error notOneLine(const std::string& path);
// fileWarnAllowed is true for a key (a file's path) at most once per 30
// seconds, so a damaged file that every pass meets is logged, not flooded.
bool fileWarnAllowed(const std::string& key);
void resetFileWarnsForTest();
// warnStateFile logs "agent: <error>" for path within fileWarnAllowed.
void warnStateFile(const std::string& path, const base::Error& e);
// removeProfileDir deletes <dataDir>/clusters/<cluster> and everything in
// it without following a symbolic link out of clusters/; a symlinked
// profile directory loses only its link.
base::Status removeProfileDir(const std::string& dataDir, const std::string& cluster);

// ---- interface allocation ----

std::set<std::string> usedIface(const std::string& dataDir);
base::Result<std::string> nextSpokeIface(const std::string& dataDir, const std::string& cluster);

// ---- number readers ----

int64_t envInt(const std::string& key);
int64_t envIntDefZero(const std::string& key, int64_t def);
int64_t atoi(std::string_view s);
base::Result<int64_t> atoiSafe(std::string_view s);
std::optional<double> parseFloatSimple(std::string_view s);

}  // namespace drovantis::agent
