// A hub's namespace and the namespaces of its nodes on one bridge, the
// hub forwarding between them: the network under every test that puts a
// hub between spokes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/netns/netns.h"

namespace drovantis::testsupport {

class HubAndNodes {
 public:
  // The hub's namespace is tagged hubTag and its end of the bridge gets
  // hubAddr (CIDR).  Throws when the hub cannot forward.
  HubAndNodes(const std::string& hubTag, const std::string& hubAddr);
  HubAndNodes(const HubAndNodes&) = delete;
  HubAndNodes& operator=(const HubAndNodes&) = delete;

  // Add makes a node's namespace tagged tag on the bridge with addr
  // (CIDR); the namespace lives as long as this object.
  const NetNs& Add(const std::string& tag, const std::string& addr);

  const NetNs& Hub() const { return *hub_; }
  const NetNs& Node(size_t i) const { return *nodes_.at(i); }
  // Link is the name of node i's end of the bridge inside its namespace.
  const std::string& Link(size_t i) const { return links_.at(i); }

 private:
  std::unique_ptr<NetNs> hub_;
  std::vector<std::unique_ptr<NetNs>> nodes_;
  std::vector<std::string> links_;
  // Declared last so it goes first: the bridge's ends lie in the
  // namespaces above.
  std::unique_ptr<Bridge> br_;
};

}  // namespace drovantis::testsupport
