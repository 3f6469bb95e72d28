// fake-agent --socket PATH --script FILE [--log FILE]: serves the rules of
// the script (a JSON list of rules, see fakeagent.h) until SIGTERM, so
// that tests and the benchmark can run the real client against it.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "tests/support/fakeagent/fakeagent.h"

int main(int argc, char** argv) {
  std::string socket, script, log;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--socket") socket = argv[i + 1];
    else if (k == "--script") script = argv[i + 1];
    else if (k == "--log") log = argv[i + 1];
  }
  if (socket.empty() || script.empty()) {
    std::cerr << "usage: fake-agent --socket PATH --script FILE [--log FILE]\n";
    return 2;
  }
  std::ifstream in(script);
  std::stringstream ss;
  ss << in.rdbuf();
  auto rules = nlohmann::json::parse(ss.str(), nullptr, false);
  if (!rules.is_array()) {
    std::cerr << "fake-agent: the script is not a JSON list\n";
    return 2;
  }
  std::vector<drovantis::testing::FakeRule> parsed;
  for (const auto& r : rules) parsed.push_back(drovantis::testing::RuleFromJson(r));
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  drovantis::testing::FakeAgent agent(socket, std::move(parsed));
  if (!log.empty()) agent.LogTo(log);
  if (!agent.Start()) {
    std::cerr << "fake-agent: cannot listen on " << socket << "\n";
    return 1;
  }
  int sig = 0;
  sigwait(&set, &sig);
  agent.Stop();
  return 0;
}
