
/*
 * Tracks the tunnel interfaces that use exit NAT and drives one back-end for them, chosen by
 * Detect from the tools on the host. The first Enable saves the host's forwarding setting and
 * later ones leave that value alone. Disable takes out one interface's accept and, with the last
 * interface, the shared rules as well, after which forwarding goes back to the saved value. The
 * set, the counter and the saved value change only under the manager's mutex.
 */
#include "internal/base/files.h"
#include "internal/base/gofmt.h"
#include "internal/dataplane/host/nat/nat.h"
#include "internal/topo/topo.h"
#include "internal/dataplane/host/nat/rules.h"
#include "internal/logx/logx.h"

namespace drovantis::nat {

Manager::Manager(std::unique_ptr<Backend> backend, base::Runner& runner)
    : backend_(std::move(backend)), runner_(runner) {}

base::Status Manager::Enable(const std::string& iface) {
  std::lock_guard lock(mu_);
  if (!backend_) {
    // warned_ keeps the log to one line however often the call is repeated; the error itself is
    // returned each time.
    if (!warned_) {
      logx::Warnf("exit-node: NAT недоступен (нет iptables/nft) — включить exit-node нельзя");
      warned_ = true;
    }
    return base::Fail(base::Errorf("exit-node: NAT недоступен (нет iptables/nft)"));
  }
  // The name ends up inside nft expressions and tool arguments.
  if (!ValidIfaceName(iface)) {
    return base::Fail(base::Errorf("exit-node: недопустимое имя интерфейса {}", base::Quote(iface)));
  }
  // A repeated Enable must not reach noteForwardUp, or the counter would need more Disable calls
  // than active_ lets through.
  if (active_.contains(iface)) return base::Ok();
  // Read before the back-end turns forwarding on, so it is the host's own
  // setting that Disable restores.
  if (forwardUsers_ == 0) forwardOrig_ = detail::IpForwardCurrent(runner_);
  // On failure neither the counter nor active_ has changed, so the same call can be made again.
  if (auto st = backend_->Enable(iface); !st) return base::Fail(base::Wrapf(st.error(), "exit-node: "));
  noteForwardUp();
  active_.insert(iface);
  return base::Ok();
}

base::Status Manager::Disable(const std::string& iface) {
  std::lock_guard lock(mu_);
  if (!backend_ || !active_.contains(iface)) return base::Ok();
  active_.erase(iface);
  if (!relay_.contains(iface)) {
    if (auto st = backend_->DisableIface(iface); !st) return st;
  }
  // The uplink rules are common to the tunnels and go only with the last one: with wg0 and wg1
  // active, disabling wg0 leaves them in place for wg1.
  if (active_.empty()) {
    if (auto st = backend_->Disable(); !st) return st;
  }
  noteForwardDown();
  return base::Ok();
}

bool Manager::Enabled(const std::string& iface) {
  std::lock_guard lock(mu_);
  return backend_ && active_.contains(iface);
}

std::string Manager::BackendName() const { return backend_ ? backend_->Name() : std::string(); }

void Manager::noteForwardUp() { ++forwardUsers_; }

void Manager::noteForwardDown() {
  if (forwardUsers_ <= 0) return;
  // Forwarding is cleared only if it was read as "0" before. A host that had "1", or whose value
  // could not be read (empty), is left forwarding.
  if (--forwardUsers_ == 0 && forwardOrig_ == "0") {
    (void)runner_.Run(base::SbinTool("sysctl"), {"-w", "net.ipv4.ip_forward=0"});
  }
}

bool NatToolAvailable(const std::string& tool) {
  return !base::LookPath(tool).empty() || base::FileExists(base::JoinPath("/usr/sbin", tool)) ||
         base::FileExists(base::JoinPath("/sbin", tool));
}

namespace {

std::string IptablesVersion(base::Runner& r) {
  auto res = r.Run(base::SbinTool("iptables"), {"-V"});
  std::string v = res ? std::string(base::TrimSpace(res->out)) : std::string();
  return v.empty() ? "?" : v;
}

}  // namespace

std::unique_ptr<Manager> Detect(base::Runner& runner) {
  if (NatToolAvailable("iptables")) {
    logx::Infof("nat: бэкенд iptables ({})", IptablesVersion(runner));
    return std::make_unique<Manager>(NewIptablesBackend(runner), runner);
  }
  if (NatToolAvailable("nft")) {
    logx::Infof("nat: бэкенд nftables (nft)");
    return std::make_unique<Manager>(NewNftBackend(runner), runner);
  }
  logx::Warnf("nat: iptables/nft не найдены — exit-node недоступен (NAT не применяется)");
  return std::make_unique<Manager>(nullptr, runner);
}

std::string PhysIface(base::Runner& runner) {
  auto res = runner.Run("ip", {"route", "show", "default"});
  if (!res) return "";
  for (const auto& line : base::Split(res->out, "\n")) {
    auto at = line.find("dev ");
    if (at == std::string::npos) continue;
    // The 4 skips "dev " itself: "default via a.b.c.1 dev eth0 proto dhcp" gives "eth0 proto
    // dhcp", cut at the blank to "eth0". A name at the line's end is taken whole.
    std::string word = line.substr(at + 4);
    word = word.substr(0, word.find(' '));
    if (word.empty() || base::HasPrefix(word, "drovantis")) continue;
    // A name that could not be written safely into a rule is passed over.
    if (!ValidIfaceName(word)) continue;
    return word;
  }
  return "";
}

bool ValidIfaceName(std::string_view name) { return topo::ValidIfaceName(name); }

}  // namespace drovantis::nat
