/*
 * Routes a zone's queries through systemd-resolved by giving a network interface a DNS server and
 * a routing domain with resolvectl, and reverts the interface to undo it. Apply checks its
 * arguments before it looks for the program or runs a command. The general factory picks this
 * variant or the dnsmasq one once, by whether resolvectl is found, while Apply and Remove look for
 * it again on each call.
 */
#include <mutex>

#include "internal/topo/topo.h"
#include "internal/base/gofmt.h"
#include "internal/dns/dns.h"
#include "internal/logx/logx.h"

namespace drovantis::dns {
namespace {

// Process-wide, so repeated calls and several objects log the installation hint once; each failing
// Apply still returns its error.
std::once_flag warnNoResolvectl;


class resolvectlSplitDNS final : public SplitDNS {
 public:
  explicit resolvectlSplitDNS(base::Runner& r) : r_(r) {}

  base::Status Apply(const std::string& iface, const std::string& zone, const std::string& dnsServer) override {
    // An empty zone would become the routing domain "~", which sends every
    // query of the host to the cluster's server.
    if (iface.empty() || dnsServer.empty() || zone.empty()) return base::Ok();
    if (!topo::ValidIfaceName(iface)) return base::Failf("split-dns: недопустимое имя интерфейса {}", base::Quote(iface));
    if (!ValidZone(zone)) return base::Failf("split-dns: недопустимая зона {}", base::Quote(zone));
    if (!ParseDnsServer(dnsServer)) {
      return base::Failf("split-dns: недопустимый адрес DNS-сервера {}", base::Quote(dnsServer));
    }
    if (base::LookPath("resolvectl").empty()) {
      std::call_once(warnNoResolvectl, [] {
        logx::Warnf(
            "split-dns: не найден systemd-resolved (resolvectl) — DNS-зона кластера на спицах не настроится; "
            "остальной туннель работает. Установка: apt-get install -y systemd-resolved && systemctl enable --now "
            "systemd-resolved (нужен только на спицах)");
      });
      return base::Failf("split-dns: resolvectl не найден: exec: \"resolvectl\": executable file not found in $PATH");
    }
    if (auto out = r_.Output("resolvectl", {"dns", iface, dnsServer}); !out) {
      return base::Fail(base::Wrapf(out.error(), "split-dns: resolvectl dns: "));
    }
    // The "~" makes the zone a routing domain and not a search suffix: "corp.example" is passed as
    // "~corp.example", and names under it go to the server set just before.
    if (auto out = r_.Output("resolvectl", {"domain", iface, "~" + zone}); !out) {
      return base::Fail(base::Wrapf(out.error(), "split-dns: resolvectl domain: "));
    }
    return base::Ok();
  }

  base::Status Remove(const std::string& iface, const std::string&) override {
    if (!topo::ValidIfaceName(iface) || base::LookPath("resolvectl").empty()) return base::Ok();
    // The revert clears the interface's server and domain together, which is why the zone argument
    // is not needed.
    if (auto out = r_.Output("resolvectl", {"revert", iface}); !out) return base::Fail(out.error());
    return base::Ok();
  }

 private:
  // Held by reference, so the runner must outlive this object.
  base::Runner& r_;
};

}  // namespace

std::unique_ptr<SplitDNS> NewResolvectl(base::Runner& runner) { return std::make_unique<resolvectlSplitDNS>(runner); }

std::unique_ptr<SplitDNS> NewSplitDNS(base::Runner& runner) {
  // The empty directory below makes NewDnsmasq search for one itself.
  if (!base::LookPath("resolvectl").empty()) return NewResolvectl(runner);
  return NewDnsmasq("", runner);
}

}  // namespace drovantis::dns
