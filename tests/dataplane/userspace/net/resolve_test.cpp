// Host-name endpoints against a private /etc/hosts (bound over the real one
// in a mount namespace of the test's own thread): a hub whose name moves is
// followed once the answer expires or is renewed, never on the packet path.
#include <arpa/inet.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/dataplane/userspace/net/udp.h"

namespace drovantis::dataplane {
namespace {

std::string AddrOf(const Endpoint& ep) {
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ep.addr);
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
}

// Runs fn on a thread with /etc/hosts replaced by a file the test rewrites
// through write(); the mount goes away with the thread's namespace.  The
// thread also gets an empty network namespace, so a name missing from the
// file fails at once instead of asking the host's resolver.
void WithPrivateHosts(const std::function<void(const std::function<void(const std::string&)>&)>& fn) {
  char dir[] = "/tmp/drvhostsXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/hosts";
  auto write = [&](const std::string& text) {
    std::ofstream out(path, std::ios::trunc);  // same file: the bind mount keeps seeing it
    out << "127.0.0.1 localhost\n" << text;
  };
  write("");
  std::thread t([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNS | CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    fn(write);
  });
  t.join();
  std::remove(path.c_str());
  ::rmdir(dir);
}

TEST(ResolveCache, MovedNameIsFollowedOnRefreshOrRenewOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (mount namespace)";
  WithPrivateHosts([](const std::function<void(const std::string&)>& hosts) {
    hosts("10.1.2.3 hub.test\n");
    ResolveCache expiring(AF_INET, std::chrono::seconds(0));
    ResolveCache lasting(AF_INET);
    for (auto* c : {&expiring, &lasting}) {
      auto ep = c->Resolve("hub.test:51820");
      ASSERT_TRUE(ep) << ep.error().Message();
      EXPECT_EQ(AddrOf(*ep), "10.1.2.3:51820");
      ASSERT_TRUE(c->Resolve("10.9.9.9:1"));
    }

    hosts("10.1.2.4 hub.test\n");
    EXPECT_EQ(AddrOf(*expiring.Resolve("hub.test:51820")), "10.1.2.3:51820") << "the packet path never looks up";
    expiring.Refresh();
    lasting.Refresh();
    EXPECT_EQ(AddrOf(*expiring.Resolve("hub.test:51820")), "10.1.2.4:51820") << "expired answers are renewed";
    EXPECT_EQ(AddrOf(*lasting.Resolve("hub.test:51820")), "10.1.2.3:51820") << "answers within their time stay";
    lasting.Renew("hub.test:51820");
    EXPECT_EQ(AddrOf(*lasting.Resolve("hub.test:51820")), "10.1.2.4:51820") << "renewal on demand";

    // A name that stops resolving keeps its last address.
    hosts("");
    expiring.Refresh();
    EXPECT_EQ(AddrOf(*expiring.Resolve("hub.test:51820")), "10.1.2.4:51820");
    EXPECT_EQ(AddrOf(*expiring.Resolve("10.9.9.9:1")), "10.9.9.9:1");
    EXPECT_FALSE(expiring.Resolve("other.test:1")) << "an unknown name still fails at once";
  });
}

}  // namespace
}  // namespace drovantis::dataplane
