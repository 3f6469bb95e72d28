// Exit-node NAT: IPv4 forwarding, a masquerade rule on the uplink and
// FORWARD accepts for the tunnel interfaces, through nft, iptables and
// sysctl.  One Manager serves the whole process.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "internal/base/command.h"
#include "internal/base/error.h"

namespace drovantis::nat {

// Backend installs and removes the rules; every operation holds the
// back-end's own mutex and reports success whatever the tools answered.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual base::Status Disable() = 0;
  virtual base::Status DisableIface(const std::string& iface) = 0;
  virtual base::Status DisableRelay(const std::string& iface) = 0;
  virtual base::Status Enable(const std::string& iface) = 0;
  virtual std::string Name() const = 0;
  virtual base::Status Relay(const std::string& iface) = 0;
};

// "nft": masquerade and FORWARD accepts through nft.
std::unique_ptr<Backend> NewNftBackend(base::Runner& runner);
// "iptables": masquerade through nft, FORWARD accepts through iptables.
std::unique_ptr<Backend> NewIptablesBackend(base::Runner& runner);

class Manager {
 public:
  // A null back-end makes a manager on which Enable always fails.
  Manager(std::unique_ptr<Backend> backend, base::Runner& runner);

  // Enable turns exit NAT on for the tunnel interface; success when it is
  // already on.
  base::Status Enable(const std::string& iface);
  // Disable turns it off; success with nothing run when it was not on.
  base::Status Disable(const std::string& iface);
  bool Enabled(const std::string& iface);

  // The back-end's name, empty without one.
  std::string BackendName() const;

 private:
  void noteForwardUp();
  void noteForwardDown();

  std::unique_ptr<Backend> backend_;
  base::Runner& runner_;
  bool warned_ = false;
  std::mutex mu_;
  std::set<std::string> active_;
  // Interfaces whose accept serves relaying and so survives Disable;
  // nothing in the agent fills it today.
  std::set<std::string> relay_;
  int forwardUsers_ = 0;
  std::string forwardOrig_;
};

// Detect picks the back-end from the tools found on the host: iptables
// first, then nft, else none (logged).
std::unique_ptr<Manager> Detect(base::Runner& runner = base::DefaultRunner());

// PhysIface gives the device of the first default route that is not a
// tunnel interface, or "" when there is none.
std::string PhysIface(base::Runner& runner);

// NatToolAvailable tells whether the tool is on the search path or in
// /usr/sbin or /sbin.
bool NatToolAvailable(const std::string& tool);

// ValidIfaceName accepts the interface names that may be written into a
// rule or passed to a tool: 1 to 15 of A-Z a-z 0-9 _ . -, not starting
// with "-".
bool ValidIfaceName(std::string_view name);

}  // namespace drovantis::nat
