/*
 * Decides which tunnel back-end to use by trying the kernel modules on a temporary link. Resolve
 * walks Modules for the kind "auto" and asks Check, which answers from the cache or runs
 * probeModule. That adds a link, has probeWithLink write a full configuration and send a probe,
 * and deletes the link. Whether the configuration is accepted decides between OK and Incompatible;
 * failures before that step give Absent.
 */
#include "internal/dataplane/kernel/modsel/modsel.h"

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/gofmt.h"
#include "internal/dataplane/datapath.h"
#include "internal/dataplane/kernel/kernel.h"
#include "internal/dataplane/kernel/netlink/netlink.h"
#include "internal/logx/logx.h"

namespace drovantis::modsel {

// The order is the preference: Resolve takes the first module that is OK.
const std::vector<std::string> Modules = {"amneziadv", "amneziawg"};

namespace {

// Held by Check for the whole probe, so concurrent callers wait for one result and do not compete
// for the same link name and port.
std::mutex mu;
std::map<std::string, Compat> cache;

netlink::DeviceConfig probeConfig(const std::string& iface, const dataplane::WGKeypair& dev,
                                  const dataplane::WGKeypair& peer, const dataplane::ObfuscationParams& o) {
  netlink::DeviceConfig cfg;
  cfg.Ifname = iface;
  cfg.PrivateKey = dev.PrivBase64();
  cfg.ListenPort = kProbePort;
  cfg.ReplacePeers = true;
  // All eleven values are sent, zero or not, so the module has to accept the full set to pass.
  cfg.Obfuscation = {{"jc", o.Jc}, {"jmin", o.Jmin}, {"jmax", o.Jmax}, {"s1", o.S1}, {"s2", o.S2}, {"s3", o.S3},
                     {"s4", o.S4}, {"h1", o.H1},     {"h2", o.H2},     {"h3", o.H3}, {"h4", o.H4}};
  cfg.HeaderProtectionKey = netlink::B64Encode(o.HeaderProtectionKey);
  netlink::Peer p;
  p.PublicKey = peer.PubBase64();
  p.Endpoint = "127.0.0.1:51831";
  p.Keepalive = 25;
  p.ReplaceAllowedIPs = true;
  p.AllowedIPs = {"10.99.0.2/32"};
  cfg.Peers.push_back(std::move(p));
  return cfg;
}

// A refusal caused by the probe's own port being taken says nothing about
// the module; say so rather than leave only "incompatible" behind.
void noteBusyPort(const std::string& mod, const base::Error& err) {
  auto free = dataplane::ProbeUDPPort(kProbePort);
  // The port may have been freed since the refusal, so the error text is looked at as well as a
  // fresh bind.
  bool inUse = err.Message().find("address already in use") != std::string::npos;
  if (!free || inUse) {
    logx::Warnf("modsel: проба модуля {}: пробный порт {} занят ({}) — модуль признан несовместимым без проверки",
                mod, kProbePort, free ? err : free.error());
  }
}

Compat probeWithLink(const std::string& mod, const std::string& iface, const std::string& ver) {
  auto devKeys = dataplane::GenerateWGKeypair();
  auto peerKeys = dataplane::GenerateWGKeypair();
  auto obfs = dataplane::GenerateObfuscation();
  // Without keys or parameters there is nothing to test with, so the module counts as absent, not
  // as incompatible.
  if (!devKeys || !peerKeys || !obfs) return {Result::Absent, ver, false};
  auto cfg = probeConfig(iface, *devKeys, *peerKeys, *obfs);

  auto c = netlink::OpenWith(mod);
  if (!c) return {Result::Absent, ver, false};
  auto& client = **c;
  if (auto st = client.Set(cfg); !st) {
    noteBusyPort(mod, st.error());
    return {Result::Incompatible, ver, false};
  }
  netlink::DeviceConfig probe;
  probe.Ifname = iface;
  probe.Peers.push_back({.PublicKey = peerKeys->PubBase64(), .UpdateOnly = true, .SendProbe = true});
  // The module has already accepted the configuration, so from here on the result stays OK and
  // only the last value is open; a refused probe leaves it false.
  if (!client.Set(probe)) return {Result::OK, ver, false};
  // Ten reads with 100 ms after each wait about a second in all; the first nonzero BFDSeq ends the
  // wait early.
  for (int round = 0; round < 10; ++round) {
    auto dev = client.Get(iface);
    if (!dev) break;
    for (const auto& p : dev->Peers) {
      if (p.BFDSeq != 0) return {Result::OK, ver, true};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {Result::OK, ver, false};
}

Compat probeModule(const std::string& mod) {
  std::string ver = ModuleVersion(mod);
  if (!HasKernelFamily(mod)) return {Result::Absent, ver, false};
  std::string iface = mod == "amneziadv" ? "dvprobe-adv" : "dvprobe-aw";
  // An interface of that name left behind by someone else is not ours to
  // delete, so the module stays unprobed.
  if (!dataplane::KernelLinkAdd(iface, mod)) return {Result::Absent, ver, false};
  // The probe runs in a function of its own so that each of its early returns still reaches the
  // delete below.
  Compat res = probeWithLink(mod, iface, ver);
  (void)dataplane::KernelLinkDel(iface);
  return res;
}

}  // namespace

std::string ModuleVersion(const std::string& module) {
  auto text = base::ReadFile("/sys/module/" + module + "/version");
  // A version file that cannot be read gives an empty version, which does not affect the result of
  // the probe.
  if (!text) return "";
  return std::string(base::TrimSpace(*text));
}

bool HasKernelFamily(const std::string& name) {
  auto c = netlink::OpenWith(name);
  if (!c) return false;
  (void)(*c)->Close();
  return true;
}

Compat Check(const std::string& module) {
  std::lock_guard lk(mu);
  if (auto it = cache.find(module); it != cache.end()) return it->second;
  Compat c = probeModule(module);
  // Absent and Incompatible are kept too, so a module loaded after its first check is not noticed
  // while the entry stays in the cache.
  cache[module] = c;
  return c;
}

std::string Resolve(const std::string& kind) {
  // "kernel" names a fixed module without a probe, and a kind other than "auto" comes back
  // unchanged. For "auto", with amneziadv incompatible and amneziawg OK, the answer is
  // "amneziawg".
  if (kind == "kernel") return "amneziawg";
  if (kind != "auto") return kind;
  for (const auto& m : Modules) {
    if (Check(m).Res == Result::OK) return m;
  }
  return "userspace";
}

void ResetCacheForTest() {
  std::lock_guard lk(mu);
  cache.clear();
}

}  // namespace drovantis::modsel
