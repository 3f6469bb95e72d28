// Split DNS through a real dnsmasq of the test's own (own pid file, port
// and drop-in directory) in a namespace, queried from a peer namespace.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/gofmt.h"
#include "internal/dns/dns.h"
#include "tests/support/netns/netns.h"

namespace drovantis::dns {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::NetNs;
using testsupport::RunInNs;

// Both daemons listen on this address, the server namespace's end of the veth pair, and only the
// port tells them apart.
constexpr const char* kServerIp = "10.73.0.1";
constexpr int kResolverPort = 5353;
constexpr int kZonePort = 5300;

// Answer of one A query: the DNS response code and the first address.
struct Answer {
  // A parsed response code has four bits, 0 to 15, so -1 can only mean that no reply was parsed.
  int rcode = -1;
  std::string address;
};

// The header is the id in network byte order, the recursion-desired flag and a count of one
// question. The name follows as length-prefixed labels: "a.bc" becomes 1 'a' 2 'b' 'c'. A label
// must stay below 64 bytes, or its length byte would read as a compression pointer.
std::vector<unsigned char> BuildQuery(uint16_t id, const std::string& name) {
  std::vector<unsigned char> q = {
      static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const auto& label : base::Split(name, ".")) {
    q.push_back(static_cast<unsigned char>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  // The first zero ends the name; then come type 1 (A) and class 1 (IN), two bytes each.
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// SkipName steps over a possibly compressed name; 0 when it runs off.
size_t SkipName(const unsigned char* p, size_t n, size_t at) {
  while (at < n) {
    // A compression pointer is two bytes and ends the name. Its target is not followed, since only
    // the position after the name matters here.
    if ((p[at] & 0xC0) == 0xC0) return at + 2;
    if (p[at] == 0) return at + 1;
    at += p[at] + 1;
  }
  return 0;
}

// Gives nullopt for a short packet or a foreign id. Any other reply gives its response code, with
// an empty address when no A record is found, so a refusal stays distinct from silence.
std::optional<Answer> ParseAnswer(const unsigned char* p, size_t n, uint16_t id) {
  if (n < 12 || ((p[0] << 8) | p[1]) != id) return std::nullopt;
  Answer a;
  a.rcode = p[3] & 0x0F;
  int answers = (p[6] << 8) | p[7];
  size_t at = SkipName(p, n, 12);
  if (at == 0) return a;
  // Skips the question's type and class to reach the first answer record.
  at += 4;
  for (int i = 0; i < answers && at < n; ++i) {
    at = SkipName(p, n, at);
    // Ten fixed bytes follow a record's name: type, class, TTL and, at offset 8, the data length.
    if (at == 0 || at + 10 > n) break;
    int type = (p[at] << 8) | p[at + 1];
    size_t len = (p[at + 8] << 8) | p[at + 9];
    at += 10;
    if (type == 1 && len == 4 && at + 4 <= n) {
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, p + at, text, sizeof(text));
      a.address = text;
      break;
    }
    // Records of another type, such as a CNAME ahead of the address, are stepped over by their
    // data length.
    at += len;
  }
  return a;
}

// Query asks the resolver once, from the calling thread's namespace.
std::optional<Answer> Query(const std::string& name, std::chrono::milliseconds wait = 1000ms) {
  // Each call takes a new id, which ParseAnswer demands back. The counter is not synchronised, so
  // calls must not overlap.
  static uint16_t nextId = 0x4d00;
  uint16_t id = ++nextId;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kResolverPort);
  ::inet_pton(AF_INET, kServerIp, &to.sin_addr);
  auto q = BuildQuery(id, name);
  std::optional<Answer> out;
  if (::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
      static_cast<ssize_t>(q.size())) {
    pollfd p{fd, POLLIN, 0};
    unsigned char buf[512];
    // Only one datagram is read. A timeout leaves the result empty, and so does a reply with the
    // wrong id; repeating the query is up to the caller.
    if (::poll(&p, 1, static_cast<int>(wait.count())) == 1) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n > 0) out = ParseAnswer(buf, static_cast<size_t>(n), id);
    }
  }
  ::close(fd);
  return out;
}

// Dnsmasq is one daemon of the test, started inside a namespace and
// stopped through its pid file.
class Dnsmasq {
 public:
  Dnsmasq(std::string dir, std::vector<std::string> extra) : dir_(std::move(dir)), extra_(std::move(extra)) {}
  ~Dnsmasq() { Stop(); }

  // Start runs from a thread inside the namespace.
  base::Status Start() {
    // The empty configuration file and --no-resolv keep the host's settings and upstream servers
    // out, so the daemon knows just what the extra arguments give it.
    std::vector<std::string> args = {"--conf-file=/dev/null",
                                     "--pid-file=" + dir_ + "/pid",
                                     "--log-facility=" + dir_ + "/log",
                                     "--listen-address=" + std::string(kServerIp),
                                     "--bind-interfaces",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--user=root"};
    args.insert(args.end(), extra_.begin(), extra_.end());
    // dnsmasq puts itself in the background, so this command returns while the daemon runs on, and
    // the pid file is how the test finds it.
    auto out = base::DefaultRunner().Output("dnsmasq", args);
    if (!out) return base::Fail(out.error());
    auto pid = base::ReadFile(dir_ + "/pid");
    if (!pid) return base::Fail(pid.error());
    // Unreadable text becomes 0 and fails the start. Stop ignores such a value, because kill with
    // pid 0 would signal the test's own process group.
    pid_ = static_cast<pid_t>(base::ParseInt(base::TrimSpace(*pid)).value_or(0));
    return pid_ > 0 ? base::Ok() : base::Fail(base::Error("dnsmasq wrote no pid"));
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Waiting for the exit frees the port before a following Start binds it again. After five
    // seconds the wait is given up.
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
      if (Gone(pid_)) break;
      std::this_thread::sleep_for(10ms);
    }
    pid_ = 0;
  }

  pid_t pid() const { return pid_; }

 private:
  // Gone: the daemon has exited.  It is not our child, so it stays a
  // zombie until whoever adopted it reaps it; that counts as gone.
  static bool Gone(pid_t pid) {
    auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    // The line looks like "123 (dnsmasq) S ...". The name may itself hold parentheses, so the last
    // one is sought, and the state letter stands two characters after it.
    auto close = stat->rfind(')');
    return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] == 'Z';
  }

  std::string dir_;
  std::vector<std::string> extra_;
  pid_t pid_ = 0;
};

TEST(DnsmasqReal, ZoneNamesGoToTheClustersServerOnly) {
  RequireRoot();
  if (base::LookPath("dnsmasq").empty()) GTEST_SKIP() << "dnsmasq is not installed";

  char tmpl[] = "/tmp/dnsmasq-real-XXXXXX";
  const std::string tmp = ::mkdtemp(tmpl);
  // Declared before the namespaces and daemons, so it is destroyed after them and the directories
  // outlast the processes using them.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{tmp};
  fs::create_directories(tmp + "/zone");
  fs::create_directories(tmp + "/resolver");
  const std::string confDir = tmp + "/conf.d";
  fs::create_directories(confDir);

  NetNs server("dns-s"), client("dns-c");
  testsupport::VethPair link(server, std::string(kServerIp) + "/24", client, "10.73.0.2/24");

  // The cluster's DNS server, on a port of its own, knows the zone.
  Dnsmasq zone(tmp + "/zone", {"--port=" + std::to_string(kZonePort), "--address=/corp.test/10.1.2.3"});
  Dnsmasq resolver(tmp + "/resolver", {"--port=" + std::to_string(kResolverPort), "--conf-dir=" + confDir});
  // Any reply counts as ready, whatever its response code. Queries of 200 ms are repeated for up
  // to five seconds, as a daemon just started may not answer yet.
  auto resolverUp = [&] {
    std::optional<Answer> a;
    ASSERT_TRUE(RunInNs(client, [&] {
      for (auto until = std::chrono::steady_clock::now() + 5s; !a && std::chrono::steady_clock::now() < until;) {
        a = Query("ready.invalid", 200ms);
      }
    }));
    ASSERT_TRUE(a) << "resolver does not answer";
  };
  ASSERT_TRUE(RunInNs(server, [&] {
    auto z = zone.Start();
    EXPECT_TRUE(z) << z.error().Message();
    auto r = resolver.Start();
    EXPECT_TRUE(r) << r.error().Message();
  }));
  resolverUp();

  int restarts = 0;
  // The new daemon lands in the namespace of the thread that calls this hook, which is why Apply
  // and Remove are run inside the server namespace.
  SetDnsmasqRestart([&](base::Runner&) -> base::Status {
    ++restarts;
    resolver.Stop();
    return resolver.Start();
  });
  // The hook refers to locals of this test, so it is reset before they are destroyed.
  struct RestoreRestart {
    ~RestoreRestart() { SetDnsmasqRestart(nullptr); }
  } restoreRestart;

  auto lookup = [&](const std::string& name) {
    std::optional<Answer> a;
    EXPECT_TRUE(RunInNs(client, [&] { a = Query(name); }));
    return a.value_or(Answer{});
  };

  // The baseline: without a drop-in the resolver has no address for the zone.
  EXPECT_EQ(lookup("host.corp.test").address, "");

  auto s = NewDnsmasq(confDir);
  ASSERT_TRUE(RunInNs(server, [&] {
    auto st = s->Apply("drovantis0", "corp.test", std::string(kServerIp) + ":" + std::to_string(kZonePort));
    EXPECT_TRUE(st) << st.error().Message();
  }));
  resolverUp();
  EXPECT_EQ(restarts, 1);
  auto inZone = lookup("host.corp.test");
  EXPECT_EQ(inZone.rcode, 0);
  EXPECT_EQ(inZone.address, "10.1.2.3");
  auto outside = lookup("host.other.test");
  EXPECT_EQ(outside.address, "");
  EXPECT_NE(outside.rcode, 0);

  pid_t running = resolver.pid();
  // The literal spells the same server as the constants above, so nothing changes: no restart is
  // counted and the same process keeps running.
  ASSERT_TRUE(RunInNs(server, [&] { EXPECT_TRUE(s->Apply("drovantis0", "corp.test", "10.73.0.1:5300")); }));
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(resolver.pid(), running);

  ASSERT_TRUE(RunInNs(server, [&] { EXPECT_TRUE(s->Remove("drovantis0", "corp.test")); }));
  resolverUp();
  EXPECT_EQ(restarts, 2);
  EXPECT_EQ(lookup("host.corp.test").address, "");
}

}  // namespace
}  // namespace drovantis::dns
