// Mesh makes a fake hub serve one cluster to several real nodes at once:
// each enrolled node gets a tunnel address and port, the hub's tunnel as
// its hub peer and every other node as a direct peer at the address it
// calls from; the hub keeps their status reports and answers the node
// list, directly and through ForwardAdmin.  With a tunnel it also runs the
// hub's own userspace data plane in hub mode and gives it every node as a
// peer, so traffic between nodes can be relayed through it.
//
// Like a real hub it answers an unchanged configuration (the node's etag)
// without peers, gives each node of each cluster a port of its own (the
// cluster picks a block of 256, base_port + 256 x a block its name and
// subnet choose), keeps the profile switches a node sets, and answers
// NetworkStatus from the status reports it keeps.
//
// Exits: an administrator makes a node an exit (NodeSetExitNode through
// ForwardAdmin); every node that is not an exit itself is then offered the
// exits as candidates, and a node's own exit_use and exit_preferred, once
// it has set them with SetSelfSettings, come back with its configuration.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/dataplane/backend.h"
#include "tests/support/fakehub/fakehub.h"

namespace drovantis::testsupport {

class Mesh {
 public:
  struct Options {
    std::string hub_name = "hub";
    // The hub's tunnel: its address on the underlay, its UDP port and
    // device.  An empty host runs no tunnel (the peers still name it).
    std::string tunnel_host;
    uint16_t tunnel_port = 51820;
    std::string tunnel_iface = "drvhub0";
    // Node n listens on base_port + 256 x the cluster's block + the last
    // byte of its tunnel address; 0 picks the block from the cluster.
    uint16_t base_port = 20000;
    int port_block = -1;  // below 0: from the cluster's name and subnet
  };

  // Start brings up the hub's tunnel (in the calling thread's network
  // namespace) and installs the answers on hub.
  static base::Result<std::unique_ptr<Mesh>> Start(FakeHub& hub, Options opts);
  ~Mesh();
  Mesh(const Mesh&) = delete;
  Mesh& operator=(const Mesh&) = delete;

  struct Member {
    std::string id;
    std::string wg_pub;
    std::string address;   // tunnel address without prefix length
    uint16_t port = 0;     // tunnel listen port
    std::string underlay;  // address its calls come from; empty before the first
    int64_t last_seen = 0; // Unix seconds of its last status report
    std::string version, dataplane, hub_active;
    bool exit_node = false;
    std::optional<std::string> exit_use, exit_preferred;  // unset until the node sets them
    bool profile_enabled = true, profile_dns = true, profile_lan = true;
    // From its last status report: the hub peer as the node sees it, its
    // own endpoint candidates and its exit.
    uint64_t hub_handshake = 0, hub_rx = 0, hub_tx = 0;
    std::vector<std::string> candidates;
    std::string exit_active, exit_reported;
    double exit_rtt = 0;
  };
  std::vector<Member> Members() const;
  std::string HubAddress() const;  // the hub's tunnel address
  std::string TunnelPub() const;

 private:
  Mesh(FakeHub& hub, Options opts);
  Reply Fetch(const HubRequest& r);
  Reply Report(const HubRequest& r);
  Reply Remove(const HubRequest& r);
  Reply Forward(const HubRequest& r);
  Reply SetSelf(const HubRequest& r);
  // The enrolled node whose identity the caller's certificate holds; "".
  std::string CallerID(const HubRequest& r) const;
  // Answers NodeSetExitNode; mu_ held.
  base::Result<std::string> SetExitNodeLocked(const std::string& args_json);
  void AddExitFieldsLocked(const Member& self, v1::FetchResponse& resp) const;
  // local: the node the answer marks as the caller.
  v1::ListNodesResponse NodeList(const std::string& local) const;
  // The NetworkStatus answer as JSON text.
  std::string NetworkStatusJSON() const;
  // Takes the cluster's newly enrolled nodes in; mu_ held.
  void AdmitLocked();
  base::Status ApplyTunnelLocked();
  std::string AddressFor(int n) const;

  FakeHub& hub_;
  Options opts_;
  std::string prefix_;  // first three bytes of the subnet, "10.77.0."
  std::string subnet_;
  dataplane::WGKeypair key_;
  dataplane::DatapathPtr tunnel_;
  mutable std::mutex mu_;
  std::map<std::string, Member> members_;
  std::set<std::string> removed_;
  std::string applied_;  // the peer set the tunnel holds, as text
  int next_ = 2;
  uint16_t portBase_ = 20000;  // base_port + 256 x the cluster's block
};

}  // namespace drovantis::testsupport
