// The cluster that one or more fake hubs serve together: the enrolment
// secrets it issued, the nodes it enrolled with their identities, the
// tunnel subnet, and the hub list that every instance reports.  A hub
// started with a cluster answers Enroll, FetchConfig, Ping and
// RotateIdentity from it unless a script answers first.  It checks what a
// real hub must check (the secret, the presented certificate against the
// enrolled identity, a rotation's signature by the old key) and nothing of
// a hub's inner working beyond that.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

#include "drovantis/v1/drovantis.pb.h"

namespace drovantis::testsupport {

struct HubRequest;

class FakeCluster {
 public:
  explicit FakeCluster(std::string name, std::string subnet = "10.77.0.0/24");
  FakeCluster(const FakeCluster&) = delete;
  FakeCluster& operator=(const FakeCluster&) = delete;

  const std::string& Name() const { return name_; }
  std::string Subnet() const;
  void SetSubnet(std::string cidr);

  // IssueSecret: a new enrolment secret; it stays valid (a failed join may
  // use its token again).
  std::string IssueSecret();
  // InviteToken: a peer invite for this cluster at addr with a new secret.
  std::string InviteToken(const std::string& addr);
  // PeerToken: the invite text for given parts, as the client reads it.
  static std::string PeerToken(const std::string& addr, const std::string& cluster, const std::string& secret);

  struct Node {
    std::string id;
    std::string identity_pub;       // SHA-256 of the SPKI in force
    std::string prev_identity_pub;  // the one before the last rotation
    uint32_t identity_version = 0;
    std::string wg_pub;
    std::string iface;
  };
  std::optional<Node> NodeByID(const std::string& id) const;
  std::vector<Node> Nodes() const;
  // Sets the version a fetch reports and a rotation must raise by one.
  void SetIdentityVersion(const std::string& id, uint32_t v);

  // The hubs of the cluster as FetchConfig lists them; instances add
  // themselves at start and keep their entry when stopped.
  void AddHub(const v1::HubEndpoint& h);
  void UpdateHub(const std::string& name, const std::string& control_ep, const std::string& pin);
  // SetHubDataplane gives hub name its tunnel's entries: the first as its
  // data-plane endpoint, every further one as an extra entry point.
  void SetHubDataplane(const std::string& name, const std::vector<std::string>& entries);
  std::vector<v1::HubEndpoint> Hubs() const;
  void SetMaster(const std::string& name);
  std::string Master() const;

  // The built-in answers; hub is the answering instance's name.
  grpc::Status Serve(const HubRequest& r, const std::string& hub, google::protobuf::Message* resp);

 private:
  grpc::Status Enroll(const HubRequest& r, v1::EnrollResponse* resp);
  grpc::Status Fetch(const HubRequest& r, v1::FetchResponse* resp);
  grpc::Status Rotate(const HubRequest& r, v1::RotateIdentityResponse* resp);
  // The node whose identity (in force, or the previous one within grace)
  // the caller presented; an error status otherwise.
  grpc::Status Caller(const HubRequest& r, const std::string& node_id, Node** out, bool current_only);

  const std::string name_;
  mutable std::mutex mu_;
  std::string subnet_;
  std::vector<std::string> secrets_;
  std::map<std::string, Node> nodes_;
  std::vector<v1::HubEndpoint> hubs_;
  std::string master_;
  int next_node_ = 1;
  int next_secret_ = 1;
};

// SPKIDigest: SHA-256 of the SubjectPublicKeyInfo of a PEM or DER
// certificate (raw 32 bytes); empty when it does not parse.
std::string SPKIDigestOfPEM(const std::string& pem);
std::string SPKIOfDER(const std::string& der);

}  // namespace drovantis::testsupport
