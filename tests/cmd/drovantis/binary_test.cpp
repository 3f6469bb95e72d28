// The real drovantis program against the fake-agent program: exit status,
// standard error, the socket it picks and the params it sends.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/cmd/drovantis/support.h"

// Starts the client as a separate process with an environment built from scratch, so what it does
// depends only on what the test passes. spawn sends the output to files in a scratch directory,
// waitExit collects the status, and the fixture reads the files back once the process has ended.
// StartAgent must come before any Client call that expects an answer; the agent logs its requests
// to a file, which Requests parses. TearDown stops the agent.
extern char** environ;

namespace drovantis::client::testing {
namespace {

// A file that cannot be opened reads as an empty string, so Requests gives an empty list when
// there is no log yet.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Proc {
  pid_t pid = -1;
};

// spawn starts program with args and exactly env, output to the files.
Proc spawn(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
           const std::string& out, const std::string& err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // O_TRUNC matters because successive Client calls reuse the same file names; each run must show
  // only its own output.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // These arrays only borrow the strings' memory, so program, args and env must outlive the
  // posix_spawn call. Both arrays need a closing null pointer.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  Proc p;
  // posix_spawn returns the error number itself, and the pid is unspecified after a failure, hence
  // the reset to -1. There is no PATH search, so program must be a path.
  if (posix_spawn(&p.pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) p.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return p;
}

// Gives the exit status, or -1 if the wait failed or a signal ended the process, so a crash never
// looks like an ordinary status.
int waitExit(pid_t pid) {
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class BinaryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The guard is essential: kill with a pid of -1 would signal every process this user may
    // signal.
    if (agent_ > 0) {
      kill(agent_, SIGTERM);
      waitExit(agent_);
    }
  }
  // StartAgent runs fake-agent with the rules and waits for its socket.
  void StartAgent(const Json& rules) {
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before the agent starts.
    std::ofstream(dir_ / "script.json") << rules.dump();
    auto p = spawn(DROVANTIS_FAKE_AGENT_BINARY,
                   {"--socket", socket(), "--script", dir_ / "script.json", "--log", dir_ / "requests.log"}, {},
                   dir_ / "agent.out", dir_ / "agent.err");
    ASSERT_GT(p.pid, 0);
    // Stored before the wait below, so TearDown stops the agent even if its socket never appears.
    agent_ = p.pid;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (access(socket().c_str(), F_OK) != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "fake agent did not start";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  Ran Client(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    // Added to the caller's variables; nothing is inherited from the test's own environment, so a
    // developer's settings cannot change the outcome.
    env.push_back("HOME=" + dir_.Path());
    env.push_back("DROVANTIS_CONFIG=" + (dir_ / "client.conf"));
    env.push_back("TZ=UTC");
    auto p = spawn(DROVANTIS_CLIENT_BINARY, args, env, dir_ / "out", dir_ / "err");
    Ran r;
    // Blocks until the client exits; only then are its output files complete.
    r.code = p.pid > 0 ? waitExit(p.pid) : -1;
    r.out = readFile(dir_ / "out");
    r.err = readFile(dir_ / "err");
    return r;
  }
  std::vector<Json> Requests() {
    std::vector<Json> out;
    std::istringstream in(readFile(dir_ / "requests.log"));
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  std::string socket() const { return dir_ / "agent.sock"; }

  Scratch dir_;
  pid_t agent_ = -1;
};

TEST_F(BinaryTest, AgentNotRunningGivesOneLineAndStatusOne) {
  std::string path = dir_ / "absent.sock";
  // --socket is accepted both before and after the command words.
  for (auto args : std::vector<std::vector<std::string>>{
           {"--socket", path, "show", "brief"}, {"show", "nodes", "--socket", path}, {"--socket", path, "up"}}) {
    auto r = Client(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "локальный демон недоступен: local: dial " + path + ": dial unix " + path +
                         ": no such file or directory\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(BinaryTest, SocketFromEnvironmentOrClientFileAndTheParamsSent) {
  StartAgent(Json::array({
      {{"method", "reach_info"}, {"result", {{"hubs", Json::array({{{"name", "h1"}, {"tcp", true}}})}}}},
      {{"method", "show_diag"}, {"error", "show_diag: демон не поддерживает show counters"}},
  }));
  // client.conf does not exist yet, so only the environment variable can lead to the agent.
  auto fromEnv = Client({"show", "reach", "--json", "--cluster", "prod"}, {"DROVANTIS_SOCKET=" + socket()});
  EXPECT_EQ(fromEnv.code, 0) << fromEnv.err;
  EXPECT_EQ(fromEnv.out, "{\"hubs\":[{\"name\":\"h1\",\"tcp\":true}]}\n");
  std::ofstream(dir_ / "client.conf") << "DROVANTIS_SOCKET=" << socket() << "\n";
  // An empty DROVANTIS_SOCKET counts as not set, and the socket comes from client.conf.
  auto fromFile = Client({"show", "counters"}, {"DROVANTIS_SOCKET="});
  EXPECT_EQ(fromFile.code, 1);
  EXPECT_EQ(fromFile.err, "show_diag: демон не поддерживает show counters\n");
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Both requests carry id 1 because each came from a new process.
  EXPECT_EQ(reqs[0], (Json{{"id", 1}, {"method", "reach_info"}, {"params", {{"__cluster", "prod"}}}}));
  EXPECT_EQ(reqs[1], (Json{{"id", 1}, {"method", "show_diag"}, {"params", {{"kind", "counters"}}}}));
}

TEST_F(BinaryTest, UsageErrorEndsWithStatusOne) {
  auto r = Client({"peers", "rename", "only-one"});
  EXPECT_EQ(r.code, 1);
  EXPECT_FALSE(r.err.empty());
}

// The archive, QR and PNG libraries are loaded by the command that uses
// them, not at every start.
TEST_F(BinaryTest, OnlyTheCommandThatNeedsALibraryLoadsIt) {
  auto loaded = [](const std::string& trace, const std::string& lib) {
    // The name is matched without its version suffix, so "/libpng16.so" also finds
    // "/libpng16.so.16".
    return trace.find("calling init: ") != std::string::npos && trace.find("/" + lib) != std::string::npos;
  };
  // LD_DEBUG=libs makes the dynamic loader write its trace to standard error, which Client returns
  // in err.
  auto version = Client({"--version"}, {"LD_DEBUG=libs"});
  EXPECT_EQ(version.code, 0);
  // Without a trace the negative checks below would all pass and prove nothing.
  EXPECT_NE(version.err.find("calling init: "), std::string::npos) << "no loader trace";
  for (const char* lib : {"libarchive.so", "libqrencode.so", "libpng16.so", "libxml2.so", "libicuuc.so"}) {
    EXPECT_FALSE(loaded(version.err, lib)) << lib;
  }
  Json answer = Json{{"result", Json{{"config", "[Interface]\nPrivateKey = k\n"}}}};
  StartAgent(Json::array({Json{{"method", "forward_admin"}, {"result", answer}}}));
  auto qr = Client({"--socket", socket(), "config", "export", "n1", "--qr"}, {"LD_DEBUG=libs"});
  EXPECT_EQ(qr.code, 0) << qr.err;
  EXPECT_NE(qr.out.find("██"), std::string::npos);
  // The opposite case: it shows that the trace does reveal a library once a command uses it.
  EXPECT_TRUE(loaded(qr.err, "libqrencode.so")) << qr.err;
}

}  // namespace
}  // namespace drovantis::client::testing
