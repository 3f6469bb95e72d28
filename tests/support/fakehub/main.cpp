// fake-hub: the test hub as a program, for trying an agent by hand.  It
// prints its address and pin; with --cluster it serves that cluster
// (enrolment, configuration with the subnet, ping, identity rotation) and
// prints a peer invite token for it.  With --tunnel-port it also serves
// several nodes as one network (their peers, status and node list) and
// runs the hub's tunnel in hub mode on that port of --host (--entry adds
// an entry point to it).  --hub2-host runs a second hub of the same
// cluster, "hub2", with a tunnel of its own on --hub2-tunnel-port.  It
// runs until SIGINT or SIGTERM.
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
  std::string hub2Host, hub2Iface = "drvhub1";
  uint16_t hub2Port = 51821;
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
    } else if (a == "--entry" && i + 1 < argc) {
      mesh.entries.push_back(argv[++i]);
    } else if (a == "--hub2-host" && i + 1 < argc) {
      hub2Host = argv[++i];
    } else if (a == "--hub2-tunnel-port" && i + 1 < argc) {
      hub2Port = static_cast<uint16_t>(std::atoi(argv[++i]));
    } else if (a == "--hub2-tunnel-iface" && i + 1 < argc) {
      hub2Iface = argv[++i];
    } else if (a == "--tokens" && i + 1 < argc) {
      tokens = std::atoi(argv[++i]);
    } else {
      std::fprintf(
          stderr,
          "usage: fake-hub [--host ADDR] [--port N] [--cluster NAME [--subnet CIDR] [--name HUB] [--tokens N]\n"
          "                [--tunnel-port N [--tunnel-iface NAME] [--entry HOST:PORT]...\n"
          "                 [--hub2-host ADDR [--hub2-tunnel-port N] [--hub2-tunnel-iface NAME]]]]\n");
      return 2;
    }
  }
  if (withMesh && cluster.empty()) {
    std::fprintf(stderr, "fake-hub: --tunnel-port needs --cluster\n");
    return 2;
  }
  if (!hub2Host.empty() && !withMesh) {
    std::fprintf(stderr, "fake-hub: --hub2-host needs --tunnel-port\n");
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
  std::unique_ptr<drovantis::testsupport::FakeHub> hub2;
  std::unique_ptr<drovantis::testsupport::Mesh> net2;
  if (!hub2Host.empty()) {
    auto o2 = opts;
    o2.host = hub2Host;
    o2.name = "hub2";
    auto h2 = drovantis::testsupport::FakeHub::Start(o2);
    if (!h2) {
      std::fprintf(stderr, "fake-hub: hub2: %s\n", h2.error().Message().c_str());
      return 1;
    }
    hub2 = std::move(*h2);
    drovantis::testsupport::Mesh::Options m2;
    m2.hub_name = "hub2";
    m2.tunnel_host = hub2Host;
    m2.tunnel_port = hub2Port;
    m2.tunnel_iface = hub2Iface;
    m2.hub_host = 254;
    auto m = drovantis::testsupport::Mesh::Start(*hub2, m2);
    if (!m) {
      std::fprintf(stderr, "fake-hub: hub2: %s\n", m.error().Message().c_str());
      return 1;
    }
    net2 = std::move(*m);
  }
  std::printf("addr %s\npin %s\n", (*hub)->Addr().c_str(), (*hub)->Pin().c_str());
  if (net) std::printf("tunnel %s:%u %s\n", opts.host.c_str(), mesh.tunnel_port, net->TunnelPub().c_str());
  if (hub2) std::printf("hub2 %s %s:%u\n", hub2->Addr().c_str(), hub2Host.c_str(), hub2Port);
  for (int i = 0; opts.cluster && i < tokens; ++i) {
    std::printf("token %s\n", opts.cluster->InviteToken((*hub)->Addr()).c_str());
  }
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  net2.reset();
  if (hub2) hub2->Stop();
  net.reset();
  (*hub)->Stop();
  return 0;
}
