/*
 * Checks the namespace fixtures against the real system, so each case needs root. Ping between
 * namespaces shows that links and addresses work, and looking from outside shows that nothing
 * leaks to the host. The objects rely on scope: those declared later are destroyed first, so links
 * go before the namespaces they join.
 */
#include "tests/support/netns/netns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/files.h"

namespace drovantis::testsupport {
namespace {

// Records the failure with both ends and the tool's output, and also returns the result for the
// caller to test.
bool Ping(const NetNs& from, const std::string& addr) {
  const auto r = RunIn(from, {"ping", "-c", "1", "-W", "5", addr});
  EXPECT_EQ(r.exit_code, 0) << from.Name() << " -> " << addr << ": " << r.out << r.err;
  return r.exit_code == 0;
}

TEST(NetNs, VethPeersPingEachOtherAndCleanUp) {
  RequireRoot();
  std::string path_a, path_b;
  {
    // The inner block ends the fixtures' lives, so the paths copied out of it can be checked
    // afterwards.
    NetNs a("a"), b("b");
    path_a = a.Path();
    path_b = b.Path();
    EXPECT_NE(a.Name(), b.Name());
    EXPECT_TRUE(base::FileExists(path_a));
    VethPair link(a, "10.231.0.1/24", b, "10.231.0.2/24");
    EXPECT_TRUE(Ping(a, "10.231.0.2"));
    EXPECT_TRUE(Ping(b, "10.231.0.1"));
    VethPair v6(a, "fd31::1/64", b, "fd31::2/64");
    EXPECT_TRUE(Ping(a, "fd31::2"));

    // The interfaces live only inside the namespaces.
    const auto host = RunIn(a, {"ip", "-o", "link", "show", link.NameA()});
    EXPECT_EQ(host.exit_code, 0) << host.err;
    // The same name is looked up from the test's own namespace, where ip must fail to find it.
    EXPECT_NE(base::ExecRunner().Run("ip", {"link", "show", link.NameA()})->exit_code, 0);
  }
  EXPECT_FALSE(base::FileExists(path_a));
  EXPECT_FALSE(base::FileExists(path_b));
}

TEST(NetNs, ThreeNamespacesOnOneBridge) {
  RequireRoot();
  NetNs a("a"), b("b"), c("c");
  Bridge sw;
  sw.Attach(a, "10.232.0.1/24");
  sw.Attach(b, "10.232.0.2/24");
  sw.Attach(c, "10.232.0.3/24");
  EXPECT_TRUE(Ping(a, "10.232.0.2"));
  EXPECT_TRUE(Ping(b, "10.232.0.3"));
  EXPECT_TRUE(Ping(c, "10.232.0.1"));
}

TEST(NetNs, RunInNsOpensSocketsInsideTheNamespace) {
  RequireRoot();
  NetNs a("a"), b("b");
  VethPair link(a, "10.233.0.1/24", b, "10.233.0.2/24");
  // Binding to an address works by default only where that address is local, so the result tells
  // which namespace the socket belongs to.
  auto bind_to = [](const char* ip) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &sa.sin_addr);
    const int rc = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    close(fd);
    return rc == 0;
  };
  bool bound = false;
  ASSERT_TRUE(RunInNs(a, [&] { bound = bind_to("10.233.0.1"); }));
  EXPECT_TRUE(bound);
  EXPECT_FALSE(bind_to("10.233.0.1"));  // the calling thread stayed outside

  EXPECT_THROW((void)RunInNs(a, [] { throw std::runtime_error("inside"); }), std::runtime_error);
  // ip itself starts and then fails to run the tool, so the error arrives as its exit code.
  const auto missing = RunIn(a, {"drovantis-no-such-tool"});
  EXPECT_NE(missing.exit_code, 0);
}

}  // namespace
}  // namespace drovantis::testsupport
