// wgrun: runs one userspace tunnel session from a JSON interface spec until
// SIGTERM or SIGINT, for namespace tests and benchmarks.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/dataplane/datapath.h"
#include "internal/dataplane/userspace/hub/session.h"
#include "internal/dataplane/userspace/spoke/session.h"
#include "internal/logx/logx.h"

namespace {

using drovantis::dataplane::InterfaceSpec;
using drovantis::dataplane::PeerSpec;
using Json = nlohmann::json;

// Goes to stdout for --help and to stderr when no spec path is given. As a raw string it is
// printed with exactly these line breaks and indents.
constexpr const char* kHelp = R"(usage: wgrun [--log-level LEVEL] [--workers N] SPEC.json
       wgrun --keypair     print a new "PRIVATE PUBLIC" key pair (base64)

Runs one userspace tunnel session from SPEC.json until SIGTERM or SIGINT:
opens the TUN device, brings it up (MTU 1420) with the address and the
subnet route, applies the spec and carries traffic.  Closing the session
removes the device together with its address and route.  Prints one line
"wgrun: ready iface=NAME port=PORT pub=KEY" once traffic can flow.
--workers N seals and opens on N threads (0: on the session's own tasks;
default: one per core, at most 2).

SPEC.json keys (all optional except private_key):
  name                 interface name (default "drovantis0")
  listen_port          UDP port of the main socket (0: ephemeral)
  private_key          own X25519 private key, standard base64 (32 bytes)
  address              own tunnel address, e.g. "10.77.0.1" or "10.77.0.1/24"
  subnet               route through the device; default: the first peer
                       allowed IP that is "0.0.0.0/0", else the first with "/"
  fallback_s           seconds a keyless direct peer waits before relaying
  rx_stale_s           receive-staleness window in seconds (0: 5)
  server               true: run as a hub that only answers (hub mode)
  obfuscation          {"Jc","Jmin","Jmax","S1".."S4","H1".."H4","Hpk"}; Hpk is
                       standard base64; Jc 0 or absent: no obfuscation
  peers                list of peers, each with:
    name               the peer's node name
    public_key         standard base64 (44 characters)
    allowed_ips        list of CIDR texts routed to and accepted from it
    endpoint           host:port to send to; empty: wait for its handshake
    endpoint_candidates further host[:port] texts tried in turn
    keepalive          seconds; with an endpoint, candidates take its port
    direct             true: a spoke-to-spoke peer; false: a hub, reached
                       through a socket of its own
    trust_src          true: accept any inner source address from it
    remove             true: marked for removal
)";

// An absent key and an explicit null both give def. A value of the wrong type makes the JSON
// library throw, so calls belong inside a try block, as in parseSpec. On a j that is not an object
// find returns end(), so every lookup there gives its default.
template <class T>
T get(const Json& j, const char* key, T def) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return def;
  return it->get<T>();
}

// Returns the spec and hands the route back through subnet, which must not be null. Syntax errors
// and wrongly typed values are caught separately, but both come back as a "spec: ..." failure
// rather than an exception.
drovantis::base::Result<InterfaceSpec> parseSpec(const std::string& text, std::string* subnet) {
  Json j;
  try {
    j = Json::parse(text);
  } catch (const std::exception& e) {
    return drovantis::base::Failf("spec: {}", e.what());
  }
  InterfaceSpec s;
  try {
    s.Name = get<std::string>(j, "name", "");
    s.ListenPort = get<uint16_t>(j, "listen_port", 0);
    auto key = drovantis::dataplane::DecodeBase64(get<std::string>(j, "private_key", ""));
    // This is what makes private_key mandatory: a missing key is looked up as "", which cannot
    // yield 32 bytes and so ends here.
    if (!key || key->size() != 32) return drovantis::base::Failf("spec: private_key must be 32 bytes of base64");
    s.PrivateKey = *key;
    s.Address = get<std::string>(j, "address", "");
    s.FallbackS = get<int64_t>(j, "fallback_s", 0);
    s.RxStaleS = get<int64_t>(j, "rx_stale_s", 0);
    s.Server = get<bool>(j, "server", false);
    if (auto o = j.find("obfuscation"); o != j.end() && o->is_object()) {
      // The parser takes text, so the nested object is serialised again. A value that is not an
      // object is skipped, leaving s.Obfusc as constructed.
      auto params = drovantis::dataplane::ObfuscationFromJSON(o->dump());
      if (!params) return drovantis::base::Fail(drovantis::base::Wrapf(params.error(), "spec: obfuscation: "));
      s.Obfusc = *params;
    }
    for (const auto& p : get<Json>(j, "peers", Json::array())) {
      PeerSpec ps;
      ps.Name = get<std::string>(p, "name", "");
      ps.PublicKey = get<std::string>(p, "public_key", "");
      ps.AllowedIPs = get<std::vector<std::string>>(p, "allowed_ips", {});
      ps.Endpoint = get<std::string>(p, "endpoint", "");
      ps.EndpointCandidates = get<std::vector<std::string>>(p, "endpoint_candidates", {});
      ps.Keepalive = get<uint16_t>(p, "keepalive", 0);
      ps.Direct = get<bool>(p, "direct", false);
      ps.TrustSrc = get<bool>(p, "trust_src", false);
      ps.Remove = get<bool>(p, "remove", false);
      s.Peers.push_back(std::move(ps));
    }
    *subnet = get<std::string>(j, "subnet", "");
  } catch (const std::exception& e) {
    return drovantis::base::Failf("spec: {}", e.what());
  }
  if (subnet->empty()) {
    for (const auto& p : s.Peers) {
      for (const auto& a : p.AllowedIPs) {
        if (a == "0.0.0.0/0") *subnet = a;
      }
    }
    for (const auto& p : s.Peers) {
      for (const auto& a : p.AllowedIPs) {
        // The empty() test keeps the first match; later entries no longer change it.
        if (subnet->empty() && a.find('/') != std::string::npos) *subnet = a;
      }
    }
  }
  return s;
}

// Hub counterpart of the spoke path in main. It expects the signals in sigs to be blocked already,
// blocks until one arrives, and returns the process exit code: 1 when the session cannot open, 0
// after a signal.
int runHub(const InterfaceSpec& spec, const std::string& subnet, const sigset_t& sigs,
           std::optional<size_t> workers) {
  drovantis::dataplane::ServerOptions opts;
  opts.workers = workers;
  auto s = drovantis::dataplane::OpenServerSession(spec, std::move(opts));
  if (!s) {
    std::fprintf(stderr, "wgrun: %s\n", s.error().Message().c_str());
    return 1;
  }
  auto hub = *s;
  (void)hub->SetUp(spec.Address, subnet);
  auto [ctx, cancel] = drovantis::base::Context::WithCancel(drovantis::base::Context::Background());
  hub->PacketLoop(ctx);
  // The thread captures copies of hub and ctx, not references into this frame.
  std::thread keepalives([hub, ctx = ctx] { hub->ServerKeepalives(ctx); });
  // The public key is derived from the private one in the spec; if that fails, the ready line
  // carries an empty pub.
  auto kp = drovantis::dataplane::WGKeypairFromPriv(spec.PrivateKey);
  std::printf("wgrun: ready iface=%s port=%u pub=%s\n", spec.Name.empty() ? "drovantis0" : spec.Name.c_str(),
              spec.ListenPort, kp ? kp->PubBase64().c_str() : "");
  // Stdout is block-buffered when it is a pipe. Without the flush a parent waiting for the ready
  // line would not see it, as this thread now sleeps in sigwait.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&sigs, &sig);
  // Cancel comes before the join, since ctx is how the keepalive thread is told to end. The join
  // cannot be left out: destroying a joinable std::thread terminates the process.
  cancel();
  (void)hub->Close();
  keepalives.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  std::string level = "info";
  // Stays empty unless --workers is given, so the session can tell "not set" from an explicit 0.
  std::optional<size_t> workers;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (a == "--keypair") {
      auto kp = drovantis::dataplane::GenerateWGKeypair();
      if (!kp) return 1;
      std::printf("%s %s\n", kp->PrivBase64().c_str(), kp->PubBase64().c_str());
      return 0;
    }
    if (a == "--log-level" && i + 1 < argc) {
      level = argv[++i];
      continue;
    }
    if (a == "--workers" && i + 1 < argc) {
      workers = std::strtoul(argv[++i], nullptr, 10);
      continue;
    }
    // An argument that matched nothing above is the spec path; if there are several, the last one
    // wins.
    path = a;
  }
  if (path.empty()) {
    std::fputs(kHelp, stderr);
    return 2;
  }
  drovantis::logx::SetLevel(level);
  auto text = drovantis::base::ReadFile(path);
  if (!text) {
    std::fprintf(stderr, "wgrun: %s\n", text.error().Message().c_str());
    return 1;
  }
  std::string subnet;
  auto spec = parseSpec(*text, &subnet);
  if (!spec) {
    std::fprintf(stderr, "wgrun: %s\n", spec.error().Message().c_str());
    return 1;
  }
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);  // before any thread starts, so only sigwait sees them
  // Branches only after the mask is set, so both modes start their threads with the signals
  // blocked. A signal that comes during start-up stays pending until sigwait takes it.
  if (spec->Server) return runHub(*spec, subnet, sigs, workers);

  drovantis::dataplane::SessionOptions opts;
  opts.workers = workers;
  auto s = drovantis::dataplane::OpenSession(*spec, std::move(opts));
  if (!s) {
    std::fprintf(stderr, "wgrun: %s\n", s.error().Message().c_str());
    return 1;
  }
  auto session = *s;
  (void)session->SetUp(spec->Address, subnet);
  auto [ctx, cancel] = drovantis::base::Context::WithCancel(drovantis::base::Context::Background());
  session->PacketLoop(ctx);
  std::thread sched([session, ctx = ctx] { session->HandshakeAndKeepalive(ctx); });
  // Name, port and key are asked of the open session here, while runHub prints them from the spec.
  std::printf("wgrun: ready iface=%s port=%u pub=%s\n", session->Name().c_str(), session->ListenPort(),
              session->PublicKey().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&sigs, &sig);
  // Same order as in runHub: cancel, close, then join the scheduler thread.
  cancel();
  (void)session->Close();
  sched.join();
  return 0;
}
