// One sync pass of a spoke profile with its hub: fetch the configuration,
// take every part of the answer into the profile, have the desired tunnel
// applied, and end with the status report that also acknowledges staged
// settings.
//
// Threads: syncOnce runs on the profile's spoke loop only.  It takes
// ProfilesMu for the exit-candidate swap and the cluster settings, probeMu
// to read the internet probe, liveMu for the fields local requests read.
#pragma once

#include <string>
#include <vector>

#include "drovantis/v1/drovantis.pb.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/dataplane/datapath.h"

namespace drovantis::agent {

struct SpokeProfile;

// hardSyncErr marks the two failures that call for control failover (no
// connection, a failed fetch): same text as the cause, which it wraps.
base::Error hardSyncErr(const base::Error& cause);
bool isHardSyncErr(const base::Error& e);

// ctxHasBudget: ctx has no deadline, or at least d is left until it.
bool ctxHasBudget(const base::ContextPtr& ctx, base::Clock::duration d);

// syncOnce runs one pass under ctx (the pass's limit) with the tunnel key
// pair loaded at the start of the pass.  A hardSyncErr asks the loop for
// failover; any other error ends the pass.  No report is sent when the pass
// fails before it.
base::Status syncOnce(SpokeProfile& p, const base::ContextPtr& ctx, const dataplane::WGKeypair& kp);

// ---- the mapping of a hub answer onto the desired tunnel ----

// modeName: "PLAIN", "OBFUSCATED", or the number in decimal.
std::string modeName(int mode);
// splitAllowedIPs cuts at every comma and drops empty pieces, untrimmed.
std::vector<std::string> splitAllowedIPs(const std::string& text);
// peerFromHub maps one schema peer onto the data plane's record.
dataplane::PeerSpec peerFromHub(const v1::PeerSpec& in);
// desiredSpec builds the tunnel from nothing: iface is the profile's own
// interface (a name the hub sends is never used), the peers are the
// delta's add list in order, an obfuscation text that does not parse is
// left out.
dataplane::InterfaceSpec desiredSpec(const v1::FetchResponse& resp, const std::string& iface,
                                     const dataplane::WGKeypair& kp);
// checkHubValues: the values of a delta that reach a tool or a file
// (listen port, own address, subnet) are well formed; a clear error names
// the first bad one.
base::Status checkHubValues(const v1::FetchResponse& resp);

}  // namespace drovantis::agent
