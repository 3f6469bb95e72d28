// fake-hub: the test hub as a program, for trying an agent by hand.  It
// prints its address and pin; with --cluster it serves that cluster
// (enrolment, configuration with the subnet, ping, identity rotation) and
// prints a peer invite token for it.  With --tunnel-port it also serves
// several nodes as one network (their peers, status and node list) and
// runs the hub's tunnel in hub mode on that port of --host.  It runs
// until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "tests/support/fakehub/fakehub.h"
#include "tests/support/fakehub/mesh.h"

int main(int argc, char** argv) {
  using drovantis::testsupport::FakeCluster;
  drovantis::testsupport::FakeHub::Options opts;
  std::string cluster, subnet = "10.77.0.0/24";
  drovantis::testsupport::Mesh::Options mesh;
  bool withMesh = false;
  int tokens = 1;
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
    } else if (a == "--tunnel-port" && i + 1 < argc) {
      mesh.tunnel_port = static_cast<uint16_t>(std::atoi(argv[++i]));
      withMesh = true;
    } else if (a == "--tunnel-iface" && i + 1 < argc) {
      mesh.tunnel_iface = argv[++i];
    } else if (a == "--tokens" && i + 1 < argc) {
      tokens = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: fake-hub [--host ADDR] [--port N] [--cluster NAME [--subnet CIDR] [--name HUB] [--tokens N]\n"
                   "                [--tunnel-port N [--tunnel-iface NAME]]]\n");
      return 2;
    }
  }
  if (withMesh && cluster.empty()) {
    std::fprintf(stderr, "fake-hub: --tunnel-port needs --cluster\n");
    return 2;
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
  std::unique_ptr<drovantis::testsupport::Mesh> net;
  if (withMesh) {
    mesh.hub_name = opts.name;
    mesh.tunnel_host = opts.host;
    auto m = drovantis::testsupport::Mesh::Start(**hub, mesh);
    if (!m) {
      std::fprintf(stderr, "fake-hub: %s\n", m.error().Message().c_str());
      return 1;
    }
    net = std::move(*m);
  }
  std::printf("addr %s\npin %s\n", (*hub)->Addr().c_str(), (*hub)->Pin().c_str());
  if (net) std::printf("tunnel %s:%u %s\n", opts.host.c_str(), mesh.tunnel_port, net->TunnelPub().c_str());
  for (int i = 0; opts.cluster && i < tokens; ++i) {
    std::printf("token %s\n", opts.cluster->InviteToken((*hub)->Addr()).c_str());
  }
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  net.reset();
  (*hub)->Stop();
  return 0;
}
