// fake-hub: the test hub as a program, for trying an agent by hand.  It
// prints its address and pin, answers every RPC with an empty response and
// runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/fakehub/fakehub.h"

int main(int argc, char** argv) {
  drovantis::testsupport::FakeHub::Options opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--host" && i + 1 < argc) {
      opts.host = argv[++i];
    } else if (a == "--port" && i + 1 < argc) {
      opts.port = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: fake-hub [--host 127.0.0.1|::1] [--port N]\n");
      return 2;
    }
  }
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
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*hub)->Stop();
  return 0;
}
