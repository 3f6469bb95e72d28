// Split DNS: queries for a cluster's zone, and only those, go to the
// cluster's DNS server, through systemd-resolved (resolvectl) or a
// dnsmasq drop-in file.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/command.h"
#include "internal/base/error.h"

namespace drovantis::dns {

class SplitDNS {
 public:
  virtual ~SplitDNS() = default;
  virtual base::Status Apply(const std::string& iface, const std::string& zone, const std::string& dnsServer) = 0;
  virtual base::Status Remove(const std::string& iface, const std::string& zone) = 0;
};

// NewSplitDNS: the resolvectl variant when resolvectl is on the search
// path, otherwise the dnsmasq variant with the detected directory.
std::unique_ptr<SplitDNS> NewSplitDNS(base::Runner& runner = base::DefaultRunner());
// NewDnsmasq: the drop-in directory is the first non-empty of confDir,
// $DROVANTIS_DNSMASQ_CONF_DIR, the conf-dir of the dnsmasq main
// configuration, and "/etc/dnsmasq.d".
std::unique_ptr<SplitDNS> NewDnsmasq(const std::string& confDir, base::Runner& runner = base::DefaultRunner());
std::unique_ptr<SplitDNS> NewResolvectl(base::Runner& runner = base::DefaultRunner());

// DetectDnsmasqConfDir gives the first conf-dir of a dnsmasq main
// configuration, without its extension list; "" when there is none.
std::string DetectDnsmasqConfDir(const std::string& path);

// The main configuration searched for the drop-in directory
// (default "/etc/dnsmasq.conf").
void SetDnsmasqConfPath(std::string path);
std::string DnsmasqConfPath();

// The dnsmasq restart run after a drop-in changed; the default tries
// systemctl, then /etc/init.d/dnsmasq.  SetDnsmasqRestart(nullptr) brings
// the default back; the previous function is returned.
using RestartFunc = std::function<base::Status(base::Runner&)>;
RestartFunc SetDnsmasqRestart(RestartFunc fn);
base::Status DefaultDnsmasqRestart(base::Runner& runner);

// What the hub sends is checked before it reaches a file or a command.
// ValidZone: a domain name of letter-digit-hyphen labels (underscore
// allowed), none empty or with a hyphen at either end.
bool ValidZone(std::string_view zone);
// DnsServer: an IP address with an optional port ("10.0.0.53",
// "10.0.0.53:5353", "fd00::53", "[fd00::53]:5353").
struct DnsServer {
  std::string ip;
  std::optional<int> port;
};
std::optional<DnsServer> ParseDnsServer(std::string_view text);

}  // namespace drovantis::dns
