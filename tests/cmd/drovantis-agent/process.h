// Running the real agent binary from tests: child processes with a chosen
// environment and captured output, a private mount namespace whose /etc is
// an overlay (so group creation and service files never reach the host),
// a one-line socket client and waiting with a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace drovantis::agentcmd::testing {

using Clock = std::chrono::steady_clock;

// AgentBinary is the path of the built drovantis-agent.
std::string AgentBinary();

// TempDir is a fresh directory removed with everything in it (mounts
// below it are the namespaces' own and vanish with them).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// EtcOverlay describes the private /etc a child gets: writes land in a
// tmpfs mounted on base inside the namespace (so the host file system
// needs no overlay support), and the listed files are replaced before the
// program runs (their text is prepared beforehand).
struct EtcOverlay {
  std::string base;  // an empty directory
  std::string OverlayOptions() const { return "lowerdir=/etc,upperdir=" + base + "/upper,workdir=" + base + "/work"; }
  std::vector<std::pair<std::string, std::string>> replace;  // path under /etc, new text
  std::vector<std::string> remove;                           // paths under /etc
  std::vector<std::pair<std::string, std::string>> binds;    // host directory, mount point under /etc
};

// WithoutGroup gives the text of an /etc/group-style file without the
// named group's line.
std::string WithoutGroup(const std::string& path, const std::string& group);

// MountNamespace keeps a private mount namespace (with its /etc overlay)
// alive in a waiting child, so that several programs can run in it one
// after another and the test can look at its files through Root().
class MountNamespace {
 public:
  explicit MountNamespace(const EtcOverlay& etc);
  ~MountNamespace();
  MountNamespace(const MountNamespace&) = delete;
  MountNamespace& operator=(const MountNamespace&) = delete;
  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }
  // Root is the namespace's root as seen from here.
  std::string Root() const { return "/proc/" + std::to_string(pid_) + "/root"; }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool ok_ = false;
};

struct SpawnSpec {
  std::vector<std::string> args;  // after the program name
  std::vector<std::string> env;   // the whole environment, NAME=VALUE
  std::string out, err;           // files that take standard output and error
  std::optional<EtcOverlay> etc;  // run in a private mount namespace
  pid_t join_ns_of = 0;           // or enter the mount namespace of this process
  std::string program;            // defaults to AgentBinary()
  uid_t uid = 0;                  // run as this user (and gid) when not 0
  gid_t gid = 0;
};

// Spawn starts the program; the child ends with 120 + step when its
// set-up fails before exec.
pid_t Spawn(const SpawnSpec& s);

// WaitExit waits until the process ends and gives its wait status; it
// kills the process when the limit passes first and gives nullopt.
std::optional<int> WaitExit(pid_t pid, Clock::duration limit);

struct RunResult {
  int status = -1;  // exit status, or -1 when killed or timed out
  std::string out, err;
};
// RunToEnd starts the program and waits for it (10 s at most).
RunResult RunToEnd(SpawnSpec s, const std::string& scratch);

inline SpawnSpec Spec(std::vector<std::string> args, std::vector<std::string> env) {
  SpawnSpec s;
  s.args = std::move(args);
  s.env = std::move(env);
  return s;
}

// WaitFor polls cond until it holds or the limit passes.
bool WaitFor(const std::function<bool()>& cond, Clock::duration limit = std::chrono::seconds(15));

std::string ReadAll(const std::string& path);

// MessagesIn parses JSON log lines and gives their "message" texts;
// LogMessages does so for a file.
std::vector<std::string> MessagesIn(const std::string& text);
std::vector<std::string> LogMessages(const std::string& path);
size_t CountMessages(const std::string& path, const std::string& exact);
bool HasMessageContaining(const std::string& path, const std::string& part);

// LineClient is one connection to a control socket, a JSON line each way.
class LineClient {
 public:
  LineClient() = default;
  ~LineClient();
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;
  bool Connect(const std::string& socket);
  bool Send(const nlohmann::json& line);
  // Read gives the next line, or nullopt at the end, on garbage or when
  // the limit passes.
  std::optional<nlohmann::json> Read(Clock::duration limit = std::chrono::seconds(10));

 private:
  int fd_ = -1;
};

// Call sends one request line to the socket and reads the answer line.
std::optional<nlohmann::json> Call(const std::string& socket, const nlohmann::json& request,
                                   Clock::duration limit = std::chrono::seconds(10));

// HttpGet sends a bare GET to 127.0.0.1:port and gives the whole reply.
std::optional<std::string> HttpGet(int port, const std::string& path);

// FreeTcpPort is a loopback port nobody listened on a moment ago.
int FreeTcpPort();

// BaseEnv is an environment that reads no host configuration: an empty
// client file, a private HOME, ufw off, the given PATH.
std::vector<std::string> BaseEnv(const TempDir& dir, const std::string& path);
// SanitizerEnv: the test run's sanitizer settings (suppressions, halt on
// the first report), for the programs a test starts, so that a sanitizer
// build of them checks as the test itself does.
std::vector<std::string> SanitizerEnv();

}  // namespace drovantis::agentcmd::testing
