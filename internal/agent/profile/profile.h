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
// Locking: ProfilesMu (process-wide) is taken before a profile's own
// locks, and supMu before the Monitor's own mutex.  Each field names its
// owner (see SpokeProfile).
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
#include "internal/base/mutex.h"
#include "internal/base/tasks.h"
#include "internal/base/work_queue.h"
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

// ProfilesMu guards agentProfiles and the exit-pool globals.  Held only
// for short sections; no network or data-plane call under it.  Taken
// before any profile's own locks.
extern base::Mutex ProfilesMu;

struct ProfileView;

// Every field has one owner, named at it:
//   [load]   set by loadSpokeProfile, never written after; any task reads it.
//   [loop]   written and read only by the profile's own spoke loop task
//            (and what it calls); other tasks read its copy in the
//            published record (profile_view.h) or hand work to the loop
//            (work below).
//   [atomic] any task, one atomic value.
//   GUARDED_BY(m): read and written with m held; the thread-safety build
//            checks it.
struct SpokeProfile {
  std::string cluster;  // [load]
  std::string dir;      // [load]
  std::string dataDir;  // [load]
  std::string iface;    // [load]
  std::string addr;     // [load]
  std::string nodeName GUARDED_BY(liveMu);
  pki::Identity id GUARDED_BY(liveMu);       // rotation replaces it
  api::ClientPtr client GUARDED_BY(liveMu);  // null until one is adopted
  dataplane::DatapathPtr dp;                 // [load]; the back-end locks itself
  base::WakeQueue poke;                      // any task
  std::string etag;                          // [loop]
  std::string lastAddr;                      // [loop]
  std::string lastGoodAddr;                  // [loop]
  std::vector<KnownHub> knownHubs;           // [loop]
  std::string masterHub;                     // [loop]
  std::string lastHubEndpoint;               // [loop]
  std::vector<std::string> hubEndpoints;     // [loop]
  std::string hubEndpointOverride;           // [loop]
  StrUnixMap hubEpDeadUntil;                 // [loop]
  StrUnixMap hubBlockedUntil GUARDED_BY(supMu);
  int64_t hubEpSwitchAt = 0;                             // [loop]
  std::shared_ptr<Prober> reachProbe GUARDED_BY(supMu);  // made on first use
  std::string hubActive;                                 // [loop]
  double lastHubRtt = 0;                                 // [loop]
  int64_t lastHubRttAt = 0;                              // [loop]
  std::vector<double> hubSamples;                        // [loop]
  double hubBaseline = 0;                                // [loop]
  int64_t hubBadRuns = 0;                                // [loop]
  int64_t hubDeadRuns = 0;                               // [loop]
  int64_t hubSwitchAt = 0;                               // [loop]
  std::string hubSwitchReason;                           // [loop]
  int64_t lastFailoverAt = 0;                            // [loop]
  int64_t hubBfdSwitchAt = 0;                            // [loop]
  StrUnixMap hubDeadUntil;                               // [loop]
  int64_t lastOutageLog = 0;                             // [loop]
  // The pass's repeated warnings (a fetch that keeps failing, a P2P port
  // that stays taken).
  logx::RepeatGate passWarnings;  // [loop]
  uint64_t lastHubRx = 0;         // [loop]
  bool hubEvaluated = false;      // [loop]
  bool lastProbeOk = true;        // [loop]
  std::string lastEtag;           // [loop]
  std::string wgAddr;             // [loop]
  std::string subnet;             // [loop]
  std::string dnsZone;            // [loop]
  std::string dnsServer;          // [loop]
  std::vector<std::string> exitCandidates GUARDED_BY(ProfilesMu);
  int64_t exitHoldUntil = 0;           // [loop]
  std::atomic<double> lastExitRtt{0};  // [atomic] the exit state reads it
  int64_t lastExitRttAt = 0;           // [loop]
  uint64_t lastExitRx GUARDED_BY(exitMu) = 0;
  int64_t probeOkAt GUARDED_BY(probeMu) = 0;
  int64_t probeAt GUARDED_BY(probeMu) = 0;
  bool probeOK GUARDED_BY(probeMu) = false;
  base::Mutex probeMu;
  // Written by the apply under applyMu and liveMu; read under either.
  std::string appliedOwner;
  ExitParams ep;  // [load]
  std::vector<double> exitSamples GUARDED_BY(exitMu);
  double exitBaseline GUARDED_BY(exitMu) = 0;
  int64_t exitBadRuns GUARDED_BY(exitMu) = 0;
  int64_t poolLiveRuns = 0;  // [loop]
  int64_t probeDeadRuns GUARDED_BY(exitMu) = 0;
  std::optional<dataplane::InterfaceSpec> lastRawSpec GUARDED_BY(liveMu);
  std::optional<dataplane::InterfaceSpec> lastSpec GUARDED_BY(liveMu);
  bool appliedToggleOff GUARDED_BY(applyMu) = false;
  std::atomic<bool> appliedDisabled{false};  // [atomic]; the loop writes it
  std::string clusterExitUse GUARDED_BY(ProfilesMu);
  std::string clusterExitPreferred GUARDED_BY(ProfilesMu);
  std::atomic<bool> clusterProfileEnabled{true};  // [atomic]
  std::atomic<bool> clusterProfileDns{true};      // [atomic]
  std::atomic<bool> clusterProfileLan{true};      // [atomic]
  int64_t lastDpEpoch = 0;                        // [loop]
  dataplane::SpokeRoutesState routes;             // [loop]
  int64_t p2pPort = 0;                            // [load]
  std::atomic<bool> removed{false};               // [atomic]
  std::string fwKey;                              // [loop]
  std::string fwStKey;                            // [loop]
  base::Mutex supMu ACQUIRED_AFTER(ProfilesMu);
  std::unordered_map<std::string, directSupPeer> directSup GUARDED_BY(supMu);
  std::unordered_map<std::string, std::string> hubSup GUARDED_BY(supMu);
  uint64_t netEpoch = 0;                                   // [loop]
  std::unordered_map<std::string, uint64_t> peerNetEpoch;  // [loop]
  StrUnixMap peerHeldUntil GUARDED_BY(supMu);              // the apply reads it
  std::unordered_map<std::string, bool> hubBFDSeen GUARDED_BY(supMu);
  // Replaced whole on every pass by the loop, read by any task.
  base::SharedSlot<const HubRttMap> hubRttCache;
  base::SharedSlot<const HubAliveMap> hubAliveCache;
  std::shared_ptr<monitor::Monitor> mon GUARDED_BY(supMu);  // made on first use

  // [load] Tuning read from the environment at load, in this order.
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

  mutable base::SharedMutex paramMu;
  supParamsPtr curParams GUARDED_BY(paramMu);
  std::optional<std::map<std::string, std::string>> ccApplied;  // [loop]
  uint64_t ccVersion = 0;                                       // [loop]
  std::string ccStagedKey;                                      // [loop]

  // ---- fields of this build beyond the stored record ----

  // liveMu guards what local requests read while the loop writes it.
  // Never held across a network or data-plane call.
  mutable base::Mutex liveMu;

  // What other tasks read of the [loop] fields: the record the loop last
  // published (profile_view.h).  viewMu is held only to swap or copy the
  // pointer.
  mutable base::Mutex viewMu;
  std::shared_ptr<const ProfileView> view GUARDED_BY(viewMu);

  // Work other tasks hand to the loop (a re-apply for the exit command):
  // the loop runs it between passes and whenever poked, each item answered
  // once.  While no loop serves the profile the poster runs it itself.
  base::WorkQueue work;

  // A leave asks the profile's own loop to take it off the node, so that
  // no pass of the loop re-creates what the leave removes.  The loop sets
  // offDone (and wakes offCv) once shutdown has run.
  std::atomic<bool> leaveRequested{false};
  base::Mutex offMu;
  std::condition_variable offCv;
  bool offDone GUARDED_BY(offMu) = false;

  // [loop] The profile's side tasks run under sideCtx, a child of the
  // agent's context, cancelled when the profile leaves the node; set before
  // they start.
  base::ContextPtr sideCtx;
  base::CancelFunc sideCancel;

  // ---- fields added by other parts of the agent ----
  // (append below, one clearly marked block per part)

  // -- sync and apply --
  // applyMu serialises applySpecOpt and guards what the last apply chose.
  // Timed, so that an apply with a deadline gives up waiting for one that
  // is stuck.
  base::TimedMutex applyMu ACQUIRED_AFTER(ProfilesMu);

  // -- direct-path supervision --
  // The known hubs' data-plane endpoints and the master and active hub
  // names as the spoke loop last saw them, for the supervision tasks,
  // which must not read the loop's own fields.
  std::set<std::string> supHubEps GUARDED_BY(supMu);
  std::string supMasterHub GUARDED_BY(supMu);
  std::string supActiveHub GUARDED_BY(supMu);

  // -- exit pool --
  // exitMu guards the fields marked so: the owner checks run on the
  // spoke loop and, for the exit hold, on the loop's re-apply.  exitGen is
  // the pool generation those measurements belong to; a newer one makes
  // them start afresh (exit_owner.h).  Taken after ProfilesMu and before
  // probeMu.
  base::Mutex exitMu ACQUIRED_AFTER(ProfilesMu);
  uint64_t exitGen GUARDED_BY(exitMu) = 0;
};

using SpokeProfilePtr = std::shared_ptr<SpokeProfile>;

// Accessors for the liveMu fields.
api::ClientPtr currentClient(const SpokeProfile& p);
std::optional<dataplane::InterfaceSpec> lastSpecOf(const SpokeProfile& p);
// hasAppliedSpec: whether a tunnel configuration has been applied, without
// copying it (the status answer asks it on the socket's loop thread).
bool hasAppliedSpec(const SpokeProfile& p);
std::string nodeNameOf(const SpokeProfile& p);

// ---- registry ----

extern std::unordered_map<std::string, SpokeProfilePtr> agentProfiles GUARDED_BY(ProfilesMu);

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

// The record other tasks read of the loop's fields.
#include "internal/agent/profile/profile_view.h"  // IWYU pragma: export
