// The local socket under load and abuse: descriptors and tasks running
// out, too many connections, too many buffered bytes, and the moment the
// socket comes into being.
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "internal/api/local/local_server.h"
#include "tests/api/local/local_support.h"

namespace drovantis::api {
namespace {

using base::Json;
using namespace std::chrono_literals;
using testing::LineClient;
using testing::Serving;
using testing::StubHandler;
using testing::TempDir;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitized = true;
#else
constexpr bool kThreadSanitized = false;
#endif

std::shared_ptr<StubHandler> okHandler() {
  return std::make_shared<StubHandler>(
      [](const RequestContext&, const std::string& method, const Json&) -> base::Result<Json> {
        if (method == "ok") return Json{{"ok", true}};
        return base::Failf("unknown {}", method);
      });
}

std::string ask(int64_t id) { return fmt::format("{{\"id\":{},\"method\":\"ok\"}}\n", id); }
std::string answer(int64_t id) { return fmt::format(R"({{"id":{},"result":{{"ok":true}},"error":""}})", id); }

// ServerChild serves path from a forked child, so that the limits set up
// for the server (descriptors, tasks) bind it and not the test.  The child
// is killed at the end.
class ServerChild {
 public:
  ServerChild(const std::string& path, std::function<bool()> setup, std::function<void(LocalServer&)> configure = {}) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (setup && !setup()) ::_exit(2);
      LocalServer srv;
      srv.path = path;
      srv.handler = okHandler();
      srv.broker = std::make_shared<api::broker>();
      if (configure) configure(srv);
      auto st = srv.Serve(base::Context::Background());
      ::_exit(st ? 0 : 3);
    }
    for (auto until = base::Clock::now() + 10s; base::Clock::now() < until && Alive();) {
      if (dialUnix(path)) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  ~ServerChild() {
    if (Alive()) ::kill(pid_, SIGKILL);
    if (!reaped_) ::waitpid(pid_, nullptr, 0);
  }
  bool Ready() const { return ready_; }
  // Alive tells whether the child still serves; a child that ended keeps
  // its status in Status.
  bool Alive() {
    if (reaped_) return false;
    if (::waitpid(pid_, &status_, WNOHANG) == 0) return true;
    reaped_ = true;
    return false;
  }
  int Status() const { return status_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  bool reaped_ = false;
  int status_ = 0;
};

// unread gives the bytes c has sent that its peer has not read yet.
int unread(LineClient& c) {
  int n = 0;
  if (::ioctl(c.Conn().Fd(), SIOCOUTQ, &n) != 0) return -1;
  return n;
}

bool waitRead(LineClient& c) {
  for (auto until = base::Clock::now() + 10s; base::Clock::now() < until;) {
    if (unread(c) == 0) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

size_t residentBytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// With descriptors short the agent waits for free ones instead of ending:
// a connection in the backlog is served once others have gone.
TEST(LocalLimits, OutOfDescriptorsIsWaitedOut) {
  // The sanitizer runtime checks memory through a pipe of its own, which
  // it cannot open once the descriptors are gone.
  if (kSanitized) GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
  TempDir dir;
  const std::string path = dir.Sub("agent.sock");
  ServerChild child(path, [] {
    rlimit low{48, 48};
    return ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  });
  ASSERT_TRUE(child.Ready());
  std::vector<std::unique_ptr<LineClient>> clients;
  for (int i = 0; i < 120; i++) {
    clients.push_back(std::make_unique<LineClient>(path));
    ASSERT_TRUE(clients.back()->Ok()) << i;
  }
  clients[0]->Send(ask(1));
  EXPECT_EQ(clients[0]->Line(), answer(1));
  clients[119]->Send(ask(2));
  for (int i = 1; i < 100; i++) clients[i].reset();
  EXPECT_EQ(clients[119]->Line(), answer(2));
  EXPECT_TRUE(child.Alive()) << child.Status();
}

void connectionCap(size_t loops) {
  TempDir dir;
  LocalServer srv;
  srv.path = dir.Sub("agent.sock");
  srv.handler = okHandler();
  srv.maxConns = 4;
  srv.loops = loops;
  Serving s(srv);
  std::vector<std::unique_ptr<LineClient>> held;
  for (int i = 0; i < 4; i++) {
    held.push_back(std::make_unique<LineClient>(srv.path));
    held.back()->Send(ask(i));
    ASSERT_EQ(held.back()->Line(), answer(i));
  }
  LineClient extra(srv.path);
  extra.Send(ask(9));
  auto end = extra.Line();
  EXPECT_TRUE(end == "<eof>" || end.find("connection reset") != std::string::npos) << end;
  held[0]->Send(ask(10));
  EXPECT_EQ(held[0]->Line(), answer(10));

  held.erase(held.begin());
  bool served = false;
  for (auto until = base::Clock::now() + 10s; !served && base::Clock::now() < until;) {
    LineClient again(srv.path);
    again.Send(ask(11));
    served = again.Line() == answer(11);
  }
  EXPECT_TRUE(served);
}

// Beyond the cap a connection is closed at once; the others go on, and a
// freed place is taken again.  The cap counts the connections of every
// loop.
TEST(LocalLimits, ConnectionCap) {
  for (size_t loops : {1, 3}) {
    SCOPED_TRACE(fmt::format("{} loops", loops));
    connectionCap(loops);
  }
}

// With the system out of tasks the agent still answers: connections and
// subscribers take no thread of their own, and the workers it could not
// start are not missed.
TEST(LocalLimits, OutOfTasksStillAnswers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a cgroup";
  const std::string cg = fmt::format("/sys/fs/cgroup/pids/drovantis-localsock-{}", ::getpid());
  if (::mkdir(cg.c_str(), 0755) != 0) GTEST_SKIP() << "no pids cgroup";
  { std::ofstream(cg + "/pids.max") << 4; }
  {
    TempDir dir;
    const std::string path = dir.Sub("agent.sock");
    ServerChild child(path, [&] {
      std::ofstream procs(cg + "/cgroup.procs");
      procs << ::getpid() << std::flush;
      return procs.good();
    });
    ASSERT_TRUE(child.Ready());
    std::vector<std::unique_ptr<LineClient>> subs;
    for (int i = 0; i < 50; i++) {
      subs.push_back(std::make_unique<LineClient>(path));
      subs.back()->Send("{\"id\":1,\"method\":\"subscribe\"}\n");
      ASSERT_EQ(subs.back()->Line(), R"({"id":1,"result":{"ok":true},"error":""})") << i;
    }
    std::vector<std::unique_ptr<LineClient>> clients;
    for (int i = 0; i < 200; i++) {
      clients.push_back(std::make_unique<LineClient>(path));
      clients.back()->Send(ask(i));
    }
    for (int i = 0; i < 200; i++) ASSERT_EQ(clients[i]->Line(), answer(i)) << i;
    EXPECT_TRUE(child.Alive()) << child.Status();
  }
  ::rmdir(cg.c_str());
}

// Bytes buffered across connections are bounded: the connection that
// would pass the budget is refused, the others keep what they sent, and
// the budget is free again once their lines are answered.
TEST(LocalLimits, RequestBudgetAcrossConnections) {
  TempDir dir;
  LocalServer srv;
  srv.path = dir.Sub("agent.sock");
  srv.handler = okHandler();
  srv.requestBudget = 8 << 20;
  Serving s(srv);
  const std::string head = R"({"id":1,"method":"ok","params":{"pad":")";
  const std::string pad(3 << 20, 'x');
  const std::string tail = "\"}}\n";

  LineClient a(srv.path), b(srv.path), c(srv.path);
  for (auto* cl : {&a, &b}) {
    cl->Send(head + pad);
    ASSERT_TRUE(waitRead(*cl));
  }
  std::thread over([&] { c.Send(head + pad); });
  EXPECT_EQ(c.Line(), fmt::format(R"({{"id":0,"result":null,"error":"{}"}})", kLineTooLong));
  over.join();
  for (auto* cl : {&a, &b}) {
    cl->Send(tail);
    EXPECT_EQ(cl->Line(), answer(1));
  }
  LineClient d(srv.path);
  d.Send(head + pad + tail);
  EXPECT_EQ(d.Line(), answer(1));
}

// Large request lines are a passing cost: once they are answered and their
// connections gone, the resident size comes back near where it was.
TEST(LocalLimits, MemoryReturnsAfterLoad) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
  if (kThreadSanitized) GTEST_SKIP() << "the thread sanitizer's allocator neither trims nor takes the thresholds";
  TempDir dir;
  LocalServer srv;
  srv.path = dir.Sub("agent.sock");
  srv.handler = okHandler();
  Serving s(srv);
  const std::string line = R"({"id":1,"method":"ok","params":{"pad":")" + std::string(1 << 20, 'x') + "\"}}\n";
  {
    LineClient warm(srv.path);
    warm.Send(ask(1));
    ASSERT_EQ(warm.Line(), answer(1));
  }
  const size_t before = residentBytes();
  for (int round = 0; round < 3; round++) {
    std::vector<std::unique_ptr<LineClient>> clients;
    std::vector<std::thread> writers;
    for (int i = 0; i < 24; i++) clients.push_back(std::make_unique<LineClient>(srv.path));
    for (auto& cl : clients) writers.emplace_back([&, c = cl.get()] { c->Send(line); });
    for (auto& w : writers) w.join();
    for (auto& cl : clients) ASSERT_EQ(cl->Line(), answer(1));
  }
  size_t after = residentBytes();
  for (auto until = base::Clock::now() + 10s; after > before + (10 << 20) && base::Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    after = residentBytes();
  }
  EXPECT_LE(after, before + (10 << 20)) << "before " << before << " after " << after;
}

// Started with a permissive umask, the agent's socket is never open to a
// user outside its group, not even between the bind and the chmod.
TEST(LocalLimits, SocketNeverOpenToOthersDuringStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
  TempDir dir;
  ::chmod(dir.Path().c_str(), 0755);
  const std::string path = dir.Sub("agent.sock");
  int hits[2];
  ASSERT_EQ(::pipe(hits), 0);
  pid_t prober = ::fork();
  ASSERT_GE(prober, 0);
  if (prober == 0) {
    ::close(hits[0]);
    gid_t nobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(2);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    for (;;) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) (void)!::write(hits[1], "x", 1);
      ::close(fd);
    }
  }
  ::close(hits[1]);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  };
  {
    Reaper reaper{prober};
    mode_t was = ::umask(0);
    for (int i = 0; i < 30; i++) {
      LocalServer srv;
      srv.path = path;
      srv.handler = okHandler();
      Serving s(srv);
      struct stat st {};
      EXPECT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0660u);
      EXPECT_TRUE(s.Stop());
    }
    ::umask(was);
  }
  char buf[64];
  ssize_t n = ::read(hits[0], buf, sizeof(buf));
  ::close(hits[0]);
  EXPECT_LE(n, 0) << "a user outside the group connected";
}

}  // namespace
}  // namespace drovantis::api
