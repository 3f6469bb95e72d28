/*
 * Carries out exit NAT on the host in two variants that differ in the tool used for the FORWARD
 * accepts; both write the masquerade rule through the shared nft helpers. Enable turns forwarding
 * on, finds the uplink and puts in the masquerade and two accepts, while DisableIface takes out
 * one tunnel's accept and Disable what the tunnels share on the uplink. Neither variant turns
 * forwarding off: Manager does that from the value it saved. Each object has its own mutex and its
 * own remembered uplink name.
 */
#include <mutex>
#include <vector>

#include "internal/dataplane/host/nat/nat.h"
#include "internal/dataplane/host/nat/rules.h"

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
    // The chain has to exist before the two accepts below, as both are added as rules of FORWARD.
    AddForwardChain(r_);
    AddUplinkAccept(r_, phys);
    AddIifAccept(r_, iface);
    return base::Ok();
  }

  base::Status DisableIface(const std::string& iface) override {
    std::lock_guard lock(mu_);
    // The masquerade and the uplink accept stay, since other tunnels may still use them; Disable
    // takes those out.
    NftDelIifAccept(r_, iface);
    return base::Ok();
  }

  base::Status Disable() override {
    std::lock_guard lock(mu_);
    const auto& phys = CachedPhys(phys_, r_);
    NftDelAllMasq(r_, phys);
    NftDelUplinkAccept(r_, phys);
    return base::Ok();
  }

  base::Status Relay(const std::string& iface) override {
    std::lock_guard lock(mu_);
    IpForwardOn(r_);
    AddForwardChain(r_);
    AddIifAccept(r_, iface);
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
  // Filled by CachedPhys under mu_; empty until the first Enable or Disable.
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
    EnsureAccept(TunnelAccept(iface));
    EnsureAccept(UplinkAccept(phys));
    return base::Ok();
  }

  base::Status DisableIface(const std::string& iface) override {
    std::lock_guard lock(mu_);
    DeleteAccept(TunnelAccept(iface));
    return base::Ok();
  }

  base::Status Disable() override {
    std::lock_guard lock(mu_);
    const auto& phys = CachedPhys(phys_, r_);
    NftDelAllMasq(r_, phys);
    DeleteAccept(UplinkAccept(phys));
    return base::Ok();
  }

  base::Status Relay(const std::string& iface) override {
    std::lock_guard lock(mu_);
    IpForwardOn(r_);
    EnsureAccept(TunnelAccept(iface));
    return base::Ok();
  }

  base::Status DisableRelay(const std::string& iface) override {
    std::lock_guard lock(mu_);
    DeleteAccept(TunnelAccept(iface));
    return base::Ok();
  }

  std::string Name() const override { return "iptables"; }

 private:
  // A rule as the words after the chain name.
  using Rule = std::vector<std::string>;
  // The same words serve -C, -A and -D. iptables finds a rule by its whole specification, so an
  // accept can only be deleted as it was added.
  static Rule TunnelAccept(const std::string& iface) { return {"-i", iface, "-j", "ACCEPT"}; }
  // Only replies come back in through the uplink (see AddUplinkAccept).
  static Rule UplinkAccept(const std::string& phys) {
    return {"-i", phys, "-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED", "-j", "ACCEPT"};
  }

  void Iptables(const std::string& op, const Rule& rule, bool* present = nullptr) {
    Rule args = {op, "FORWARD"};
    args.insert(args.end(), rule.begin(), rule.end());
    auto res = r_.Run(base::SbinTool("iptables"), args);
    // iptables -C exits with 0 when the rule exists. A run that failed counts as absent, so
    // EnsureAccept goes on to append.
    if (present) *present = res && res->exit_code == 0;
  }

  // EnsureAccept appends the rule only when -C does not find it, so that
  // rules left by an earlier run are not duplicated.
  void EnsureAccept(const Rule& rule) {
    bool present = false;
    Iptables("-C", rule, &present);
    if (!present) Iptables("-A", rule);
  }

  // -D removes one matching rule a call, which fits EnsureAccept, as that adds no second copy of a
  // rule it finds.
  void DeleteAccept(const Rule& rule) { Iptables("-D", rule); }

  base::Runner& r_;
  std::mutex mu_;
  std::string phys_;
};

}  // namespace

std::unique_ptr<Backend> NewNftBackend(base::Runner& runner) { return std::make_unique<nftBackend>(runner); }

std::unique_ptr<Backend> NewIptablesBackend(base::Runner& runner) { return std::make_unique<iptablesBackend>(runner); }

}  // namespace drovantis::nat
