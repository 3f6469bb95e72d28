/*
 * Points one zone's queries at a DNS server by keeping one drop-in file for each zone in a dnsmasq
 * directory and restarting dnsmasq after a file is written or removed. The factory fixes the
 * directory at construction; after that Apply checks its input, compares and writes, Remove
 * unlinks, and both finish through the same restart step. The main configuration path and the
 * restart function are process-wide and share one mutex. Each object has a second mutex for its
 * own file work.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "internal/base/files.h"
#include "internal/base/gofmt.h"
#include "internal/dns/dns.h"

namespace drovantis::dns {
namespace {

// Guards the two settings below, which may be replaced while another thread is applying a zone.
std::mutex settingsMu;
std::string dnsmasqConfPath = "/etc/dnsmasq.conf";
RestartFunc dnsmasqRestart;

base::Status Reload(base::Runner& r) {
  // The function is copied under the lock and called after it is released. A restart function that
  // itself calls one of the setters would otherwise block on this non-recursive mutex, and a slow
  // restart would hold up every reader of the settings.
  RestartFunc fn;
  {
    std::lock_guard lock(settingsMu);
    fn = dnsmasqRestart;
  }
  return fn ? fn(r) : DefaultDnsmasqRestart(r);
}

// A result that holds a value can still carry a non-zero exit code, so both are tested.
bool Succeeded(const base::Result<base::CommandResult>& res) { return res && res->exit_code == 0; }

// dnsmasq names an upstream port with "#", not ":".
std::string DnsmasqServerText(const DnsServer& s) { return s.port ? fmt::format("{}#{}", s.ip, *s.port) : s.ip; }

class dnsmasqSplitDNS final : public SplitDNS {
 public:
  dnsmasqSplitDNS(std::string confDir, base::Runner& r) : confDir_(std::move(confDir)), r_(r) {}

  base::Status Apply(const std::string&, const std::string& zone, const std::string& dnsServer) override {
    // An empty zone or server means there is nothing to set up and counts as success; a malformed
    // one is an error.
    if (zone.empty() || dnsServer.empty()) return base::Ok();
    // The zone goes into both the file name and the configuration line, so this check must come
    // before either is built. ValidZone admits no "/" and no line break, so the zone can neither
    // lead out of the directory nor start a second line.
    if (!ValidZone(zone)) return base::Failf("split-dns: недопустимая зона {}", base::Quote(zone));
    auto server = ParseDnsServer(dnsServer);
    if (!server) return base::Failf("split-dns: недопустимый адрес DNS-сервера {}", base::Quote(dnsServer));

    std::string path = dropIn(zone);
    std::string content = "server=/" + zone + "/" + DnsmasqServerText(*server) + "\n";
    // Calls for one zone share its file; the lock keeps the compare, the
    // write and the restart of one call together.
    std::lock_guard lock(mu_);
    // A file that is absent or cannot be read counts as different and is written.
    if (auto cur = base::ReadFile(path); cur && *cur == content) return base::Ok();
    if (auto st = base::MkdirAll(confDir_, 0755); !st) return st;
    if (auto st = base::WriteFileAtomic(path, content, 0644); !st) return st;
    return Reload(r_);
  }

  base::Status Remove(const std::string&, const std::string& zone) override {
    // Apply refuses such a zone before it writes, so there is no file of its making to remove.
    if (!ValidZone(zone)) return base::Ok();
    std::string path = dropIn(zone);
    std::lock_guard lock(mu_);
    // Without a file nothing changes, so repeated removals do not restart dnsmasq.
    if (!base::FileExists(path)) return base::Ok();
    if (::unlink(path.c_str()) != 0) return base::Fail(base::ErrnoError(fmt::format("remove {}", path), errno));
    return Reload(r_);
  }

 private:
  std::string dropIn(const std::string& zone) const { return base::JoinPath(confDir_, "drovantis-" + zone + ".conf"); }

  std::string confDir_;
  // Held by reference, so the runner must outlive this object.
  base::Runner& r_;
  std::mutex mu_;
};

}  // namespace

std::unique_ptr<SplitDNS> NewDnsmasq(const std::string& confDir, base::Runner& runner) {
  std::string dir = confDir;
  if (dir.empty()) {
    // A variable that is set but empty leaves dir empty, and the search goes on.
    if (const char* env = std::getenv("DROVANTIS_DNSMASQ_CONF_DIR")) dir = env;
  }
  // The path is read only here, so a later SetDnsmasqConfPath does not move an object that already
  // exists.
  if (dir.empty()) dir = DetectDnsmasqConfDir(DnsmasqConfPath());
  if (dir.empty()) dir = "/etc/dnsmasq.d";
  return std::make_unique<dnsmasqSplitDNS>(dir, runner);
}

std::string DetectDnsmasqConfDir(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return "";
  constexpr size_t kMaxLine = 64 * 1024;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view raw = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // An overlong line ends the whole search; the lines after it are not looked at.
    if (raw.size() > kMaxLine) break;
    auto line = base::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    constexpr std::string_view kKey = "conf-dir=";
    auto at = line.find(kKey);
    if (at == std::string_view::npos) continue;
    auto value = line.substr(at + kKey.size());
    if (value.empty()) continue;
    // The trailing comment goes first, then the blanks before it, then quotes at either end.
    // "conf-dir=/etc/dnsmasq.d,*.conf # local" is cut to "/etc/dnsmasq.d,*.conf" here and to
    // "/etc/dnsmasq.d" at the comma.
    value = base::TrimSpace(value.substr(0, value.find('#')));
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    if (value.empty()) continue;
    return std::string(value.substr(0, value.find(',')));
  }
  return "";
}

void SetDnsmasqConfPath(std::string path) {
  std::lock_guard lock(settingsMu);
  dnsmasqConfPath = std::move(path);
}

std::string DnsmasqConfPath() {
  std::lock_guard lock(settingsMu);
  return dnsmasqConfPath;
}

RestartFunc SetDnsmasqRestart(RestartFunc fn) {
  std::lock_guard lock(settingsMu);
  auto prev = std::move(dnsmasqRestart);
  dnsmasqRestart = std::move(fn);
  return prev;
}

base::Status DefaultDnsmasqRestart(base::Runner& runner) {
  // The init script runs only when systemctl could not be run or exited non-zero.
  if (Succeeded(runner.Run("systemctl", {"restart", "dnsmasq"}))) return base::Ok();
  if (Succeeded(runner.Run("/etc/init.d/dnsmasq", {"restart"}))) return base::Ok();
  return base::Failf("split-dns: рестарт dnsmasq не удался (systemctl и /etc/init.d)");
}

}  // namespace drovantis::dns
