#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cmd/drovantis-agent/agent.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = drovantis::agentcmd::Main(args);
  std::fflush(stdout);
  std::fflush(stderr);
  // Detached service tasks may still run; leave without static destructors.
  _exit(status);
}
