/*
 * Starts a program in a child process with a chosen environment and output files, can give it a
 * private mount namespace first, and offers clients for talking to what it started. A typical run
 * goes from BaseEnv through Spawn to WaitExit, and ReadAll then picks up the captured output. The
 * set-up after fork reports trouble through exit codes, because the child has no other way back to
 * the test. Waits are bounded by steady-clock deadlines, except for the one in MountNamespace,
 * which relies on a pair of pipes.
 */
#include "tests/cmd/drovantis-agent/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace drovantis::agentcmd::testing {

namespace fs = std::filesystem;

std::string AgentBinary() { return DROVANTIS_AGENT_BINARY; }

TempDir::TempDir() {
  // mkdtemp rewrites the X characters in place, so the template has to be a writable array.
  char tmpl[] = "/tmp/dvt-agent-XXXXXX";
  char* p = mkdtemp(tmpl);
  path_ = p ? p : "";
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// A file that can't be opened gives an empty string, the same as an empty file, so log checks can
// poll before the log exists.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string WithoutGroup(const std::string& path, const std::string& group) {
  std::istringstream in(ReadAll(path));
  std::string line, out;
  while (std::getline(in, line)) {
    // rfind from position 0 is a prefix test, and the colon ends the name: for group "adm" it
    // drops "adm:x:4:" but keeps "admin:x:5:".
    if (line.rfind(group + ":", 0) == 0) continue;
    out += line + "\n";
  }
  return out;
}

namespace {

// The child may only make plain system calls between fork and exec, so
// every text it needs is prepared here.
struct Prepared {
  std::vector<std::string> strings;
  std::vector<char*> argv, envp;
  std::string overlay_opts;
};

// Step 9, a failed exec, shows up as exit status 129. _exit skips the atexit handlers and stdio
// buffers that the child inherited from the test.
[[noreturn]] void ChildFail(int step) { _exit(120 + step); }

void WriteAllFd(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n <= 0) ChildFail(6);
    off += static_cast<size_t>(n);
  }
}

// Steps that fail end the process through ChildFail, so this may run only in a forked child. The
// overlay has to be in place before the edits below, which would otherwise change the host's /etc.
void SetUpOverlay(const EtcOverlay& etc, const std::string& opts) {
  if (unshare(CLONE_NEWNS) != 0) ChildFail(1);
  // A new mount namespace can inherit shared propagation, and the mounts below would then appear
  // on the host as well.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ChildFail(2);
  if (mount("tmpfs", etc.base.c_str(), "tmpfs", 0, "mode=0755") != 0) ChildFail(11);
  // The overlay needs its upper and work directories on one file system, here the tmpfs just
  // mounted on base.
  if (mkdir((etc.base + "/upper").c_str(), 0755) != 0 || mkdir((etc.base + "/work").c_str(), 0755) != 0) {
    ChildFail(12);
  }
  if (mount("overlay", "/etc", "overlay", 0, opts.c_str()) != 0) ChildFail(3);
  // Removal comes before replacement, so a path named in both lists ends up with the new text. A
  // path that is already missing counts as removed.
  for (const auto& p : etc.remove) {
    if (unlink(p.c_str()) != 0 && errno != ENOENT) ChildFail(4);
  }
  for (const auto& [p, text] : etc.replace) {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) ChildFail(5);
    WriteAllFd(fd, text);
    close(fd);
  }
  // For "/etc/systemd/system" the loop makes "/etc" and "/etc/systemd", and the mkdir after it
  // makes the full path. The mkdir results are ignored because existing directories are normal; a
  // path that is really missing makes the mount fail.
  for (const auto& [host, point] : etc.binds) {
    // The mount point may be missing on a minimal system; make its parents.
    for (size_t slash = point.find('/', 1); slash != std::string::npos; slash = point.find('/', slash + 1)) {
      mkdir(point.substr(0, slash).c_str(), 0755);
    }
    mkdir(point.c_str(), 0755);
    if (mount(host.c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0) ChildFail(7);
  }
}

}  // namespace

// The child sends one byte on the ready pipe once the overlay stands, then blocks on the release
// pipe. If either pipe can't be made, the members keep their defaults and the destructor has
// nothing to do.
MountNamespace::MountNamespace(const EtcOverlay& etc) {
  std::string opts = etc.OverlayOptions();
  int ready[2], release[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  if (pipe2(release, O_CLOEXEC) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    // Holding its own copy of the write end would keep the child from ever seeing end of file in
    // the loop below.
    close(release[1]);
    SetUpOverlay(etc, opts);
    char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(1);
    // Hold the namespace until the test lets go (or dies).
    while (read(release[0], &c, 1) > 0) {}
    _exit(0);
  }
  // With the parent's write end closed, a child that dies during set-up makes the read below
  // return 0 instead of blocking, and ok_ stays false.
  close(ready[1]);
  close(release[0]);
  release_fd_ = release[1];
  char c = 0;
  ok_ = pid_ > 0 && read(ready[0], &c, 1) == 1;
  close(ready[0]);
}

MountNamespace::~MountNamespace() {
  // Closing the pipe is what ends the child's loop, so it must come before waitpid, which would
  // otherwise wait forever.
  if (release_fd_ >= 0) close(release_fd_);
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

pid_t Spawn(const SpawnSpec& s) {
  Prepared p;
  std::string program = s.program.empty() ? AgentBinary() : s.program;
  p.strings.push_back(program);
  for (const auto& a : s.args) p.strings.push_back(a);
  size_t nargs = p.strings.size();
  for (const auto& e : s.env) p.strings.push_back(e);
  // Pointers are taken once the vector has its final size, since a later push_back could move the
  // strings and leave them dangling. The first nargs entries go to argv, the rest to envp.
  for (size_t i = 0; i < p.strings.size(); i++) {
    (i < nargs ? p.argv : p.envp).push_back(p.strings[i].data());
  }
  p.argv.push_back(nullptr);
  p.envp.push_back(nullptr);
  if (s.etc) p.overlay_opts = s.etc->OverlayOptions();
  std::string ns_path = s.join_ns_of ? "/proc/" + std::to_string(s.join_ns_of) + "/ns/mnt" : "";

  pid_t pid = fork();
  if (pid != 0) return pid;
  // Output files are opened before the namespace changes, so their paths resolve in the caller's
  // view.
  int null = open("/dev/null", O_RDONLY);
  int out = open(s.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = open(s.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (null < 0 || out < 0 || err < 0) ChildFail(0);
  dup2(null, 0);
  dup2(out, 1);
  dup2(err, 2);
  if (s.etc) SetUpOverlay(*s.etc, p.overlay_opts);
  if (!ns_path.empty()) {
    int fd = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNS) != 0) ChildFail(8);
  }
  // Groups and gid go first because setuid gives up the right to change them. With uid 0 the gid
  // is ignored.
  if (s.uid != 0 && (setgroups(0, nullptr) != 0 || setgid(s.gid) != 0 || setuid(s.uid) != 0)) ChildFail(10);
  execve(program.c_str(), p.argv.data(), p.envp.data());
  ChildFail(9);
}

std::optional<int> WaitExit(pid_t pid, Clock::duration limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return std::nullopt;
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // Reaping after the kill leaves no zombie behind.
      waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

RunResult RunToEnd(SpawnSpec s, const std::string& scratch) {
  if (s.out.empty()) s.out = scratch + "/run.out";
  if (s.err.empty()) s.err = scratch + "/run.err";
  RunResult r;
  auto status = WaitExit(Spawn(s), std::chrono::seconds(10));
  // Death by a signal isn't WIFEXITED, so the status stays -1, as it does after a timeout.
  if (status && WIFEXITED(*status)) r.status = WEXITSTATUS(*status);
  r.out = ReadAll(s.out);
  r.err = ReadAll(s.err);
  return r;
}

bool WaitFor(const std::function<bool()>& cond, Clock::duration limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    // The condition is tested before the deadline, so it runs at least once even with a zero
    // limit.
    if (cond()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> LogMessages(const std::string& path) { return MessagesIn(ReadAll(path)); }

std::vector<std::string> MessagesIn(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions off, a line that isn't JSON parses to a discarded value, fails is_object and
    // is skipped.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("message") && j["message"].is_string()) out.push_back(j["message"]);
  }
  return out;
}

size_t CountMessages(const std::string& path, const std::string& exact) {
  size_t n = 0;
  for (const auto& m : LogMessages(path)) n += m == exact;
  return n;
}

bool HasMessageContaining(const std::string& path, const std::string& part) {
  for (const auto& m : LogMessages(path)) {
    if (m.find(part) != std::string::npos) return true;
  }
  return false;
}

namespace {

// Reading byte by byte leaves whatever follows the line feed in the socket for the next call. The
// deadline covers the whole line, and a partial line cut off by end of file counts as failure.
bool ReadLine(int fd, std::string& line, Clock::time_point deadline) {
  char c;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    ssize_t n = read(fd, &c, 1);
    if (n <= 0) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
}

}  // namespace

LineClient::~LineClient() {
  if (fd_ >= 0) close(fd_);
}

bool LineClient::Connect(const std::string& socket) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", socket.c_str());
  return connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

bool LineClient::Send(const nlohmann::json& line) {
  // dump escapes line feeds inside strings, so the appended one is the sole line end.
  std::string text = line.dump() + "\n";
  // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE that would kill the
  // test.
  return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

std::optional<nlohmann::json> LineClient::Read(Clock::duration limit) {
  std::string line;
  if (!ReadLine(fd_, line, Clock::now() + limit)) return std::nullopt;
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::optional<nlohmann::json> Call(const std::string& socket, const nlohmann::json& request, Clock::duration limit) {
  LineClient c;
  if (!c.Connect(socket) || !c.Send(request)) return std::nullopt;
  return c.Read(limit);
}

std::optional<std::string> HttpGet(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return std::nullopt;
  }
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return std::nullopt;
  }
  std::string reply;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  char buf[4096];
  // Polling in 100 ms slices rechecks the deadline. When it passes, the part received so far is
  // returned; nullopt means that connecting or sending failed.
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return reply;
}

int FreeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // The port is still 0 here, so the kernel picks a free one and getsockname reads it back.
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

std::vector<std::string> BaseEnv(const TempDir& dir, const std::string& path) {
  // Opening the stream is enough to create the empty file.
  std::ofstream(dir / "empty.conf").flush();
  fs::create_directories(dir / "home");
  std::vector<std::string> env = {"DROVANTIS_CONFIG=" + (dir / "empty.conf"), "HOME=" + (dir / "home"),
                                  "DROVANTIS_UFW=off", "PATH=" + path};
  auto sanitizers = SanitizerEnv();
  env.insert(env.end(), sanitizers.begin(), sanitizers.end());
  return env;
}

std::vector<std::string> SanitizerEnv() {
  std::vector<std::string> env;
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  }
  return env;
}

}  // namespace drovantis::agentcmd::testing
