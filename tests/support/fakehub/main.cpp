// fake-hub: the test hub as a program, for trying an agent by hand.  It
// prints its address and pin; with --cluster it serves that cluster
// (enrolment, configuration with the subnet, ping, identity rotation) and
// prints a peer invite token for it.  It runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "tests/support/fakehub/fakehub.h"

int main(int argc, char** argv) {
  using drovantis::testsupport::FakeCluster;
  drovantis::testsupport::FakeHub::Options opts;
  std::string cluster, subnet = "10.77.0.0/24";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--host" && i + 1 < argc) {
      opts.host = argv[++i];
    } else if (a == "--port" && i + 1 < argc) {
      opts.port = std::atoi(argv[++i]);
    } else if (a == "--cluster" && i + 1 < argc) {
      cluster = argv[++i];
    } else if (a == "--subnet" && i + 1 < argc) {
      subnet = argv[++i];
    } else if (a == "--name" && i + 1 < argc) {
      opts.name = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: fake-hub [--host 127.0.0.1|::1] [--port N] [--cluster NAME [--subnet CIDR] [--name HUB]]\n");
      return 2;
    }
  }
  if (!cluster.empty()) opts.cluster = std::make_shared<FakeCluster>(cluster, subnet);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto hub = drovantis::testsupport::FakeHub::Start(opts);
  if (!hub) {
    std::fprintf(stderr, "fake-hub: %s\n", hub.error().Message().c_str());
    return 1;
  }
  std::printf("addr %s\npin %s\n", (*hub)->Addr().c_str(), (*hub)->Pin().c_str());
  if (opts.cluster) std::printf("token %s\n", opts.cluster->InviteToken((*hub)->Addr()).c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*hub)->Stop();
  return 0;
}
