#include "tests/support/netns/hub_and_nodes.h"

#include <stdexcept>

namespace drovantis::testsupport {

HubAndNodes::HubAndNodes(const std::string& hubTag, const std::string& hubAddr)
    : hub_(std::make_unique<NetNs>(hubTag)), br_(std::make_unique<Bridge>()) {
  br_->Attach(*hub_, hubAddr);
  auto fwd = RunIn(*hub_, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
  if (fwd.exit_code != 0) throw std::runtime_error("the hub does not forward: " + fwd.err);
  // The hub sends what it relays out by the interface it came in on; its
  // redirects would only be noise among the nodes' packets.
  RunIn(*hub_, {"sysctl", "-q", "-w", "net.ipv4.conf.all.send_redirects=0"});
}

const NetNs& HubAndNodes::Add(const std::string& tag, const std::string& addr) {
  nodes_.push_back(std::make_unique<NetNs>(tag));
  links_.push_back(br_->Attach(*nodes_.back(), addr));
  return *nodes_.back();
}

}  // namespace drovantis::testsupport
