// The cluster configuration a hub distributes with every fetch: the values
// in force (overlaid on the profile's tuning) and the two-phase change of
// one value, staged, acknowledged in the status report, then committed or
// rolled back by the hub.
//
// Both run on the profile's spoke loop only.  applyClusterParams takes the
// write side of paramMu alone, then supMu (and inside it paramMu's read
// side and the monitor's own mutex) to hand the monitor its share.
#pragma once

#include <map>
#include <string>

#include "drovantis/v1/drovantis.pb.h"
#include "internal/agent/profile/tuning.h"

namespace drovantis::agent {

struct SpokeProfile;

using ClusterValues = std::map<std::string, std::string>;

// overlayClusterParams: base with every tuning key of values that reads
// well replacing its field; a missing or bad value keeps the field.
supParams overlayClusterParams(const supParams& base, const ClusterValues& values);

// applyClusterParams publishes the overlay of ccApplied on the record in
// force and hands the monitor its share; nothing while no record is in
// force.
void applyClusterParams(SpokeProfile& p);

// applyClusterConfig adopts the answer's values and version and drives the
// staging; it gives the key to acknowledge in this pass's report, or "".
std::string applyClusterConfig(SpokeProfile& p, const v1::FetchResponse& resp);

}  // namespace drovantis::agent
