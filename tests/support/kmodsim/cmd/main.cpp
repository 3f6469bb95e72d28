// drovantis-kmodsim: serves the stand-in for the kernel modules on a
// socket until SIGTERM or SIGINT, for machines without the modules.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/gofmt.h"
#include "tests/support/kmodsim/kmodsim.h"
#include "internal/logx/logx.h"

namespace {

constexpr const char* kHelp = R"(usage: drovantis-kmodsim [options] SOCKET

A stand-in for the kernel modules amneziawg and amneziadv, for machines
that do not have them.  Serves their generic-netlink protocol and the link
operations on the seqpacket socket SOCKET ("@name" for an abstract socket
of the current network namespace).  Every link is a TUN device of its own
name whose traffic the userspace WireGuard engine carries.  Point the agent
at it with DROVANTIS_KMOD_STANDIN=SOCKET.  Prints "kmodsim: ready" once
it serves.

options:
  --modules LIST    comma-separated modules to offer (default
                    "amneziadv,amneziawg"); a name may carry flags after a
                    colon: legacy (refuses the newer obfuscation
                    attributes), notrust (refuses trust-source), nobfd
                    (refuses send-probe), e.g. "amneziadv:notrust"
  --state-only      keep device state without TUN devices or traffic
  --log-level L     log level (default info)
)";

// Each item is a module name with optional flags after colons: "amneziadv:notrust,amneziawg" gives
// two specs, the first with trustSrc false. Items with an empty name are skipped, and flags other
// than the three below are ignored without an error.
std::vector<drovantis::kmodsim::ModuleSpec> parseModules(const std::string& list) {
  std::vector<drovantis::kmodsim::ModuleSpec> out;
  for (const auto& item : drovantis::base::Split(list, ",")) {
    auto parts = drovantis::base::Split(item, ":");
    if (parts.empty() || parts[0].empty()) continue;
    auto m = drovantis::kmodsim::Module(parts[0]);
    for (size_t i = 1; i < parts.size(); ++i) {
      if (parts[i] == "legacy") m.legacy = true;
      if (parts[i] == "notrust") m.trustSrc = false;
      if (parts[i] == "nobfd") m.bfd = false;
    }
    out.push_back(m);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path, modules = "amneziadv,amneziawg", level = "info";
  bool stateOnly = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (a == "--modules" && i + 1 < argc) {
      modules = argv[++i];
    } else if (a == "--log-level" && i + 1 < argc) {
      level = argv[++i];
    } else if (a == "--state-only") {
      stateOnly = true;
    } else {
      // Any other argument is taken as the socket path, and the last one wins.
      path = a;
    }
  }
  // A missing path prints the help on stderr and exits with 2, which sets wrong usage apart from
  // the 1 given when listening fails.
  if (path.empty()) {
    std::fputs(kHelp, stderr);
    return 2;
  }
  drovantis::logx::SetLevel(level);

  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  // Threads inherit the signal mask, so blocking here keeps both signals pending for the sigwait
  // below instead of letting them end the process in some later thread.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);  // before any thread starts

  // Stays null with --state-only, and the model then gets a null hooks pointer. The model holds a
  // raw pointer, so the engine remains owned here.
  std::unique_ptr<drovantis::kmodsim::Hooks> engine;
  if (!stateOnly) engine = drovantis::kmodsim::NewEngine();
  drovantis::kmodsim::Model model(parseModules(modules), engine.get());
  auto server = drovantis::kmodsim::Server::Listen(path, model);
  if (!server) {
    std::fprintf(stderr, "kmodsim: %s\n", server.error().Message().c_str());
    return 1;
  }
  std::printf("kmodsim: ready\n");
  // Stdout is buffered when it is a pipe, so without the flush a parent waiting for the ready line
  // might not see it while sigwait blocks.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&sigs, &sig);
  (*server)->Close();
  // Runs the engine's destructor, which stops each session and joins its thread. It comes after
  // Close because the server's model was given a pointer to this engine.
  engine.reset();
  return 0;
}
