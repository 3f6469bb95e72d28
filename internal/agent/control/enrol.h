// Enrolment of this node in a cluster with a peer invite, the overlap
// test of tunnel subnets across joined clusters, and identity rotation.
//
// A join writes a complete profile directory (the iface file last) and
// leaves nothing behind when it fails; the scan loop starts the profile.
// A rotation keeps the old identity files until the hub has accepted the
// new identity.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/agent/profile/profile.h"
#include "internal/api/hub/client.h"
#include "internal/api/hub/token.h"
#include "internal/api/local/handler.h"
#include "internal/base/context.h"
#include "internal/base/gofmt.h"
#include "internal/pki/pki.h"

namespace drovantis::agent {

// Made once at start-up; enrolment uses only dataDir.
struct agentJoinCtx {
  std::string dataDir;
  std::string socket;
  base::Duration poll{};
  std::string dataplaneKind;
};

// agentJoin enrols in tok's cluster and writes
// <dataDir>/clusters/<cluster>/; the node identifier on success.  On any
// failure after the directory was made, the directory is removed.
base::Result<std::string> agentJoin(const base::ContextPtr& ctx, const agentJoinCtx& jc, const api::Token& tok);

// doJoinEnroll makes wg.key, records the hub's pin in server.pin and
// sends Enroll (20 s); the node identifier.
base::Result<std::string> doJoinEnroll(const std::string& addr, const std::string& secret, const std::string& dir,
                                       const pki::Identity& id, const std::string& iface);

// joinFetchSubnet: the new cluster's wg_subnet (FetchConfig, 10 s), empty
// on any failure.
std::string joinFetchSubnet(const std::string& addr, const std::string& dir, const pki::Identity& id,
                            const std::string& nodeID);

// subnetConflicts: cidr overlaps the subnet of a running profile other
// than skipCluster's.  False for a text that is not an IPv4 subnet.
bool subnetConflicts(const std::string& cidr, const std::string& skipCluster);

// agentRotateIdentity replaces <idDir>/identity.{cert,key} with a new
// identity signed by the old one, once the hub (the master over a pinned
// connection of its own when the profile knows one, else cl) has accepted
// it.  With a profile, its next connection presents the new identity.
base::Status agentRotateIdentity(const base::ContextPtr& ctx, const api::ClientPtr& cl, const std::string& nodeName,
                                 const std::string& idDir, uint32_t version, SpokeProfile* p);

// joinPeer is the local join: agentJoin, then a client to the token's hub
// pinned by the pin the join recorded and presented with the node
// identity, registered with the handler for the new cluster (a failed
// dial is ignored).
base::Result<std::string> joinPeer(const base::ContextPtr& ctx, const agentJoinCtx& jc, const pki::Identity& nodeID,
                                   api::LocalHandlerImpl* h, const api::Token& tok);

// The limits of the join's two calls (Enroll 20 s, the subnet fetch
// 10 s); tests shorten them.
struct JoinLimits {
  base::Duration enroll = std::chrono::seconds(20);
  base::Duration fetch = std::chrono::seconds(10);
};
JoinLimits joinLimits();
void setJoinLimitsForTest(JoinLimits l);

}  // namespace drovantis::agent
