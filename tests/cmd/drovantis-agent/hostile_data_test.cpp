// The agent binary with a damaged profile: a FIFO in place of a profile
// file neither holds up the other cluster nor the socket, and SIGTERM
// still ends the agent at once.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/cmd/drovantis-agent/process.h"

namespace drovantis::agentcmd {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace testing;

constexpr const char* kPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

TEST(AgentHostileData, AFifoInAProfileHoldsUpNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon test needs root";
  if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no unshare";
  TempDir dir;
  const std::string data = dir / "data", sock = dir / "agent.sock";
  // Both profiles point at a hub that is not there; the agent runs in a
  // network namespace of its own, so its tunnels never reach the host's.
  for (const char* c : {"bad", "good"}) {
    fs::create_directories(data + "/clusters/" + c);
    std::ofstream(data + "/clusters/" + c + "/server.addr") << "127.0.0.1:1";
    std::ofstream(data + "/clusters/" + c + "/iface") << (std::string(c) == "bad" ? "drovantis0" : "drovantis2");
  }
  std::ofstream(data + "/clusters/good/node.name") << "n-good";
  const std::string fifo = data + "/clusters/bad/node.name";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  std::string ovl = dir / "etc";
  fs::create_directories(ovl);
  SpawnSpec spec =
      Spec({"--net", "--", AgentBinary(), "--data-dir", data, "--socket", sock, "--dataplane", "userspace"},
           BaseEnv(dir, kPath));
  spec.program = "/usr/bin/unshare";
  spec.etc = EtcOverlay{ovl, {}, {}, {}};
  spec.out = dir / "agent.out";
  spec.err = dir / "agent.err";
  const pid_t pid = Spawn(spec);
  auto diagnose = [&] { return ReadAll(spec.out) + ReadAll(spec.err); };

  // The socket answers, the good cluster is up and the bad one is named
  // with its file.
  std::optional<json> status;
  const bool up = WaitFor([&] {
    status = Call(sock, json{{"id", 1}, {"method", "list_clusters"}}, std::chrono::seconds(2));
    return status && (*status)["result"]["clusters"].dump().find("good") != std::string::npos;
  });
  EXPECT_TRUE(up) << (status ? status->dump() : "no answer") << "\n" << diagnose();
  if (status) {
    EXPECT_EQ((*status)["result"]["clusters"].dump().find("bad"), std::string::npos) << status->dump();
  }
  EXPECT_TRUE(WaitFor([&] { return HasMessageContaining(spec.out, fifo + ": не обычный файл"); })) << diagnose();

  const auto stopAt = Clock::now();
  kill(pid, SIGTERM);
  auto st = WaitExit(pid, std::chrono::seconds(20));
  ASSERT_TRUE(st) << diagnose();
  EXPECT_LT(Clock::now() - stopAt, std::chrono::seconds(8)) << diagnose();
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st << "\n" << diagnose();
}

}  // namespace
}  // namespace drovantis::agentcmd
