// Shared by the client's tests: a scratch directory with a fake agent on
// its socket, and the command tree run in-process with its output caught.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/drovantis/cli/app.h"
#include "cmd/drovantis/render/out.h"
#include "tests/support/fakeagent/fakeagent.h"

namespace drovantis::client::testing {

using drovantis::testing::FakeAgent;
using drovantis::testing::FakeRule;
using drovantis::testing::Json;

class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/dvt-client-XXXXXX";
    char* p = mkdtemp(tmpl);
    dir_ = p ? p : "";
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string operator/(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& Path() const { return dir_; }

 private:
  std::string dir_;
};

inline FakeRule Answer(std::string method, Json result) {
  FakeRule r;
  r.method = std::move(method);
  r.result = std::move(result);
  return r;
}
inline FakeRule Forward(std::string hubMethod, std::string cluster, Json result) {
  FakeRule r;
  r.method = "forward_admin";
  r.forward = std::move(hubMethod);
  r.cluster = std::move(cluster);
  r.result = Json{{"result", std::move(result)}};
  return r;
}
inline FakeRule Failing(std::string method, std::string error) {
  FakeRule r;
  r.method = std::move(method);
  r.error = std::move(error);
  return r;
}

struct Ran {
  int code = -1;
  std::string out, err;
};

// RunIn runs the tree in-process against the socket with a fixed clock.
inline Ran RunIn(const std::string& socket, std::vector<std::string> args, int64_t now = 1700000000) {
  std::ostringstream out, err;
  render::setOut(&out);
  render::setClock([now] { return now; });
  args.insert(args.begin(), {"--socket", socket});
  Ran r;
  r.code = cli::Run(args, err);
  render::setOut(nullptr);
  render::setClock(nullptr);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// Fixture: a fake agent on a fresh socket; TZ is UTC so that clock texts
// are the same everywhere.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    agent_ = std::make_unique<FakeAgent>(dir_ / "agent.sock");
  }
  void Serve(std::vector<FakeRule> rules) {
    for (auto& r : rules) agent_->Add(std::move(r));
    ASSERT_TRUE(agent_->Start());
  }
  Ran Run(std::vector<std::string> args, int64_t now = 1700000000) { return RunIn(agent_->Path(), std::move(args), now); }
  // Sent gives the params of the requests with that method, in order.
  std::vector<Json> Sent(const std::string& method) {
    std::vector<Json> out;
    for (const auto& r : agent_->Requests()) {
      if (r.value("method", "") == method) out.push_back(r["params"]);
    }
    return out;
  }

  Scratch dir_;
  std::unique_ptr<FakeAgent> agent_;
};

}  // namespace drovantis::client::testing
