// The local control socket under load, for the "status" method: requests
// per second on one connection, latency with many connections at once,
// and the server's resident size with idle connections and subscribers.
//   bench_local_socket
// The server runs in a child process of its own, so that its resident size
// is its own.  The reference is the bare socket: an echo child that
// answers each line with the status answer's bytes, a blocking thread per
// connection, asked by the same clients in the same way.  Each figure is
// printed beside its reference and its goal.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/api/local/handler.h"
#include "internal/api/local/local_server.h"

namespace api = drovantis::api;
namespace base = drovantis::base;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const std::string kStatus = "{\"id\":1,\"method\":\"status\"}\n";

// A blocking client connection: one request, one answer line.
class Client {
 public:
  explicit Client(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    for (int i = 0; i < 500; i++) {
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return;
      std::this_thread::sleep_for(10ms);
    }
    ::close(fd_);
    fd_ = -1;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool Line(std::string* got = nullptr) {
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        if (got) got->assign(buf_, 0, nl + 1);
        buf_.erase(0, nl + 1);
        return true;
      }
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  bool Ask() { return Send(kStatus) && Line(); }

 private:
  int fd_ = -1;
  std::string buf_;
};

size_t residentKiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// settledKiB waits until the child's resident size stops moving.
size_t settledKiB(pid_t pid) {
  size_t last = residentKiB(pid);
  for (int i = 0; i < 20; i++) {
    std::this_thread::sleep_for(100ms);
    size_t now = residentKiB(pid);
    if (now == last) break;
    last = now;
  }
  return last;
}

// pingPong: round trips of one byte between two processes over a socket
// pair, nothing else; the reference of earlier runs, printed beside.
double pingPong() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  pid_t echo = ::fork();
  if (echo == 0) {
    ::close(sv[0]);
    char b[64];
    while (::read(sv[1], b, sizeof(b)) > 0) (void)!::write(sv[1], b, 1);
    std::_Exit(0);
  }
  ::close(sv[1]);
  char b[64];
  int n = 0;
  auto start = Clock::now();
  while (Clock::now() - start < 2s) {
    if (::write(sv[0], "x", 1) != 1 || ::read(sv[0], b, sizeof(b)) <= 0) break;
    n++;
  }
  double rate = n / std::chrono::duration<double>(Clock::now() - start).count();
  ::close(sv[0]);
  ::waitpid(echo, nullptr, 0);
  return rate;
}

// Rates on one connection to each of several paths, asked in turns of
// 50 ms, so that the machine's load, which moves, weighs on every path
// alike: the whole rate of each, and per turn each path's rate over the
// first path's, whose median over the turns counts.
struct Rates {
  std::vector<double> perSecond;
  std::vector<double> medianRatio;  // to paths[0]
};

Rates oneConnectionRates(const std::vector<std::string>& paths) {
  constexpr int kTurns = 40;
  const size_t n = paths.size();
  std::vector<std::unique_ptr<Client>> clients;
  for (const auto& p : paths) {
    clients.push_back(std::make_unique<Client>(p));
    if (!clients.back()->Ok()) return {std::vector<double>(n, 0), std::vector<double>(n, 0)};
    for (int i = 0; i < 1000; i++) clients.back()->Ask();  // warm up
  }
  std::vector<int64_t> asked(n, 0);
  std::vector<double> spent(n, 0);
  std::vector<std::vector<double>> ratios(n);
  for (int turn = 0; turn < kTurns; turn++) {
    std::vector<double> rate(n);
    for (size_t i = 0; i < n; i++) {
      int64_t got = 0;
      auto start = Clock::now();
      while (Clock::now() - start < 50ms) {
        for (int k = 0; k < 20; k++) got += clients[i]->Ask();
      }
      const double secs = std::chrono::duration<double>(Clock::now() - start).count();
      asked[i] += got;
      spent[i] += secs;
      rate[i] = static_cast<double>(got) / secs;
    }
    for (size_t i = 0; i < n; i++) ratios[i].push_back(rate[0] > 0 ? rate[i] / rate[0] : 0);
  }
  Rates out;
  for (size_t i = 0; i < n; i++) {
    out.perSecond.push_back(static_cast<double>(asked[i]) / spent[i]);
    std::sort(ratios[i].begin(), ratios[i].end());
    out.medianRatio.push_back(ratios[i][ratios[i].size() / 2]);
  }
  return out;
}

struct Latency {
  double p50ms = 0, p99ms = 0;
  int failed = 0;
};

// manyConnections connects conns clients, then has each ask reqs times in
// a row, all at once; the latency of every request counts.
Latency manyConnections(const std::string& path, int conns, int reqs) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < conns; i++) clients.push_back(std::make_unique<Client>(path));
  std::vector<std::vector<double>> lat(static_cast<size_t>(conns));
  std::atomic<int> failed{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; i++) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      auto& mine = lat[static_cast<size_t>(i)];
      mine.reserve(static_cast<size_t>(reqs));
      for (int r = 0; r < reqs; r++) {
        auto t0 = Clock::now();
        if (!clients[static_cast<size_t>(i)]->Ok() || !clients[static_cast<size_t>(i)]->Ask()) {
          failed++;
          return;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Latency out;
  out.failed = failed;
  if (!all.empty()) {
    out.p50ms = all[all.size() / 2];
    out.p99ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return out;
}

// serve runs the server; with profileHooks, status reads two hooks as in
// the agent (here without locks), so its answer is made afresh each time.
[[noreturn]] void serve(const std::string& path, bool profileHooks) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the bench
  auto handler = api::NewLocalHandlerDefault({{"alpha", "spoke"}, {"beta", "spoke"}}, nullptr, "");
  if (profileHooks) {
    handler->ProfileEnabled = [](const std::string&) { return true; };
    handler->ClusterConnected = [](const std::string&) { return true; };
  }
  api::LocalServer srv;
  srv.path = path;
  srv.handler = handler;
  srv.broker = std::make_shared<api::broker>();
  auto st = srv.Serve(base::Context::Background());
  std::_Exit(st ? 0 : 1);
}

// echoLines answers every line on fd with answer until the peer goes.
void echoLines(int fd, const std::string& answer) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t from = 0;
    for (size_t nl; (nl = buf.find('\n', from)) != std::string::npos; from = nl + 1) {
      if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) {
        ::close(fd);
        return;
      }
    }
    buf.erase(0, from);
  }
  ::close(fd);
}

// echo serves path as bare sockets would: the kernel does the waiting for
// each connection's thread, and no line is looked at beyond its end.
[[noreturn]] void echo(const std::string& path, const std::string& answer) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(lfd, SOMAXCONN) != 0) std::_Exit(1);
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread([fd, &answer] { echoLines(fd, answer); }).detach();
  }
}

void raiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  raiseFileLimit();
  const std::string path = fmt::format("/tmp/bench-local-socket-{}.sock", ::getpid());
  const std::string hookedPath = fmt::format("/tmp/bench-local-socket-{}-hooks.sock", ::getpid());
  const std::string echoPath = fmt::format("/tmp/bench-local-socket-{}-echo.sock", ::getpid());
  pid_t child = ::fork();
  if (child == 0) serve(path, false);
  pid_t hooked = ::fork();
  if (hooked == 0) serve(hookedPath, true);
  for (const auto& p : {path, hookedPath}) {
    Client probe(p);
    if (!probe.Ok() || !probe.Ask()) {
      std::fprintf(stderr, "server did not answer\n");
      ::kill(child, SIGKILL);
      ::kill(hooked, SIGKILL);
      return 1;
    }
  }
  std::string answer;
  {
    Client probe(path);
    if (!probe.Send(kStatus) || !probe.Line(&answer)) return 1;
  }
  pid_t echoer = ::fork();
  if (echoer == 0) echo(echoPath, answer);
  const size_t baseKiB = settledKiB(child);
  std::printf("local socket, method status (server pid %d, resident at start %.1f MB; answer %zu bytes)\n", child,
              baseKiB / 1024.0, answer.size());

  double byteRate = pingPong();
  const Rates rates = oneConnectionRates({echoPath, path, hookedPath});
  const double ceiling = rates.perSecond[0], rate = rates.perSecond[1], pooled = rates.perSecond[2];
  std::printf("  one-byte socket pair round trips: %8.0f /s (the earlier reference)\n", byteRate);
  std::printf("  bare socket round trips:   %8.0f /s (reference: echo of the same lines)\n", ceiling);
  std::printf(
      "  one connection, on the loop:   %8.0f requests/s  %.2f of the reference, turn by turn %.2f  goal >= 0.80\n",
      rate, rate / ceiling, rates.medianRatio[1]);
  std::printf(
      "  one connection, profile hooks: %8.0f requests/s  %.2f of the reference, turn by turn %.2f  goal >= 0.80\n",
      pooled, pooled / ceiling, rates.medianRatio[2]);
  ::kill(hooked, SIGKILL);
  ::waitpid(hooked, nullptr, 0);
  ::unlink(hookedPath.c_str());

  Latency a = manyConnections(path, 200, 100);
  std::printf("  200 connections x 100:     p50 %6.2f ms  p99 %6.2f ms   goal p99 <= 20 ms%s\n", a.p50ms, a.p99ms,
              a.failed ? fmt::format("  {} failed", a.failed).c_str() : "");
  Latency bare = manyConnections(echoPath, 1000, 20);
  Latency b = manyConnections(path, 1000, 20);
  std::printf("  1000 connections x 20, bare: p50 %6.2f ms  p99 %6.2f ms   (reference)%s\n", bare.p50ms, bare.p99ms,
              bare.failed ? fmt::format("  {} failed", bare.failed).c_str() : "");
  std::printf("  1000 connections x 20:     p50 %6.2f ms  p99 %6.2f ms   goal p99 <= 20 ms%s\n", b.p50ms, b.p99ms,
              b.failed ? fmt::format("  {} failed", b.failed).c_str() : "");
  ::kill(echoer, SIGKILL);
  ::waitpid(echoer, nullptr, 0);
  ::unlink(echoPath.c_str());

  const size_t beforeIdle = settledKiB(child);
  {
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 1000; i++) idle.push_back(std::make_unique<Client>(path));
    idle.back()->Ask();  // the last one is accepted: so are all before it
    size_t with = settledKiB(child);
    std::printf("  1000 idle connections:     %+8.1f MB resident     goal <= 16 MB (%.1f MB before)\n",
                (static_cast<double>(with) - static_cast<double>(beforeIdle)) / 1024.0, beforeIdle / 1024.0);
  }
  const size_t beforeSubs = settledKiB(child);
  {
    std::vector<std::unique_ptr<Client>> subs;
    for (int i = 0; i < 500; i++) {
      subs.push_back(std::make_unique<Client>(path));
      subs.back()->Send("{\"id\":1,\"method\":\"subscribe\"}\n");
      subs.back()->Line();
    }
    size_t with = settledKiB(child);
    std::printf("  500 subscribers:           %+8.1f MB resident     (%.1f MB before)\n",
                (static_cast<double>(with) - static_cast<double>(beforeSubs)) / 1024.0, beforeSubs / 1024.0);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::unlink(path.c_str());
  return 0;
}
