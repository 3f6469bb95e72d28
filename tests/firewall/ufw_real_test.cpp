// The manager over the real ufw, in mount and network namespaces of the
// test's own: /etc/ufw, /etc/default/ufw and /run are private copies, so
// neither the host's rule files nor its firewall are touched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "internal/base/command.h"
#include "internal/base/files.h"
#include "internal/firewall/firewall.h"

namespace drovantis::firewall {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class PrivateUfw {
 public:
  PrivateUfw() {
    char tmpl[] = "/tmp/ufw-test-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::copy("/etc/ufw", root_ + "/etc-ufw", fs::copy_options::recursive);
    fs::create_directories(root_ + "/run");
    // Start disabled whatever the host has, and keep ufw from loading
    // modules or changing kernel settings when it is enabled.
    EXPECT_TRUE(base::WriteFile(root_ + "/etc-ufw/ufw.conf", "ENABLED=no\nLOGLEVEL=off\n", 0644));
    EXPECT_TRUE(base::WriteFile(root_ + "/etc-ufw/sysctl.conf", "", 0644));
    auto defaults = base::ReadFile("/etc/default/ufw");
    EXPECT_TRUE(defaults);
    EXPECT_TRUE(base::WriteFile(root_ + "/default-ufw",
                                defaults.value_or("") + "\nIPT_SYSCTL=/etc/ufw/sysctl.conf\nIPT_MODULES=\"\"\n", 0644));
  }
  ~PrivateUfw() { fs::remove_all(root_); }

  // Run calls fn on a thread of its own inside the private namespaces;
  // the tools it starts inherit them, and they end with the thread.
  void Run(const std::function<void()>& fn) {
    std::string failure;
    std::thread t([&] {
      if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
        failure = std::string("unshare: ") + std::strerror(errno);
        return;
      }
      // Nothing mounted below may propagate back to the host.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        failure = std::string("make private: ") + std::strerror(errno);
        return;
      }
      for (auto [src, dst] : {std::pair{root_ + "/etc-ufw", std::string("/etc/ufw")},
                              std::pair{root_ + "/default-ufw", std::string("/etc/default/ufw")},
                              std::pair{root_ + "/run", std::string("/run")}}) {
        if (::mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) != 0) {
          failure = "bind " + dst + ": " + std::strerror(errno);
          return;
        }
      }
      fn();
    });
    t.join();
    ASSERT_EQ(failure, "");
  }

 private:
  std::string root_;
};

std::string ShowAdded() {
  auto out = base::DefaultRunner().Run(UfwPath(), {"show", "added"});
  return out ? out->out : std::string();
}

TEST(FirewallUfw, OpeningsInARealUfw) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (!Available()) GTEST_SKIP() << "ufw is not installed";
  auto hostRules = base::ReadFile("/etc/ufw/user.rules");

  PrivateUfw ufw;
  ufw.Run([] {
    EXPECT_FALSE(Detect("auto")->On());
    auto enable = base::DefaultRunner().Output(UfwPath(), {"--force", "enable"});
    ASSERT_TRUE(enable) << enable.error().Message();
    EXPECT_FALSE(Detect(" off ")->On());
    auto m = Detect("auto");
    ASSERT_TRUE(m->On());

    ASSERT_TRUE(m->Allow(51820, "udp"));
    ASSERT_TRUE(m->Allow(51820, "udp"));
    ASSERT_TRUE(m->AllowOnIface("drovantis0", 51999, "udp"));
    const std::string port = "ufw allow 51820/udp";
    const std::string onIface = "ufw allow in on drovantis0 to any port 51999 proto udp";
    auto added = ShowAdded();
    EXPECT_THAT(added, HasSubstr(port));
    EXPECT_THAT(added, HasSubstr(onIface));

    m->Remove(51820, "udp");
    EXPECT_THAT(ShowAdded(), HasSubstr(port));
    m->Remove(51820, "udp");
    m->RemoveOnIface("drovantis0", 51999, "udp");
    added = ShowAdded();
    EXPECT_THAT(added, Not(HasSubstr(port)));
    EXPECT_THAT(added, Not(HasSubstr(onIface)));

    // Once released, the next opening runs ufw again.
    ASSERT_TRUE(m->Allow(51820, "udp"));
    EXPECT_THAT(ShowAdded(), HasSubstr(port));
  });

  EXPECT_EQ(base::ReadFile("/etc/ufw/user.rules").value_or("?"), hostRules.value_or("?"));
}

}  // namespace
}  // namespace drovantis::firewall
