// The diagnostic views of show_diag, one per kind: config and diag (the
// profile's own state), counters (per-peer bytes and rates), supervision
// (direct paths and hub BFD), exit (node-wide), dumps (the tunnel as the
// back-end and its sockets report it) and probe (UDP reachability of the
// known hubs).  Every key, its type and its unit is part of the local
// protocol: the client renders these maps and stores them in bundles.
//
// A list or map copied from a profile field that was never filled is
// null; the lists a view builds itself are empty lists.  No view carries
// a private key, a pre-shared key or a token, whatever the hub sent.
//
// Locking: a view takes each guard only for its own copy (ProfilesMu for
// the exit fields, liveMu, probeMu, supMu, then the monitor's mutex) and
// holds none while the back-end or the network is asked.  The spoke loop's
// own fields are read from the record it last published (viewOf).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/agent/direct/monitor.h"
#include "internal/agent/profile/profile.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/dataplane/datapath.h"
#include "internal/rate/rate.h"

namespace drovantis::agent {

// diagHook answers one view of cluster's running profile; kind exit needs
// no profile.
base::Result<base::Json> diagHook(const std::string& cluster, const std::string& kind);

// ---- config and diag ----

// What the views copy under ProfilesMu.
struct ExitPoolCopy {
  std::string active;                        // owner key, "" for none
  std::map<std::string, int64_t> blacklist;  // key -> Unix s
  std::string preferred;                     // the profile's hub-side preference
  std::vector<std::string> candidates;       // the profile's exit candidates
};

// profileMap: the keys both config and diag show.
base::Json profileMap(SpokeProfile& p, const ExitPoolCopy& pool);
// hubEndpointActive: the endpoint of the first non-direct peer with an
// endpoint whose allowed IPs list subnet exactly; "" when none.
std::string hubEndpointActive(const std::optional<dataplane::InterfaceSpec>& spec, const std::string& subnet);
// clusterConfigValues: the applied cluster values, free text from the
// hub: a value under a secret key (diag::redactKey) is "[REDACTED]", any
// other has its secrets masked as free text (diag::RedactLogText, token
// forms among them); null when none were applied.
base::Json clusterConfigValues(const std::optional<std::map<std::string, std::string>>& values);

// ---- counters ----

base::Json countersView(const std::string& cluster, const std::string& iface, const dataplane::State& st,
                        const rate::Samples& rates);

// ---- supervision ----

struct SupervisionInputs {
  std::vector<directSupPeer> direct;                  // copies, taken under supMu
  std::unordered_map<std::string, std::string> hubs;  // public key -> hub name
  std::map<std::string, monitor::State> monitor;      // the monitor's snapshot
  std::optional<dataplane::BFDStatsByPeer> bfd;       // the back-end's, when read
  int64_t bfdIntervalMS = 0;
  int64_t bfdLoss = 0;
  int64_t nowNs = 0;
};
base::Json supervisionView(const std::string& cluster, const SupervisionInputs& in);

// ---- dumps and probe ----

// DiagIfaceDumps: backend, ts, uapi, netlink, rates and current_state of
// one tunnel.  Errors: "нет data-plane" without a back-end, "current_state:
// ..." when the state cannot be read.
base::Result<base::Json> DiagIfaceDumps(const std::string& iface, dataplane::Datapath* dp);
// uapiDump: the interface's UAPI socket under /var/run/wireguard as a map;
// null when it cannot be read.
base::Json uapiDump(const std::string& iface);
// uapiDumpAt reads the socket in dir instead.
base::Json uapiDumpAt(const std::string& iface, const std::string& dir);
// netlinkDump: one GET_DEVICE of the back-end's interface from the
// "amneziawg" family; null when it fails.
base::Json netlinkDump(dataplane::Datapath& dp);
// isKernelBackend: "kernel", "amneziawg" or "amneziadv".
bool isKernelBackend(const std::string& name);

// diagProbe probes every known hub with a usable data-plane endpoint (3 s
// each, in turn); it never fails.
base::Json diagProbe(const std::vector<KnownHub>& hubs);

}  // namespace drovantis::agent
