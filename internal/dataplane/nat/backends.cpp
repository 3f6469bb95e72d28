/*
 * Turns NAT and forwarding on and off for interfaces by running rule commands through a
 * base::Runner, with accepts kept either by nft helpers or by iptables. Both backends masquerade
 * through the same AddMasquerade and NftDelAllMasq, so they differ in how the forward path is
 * opened. Enable and Relay open an interface, and DisableIface and DisableRelay take back the
 * accept for that one interface. mu_ serialises the calls and covers phys_, the string handed to
 * CachedPhys.
 */
#include <mutex>

#include "internal/dataplane/nat/nat.h"
#include "internal/dataplane/nat/rules.h"

namespace drovantis::nat {
namespace {

using namespace detail;

class nftBackend final : public Backend {
 public:
  explicit nftBackend(base::Runner& r) : r_(r) {}

  base::Status Enable(const std::string& iface) override {
    std::lock_guard lock(mu_);
    IpForwardOn(r_);
    const auto& phys = CachedPhys(phys_, r_);
    AddMasquerade(r_, phys);
    AddForwardChain(r_);
    AddIifAccept(r_, phys, true);
    AddIifAccept(r_, iface, false);
    return base::Ok();
  }

  // Leaves the masquerade and the accept for phys in place, so other interfaces opened by Enable
  // are not cut off.
  base::Status DisableIface(const std::string& iface) override {
    std::lock_guard lock(mu_);
    NftDelIifAccept(r_, iface);
    return base::Ok();
  }

  // Undoes the part tied to phys. The accept that Enable added for iface stays until DisableIface
  // is called with that name.
  base::Status Disable() override {
    std::lock_guard lock(mu_);
    const auto& phys = CachedPhys(phys_, r_);
    NftDelAllMasq(r_, phys);
    NftDelIifAccept(r_, phys);
    return base::Ok();
  }

  base::Status Relay(const std::string& iface) override {
    std::lock_guard lock(mu_);
    IpForwardOn(r_);
    AddForwardChain(r_);
    AddIifAccept(r_, iface, false);
    return base::Ok();
  }

  base::Status DisableRelay(const std::string& iface) override {
    std::lock_guard lock(mu_);
    NftDelIifAccept(r_, iface);
    return base::Ok();
  }

  std::string Name() const override { return "nft"; }

 private:
  base::Runner& r_;
  std::mutex mu_;
  std::string phys_;
};

class iptablesBackend final : public Backend {
 public:
  explicit iptablesBackend(base::Runner& r) : r_(r) {}

  base::Status Enable(const std::string& iface) override {
    std::lock_guard lock(mu_);
    IpForwardOn(r_);
    const auto& phys = CachedPhys(phys_, r_);
    AddMasquerade(r_, phys);
    EnsureAccept(iface);
    EnsureAccept(phys);
    return base::Ok();
  }

  base::Status DisableIface(const std::string& iface) override {
    std::lock_guard lock(mu_);
    DeleteAccept(iface);
    return base::Ok();
  }

  base::Status Disable() override {
    std::lock_guard lock(mu_);
    const auto& phys = CachedPhys(phys_, r_);
    NftDelAllMasq(r_, phys);
    DeleteAccept(phys);
    return base::Ok();
  }

  base::Status Relay(const std::string& iface) override {
    std::lock_guard lock(mu_);
    IpForwardOn(r_);
    EnsureAccept(iface);
    return base::Ok();
  }

  base::Status DisableRelay(const std::string& iface) override {
    std::lock_guard lock(mu_);
    DeleteAccept(iface);
    return base::Ok();
  }

  std::string Name() const override { return "iptables"; }

 private:
  // EnsureAccept appends the accept only when -C does not find it, so that
  // rules left by an earlier run are not duplicated.
  void EnsureAccept(const std::string& name) {
    // iptables -C exits with 0 when the rule exists; a failed run counts as not found and leads to
    // the append. The caller must hold mu_, or two threads could both miss the rule and both
    // append it.
    auto check = r_.Run(base::SbinTool("iptables"), {"-C", "FORWARD", "-i", name, "-j", "ACCEPT"});
    if (check && check->exit_code == 0) return;
    (void)r_.Run(base::SbinTool("iptables"), {"-A", "FORWARD", "-i", name, "-j", "ACCEPT"});
  }

  // iptables -D removes one matching rule per call, which pairs with EnsureAccept appending at
  // most one.
  void DeleteAccept(const std::string& name) {
    (void)r_.Run(base::SbinTool("iptables"), {"-D", "FORWARD", "-i", name, "-j", "ACCEPT"});
  }

  base::Runner& r_;
  std::mutex mu_;
  std::string phys_;
};

}  // namespace

std::unique_ptr<Backend> NewNftBackend(base::Runner& runner) { return std::make_unique<nftBackend>(runner); }

std::unique_ptr<Backend> NewIptablesBackend(base::Runner& runner) {
  return std::make_unique<iptablesBackend>(runner);
}

}  // namespace drovantis::nat
